#pragma once
// Block layout of the activation matrix: consecutive column ranges in column order.
#include <cstdint>
#include <utility>
#include <vector>

namespace zeptrel::core {

// Default split of z_dim activation columns into blocks; the sizes sum to z_dim.
std::vector<std::int64_t> default_block_sizes(std::int64_t z_dim);

// Half-open column ranges [start, end) of the blocks, in block order.
std::vector<std::pair<std::int64_t, std::int64_t>> block_slices(
    const std::vector<std::int64_t>& block_sizes);

}  // namespace zeptrel::core
