#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "optim_impl.hpp"
#include "predictor_impl.hpp"
#include "worker_pool.hpp"
#include "zeptrel/core/optim.hpp"
#include "zeptrel/core/parallel.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::core {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

std::string show(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

AdamWSettings adamw_settings(const TrainConfig& c) {
  AdamWSettings s;
  s.lr = c.lr;
  s.weight_decay = c.weight_decay;
  s.beta1 = c.beta1;
  s.beta2 = c.beta2;
  s.eps = c.eps;
  return s;
}

bool same_shape(const PredictorShape& a, const PredictorShape& b) {
  return a.input_dim == b.input_dim && a.hidden == b.hidden && a.context_dim == b.context_dim &&
         a.block_sizes == b.block_sizes;
}

// Floats a single scratch buffer may hold; far beyond any sensible batch.
constexpr std::int64_t kMaxBufferElements = std::int64_t{1} << 31;

// The fused heads are cut into column ranges at multiples of 16 floats (one cache line, one AVX2
// GEMM panel, one AVX-512 vector), and the parameters for the update likewise.
constexpr std::int64_t kColumnGrain = 16;
// Measured on the default trunk: heads narrower than kMinSplitColumns gain nothing from more
// threads (the trunk stays on one and the hand-overs cost what the split saves), and below
// kMinHeadColumnsPerThread columns per thread, waiting for the others costs more than the
// split saves, so narrower heads run on fewer threads.
constexpr std::int64_t kMinSplitColumns = 512;
constexpr std::int64_t kMinHeadColumnsPerThread = 128;
// The heads are computed in tiles of this many columns, whose scratch stays in a core's cache
// from the forward pass to the weight gradient. Each thread owns a consecutive run of tiles and
// takes them from the front; a thread that has finished its own takes the others' from the back,
// so a thread on a core that runs slower for the moment holds no one up. Every column is computed
// alone, so the numbers do not depend on who computed which tile. Measured at 1,024 and 4,096
// columns on four threads: 64 columns beat 32 and 128 (32 again with the tiles' own parameter
// blocks: 232 against 214 us per step on one thread, 97 against 93 on four).
constexpr std::int64_t kTileColumns = 4 * kColumnGrain;

}  // namespace

void validate(const TrainConfig& c) {
  detail::validate_adamw(adamw_settings(c), "TrainConfig");
  if (!(c.dropout >= 0.0 && c.dropout <= 1.0)) {
    fail("TrainConfig: dropout must lie in [0, 1], got " + show(c.dropout));
  }
  if (c.batch_size < 1)
    fail("TrainConfig: batch_size must be >= 1, got " + std::to_string(c.batch_size));
  if (!(c.max_grad_norm > 0.0))
    fail("TrainConfig: max_grad_norm must be > 0, got " + show(c.max_grad_norm));
  if (c.threads < 1 || c.threads > kMaxThreads) {
    fail("TrainConfig: threads must lie in [1, " + std::to_string(kMaxThreads) + "], got " +
         std::to_string(c.threads));
  }
}

struct Trainer::Impl {
  Impl(BlockPredictor& m, const TrainConfig& c, const float* x_in, const float* z_in,
       std::int64_t n_rows);

  BlockPredictor::Impl& net();
  void check_rows(const std::int64_t* rows, std::int64_t count, const char* operation) const;
  // Forward, loss and backward of one batch; next_rows (may be null) is the batch after it,
  // whose rows are fetched into cache meanwhile.
  float gradients(const std::int64_t* rows, std::int64_t m, const std::int64_t* next_rows,
                  std::int64_t next_m);
  void forward_trunk(const std::int64_t* rows, std::int64_t m, const float* p);
  void set_loss_weights(std::int64_t m);
  void heads_tile(float* p, const std::int64_t* rows, std::int64_t m, const std::int64_t* next_rows,
                  std::int64_t next_m, std::int64_t tile, std::int64_t part);
  float* context_share(std::int64_t tile);
  void heads_and_context_part(float* p, const std::int64_t* rows, std::int64_t m,
                              const std::int64_t* next_rows, std::int64_t next_m, std::int64_t part,
                              std::int64_t parts);
  detail::Range owned_tiles(std::int64_t part, std::int64_t parts) const;
  detail::Range tile_columns(detail::Range tiles) const;
  float batch_loss(std::int64_t m) const;
  void context_gradient_part(std::int64_t m, std::int64_t part, std::int64_t parts);
  void backward_trunk(const float* p, std::int64_t m);
  void slot_norm(std::size_t i, const double* sumsq, const float* bias);
  void head_norms_part(std::int64_t part, std::int64_t parts);
  float clip_scale();
  void schedule_update(float grad_scale);
  void update_range(float* p, std::int64_t begin, std::int64_t end);
  void update_trunk(float* p);
  void update_tile(float* p, std::int64_t tile);
  void finish_update();
  std::int64_t tile_block(std::int64_t tile) const;
  void copy_heads(const float* from, float* to, bool into_model) const;
  void load_parameters();
  void store_parameters();
  void prefetch_context(const std::int64_t* rows, std::int64_t m) const;
  // Calls part(i, parts) for every i in [0, parts), on all threads at once when there are several.
  template <class Part>
  void in_parallel(Part&& part) {
    if (pool == nullptr) {
      part(std::int64_t{0}, std::int64_t{1});
    } else {
      pool->run([&](std::int64_t i) { part(i, threads); });
    }
  }

  BlockPredictor& model;
  const PredictorShape shape;
  const detail::PredictorLayout layout;
  TrainConfig config;
  AdamWSettings adamw;
  const float* x;
  const float* z;
  std::int64_t n;
  std::int64_t capacity;  // rows per batch
  std::int64_t batches;
  std::int64_t steps = 0;
  std::int64_t last_rows = 0;
  std::int64_t loss_weight_rows = 0;  // the batch size coef was written for
  std::int64_t threads;
  std::unique_ptr<detail::WorkerPool> pool;  // null when the calling thread works alone
  // Tiles finished, counted on from step to step; every tile of this step is finished when it
  // reaches tiles_due.
  detail::Counter tiles_finished;
  std::int64_t tiles_due = 0;
  // Steps whose context (the trunk's forward pass) is ready for the heads, likewise.
  detail::Counter context_ready;
  std::int64_t contexts_due = 0;
  // The update of the latest step, applied at the next step (each tile's parameters by the thread
  // that computes the tile, just before it reads them) or by finish_update.
  bool update_pending = false;
  detail::AdamWScalars pending_update{};
  std::int64_t tiles;                            // the last one maybe narrower
  std::unique_ptr<detail::TileRun[]> tile_runs;  // per thread

  bool dropout_on;
  float keep_scale = 0.0f;  // 1 / (1 - p); 0 when p = 1 drops everything
  float keep_below = 0.0f;  // keep probability in units of 2^-24
  // Four xoshiro256** streams for the dropout kernel, seeded through splitmix64.
  alignas(32) std::uint64_t rng[16];

  // Parameters, gradients and moments in the trainer's own layout: the trunk's as the model lays
  // them out, then the heads' tile by tile, each tile one block of (context_dim + 1) rows of
  // 2 kTileColumns (weight rows, then the bias row; means then log-variances in each row). In the
  // model's layout a tile's parameters are short runs a whole weight row apart (a power of two
  // bytes at the usual widths), which crowd into a few cache sets and share lines with the
  // neighbouring tiles'; as one block per tile, what a thread updates and reads again step after
  // step stays in its cache. Measured at 1,024 columns: 214 against 260 us per step on one
  // thread, 91 against 124 on four.
  std::int64_t heads_base;   // floats before the first tile's block: the trunk's parameters
  std::int64_t tile_stride;  // floats per tile's block
  detail::AlignedArray<float> params, grads, exp_avg, exp_avg_sq;
  detail::AlignedArray<float> best;  // in the model's layout
  bool best_taken = false;
  detail::AlignedArray<float> packed;  // per trunk layer l >= 1: its weight as ld(l) x ld(l-1)
  std::vector<std::int64_t> packed_offset;
  detail::AlignedArray<float> xb;  // gathered rows: capacity x d
  // Per trunk layer and the context layer (the heads' outputs live in tile_out).
  std::vector<detail::AlignedArray<float>> acts, masks;
  // Per thread, for the tile at hand: the targets (capacity x kTileColumns), the heads' outputs
  // and their gradient (each capacity x 2 kTileColumns, means then log-variances), reused tile
  // after tile so they stay in the thread's own cache.
  std::vector<detail::AlignedArray<float>> tile_targets, tile_out, tile_grad;
  std::vector<detail::AlignedArray<float>> tile_weight_t;  // one half's weight, transposed
  // Per tile, its share of the context gradient (capacity x the context layer's ld), added up in
  // a fixed order once every tile is finished.
  detail::AlignedArray<float> context_shares;
  // The trunk's gradient, layer by layer, in buffers of their own so that the calling thread's
  // backward pass writes no line the others wrote.
  detail::AlignedArray<float> dbuf1, dbuf2;
  detail::AlignedArray<float> coef;
  detail::AlignedArray<double> colsum, colsq;
  detail::AlignedArray<double> head_sumsq;     // per column of the heads' weight gradient
  detail::AlignedArray<float> head_bias_grad;  // the heads' bias gradient in the model's order
  std::vector<std::vector<std::size_t>> slots_of_layer;
  std::vector<float> norms;
};

Trainer::Impl::Impl(BlockPredictor& m, const TrainConfig& c, const float* x_in, const float* z_in,
                    std::int64_t n_rows)
    : model(m),
      shape(m.shape()),
      layout(detail::PredictorAccess::impl(m).layout),
      config(c),
      adamw(adamw_settings(c)),
      x(x_in),
      z(z_in),
      n(n_rows),
      dropout_on(c.dropout > 0.0) {
  validate(c);
  std::uint64_t seed = c.seed;
  for (std::uint64_t& word : rng) word = splitmix64(seed);
  if (n < 0) fail("Trainer: n must be >= 0, got " + std::to_string(n));
  if (n > 0 && (x == nullptr || z == nullptr)) fail("Trainer: x and z must not be null");
  capacity = std::min(config.batch_size, n);
  batches = n == 0 ? 0 : (n - 1) / config.batch_size + 1;
  if (capacity > 0 && layout.max_ld > kMaxBufferElements / capacity) {
    fail("Trainer: a batch of " + std::to_string(capacity) + " rows through layers " +
         std::to_string(layout.max_ld) + " wide needs too much scratch memory");
  }
  if (dropout_on && config.dropout < 1.0) {
    const double keep = 1.0 - config.dropout;
    keep_scale = static_cast<float>(1.0 / keep);
    keep_below = static_cast<float>(std::ldexp(keep, 24));
  }

  tiles = (layout.z_pad + kTileColumns - 1) / kTileColumns;
  heads_base = layout.layers.back().weight;
  tile_stride = (layout.layers.back().in + 1) * 2 * kTileColumns;
  const auto own_total = static_cast<std::size_t>(heads_base + tiles * tile_stride);
  params.reset(own_total);
  grads.reset(own_total);
  exp_avg.reset(own_total);
  exp_avg_sq.reset(own_total);
  best.reset(static_cast<std::size_t>(layout.total));

  const std::size_t count = layout.layers.size();
  std::int64_t packed_total = 0;
  packed_offset.assign(count, 0);
  for (std::size_t l = 1; l + 1 < count; ++l) {
    packed_offset[l] = packed_total;
    packed_total += layout.layers[l].ld * layout.layers[l - 1].ld;
  }
  packed.reset(static_cast<std::size_t>(packed_total));

  const auto rows = static_cast<std::size_t>(capacity);
  xb.reset(rows * static_cast<std::size_t>(shape.input_dim));
  for (std::size_t l = 0; l + 1 < count; ++l) {
    acts.emplace_back(rows * static_cast<std::size_t>(layout.layers[l].ld));
    if (dropout_on && l < layout.trunk_layers) {
      masks.emplace_back(rows * static_cast<std::size_t>(layout.layers[l].ld));
    }
  }
  std::int64_t trunk_ld = 0;
  for (std::size_t l = 0; l + 1 < count; ++l) trunk_ld = std::max(trunk_ld, layout.layers[l].ld);
  dbuf1.reset(rows * static_cast<std::size_t>(trunk_ld));
  dbuf2.reset(rows * static_cast<std::size_t>(trunk_ld));
  coef.reset(static_cast<std::size_t>(layout.z_pad));
  colsum.reset(static_cast<std::size_t>(layout.z_pad));
  colsq.reset(static_cast<std::size_t>(layout.max_ld));
  head_sumsq.reset(static_cast<std::size_t>(layout.layers.back().ld));
  head_bias_grad.reset(static_cast<std::size_t>(layout.layers.back().ld));
  slots_of_layer.resize(count);
  for (std::size_t i = 0; i < layout.slots.size(); ++i)
    slots_of_layer[layout.slots[i].layer].push_back(i);
  norms.resize(layout.slots.size());

  // Never more threads than cores to run them: the hand-overs wait by polling, and a thread
  // waiting for one that has no core stalls every step (ten times slower with 8 threads on 4
  // cores). The results are the same on any number of threads.
  threads =
      layout.z_pad < kMinSplitColumns
          ? 1
          : std::min({config.threads, layout.z_pad / kMinHeadColumnsPerThread, available_cores()});
  if (threads > 1) pool = std::make_unique<detail::WorkerPool>(threads);
  tile_runs = std::make_unique<detail::TileRun[]>(static_cast<std::size_t>(threads));
  const auto tile_floats = rows * static_cast<std::size_t>(kTileColumns);
  for (std::int64_t t = 0; t < threads; ++t) {
    tile_targets.emplace_back(tile_floats);
    tile_out.emplace_back(2 * tile_floats);
    tile_grad.emplace_back(2 * tile_floats);
    tile_weight_t.emplace_back(
        static_cast<std::size_t>(kTileColumns * layout.layers[count - 2].ld));
  }
  const std::int64_t context_ld = layout.layers[count - 2].ld;
  context_shares.reset(static_cast<std::size_t>(tiles) * rows *
                       static_cast<std::size_t>(context_ld));
}

BlockPredictor::Impl& Trainer::Impl::net() {
  BlockPredictor::Impl& impl = detail::PredictorAccess::impl(model);
  if (!same_shape(impl.shape, shape)) {
    throw std::logic_error("Trainer: the model was replaced after the trainer was created");
  }
  return impl;
}

void Trainer::Impl::check_rows(const std::int64_t* rows, std::int64_t count,
                               const char* operation) const {
  if (count > 0 && rows == nullptr) fail(std::string(operation) + ": row indices are null");
  for (std::int64_t i = 0; i < count; ++i) {
    if (rows[i] < 0 || rows[i] >= n) {
      fail(std::string(operation) + ": row index " + std::to_string(rows[i]) + " at position " +
           std::to_string(i) + " is outside [0, " + std::to_string(n) + ")");
    }
  }
}

float Trainer::Impl::gradients(const std::int64_t* rows, std::int64_t m,
                               const std::int64_t* next_rows, std::int64_t next_m) {
  float* p = params.data();
  // The heads are nearly all of a step's work: the last step's update of their parameters,
  // forward, loss, weight gradient and the context gradient, every number computed exactly as a
  // single thread computes it. While the calling thread runs the trunk, the others update the
  // heads' parameters of their own tiles; the calling thread's tiles are updated as they are
  // taken, by whoever takes them.
  tiles_due += tiles;
  ++contexts_due;
  in_parallel([&](std::int64_t part, std::int64_t parts) {
    if (part == 0) {
      if (update_pending) update_trunk(p);
      forward_trunk(rows, m, p);
      set_loss_weights(m);
      context_ready.value.store(contexts_due, std::memory_order_release);
    } else {
      if (update_pending) {
        const detail::Range own = owned_tiles(part, parts);
        for (std::int64_t t = own.begin; t < own.end; ++t) update_tile(p, t);
      }
      detail::wait_until_equal(context_ready.value, contexts_due);
    }
    heads_and_context_part(p, rows, m, next_rows, next_m, part, parts);
  });
  update_pending = false;
  const float value = batch_loss(m);
  backward_trunk(p, m);
  last_rows = m;
  return value;
}

// The batch's rows through the trunk layers and the context layer; the fused heads follow in
// heads_tile.
void Trainer::Impl::forward_trunk(const std::int64_t* rows, std::int64_t m, const float* p) {
  const std::int64_t d = shape.input_dim;
  for (std::int64_t i = 0; i < m; ++i) {
    std::memcpy(xb.data() + i * d, x + rows[i] * d, static_cast<std::size_t>(d) * sizeof(float));
  }
  const detail::KernelTable& k = detail::kernels();
  const float* in = xb.data();
  std::int64_t lda = shape.input_dim;
  for (std::size_t l = 0; l + 1 < layout.layers.size(); ++l) {
    const detail::DenseLayer& layer = layout.layers[l];
    float* out = acts[l].data();
    k.gemm(m, layer.ld, layer.in, in, lda, 1, p + layer.weight, layer.ld, p + layer.bias, out,
           layer.ld, true);
    if (dropout_on && l < layout.trunk_layers) {
      k.dropout(out, masks[l].data(), m, layer.out, layer.ld, rng, keep_below, keep_scale);
    }
    in = out;
    lda = layer.ld;
  }
}

void Trainer::Impl::set_loss_weights(std::int64_t m) {
  // Written only when the batch size changes: every thread reads them, and rewriting the same
  // values would take the lines from all their caches each step.
  if (m == loss_weight_rows) return;
  loss_weight_rows = m;
  const std::size_t blocks = shape.block_sizes.size();
  // The gradient of mean-over-blocks of mean-over-entries, rounded the way autograd rounds it.
  const float per_block = 1.0f / static_cast<float>(blocks);
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::int64_t size = shape.block_sizes[j];
    const float g = per_block / static_cast<float>(m * size);
    std::fill(coef.data() + layout.block_offsets[j], coef.data() + layout.block_offsets[j] + size,
              g);
  }
}

float* Trainer::Impl::context_share(std::int64_t tile) {
  const std::int64_t context_ld = layout.layers[layout.layers.size() - 2].ld;
  return context_shares.data() + tile * capacity * context_ld;
}

// The columns of `tile` in both halves of the fused heads (means and log-variances), on thread
// `part`: the pending update of their parameters (the calling thread's tiles'; the others update
// their own while it runs the trunk), targets, forward, loss and its gradient, weight
// and bias gradients with their squared column norms, and the tile's share of the context
// gradient.
void Trainer::Impl::heads_tile(float* p, const std::int64_t* rows, std::int64_t m,
                               const std::int64_t* next_rows, std::int64_t next_m,
                               std::int64_t tile, std::int64_t part) {
  if (update_pending && tile < owned_tiles(0, threads).end) update_tile(p, tile);
  const detail::Range cols = tile_columns({tile, tile + 1});
  const detail::KernelTable& k = detail::kernels();
  const std::size_t last = layout.layers.size() - 1;
  const detail::DenseLayer& heads = layout.layers[last];
  const detail::DenseLayer& ctx_layer = layout.layers[last - 1];
  const float* ctx = acts[last - 1].data();
  const std::int64_t zd = layout.z_dim;
  const std::int64_t width = cols.end - cols.begin;
  const std::int64_t real_end = std::min(cols.end, zd);
  float* target = tile_targets[static_cast<std::size_t>(part)].data();
  const std::int64_t real = std::max<std::int64_t>(real_end - cols.begin, 0);
  for (std::int64_t i = 0; i < m; ++i) {
    float* row = target + i * kTileColumns;
    if (real > 0) {
      std::memcpy(row, z + rows[i] * zd + cols.begin,
                  static_cast<std::size_t>(real) * sizeof(float));
    }
    // Zeros in the padding columns, not the previous tile's targets: any other value could make
    // their gradient NaN, and the context gradient adds every column.
    std::fill(row + real, row + width, 0.0f);
  }
  if (cols.begin < real_end) {
    // The rows of a batch are scattered through z; asking for the next batch's share of them
    // now hides most of the cache misses.
    constexpr std::int64_t line = 64 / sizeof(float);
    for (std::int64_t i = 0; i < next_m; ++i) {
      for (std::int64_t e = cols.begin; e < real_end; e += line)
        __builtin_prefetch(z + next_rows[i] * zd + e);
    }
  }
  float* out = tile_out[static_cast<std::size_t>(part)].data();
  float* dy = tile_grad[static_cast<std::size_t>(part)].data();
  float* wt = tile_weight_t[static_cast<std::size_t>(part)].data();
  // Rows of the tile's block, of its outputs and of their gradient: means, then log-variances.
  const std::int64_t ld = 2 * kTileColumns;
  const std::int64_t block = tile_block(tile);
  const std::int64_t bias = heads.in * ld;
  float* g = grads.data() + block;
  for (std::int64_t half = 0; half < 2; ++half) {
    const std::int64_t h = half * kTileColumns;
    k.gemm(m, width, heads.in, ctx, ctx_layer.ld, 1, p + block + h, ld, p + block + bias + h,
           out + h, ld, false);
  }
  k.gaussian_nll(m, width, out, ld, kTileColumns, target, kTileColumns, coef.data() + cols.begin,
                 dy, colsum.data() + cols.begin);
  for (std::int64_t half = 0; half < 2; ++half) {
    const std::int64_t h = half * kTileColumns;
    const std::int64_t c = half * layout.z_pad + cols.begin;  // the model's column
    const float* dy_half = dy + h;
    // dW^T = context^T dy, reading the context transposed in place.
    k.gemm(heads.in, width, m, ctx, 1, ctx_layer.ld, dy_half, ld, nullptr, g + h, ld, false);
    k.column_sums(dy_half, m, width, ld, g + bias + h);
    std::copy(g + bias + h, g + bias + h + width, head_bias_grad.data() + c);
    k.column_sumsq(g + h, heads.in, width, ld, head_sumsq.data() + c);
    k.transpose(p + block + h, heads.in, width, ld, wt, ctx_layer.ld);
    // The tile's share of the context gradient: its means' columns, then its log-variances'.
    float* share = context_share(tile);
    if (half == 0) {
      k.gemm(m, ctx_layer.ld, width, dy_half, ld, 1, wt, ctx_layer.ld, nullptr, share, ctx_layer.ld,
             false);
    } else {
      k.gemm_accumulate(m, ctx_layer.ld, width, dy_half, ld, 1, wt, ctx_layer.ld, share,
                        ctx_layer.ld);
    }
  }
}

detail::Range Trainer::Impl::owned_tiles(std::int64_t part, std::int64_t parts) const {
  return detail::split_range(tiles, parts, part, 1);
}

detail::Range Trainer::Impl::tile_columns(detail::Range t) const {
  return {t.begin * kTileColumns, std::min(t.end * kTileColumns, layout.z_pad)};
}

// Part `part` of the heads: its own tiles, then any tile the others have not taken yet, then,
// once every tile is finished wherever it was computed, its rows of the context gradient and its
// share of the heads' tensor norms for the clipping. Each thread opens its own run (one that has
// not yet been opened looks empty to the others, as the last step left it).
void Trainer::Impl::heads_and_context_part(float* p, const std::int64_t* rows, std::int64_t m,
                                           const std::int64_t* next_rows, std::int64_t next_m,
                                           std::int64_t part, std::int64_t parts) {
  const detail::Range own = owned_tiles(part, parts);
  tile_runs[static_cast<std::size_t>(part)].span.store(
      static_cast<std::uint64_t>(own.begin) | static_cast<std::uint64_t>(own.end) << 32,
      std::memory_order_release);
  for (std::int64_t i = 0; i < parts; ++i) {
    detail::TileRun& run = tile_runs[static_cast<std::size_t>((part + i) % parts)];
    for (std::int64_t t; (t = detail::take_tile(run, i == 0)) >= 0;) {
      heads_tile(p, rows, m, next_rows, next_m, t, part);
      tiles_finished.value.fetch_add(1, std::memory_order_release);
    }
  }
  detail::wait_until_equal(tiles_finished.value, tiles_due);
  context_gradient_part(m, part, parts);
  head_norms_part(part, parts);
}

float Trainer::Impl::batch_loss(std::int64_t m) const {
  const std::size_t blocks = shape.block_sizes.size();
  float sum = 0.0f;
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::int64_t size = shape.block_sizes[j];
    double block = 0.0;
    for (std::int64_t a = 0; a < size; ++a)
      block += colsum[static_cast<std::size_t>(layout.block_offsets[j] + a)];
    sum += static_cast<float>(block / static_cast<double>(m * size));
  }
  return sum / static_cast<float>(blocks);
}

// The gradient reaching the context layer's output (dbuf1), rows `part` of `parts`: the tiles'
// shares added in tile order, whoever computed them, then the ReLU's mask.
void Trainer::Impl::context_gradient_part(std::int64_t m, std::int64_t part, std::int64_t parts) {
  const std::size_t last = layout.layers.size() - 1;
  const std::int64_t ld = layout.layers[last - 1].ld;
  const detail::Range rows = detail::split_range(m, parts, part, 1);
  if (rows.begin == rows.end) return;
  const std::int64_t offset = rows.begin * ld;
  const std::int64_t count = (rows.end - rows.begin) * ld;
  float* d_ctx = dbuf1.data() + offset;
  // A strip of sums stays in registers while every tile's share is added to it.
  constexpr std::int64_t kStrip = 32;
  for (std::int64_t e0 = 0; e0 < count; e0 += kStrip) {
    const std::int64_t width = std::min(kStrip, count - e0);
    float sum[kStrip];
    const float* first = context_share(0) + offset + e0;
    std::copy(first, first + width, sum);
    for (std::int64_t t = 1; t < tiles; ++t) {
      const float* share = context_share(t) + offset + e0;
      for (std::int64_t e = 0; e < width; ++e) sum[e] += share[e];
    }
    std::copy(sum, sum + width, d_ctx + e0);
  }
  const float* scale =
      dropout_on && last - 1 < layout.trunk_layers ? masks[last - 1].data() + offset : nullptr;
  detail::kernels().relu_backward(d_ctx, acts[last - 1].data() + offset, scale,
                                  rows.end - rows.begin, ld, ld);
}

// From the context layer's gradient (in dbuf1) down to the first layer.
void Trainer::Impl::backward_trunk(const float* p, std::int64_t m) {
  const detail::KernelTable& k = detail::kernels();
  float* g = grads.data();
  float* dy = dbuf1.data();
  float* spare = dbuf2.data();
  for (std::size_t l = layout.layers.size() - 1; l-- > 0;) {
    const detail::DenseLayer& layer = layout.layers[l];
    const float* in = l == 0 ? xb.data() : acts[l - 1].data();
    const std::int64_t lda = l == 0 ? shape.input_dim : layout.layers[l - 1].ld;
    // dW^T = input^T dy, reading the input transposed in place.
    k.gemm(layer.in, layer.ld, m, in, 1, lda, dy, layer.ld, nullptr, g + layer.weight, layer.ld,
           false);
    k.column_sums(dy, m, layer.ld, layer.ld, g + layer.bias);
    if (l == 0) break;
    const detail::DenseLayer& prev = layout.layers[l - 1];
    float* w = packed.data() + packed_offset[l];
    k.transpose(p + layer.weight, layer.in, layer.ld, layer.ld, w, prev.ld);
    k.gemm(m, prev.ld, layer.ld, dy, layer.ld, 1, w, prev.ld, nullptr, spare, prev.ld, false);
    const float* scale = dropout_on && l - 1 < layout.trunk_layers ? masks[l - 1].data() : nullptr;
    k.relu_backward(spare, acts[l - 1].data(), scale, m, prev.ld, prev.ld);
    std::swap(dy, spare);
  }
}

// Norm of tensor `i` from its layer's squared column norms of the weight gradient (`sumsq`) and
// its bias gradient (`bias`), both in the model's column order.
void Trainer::Impl::slot_norm(std::size_t i, const double* sumsq, const float* bias) {
  const detail::TensorSlot& slot = layout.slots[i];
  double sum = 0.0;
  if (slot.is_bias) {
    const float* b = bias + slot.col_offset;
    for (std::int64_t r = 0; r < slot.rows; ++r) sum += static_cast<double>(b[r] * b[r]);
  } else {
    for (std::int64_t r = 0; r < slot.rows; ++r) sum += sumsq[slot.col_offset + r];
  }
  norms[i] = tensor_norm_from_sumsq(sum);
}

// The heads' tensors `part` of `parts`, once every tile has its gradient: one or two per block,
// thousands in a wide layer.
void Trainer::Impl::head_norms_part(std::int64_t part, std::int64_t parts) {
  const std::vector<std::size_t>& slots = slots_of_layer.back();
  const detail::Range range =
      detail::split_range(static_cast<std::int64_t>(slots.size()), parts, part, 1);
  for (std::int64_t s = range.begin; s < range.end; ++s)
    slot_norm(slots[static_cast<std::size_t>(s)], head_sumsq.data(), head_bias_grad.data());
}

// The clipping coefficient, from the trunk's norms and the heads' (head_norms_part).
float Trainer::Impl::clip_scale() {
  const detail::KernelTable& k = detail::kernels();
  const float* g = grads.data();
  for (std::size_t l = 0; l + 1 < layout.layers.size(); ++l) {
    const detail::DenseLayer& layer = layout.layers[l];
    k.column_sumsq(g + layer.weight, layer.in, layer.ld, layer.ld, colsq.data());
    for (std::size_t i : slots_of_layer[l]) slot_norm(i, colsq.data(), g + layer.bias);
  }
  return clip_coefficient(total_norm_from_norms(norms.data(), norms.size()), config.max_grad_norm);
}

// The context rows of the next batch, fetched while this one computes (heads_columns does the
// same for the targets).
void Trainer::Impl::prefetch_context(const std::int64_t* rows, std::int64_t m) const {
  constexpr std::int64_t line = 64 / sizeof(float);
  const std::int64_t d = shape.input_dim;
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t e = 0; e < d; e += line) __builtin_prefetch(x + rows[i] * d + e);
  }
}

void Trainer::Impl::schedule_update(float grad_scale) {
  ++steps;
  pending_update = detail::adamw_scalars(adamw, steps, grad_scale);
  update_pending = true;
}

// Element by element, so any split gives the same numbers.
void Trainer::Impl::update_range(float* p, std::int64_t begin, std::int64_t end) {
  detail::kernels().adamw(p + begin, grads.data() + begin, exp_avg.data() + begin,
                          exp_avg_sq.data() + begin, static_cast<std::size_t>(end - begin),
                          pending_update);
}

// Every layer before the heads; they stay with the calling thread, which alone reads and writes
// them and their gradients.
void Trainer::Impl::update_trunk(float* p) { update_range(p, 0, heads_base); }

// The heads' parameters of one tile, by the thread that computed the tile's gradient (the same
// thread step after step unless one took a tile from another), with its parameters, gradients
// and moments in that core's cache, where an update split any other way would first fetch them
// from the others.
void Trainer::Impl::update_tile(float* p, std::int64_t tile) {
  const std::int64_t block = tile_block(tile);
  update_range(p, block, block + tile_stride);
}

std::int64_t Trainer::Impl::tile_block(std::int64_t tile) const {
  return heads_base + tile * tile_stride;
}

// The heads' part of a buffer copied from the trainer's layout into the model's (into_model) or
// from the model's into the trainer's; the trunk's part, laid out alike in both, is not touched.
// Padding columns of a narrower last tile stay as they were in the trainer's layout: zero.
void Trainer::Impl::copy_heads(const float* from, float* to, bool into_model) const {
  const detail::DenseLayer& heads = layout.layers.back();
  const std::int64_t ld = 2 * kTileColumns;
  for (std::int64_t t = 0; t < tiles; ++t) {
    const detail::Range cols = tile_columns({t, t + 1});
    const auto bytes = static_cast<std::size_t>(cols.end - cols.begin) * sizeof(float);
    for (std::int64_t r = 0; r <= heads.in; ++r) {  // the weight's rows, then the bias
      for (std::int64_t half = 0; half < 2; ++half) {
        const std::int64_t own = tile_block(t) + r * ld + half * kTileColumns;
        const std::int64_t model_row = r < heads.in ? heads.weight + r * heads.ld : heads.bias;
        const std::int64_t theirs = model_row + half * layout.z_pad + cols.begin;
        if (into_model) {
          std::memcpy(to + theirs, from + own, bytes);
        } else {
          std::memcpy(to + own, from + theirs, bytes);
        }
      }
    }
  }
}

// The model's parameters into the trainer's layout, where the steps read and write them, and
// back once the steps are done: whatever reads the model between calls sees every step.
void Trainer::Impl::load_parameters() {
  const float* model_params = net().params.data();
  std::memcpy(params.data(), model_params, static_cast<std::size_t>(heads_base) * sizeof(float));
  copy_heads(model_params, params.data(), false);
}

void Trainer::Impl::store_parameters() {
  float* model_params = net().params.data();
  std::memcpy(model_params, params.data(), static_cast<std::size_t>(heads_base) * sizeof(float));
  copy_heads(params.data(), model_params, true);
}

// The pending update, where no next step comes to apply it.
void Trainer::Impl::finish_update() {
  if (!update_pending) return;
  float* p = params.data();
  in_parallel([&](std::int64_t part, std::int64_t parts) {
    if (part == 0) update_trunk(p);
    const detail::Range own = owned_tiles(part, parts);
    for (std::int64_t t = own.begin; t < own.end; ++t) update_tile(p, t);
  });
  update_pending = false;
}

Trainer::Trainer(BlockPredictor& model, const TrainConfig& config, const float* x, const float* z,
                 std::int64_t n)
    : impl_(std::make_unique<Impl>(model, config, x, z, n)) {}

Trainer::~Trainer() = default;

Trainer::Progress Trainer::run_batches(const std::int64_t* permutation, std::int64_t first_batch,
                                       std::int64_t last_batch) {
  Impl& t = *impl_;
  if (first_batch < 0 || last_batch < first_batch || last_batch > t.batches) {
    fail("Trainer.run_batches: batch range [" + std::to_string(first_batch) + ", " +
         std::to_string(last_batch) + ") is not within [0, " + std::to_string(t.batches) + "]");
  }
  Progress progress{0.0, 0};
  if (first_batch == last_batch) return progress;
  const std::int64_t bs = t.config.batch_size;
  // Only the final batch may be short; written so that no product can overflow.
  const std::int64_t begin = first_batch * bs;
  const std::int64_t end = last_batch == t.batches ? t.n : last_batch * bs;
  if (permutation == nullptr) fail("Trainer.run_batches: permutation is null");
  t.check_rows(permutation + begin, end - begin, "Trainer.run_batches");
  t.load_parameters();
  for (std::int64_t start = begin; start < end; start += bs) {
    const std::int64_t m = std::min(bs, end - start);
    const std::int64_t next_m = end - start > bs ? std::min(bs, end - start - bs) : 0;
    const std::int64_t* next_rows = permutation + start + m;
    t.prefetch_context(next_rows, next_m);
    const float value = t.gradients(permutation + start, m, next_rows, next_m);
    t.schedule_update(t.clip_scale());
    progress.loss_sum += static_cast<double>(value);
    ++progress.batches;
  }
  t.finish_update();
  t.store_parameters();
  return progress;
}

std::int64_t Trainer::batches_per_epoch() const { return impl_->batches; }
std::int64_t Trainer::steps_taken() const { return impl_->steps; }
std::int64_t Trainer::threads_used() const { return impl_->threads; }

void Trainer::snapshot_best() {
  Impl& t = *impl_;
  const auto& params = t.net().params;
  std::memcpy(t.best.data(), params.data(), params.size() * sizeof(float));
  t.best_taken = true;
}

bool Trainer::has_best() const { return impl_->best_taken; }

void Trainer::restore_best() {
  Impl& t = *impl_;
  if (!t.best_taken) throw std::logic_error("Trainer.restore_best: no parameters were snapshotted");
  auto& params = t.net().params;
  std::memcpy(params.data(), t.best.data(), params.size() * sizeof(float));
}

float Trainer::compute_gradients(const std::int64_t* rows, std::int64_t m) {
  Impl& t = *impl_;
  if (m < 1 || m > t.capacity) {
    fail("Trainer.compute_gradients: m must lie in [1, " + std::to_string(t.capacity) + "], got " +
         std::to_string(m));
  }
  t.check_rows(rows, m, "Trainer.compute_gradients");
  t.load_parameters();
  return t.gradients(rows, m, nullptr, 0);
}

void Trainer::get_gradient(std::size_t i, float* out) const {
  const Impl& t = *impl_;
  if (i >= t.layout.slots.size()) {
    throw std::out_of_range("Trainer.get_gradient: tensor index " + std::to_string(i) +
                            " is out of range for " + std::to_string(t.layout.slots.size()) +
                            " tensors");
  }
  if (out == nullptr) fail("Trainer.get_gradient: out is null");
  std::vector<float> in_model_layout(static_cast<std::size_t>(t.layout.total));
  std::memcpy(in_model_layout.data(), t.grads.data(),
              static_cast<std::size_t>(t.heads_base) * sizeof(float));
  t.copy_heads(t.grads.data(), in_model_layout.data(), true);
  detail::read_tensor(t.layout, i, in_model_layout.data(), out);
}

std::vector<float> Trainer::dropout_scales(std::size_t trunk_layer) const {
  const Impl& t = *impl_;
  if (trunk_layer >= t.layout.trunk_layers) {
    throw std::out_of_range("Trainer.dropout_scales: trunk layer " + std::to_string(trunk_layer) +
                            " is out of range for " + std::to_string(t.layout.trunk_layers) +
                            " layers");
  }
  if (!t.dropout_on) return {};
  const detail::DenseLayer& layer = t.layout.layers[trunk_layer];
  std::vector<float> out(static_cast<std::size_t>(t.last_rows * layer.out));
  for (std::int64_t i = 0; i < t.last_rows; ++i) {
    const float* row = t.masks[trunk_layer].data() + i * layer.ld;
    std::copy(row, row + layer.out, out.data() + i * layer.out);
  }
  return out;
}

}  // namespace zeptrel::core
