#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/novelty.hpp"

using namespace zeptrel::core;

namespace {

std::vector<double> random_doubles(std::size_t n, std::uint32_t seed) {
  const auto f = zeptrel::testing::random_floats(n, seed);
  return std::vector<double>(f.begin(), f.end());
}

// The formula written out one row at a time, with no tiling.
double plain_score(const double* row, std::int64_t columns, const std::vector<double>& mean,
                   const std::vector<double>& axes, std::int64_t kept,
                   const std::vector<double>& variances, double floor) {
  std::vector<double> y(static_cast<std::size_t>(kept), 0.0);
  for (std::int64_t k = 0; k < kept; ++k)
    for (std::int64_t j = 0; j < columns; ++j) y[k] += (row[j] - mean[j]) * axes[j * kept + k];
  double score = 0.0;
  for (std::int64_t k = 0; k < kept; ++k) score += y[k] * y[k] / variances[k];
  if (kept == columns) return score;
  double outside_sq = 0.0;
  for (std::int64_t j = 0; j < columns; ++j) {
    double projected = 0.0;
    for (std::int64_t k = 0; k < kept; ++k) projected += axes[j * kept + k] * y[k];
    const double outside = row[j] - mean[j] - projected;
    outside_sq += outside * outside;
  }
  return score + outside_sq / floor;
}

void check_shape(std::int64_t count, std::int64_t columns, std::int64_t kept) {
  const auto rows = random_doubles(static_cast<std::size_t>(count * columns), 1);
  const auto mean = random_doubles(static_cast<std::size_t>(columns), 2);
  const auto axes = random_doubles(static_cast<std::size_t>(columns * kept), 3);
  auto variances = random_doubles(static_cast<std::size_t>(kept), 4);
  for (double& v : variances) v = v * v + 0.5;
  const double floor = 0.25;
  std::vector<double> batch(static_cast<std::size_t>(count));
  novelty_scores(rows.data(), count, columns, mean.data(), axes.data(), kept, variances.data(),
                 floor, batch.data());
  for (std::int64_t r = 0; r < count; ++r) {
    CHECK_CLOSE(batch[r],
                plain_score(rows.data() + r * columns, columns, mean, axes, kept, variances, floor),
                1e-12);
    double alone = 0.0;
    novelty_scores(rows.data() + r * columns, 1, columns, mean.data(), axes.data(), kept,
                   variances.data(), floor, &alone);
    CHECK(std::memcmp(&alone, &batch[r], sizeof alone) == 0);
  }
}

}  // namespace

int main() {
  check_shape(1, 5, 5);     // axes span every column: no residual term
  check_shape(19, 7, 3);    // a partial last tile, residual term
  check_shape(33, 64, 17);  // several tiles
  return zeptrel::testing::report("test_novelty");
}
