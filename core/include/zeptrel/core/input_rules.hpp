#pragma once
// The shape rule both engines apply to the matrices that fit and score_batch are given, in the
// words both report it in, and the least fitting data whose residual covariance can be trusted.
#include <cstdint>
#include <string>

namespace zeptrel::core {

// Row i of S and row i of Z describe one sample, so their row counts must agree. Empty when they
// do; otherwise the message, opened by `entry` (the operation's name).
std::string row_count_problem(const char* entry, std::int64_t s_rows, std::int64_t z_rows);

// Z must hold every column of the block layout (columns past it are not read). Empty when it does;
// otherwise the message, opened by `entry`.
std::string width_problem(const char* entry, std::int64_t z_cols, std::int64_t layout_width);

// Whether `rows` fitting rows give a residual covariance over `z_dim` columns worth trusting:
// at least kMinRowsPerActivationColumn rows per column.
bool enough_rows_for_covariance(std::int64_t rows, std::int64_t z_dim);

}  // namespace zeptrel::core
