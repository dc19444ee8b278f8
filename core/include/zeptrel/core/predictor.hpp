#pragma once
// The block predictor network of the association monitor, and its native trainer.
//
// Parameters travel in and out in "state order", one tensor at a time, in the shapes PyTorch
// uses (weights out x in, row-major). Internally they are stored transposed, padded and with
// the heads fused, which is what the kernels want; callers never see that layout.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zeptrel/core/constants.hpp"

namespace zeptrel::core {

struct PredictorShape {
  std::int64_t input_dim = 0;
  std::vector<std::int64_t> hidden;  // trunk widths; may be empty
  std::int64_t context_dim = 0;
  std::vector<std::int64_t> block_sizes;
  // Sum of the block sizes; throws std::invalid_argument if that sum overflows.
  std::int64_t z_dim() const;
};

struct TensorShape {
  std::int64_t rows = 0;
  std::int64_t cols = 0;  // 0 marks a vector of `rows` entries
  std::int64_t numel() const { return cols == 0 ? rows : rows * cols; }
  bool operator==(const TensorShape& o) const { return rows == o.rows && cols == o.cols; }
};

// Largest number of elements accepted for one tensor, and for all parameters together.
inline constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 31;

// Throws std::invalid_argument for non-positive sizes, an empty block list, or sizes beyond
// kMaxTensorElements (per tensor or in total).
void validate(const PredictorShape& shape);

// Shapes in state order: per trunk layer weight (h_k x prev) and bias (h_k); context weight
// (C x P) and bias (C); per block the mean head weight (b_j x C) and bias (b_j); then per block
// the log-variance head weight and bias. Validates the shape first.
std::vector<TensorShape> parameter_shapes(const PredictorShape& shape);

namespace detail {
struct PredictorAccess;
}

class BlockPredictor {
 public:
  // Validates the shape; all parameters start at zero.
  explicit BlockPredictor(const PredictorShape& shape);
  BlockPredictor(const BlockPredictor& other);
  BlockPredictor& operator=(const BlockPredictor& other);
  BlockPredictor(BlockPredictor&&) noexcept;
  BlockPredictor& operator=(BlockPredictor&&) noexcept;
  ~BlockPredictor();

  const PredictorShape& shape() const;
  std::size_t tensor_count() const;
  const std::vector<TensorShape>& tensor_shapes() const;
  std::int64_t parameter_count() const;  // elements over all tensors in state order

  // Tensor i in state order, with shape tensor_shapes()[i]. Throws std::out_of_range for a bad
  // index and std::invalid_argument for a null pointer.
  void set_tensor(std::size_t i, const float* data);
  void get_tensor(std::size_t i, float* out) const;

  // Eval-mode forward (no dropout): mu is n x z_dim, x is n x input_dim, both row-major.
  // Safe to call from several threads at once.
  void predict_means(const float* x, std::int64_t n, float* mu) const;

  struct Impl;  // opaque outside the engine

 private:
  friend struct detail::PredictorAccess;
  std::unique_ptr<Impl> impl_;
};

struct TrainConfig {
  double lr = 1e-3;
  double weight_decay = 1e-2;
  double dropout = 0.0;
  std::int64_t batch_size = 64;
  double max_grad_norm = kMaxGradNorm;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
  std::uint64_t seed = 0;
  // Threads a step may use, the calling thread included; in [1, kMaxThreads] (parallel.hpp
  // resolves 0 to the available cores). The fused heads are split into tiles of columns, each
  // computed and updated whole by one thread, the context gradient is their shares added in tile
  // order and the norms for the clipping are summed tensor by tensor in a fixed order, so every
  // result is bit-identical whatever the count. Heads under 512
  // columns run on one thread and wider ones on at most one thread per 128 columns, since more
  // would only add waiting; never on more threads than the cores of the process's affinity mask.
  std::int64_t threads = 1;
};

// Throws std::invalid_argument for settings AdamW, dropout or clipping cannot work with.
void validate(const TrainConfig& config);

// Mini-batch AdamW training of a BlockPredictor in place. Everything a step needs (gradients,
// moments, activations, dropout masks, worker threads) is set up once here, so steps never
// allocate; the workers live as long as the trainer and sleep between calls.
class Trainer {
 public:
  struct Progress {
    double loss_sum;  // sum over batches of the float32 batch loss
    std::int64_t batches;
  };

  // x: n x input_dim, z: n x z_dim already standardised; both stay owned by the caller and must
  // outlive the trainer, as must the model. Validates the config.
  Trainer(BlockPredictor& model, const TrainConfig& config, const float* x, const float* z,
          std::int64_t n);
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;
  ~Trainer();

  // Runs batches [first_batch, last_batch) of an epoch whose row order is `permutation` (n
  // entries). Every entry the range touches is checked to lie in [0, n) before any step runs.
  // The steps work on the trainer's own copy of the parameters, read from the model at the start
  // and written back at the end, so the model must not be read or changed during the call.
  Progress run_batches(const std::int64_t* permutation, std::int64_t first_batch,
                       std::int64_t last_batch);
  std::int64_t batches_per_epoch() const;
  std::int64_t steps_taken() const;

  void snapshot_best();  // remembers the model's current parameters
  bool has_best() const;
  void restore_best();  // writes them back; throws std::logic_error before any snapshot

  // Threads the steps actually run on: config.threads, capped by what the heads' width can use.
  std::int64_t threads_used() const;

  // Diagnostics: one train-mode forward and backward over the given rows (no clipping, no
  // update), returning the batch loss; dropout masks are drawn from the trainer's generator.
  float compute_gradients(const std::int64_t* rows, std::int64_t m);
  // Gradient of tensor i (state order) from the latest backward pass.
  void get_gradient(std::size_t i, float* out) const;
  // The multipliers (0 or 1/(1-p)) dropout applied after trunk layer k in the latest forward,
  // rows x h_k row-major; empty when dropout is off.
  std::vector<float> dropout_scales(std::size_t trunk_layer) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeptrel::core
