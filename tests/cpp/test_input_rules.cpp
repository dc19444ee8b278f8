// The shape rule of fit and score_batch and the covariance row threshold, as both engines apply them.
#include <cstdint>
#include <limits>
#include <string>

#include "check.hpp"
#include "zeptrel/core/constants.hpp"
#include "zeptrel/core/input_rules.hpp"

using namespace zeptrel::core;

int main() {
  CHECK(row_count_problem("score_batch", 4, 4).empty());
  CHECK(row_count_problem("score_batch", 1, 4) == "score_batch: S has 1 rows but Z has 4");
  CHECK(row_count_problem("fit", 400, 399) == "fit: S has 400 rows but Z has 399");

  // extra columns are allowed, missing ones are not
  CHECK(width_problem("score_batch", 13, 13).empty());
  CHECK(width_problem("score_batch", 20, 13).empty());
  CHECK(width_problem("score_batch", 12, 13) ==
        "score_batch: Z has 12 columns, the block layout needs 13");

  const std::int64_t k = kMinRowsPerActivationColumn;
  struct Case {
    std::int64_t rows, z_dim;
    bool enough;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {k * 13, 13, true}, {k * 13 - 1, 13, false}, {2, 13, false},    {0, 0, true},
      {0, 1, false},      {big, big / k, true},    {big, big, false}, {-1, 0, false},
  };
  for (const Case& c : cases) CHECK(enough_rows_for_covariance(c.rows, c.z_dim) == c.enough);
  return zeptrel::testing::report("input_rules");
}
