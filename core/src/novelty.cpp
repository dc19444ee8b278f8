#include "zeptrel/core/novelty.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "aligned_array.hpp"
#include "kernels.hpp"
#include "worker_pool.hpp"

namespace zeptrel::core {

namespace {

using detail::kPad;
using detail::round_up_to_pad;

// The panel of columns [p, p + kPad) at panels + p * depth, entry (i, p + l) at i * kPad + l,
// zero for columns past `width`; entry (i, j) of source (depth x width) is source[i * is + j * js].
void pack_panels(const float* source, std::int64_t depth, std::int64_t width, std::int64_t is,
                 std::int64_t js, float* panels) {
  for (std::int64_t p = 0; p < width; p += kPad) {
    float* panel = panels + p * depth;
    const std::int64_t lanes = width - p < kPad ? width - p : kPad;
    for (std::int64_t i = 0; i < depth; ++i) {
      for (std::int64_t l = 0; l < lanes; ++l) panel[i * kPad + l] = source[i * is + (p + l) * js];
      for (std::int64_t l = lanes; l < kPad; ++l) panel[i * kPad + l] = 0.0F;
    }
  }
}

}  // namespace

std::int64_t novelty_packed_floats(std::int64_t columns, std::int64_t kept) {
  return round_up_to_pad(kept) * columns + (kept < columns ? round_up_to_pad(columns) * kept : 0);
}

void pack_novelty_axes(const float* axes, std::int64_t columns, std::int64_t kept, float* packed) {
  pack_panels(axes, columns, kept, kept, 1, packed);
  if (kept < columns)
    pack_panels(axes, kept, columns, 1, kept, packed + round_up_to_pad(kept) * columns);
}

void novelty_scores(const double* rows, std::int64_t count, std::int64_t columns,
                    const double* mean, const float* packed, std::int64_t kept,
                    const double* variances, double floor, double* scores, std::int64_t threads) {
  if (threads < 1)
    throw std::invalid_argument("novelty_scores: threads must be >= 1, got " +
                                std::to_string(threads));
  if (count == 0) return;
  const detail::KernelTable& k = detail::kernels();
  const std::int64_t scratch_doubles = detail::novelty_scratch(columns, kept).doubles;
  // Rows go out in whole tiles; which thread takes a row never changes its arithmetic.
  const std::int64_t tiles = (count + detail::kNoveltyTileRows - 1) / detail::kNoveltyTileRows;
  const std::int64_t workers = threads < tiles ? threads : tiles;
  std::unique_ptr<detail::WorkerPool> pool;
  if (workers > 1) {
    try {
      pool = std::make_unique<detail::WorkerPool>(workers);
    } catch (const std::system_error&) {
      // No threads to be had: the calling thread scores every row.
    }
  }
  const std::int64_t parts = pool ? pool->size() : 1;
  detail::AlignedArray<double> scratch(static_cast<std::size_t>(parts * scratch_doubles));
  auto score_part = [&](std::int64_t part) {
    const detail::Range range = detail::split_range(count, parts, part, detail::kNoveltyTileRows);
    if (range.end <= range.begin) return;
    k.novelty(rows + range.begin * columns, range.end - range.begin, columns, mean, packed, kept,
              variances, floor, scratch.data() + part * scratch_doubles, scores + range.begin);
  };
  if (pool) {
    pool->run(score_part);
  } else {
    score_part(0);
  }
}

}  // namespace zeptrel::core
