#pragma once
// Squared distance of rows from a Gaussian kept as its leading principal axes.
#include <cstdint>

namespace zeptrel::core {

// Floats pack_novelty_axes writes for axes of (columns x kept).
std::int64_t novelty_packed_floats(std::int64_t columns, std::int64_t kept);

// The axes (columns x kept, row-major float32, 1 <= kept <= columns) in the layout
// novelty_scores reads: those of the axes and, when kept < columns, those of their transpose, each
// in panels of 16 columns stored one after another, zero past the last column.
void pack_novelty_axes(const float* axes, std::int64_t columns, std::int64_t kept, float* packed);

// scores[r] = sum_k y_k^2 / variances[k] (+ |c - axes y|^2 / floor when kept < columns), with
// c = rows[r] - mean and y = c axes; rows is (count x columns), row-major and contiguous, and
// `packed` the axes as pack_novelty_axes packs them. Each row's sums run in one fixed order, so its
// score has the same bits alone, in any batch, on any thread count, and on AVX2 and AVX-512
// alike. `threads` (>= 1) share out the rows.
void novelty_scores(const double* rows, std::int64_t count, std::int64_t columns,
                    const double* mean, const float* packed, std::int64_t kept,
                    const double* variances, double floor, double* scores,
                    std::int64_t threads = 1);

}  // namespace zeptrel::core
