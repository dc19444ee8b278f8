/*
 * Picks a block split from z_dim by trying fixed cases, then fives, quarters, halves and finally a
 * single block; a running sum turns sizes into ranges.
 */
#include "zeptrel/core/block_layout.hpp"

namespace zeptrel::core {

namespace {
// Floor division and remainder as the host language defines them (remainder takes the divisor's sign).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so an inexact quotient of opposite signs is one too high: -7 /
  // 5 gives -1, lowered to -2, and floor_mod then returns 3.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
}  // namespace

std::vector<std::int64_t> default_block_sizes(std::int64_t z_dim) {
  if (z_dim == 16) return {5, 5, 5, 1};
  if (z_dim == 6) return {2, 2, 2};
  const std::int64_t base5 = floor_div(z_dim, 5);
  const std::int64_t rem = floor_mod(z_dim, 5);
  if (base5 >= 2) {
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(base5), 5);
    // The remainder becomes a shorter last block: 12 gives {5, 5, 2}.
    if (rem != 0) sizes.push_back(rem);
    return sizes;
  }
  // Widths of 10 and more have already returned, so only 8 passes here, as {2, 2, 2, 2}.
  if (floor_mod(z_dim, 4) == 0 && z_dim >= 8) {
    const std::int64_t q = floor_div(z_dim, 4);
    return {q, q, q, q};
  }
  if (floor_mod(z_dim, 2) == 0 && z_dim >= 4) {
    const std::int64_t h = floor_div(z_dim, 2);
    return {h, h};
  }
  return {z_dim};
}

std::vector<std::pair<std::int64_t, std::int64_t>> block_slices(
    const std::vector<std::int64_t>& block_sizes) {
  std::vector<std::pair<std::int64_t, std::int64_t>> slices;
  slices.reserve(block_sizes.size());
  std::int64_t start = 0;
  for (std::int64_t size : block_sizes) {
    slices.emplace_back(start, start + size);
    start += size;
  }
  return slices;
}

}  // namespace zeptrel::core
