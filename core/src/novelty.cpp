#include "zeptrel/core/novelty.hpp"

#include <algorithm>
#include <vector>

namespace zeptrel::core {

namespace {
// Rows that share one read of the axes; any value gives the same bits.
constexpr std::int64_t kTileRows = 8;
}  // namespace

void novelty_scores(const double* rows, std::int64_t count, std::int64_t columns,
                    const double* mean, const double* axes, std::int64_t kept,
                    const double* variances, double floor, double* scores) {
  const bool spans = kept == columns;
  std::vector<double> centred(static_cast<std::size_t>(kTileRows * columns));
  std::vector<double> inside(static_cast<std::size_t>(kTileRows * kept));
  for (std::int64_t first = 0; first < count; first += kTileRows) {
    const std::int64_t tile = std::min(kTileRows, count - first);
    for (std::int64_t r = 0; r < tile; ++r)
      for (std::int64_t j = 0; j < columns; ++j)
        centred[r * columns + j] = rows[(first + r) * columns + j] - mean[j];
    std::fill(inside.begin(), inside.end(), 0.0);
    // Every y[r, k] sums over j in ascending order, whatever the tile holds.
    for (std::int64_t j = 0; j < columns; ++j) {
      const double* axis_row = axes + j * kept;
      for (std::int64_t r = 0; r < tile; ++r) {
        const double value = centred[r * columns + j];
        double* y = inside.data() + r * kept;
        for (std::int64_t k = 0; k < kept; ++k) y[k] += value * axis_row[k];
      }
    }
    for (std::int64_t r = 0; r < tile; ++r) {
      const double* y = inside.data() + r * kept;
      double score = 0.0;
      for (std::int64_t k = 0; k < kept; ++k) score += y[k] * y[k] / variances[k];
      scores[first + r] = score;
    }
    if (spans) continue;
    // The residual itself, not |c|^2 - |y|^2, which loses the digits of a row nearly inside
    // the axes' span.
    double outside_sq[kTileRows] = {};
    for (std::int64_t j = 0; j < columns; ++j) {
      const double* axis_row = axes + j * kept;
      for (std::int64_t r = 0; r < tile; ++r) {
        const double* y = inside.data() + r * kept;
        double projected = 0.0;
        for (std::int64_t k = 0; k < kept; ++k) projected += axis_row[k] * y[k];
        const double outside = centred[r * columns + j] - projected;
        outside_sq[r] += outside * outside;
      }
    }
    for (std::int64_t r = 0; r < tile; ++r) scores[first + r] += outside_sq[r] / floor;
  }
}

}  // namespace zeptrel::core
