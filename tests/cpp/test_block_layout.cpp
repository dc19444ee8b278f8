/*
 * Checks the default split of z_dim into blocks, the column ranges made from block sizes, and
 * column standardising, on small inputs worked out by hand.
 */
#include <vector>

#include "check.hpp"
#include "zeptrel/core/block_layout.hpp"
#include "zeptrel/core/standardize.hpp"

using zeptrel::core::default_block_sizes;
using Sizes = std::vector<std::int64_t>;

int main() {
  struct Case {
    std::int64_t z_dim;
    Sizes expected;
  };
  // 4, 6 and 8 split into twos, 9 stays whole, and from 10 up it is fives with any remainder last;
  // -3 comes back as a single block.
  const Case cases[] = {
      {0, {0}},          {1, {1}},           {4, {2, 2}},        {6, {2, 2, 2}},
      {8, {2, 2, 2, 2}}, {9, {9}},           {10, {5, 5}},       {11, {5, 5, 1}},
      {14, {5, 5, 4}},   {16, {5, 5, 5, 1}}, {20, {5, 5, 5, 5}}, {-3, {-3}},
  };
  for (const Case& c : cases) CHECK(default_block_sizes(c.z_dim) == c.expected);
  Sizes sixty_four(12, 5);
  sixty_four.push_back(4);
  CHECK(default_block_sizes(64) == sixty_four);

  const auto slices = zeptrel::core::block_slices({5, 5, 2});
  CHECK(slices.size() == 3 && slices[2].first == 10 && slices[2].second == 12);

  const float x[] = {1.f, 7.f, 3.f, 7.f};  // 2 rows x 2 columns; the second column is constant
  const auto stats = zeptrel::core::fit_column_stats(x, 2, 2);
  CHECK_CLOSE(stats.mean[0], 2.0, 1e-7);
  // Column 0 holds 1 and 3: deviation 1 when dividing by the row count (not rows - 1), plus 1e-6.
  CHECK_CLOSE(stats.scale[0], 1.0 + 1e-6, 1e-7);
  CHECK(stats.scale[1] == zeptrel::core::kScaleEpsilon);
  float out[4];
  zeptrel::core::standardize(x, 2, 2, stats.mean.data(), stats.scale.data(), out);
  // 7 - 7 is 0, and the non-zero scale keeps the division from giving NaN.
  CHECK(out[1] == 0.f && out[3] == 0.f);
  CHECK_CLOSE(out[0], -1.0, 1e-5);
  return zeptrel::testing::report("block_layout");
}
