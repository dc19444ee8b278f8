/*
 * Compares matrix sizes and reports a mismatch as text, leaving the reaction to the caller.
 */
#include "zeptrel/core/input_rules.hpp"

#include "zeptrel/core/constants.hpp"

namespace zeptrel::core {

std::string row_count_problem(const char* entry, std::int64_t s_rows, std::int64_t z_rows) {
  if (s_rows == z_rows) return {};
  return std::string(entry) + ": S has " + std::to_string(s_rows) + " rows but Z has " +
         std::to_string(z_rows);
}

std::string width_problem(const char* entry, std::int64_t z_cols, std::int64_t layout_width) {
  if (z_cols >= layout_width) return {};
  return std::string(entry) + ": Z has " + std::to_string(z_cols) +
         " columns, the block layout needs " + std::to_string(layout_width);
}

// Rounding down keeps the test exact: for z_dim 3, 14 rows give 2 and fail, 15 give 3 and pass.
// Negative rows need their own test, since -4 / 5 truncates to 0.
bool enough_rows_for_covariance(std::int64_t rows, std::int64_t z_dim) {
  // rows >= k * z_dim, written so that no size can overflow the product
  return rows >= 0 && rows / kMinRowsPerActivationColumn >= z_dim;
}

}  // namespace zeptrel::core
