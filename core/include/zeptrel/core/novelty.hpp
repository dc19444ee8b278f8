#pragma once
// Squared distance of rows from a Gaussian kept as its leading principal axes.
#include <cstdint>

namespace zeptrel::core {

// scores[r] = sum_k y_k^2 / variances[k] (+ |c - axes y|^2 / floor when kept < columns), with
// c = rows[r] - mean and y = c axes. rows is (count x columns), axes (columns x kept), both
// row-major and contiguous. Each row's sums run in one fixed order, so its score has the same
// bits alone and in any batch; axes are read once per tile of rows.
void novelty_scores(const double* rows, std::int64_t count, std::int64_t columns,
                    const double* mean, const double* axes, std::int64_t kept,
                    const double* variances, double floor, double* scores);

}  // namespace zeptrel::core
