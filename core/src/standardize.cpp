/*
 * Fits a mean and a scale for each column of a row-major float matrix, and applies such a pair to
 * rows as (x - mean) / scale.
 */
#include "zeptrel/core/standardize.hpp"

#include <cmath>

namespace zeptrel::core {

// Needs rows >= 1, since with zero rows the means and scales come out as NaN.
ColumnStats fit_column_stats(const float* x, std::int64_t rows, std::int64_t cols) {
  std::vector<double> sum(static_cast<std::size_t>(cols), 0.0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    for (std::int64_t c = 0; c < cols; ++c) sum[c] += row[c];
  }
  std::vector<double> mean(sum.size());
  for (std::int64_t c = 0; c < cols; ++c) mean[c] = sum[c] / static_cast<double>(rows);
  // Two passes: the centred sum of squares stays accurate for columns with a large offset.
  std::vector<double> squares(sum.size(), 0.0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    for (std::int64_t c = 0; c < cols; ++c) {
      // Uses the double mean, before it is narrowed to float for the result.
      const double d = row[c] - mean[c];
      squares[c] += d * d;
    }
  }
  ColumnStats stats;
  stats.mean.resize(sum.size());
  stats.scale.resize(sum.size());
  for (std::int64_t c = 0; c < cols; ++c) {
    stats.mean[c] = static_cast<float>(mean[c]);
    // Divides by rows, not rows - 1: values 1 and 3 have mean 2, squares 2 and std_dev 1.
    const float std_dev = static_cast<float>(std::sqrt(squares[c] / static_cast<double>(rows)));
    stats.scale[c] = std_dev + kScaleEpsilon;
  }
  return stats;
}

void standardize(const float* x, std::int64_t rows, std::int64_t cols, const float* mean,
                 const float* scale, float* out) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* in_row = x + r * cols;
    float* out_row = out + r * cols;
    // Each element is read before its slot is written, so out may be x itself.
    for (std::int64_t c = 0; c < cols; ++c) out_row[c] = (in_row[c] - mean[c]) / scale[c];
  }
}

}  // namespace zeptrel::core
