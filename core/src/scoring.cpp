#include "zeptrel/core/scoring.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "predictor_impl.hpp"

namespace zeptrel::core {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Keeps z_dim^2 (the inverse covariance) and every index into it far from overflow.
constexpr std::int64_t kMaxScoreDim = std::int64_t{1} << 31;

// Rows per chunk of float64 residuals: the chunk stays within a few MB, and holds enough rows
// that a wide inverse covariance is read from memory once per many rows rather than per row.
std::int64_t residual_chunk_rows(std::int64_t z_dim) {
  return std::clamp<std::int64_t>((std::int64_t{1} << 19) / z_dim, 16, 256);
}

// Multiply-adds (network and quadratic form) between two questions to the caller: a few
// milliseconds on one core, so an interrupt is seen at once and asking costs nothing.
constexpr std::int64_t kWorkBetweenQuestions = std::int64_t{1} << 24;

void quadratic(const detail::KernelTable& k, const double* r, std::int64_t n, std::int64_t z,
               const double* s, double* scratch, double* out) {
  k.quadratic(r, n, z, z, s, z, scratch, out);
}
void quadratic(const detail::KernelTable& k, const double* r, std::int64_t n, std::int64_t z,
               const float* s, double* scratch, double* out) {
  k.quadratic_f32(r, n, z, z, s, z, scratch, out);
}

// The quadratic form's scratch for chunks of `chunk` rows.
std::size_t quadratic_work_doubles(std::int64_t chunk, std::int64_t z_dim) {
  return static_cast<std::size_t>(detail::quadratic_scratch_doubles(chunk, z_dim));
}

// Where one scoring thread works: the network's two activation buffers, the chunk's float64
// residuals and the quadratic form's scratch, each 64-byte aligned, one after the other in one
// zeroed block of `bytes`.
struct ScratchLayout {
  ScratchLayout(std::int64_t chunk, std::int64_t max_ld, std::int64_t z_dim)
      : buf1(lines(chunk * max_ld * sizeof(float))),
        r(2 * buf1),
        quadratic_work(r + lines(chunk * z_dim * sizeof(double))),
        bytes(quadratic_work + quadratic_work_doubles(chunk, z_dim) * sizeof(double)) {}
  static std::size_t lines(std::int64_t count) {
    constexpr std::size_t line = detail::AlignedArray<std::byte>::kAlignment;
    return (static_cast<std::size_t>(count) + line - 1) / line * line;
  }
  std::size_t buf1, r, quadratic_work, bytes;  // offsets, then the size
};

struct ChunkScratch {
  ChunkScratch(const ScratchLayout& layout, std::byte* block)
      : buf0(reinterpret_cast<float*>(block)),
        buf1(reinterpret_cast<float*>(block + layout.buf1)),
        r(reinterpret_cast<double*>(block + layout.r)),
        quadratic_work(reinterpret_cast<double*>(block + layout.quadratic_work)) {}
  float* buf0;
  float* buf1;
  double* r;
  double* quadratic_work;
};

// A call on one thread whose scratch fits in this many bytes (one sample's, up to about 128
// activation columns) works on the stack; a thread of 64 KB has room for it.
constexpr std::size_t kStackScratchBytes = 4096;

template <typename Real>
bool score_rows_with(const BlockPredictor& model, const float* x, const float* z_raw,
                     const float* z_mean, const float* z_scale, std::int64_t n, const Real* inv_cov,
                     double* out, const KeepScoring& keep_scoring, std::int64_t threads) {
  if (n < 0) fail("score_rows: n must be >= 0, got " + std::to_string(n));
  if (threads < 1) fail("score_rows: threads must be >= 1, got " + std::to_string(threads));
  if (n == 0) return true;
  if (x == nullptr || z_raw == nullptr || z_mean == nullptr || z_scale == nullptr ||
      inv_cov == nullptr || out == nullptr) {
    fail("score_rows: x, z_raw, z_mean, z_scale, inv_cov and out must not be null");
  }
  const BlockPredictor::Impl& net = detail::PredictorAccess::impl(model);
  const std::int64_t d = net.shape.input_dim;
  const std::int64_t zd = net.layout.z_dim;
  const std::int64_t zp = net.layout.z_pad;
  // The chunks depend on n and the network alone, never on the thread count: every row is
  // scored by the same arithmetic whichever thread takes its chunk.
  const std::int64_t chunk = std::min({n, net.eval_chunk_rows(), residual_chunk_rows(zd)});
  const std::int64_t chunks = (n + chunk - 1) / chunk;
  const std::int64_t workers = std::min(threads, chunks);
  const detail::KernelTable& k = detail::kernels_for_call(n, zd);
  // Every thread's scratch is there before any thread starts, so that a worker never allocates
  // (nor fails to); one sample's call allocates none.
  const ScratchLayout layout(chunk, net.layout.max_ld, zd);
  alignas(detail::AlignedArray<std::byte>::kAlignment) std::byte on_stack[kStackScratchBytes];
  detail::AlignedArray<std::byte> on_heap;
  std::byte* scratch = on_stack;
  if (workers == 1 && layout.bytes <= sizeof on_stack) {
    std::memset(on_stack, 0, layout.bytes);
  } else {
    on_heap.reset(static_cast<std::size_t>(workers) * layout.bytes);
    scratch = on_heap.data();
  }
  auto scratch_of = [&](std::int64_t w) {
    return ChunkScratch(layout, scratch + static_cast<std::size_t>(w) * layout.bytes);
  };

  auto score_chunk = [&](std::int64_t c, const ChunkScratch& s) {
    const std::int64_t i0 = c * chunk;
    const std::int64_t rows = std::min(chunk, n - i0);
    const float* mu = net.forward_means(k, x + i0 * d, rows, s.buf0, s.buf1);
    for (std::int64_t i = 0; i < rows; ++i) {
      const float* zi = z_raw + (i0 + i) * zd;
      const float* mi = mu + i * zp;
      double* ri = s.r + i * zd;
      for (std::int64_t j = 0; j < zd; ++j) {
        const float standardised = (zi[j] - z_mean[j]) / z_scale[j];
        ri[j] = static_cast<double>(standardised - mi[j]);
      }
    }
    quadratic(k, s.r, rows, zd, inv_cov, s.quadratic_work, out + i0);
    flag_unscorable(out + i0, rows);
    return rows;
  };
  // Chunks are handed out one at a time. Only the calling thread asks `keep_scoring` (the
  // caller's question may need to run where the call came from), after about the same amount of
  // its own work as a single thread would do between questions; a "no" stops every thread.
  std::atomic<std::int64_t> next_chunk{0};
  std::atomic<bool> stopped{false};
  auto work_through = [&](ChunkScratch s, bool asks) {
    // Capped, so that rows * work_per_row cannot overflow: a row beyond the cap is asked about alone.
    const std::int64_t work_per_row =
        std::min(net.parameter_count + zd * zd, kWorkBetweenQuestions);
    std::int64_t work_since_question = 0;
    while (!stopped.load(std::memory_order_relaxed)) {
      const std::int64_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      work_since_question += score_chunk(c, s) * work_per_row;
      if (asks && keep_scoring && work_since_question >= kWorkBetweenQuestions &&
          next_chunk.load(std::memory_order_relaxed) < chunks) {
        work_since_question = 0;
        if (!keep_scoring()) stopped.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(workers - 1));
  try {
    for (std::int64_t w = 1; w < workers; ++w)
      helpers.emplace_back(work_through, scratch_of(w), false);
  } catch (const std::system_error&) {
    // No more threads to be had: the chunks go to those that did start.
  }
  try {
    work_through(scratch_of(0), true);
  } catch (...) {
    stopped.store(true, std::memory_order_relaxed);
    for (std::thread& t : helpers) t.join();
    throw;
  }
  for (std::thread& t : helpers) t.join();
  return !stopped.load(std::memory_order_relaxed);
}

}  // namespace

void quadratic_scores(const float* residuals, std::int64_t n, std::int64_t z_dim,
                      const double* inv_cov, double* out) {
  if (n < 0) fail("quadratic_scores: n must be >= 0, got " + std::to_string(n));
  if (z_dim < 1 || z_dim > kMaxScoreDim) {
    fail("quadratic_scores: z_dim must lie in [1, 2^31], got " + std::to_string(z_dim));
  }
  if (n == 0) return;
  if (residuals == nullptr || inv_cov == nullptr || out == nullptr) {
    fail("quadratic_scores: residuals, inv_cov and out must not be null");
  }
  const std::int64_t chunk = std::min(n, residual_chunk_rows(z_dim));
  detail::AlignedArray<double> r(static_cast<std::size_t>(chunk * z_dim));
  const detail::KernelTable& k = detail::kernels();
  detail::AlignedArray<double> scratch(quadratic_work_doubles(chunk, z_dim));
  for (std::int64_t i0 = 0; i0 < n; i0 += chunk) {
    const std::int64_t rows = std::min(chunk, n - i0);
    const float* src = residuals + i0 * z_dim;
    for (std::int64_t e = 0; e < rows * z_dim; ++e) r[static_cast<std::size_t>(e)] = src[e];
    quadratic(k, r.data(), rows, z_dim, inv_cov, scratch.data(), out + i0);
  }
}

void flag_unscorable(double* scores, std::int64_t n) {
  if (n < 0) fail("flag_unscorable: n must be >= 0, got " + std::to_string(n));
  if (n == 0) return;
  if (scores == nullptr) fail("flag_unscorable: scores must not be null");
  for (std::int64_t i = 0; i < n; ++i)
    if (!std::isfinite(scores[i])) scores[i] = std::numeric_limits<double>::infinity();
}

void residual_rows(const BlockPredictor& model, const float* x, const float* z, std::int64_t n,
                   float* out) {
  if (n < 0) fail("residual_rows: n must be >= 0, got " + std::to_string(n));
  if (n == 0) return;
  if (x == nullptr || z == nullptr || out == nullptr) {
    fail("residual_rows: x, z and out must not be null");
  }
  model.predict_means(x, n, out);
  const std::int64_t count = n * model.shape().z_dim();
  for (std::int64_t i = 0; i < count; ++i) out[i] = z[i] - out[i];
}

bool score_rows(const BlockPredictor& model, const float* x, const float* z_raw,
                const float* z_mean, const float* z_scale, std::int64_t n, const double* inv_cov,
                double* out, const KeepScoring& keep_scoring, std::int64_t threads) {
  return score_rows_with(model, x, z_raw, z_mean, z_scale, n, inv_cov, out, keep_scoring, threads);
}

bool score_rows(const BlockPredictor& model, const float* x, const float* z_raw,
                const float* z_mean, const float* z_scale, std::int64_t n, const float* inv_cov,
                double* out, const KeepScoring& keep_scoring, std::int64_t threads) {
  return score_rows_with(model, x, z_raw, z_mean, z_scale, n, inv_cov, out, keep_scoring, threads);
}

}  // namespace zeptrel::core
