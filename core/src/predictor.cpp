/*
 * Stores a feed-forward network's parameters in one flat, padded buffer and computes its mean
 * outputs. A shape is validated first, then expanded into a public tensor list and a layout that
 * maps each tensor to columns of a layer; both use the same index, so their orders must agree.
 * Tensor access transposes between the caller's row-major data and the buffer. Prediction sends
 * rows in chunks through the layers, alternating between two scratch buffers, and strips the
 * padding from the result.
 */
#include "zeptrel/core/predictor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "predictor_impl.hpp"

namespace zeptrel::core {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void check_dim(std::int64_t value, const std::string& name) {
  if (value <= 0)
    fail("PredictorShape: " + name + " must be positive, got " + std::to_string(value));
  if (value > kMaxTensorElements) {
    fail("PredictorShape: " + name + " = " + std::to_string(value) + " exceeds 2^31");
  }
}

}  // namespace

// Sums with an overflow check because it can be called on a shape that validate has not bounded.
// An empty list gives 0.
std::int64_t PredictorShape::z_dim() const {
  std::int64_t total = 0;
  for (std::int64_t size : block_sizes) {
    if (__builtin_add_overflow(total, size, &total)) {
      throw std::invalid_argument("PredictorShape.z_dim: the block sizes overflow when summed");
    }
  }
  return total;
}

void validate(const PredictorShape& shape) {
  check_dim(shape.input_dim, "input_dim");
  for (std::size_t k = 0; k < shape.hidden.size(); ++k) {
    check_dim(shape.hidden[k], "hidden[" + std::to_string(k) + "]");
  }
  check_dim(shape.context_dim, "context_dim");
  if (shape.block_sizes.empty()) fail("PredictorShape: block_sizes must not be empty");
  for (std::size_t j = 0; j < shape.block_sizes.size(); ++j) {
    check_dim(shape.block_sizes[j], "block_sizes[" + std::to_string(j) + "]");
  }
  // Every dimension is now in (0, 2^31], so rows * cols fits in 64 bits; the running total is
  // checked after each layer and therefore cannot overflow either.
  std::int64_t total = 0;
  // The limit applies to real elements, without padding: 3 inputs and 4 outputs count as 4 x 3 + 4
  // = 16, although the padded layout stores 3 x 16 + 16 = 64 floats.
  auto add_layer = [&](std::int64_t rows, std::int64_t cols, const std::string& name) {
    const std::int64_t weights = rows * cols;
    if (weights > kMaxTensorElements) {
      fail("PredictorShape: " + name + " weight has " + std::to_string(rows) + " x " +
           std::to_string(cols) + " elements, more than 2^31");
    }
    total += weights + rows;
    if (total > kMaxTensorElements) fail("PredictorShape: more than 2^31 parameters in total");
  };
  std::int64_t prev = shape.input_dim;
  for (std::size_t k = 0; k < shape.hidden.size(); ++k) {
    add_layer(shape.hidden[k], prev, "hidden layer " + std::to_string(k));
    prev = shape.hidden[k];
  }
  add_layer(shape.context_dim, prev, "context layer");
  for (int kind = 0; kind < 2; ++kind) {
    for (std::size_t j = 0; j < shape.block_sizes.size(); ++j) {
      add_layer(shape.block_sizes[j], shape.context_dim,
                std::string(kind == 0 ? "mean" : "log-variance") + " head " + std::to_string(j));
    }
  }
}

// Lists each layer's weight and then its bias, which is marked by zero columns. Input 3, hidden
// {8}, context 4 and blocks {2, 5} give 12 tensors: (8,3), (8,0), (4,8), (4,0), then (2,4), (2,0),
// (5,4), (5,0) for the means and the same four again for the log-variances. The slots in
// PredictorLayout must be pushed in this order.
std::vector<TensorShape> parameter_shapes(const PredictorShape& shape) {
  validate(shape);
  std::vector<TensorShape> shapes;
  std::int64_t prev = shape.input_dim;
  for (std::int64_t width : shape.hidden) {
    shapes.push_back({width, prev});
    shapes.push_back({width, 0});
    prev = width;
  }
  shapes.push_back({shape.context_dim, prev});
  shapes.push_back({shape.context_dim, 0});
  for (int kind = 0; kind < 2; ++kind) {
    for (std::int64_t size : shape.block_sizes) {
      shapes.push_back({size, shape.context_dim});
      shapes.push_back({size, 0});
    }
  }
  return shapes;
}

namespace detail {

// Does no validation itself, so the shape must have passed validate. The initializer of z_pad
// reads z_dim, which relies on the struct declaring z_dim first.
PredictorLayout::PredictorLayout(const PredictorShape& shape)
    : trunk_layers(shape.hidden.size()), z_dim(shape.z_dim()), z_pad(round_up_to_pad(z_dim)) {
  std::int64_t offset = 0;
  // Places a layer at the running offset. For 3 inputs and 8 outputs at offset 0, ld is 16, the
  // weight starts at 0, the bias at 48 and the next layer at 64. Offsets stay multiples of kPad
  // because each ld is one.
  auto add_layer = [&](std::int64_t in, std::int64_t out) {
    const std::int64_t ld = round_up_to_pad(out);
    layers.push_back({in, out, ld, offset, offset + in * ld});
    offset += in * ld + ld;
  };
  std::int64_t prev = shape.input_dim;
  for (std::int64_t width : shape.hidden) {
    add_layer(prev, width);
    prev = width;
  }
  add_layer(prev, shape.context_dim);
  // Both halves are padded separately so that the means alone form a valid kernel width. Blocks
  // {2, 5} have z_dim 7 and z_pad 16, so this layer is 32 wide.
  add_layer(shape.context_dim, 2 * z_pad);
  total = offset;
  max_ld = 0;
  for (const DenseLayer& layer : layers) max_ld = std::max(max_ld, layer.ld);

  // Layers before the heads hold one weight and one bias each, starting at column 0.
  for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
    slots.push_back({l, false, 0, layers[l].out, layers[l].in});
    slots.push_back({l, true, 0, layers[l].out, 0});
  }
  std::int64_t start = 0;
  for (std::int64_t size : shape.block_sizes) {
    block_offsets.push_back(start);
    start += size;
  }
  const std::size_t heads = layers.size() - 1;
  // Base 0 selects the means and base z_pad the log-variances. With blocks {2, 5} and z_pad 16,
  // the second block's means start at column 2 and its log-variances at column 18.
  for (std::int64_t base : {std::int64_t{0}, z_pad}) {
    for (std::size_t j = 0; j < shape.block_sizes.size(); ++j) {
      const std::int64_t size = shape.block_sizes[j];
      slots.push_back({heads, false, base + block_offsets[j], size, shape.context_dim});
      slots.push_back({heads, true, base + block_offsets[j], size, 0});
    }
  }
}

namespace {
// Guards the public accessors, because write_tensor and read_tensor index the slots unchecked.
const TensorSlot& slot_at(const PredictorLayout& layout, std::size_t i, const char* operation) {
  if (i >= layout.slots.size()) {
    throw std::out_of_range(std::string(operation) + ": tensor index " + std::to_string(i) +
                            " is out of range for " + std::to_string(layout.slots.size()) +
                            " tensors");
  }
  return layout.slots[i];
}
}  // namespace

void write_tensor(const PredictorLayout& layout, std::size_t i, const float* src, float* flat) {
  const TensorSlot& slot = layout.slots[i];
  const DenseLayer& layer = layout.layers[slot.layer];
  if (slot.is_bias) {
    std::copy(src, src + slot.rows, flat + layer.bias + slot.col_offset);
    return;
  }
  float* w = flat + layer.weight + slot.col_offset;
  for (std::int64_t r = 0; r < slot.rows; ++r) {
    // Row r of the source becomes column r of the stored weight. With 3 columns and ld 16, element
    // (1, 2) moves from src[5] to w[33]. Columns outside the slot are not touched, which keeps the
    // padding at zero.
    for (std::int64_t c = 0; c < slot.cols; ++c) w[c * layer.ld + r] = src[r * slot.cols + c];
  }
}

// Exact inverse of write_tensor; dst receives rows x cols values, or rows for a bias, without
// padding.
void read_tensor(const PredictorLayout& layout, std::size_t i, const float* flat, float* dst) {
  const TensorSlot& slot = layout.slots[i];
  const DenseLayer& layer = layout.layers[slot.layer];
  if (slot.is_bias) {
    const float* b = flat + layer.bias + slot.col_offset;
    std::copy(b, b + slot.rows, dst);
    return;
  }
  const float* w = flat + layer.weight + slot.col_offset;
  for (std::int64_t r = 0; r < slot.rows; ++r) {
    for (std::int64_t c = 0; c < slot.cols; ++c) dst[r * slot.cols + c] = w[c * layer.ld + r];
  }
}

}  // namespace detail

// The member order matters: building shapes validates s before layout does arithmetic on it, and
// layout.total, which includes padding, must be known before params is allocated.
BlockPredictor::Impl::Impl(const PredictorShape& s)
    : shape(s),
      shapes(parameter_shapes(s)),
      layout(s),
      parameter_count(0),
      params(static_cast<std::size_t>(layout.total)) {
  for (const TensorShape& t : shapes) parameter_count += t.numel();
}

std::int64_t BlockPredictor::Impl::eval_chunk_rows() const {
  // A max_ld of 512 would allow 2048 rows and is capped at 256, while 8192 gives 128. The lower
  // bound keeps a layer wider than 2^20 from yielding a chunk of zero rows.
  return std::clamp<std::int64_t>((std::int64_t{1} << 20) / layout.max_ld, 1, 256);
}

const float* BlockPredictor::Impl::forward_means(const detail::KernelTable& k, const float* x,
                                                 std::int64_t n, float* buf0, float* buf1) const {
  const float* p = params.data();
  const float* in = x;
  // The caller's rows are unpadded, so the first stride is input_dim; later inputs are padded and
  // use the previous layer's ld.
  std::int64_t lda = shape.input_dim;
  const std::size_t last = layout.layers.size() - 1;
  for (std::size_t l = 0; l < last; ++l) {
    const detail::DenseLayer& layer = layout.layers[l];
    // Alternating buffers keeps a layer from overwriting its own input: layer 0 reads x and fills
    // buf0, layer 1 reads buf0 and fills buf1.
    float* out = l % 2 == 0 ? buf0 : buf1;
    // The output width is the padded ld, as the kernel needs a multiple of kPad, but the inner
    // size is the real layer.in, so padding in the input is skipped. ReLU follows each layer here,
    // including the context layer.
    k.gemm(n, layer.ld, layer.in, in, lda, 1, p + layer.weight, layer.ld, p + layer.bias, out,
           layer.ld, true);
    in = out;
    lda = layer.ld;
  }
  // Only the mean half of the fused heads: scoring never needs the log-variances.
  const detail::DenseLayer& heads = layout.layers[last];
  float* out = last % 2 == 0 ? buf0 : buf1;
  // Rows are written z_pad apart, although the weight's stride still spans both halves. ReLU is
  // off, so means can be negative.
  k.gemm(n, layout.z_pad, heads.in, in, lda, 1, p + heads.weight, heads.ld, p + heads.bias, out,
         layout.z_pad, false);
  return out;
}

BlockPredictor::BlockPredictor(const PredictorShape& shape)
    : impl_(std::make_unique<Impl>(shape)) {}
BlockPredictor::BlockPredictor(const BlockPredictor& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}
BlockPredictor& BlockPredictor::operator=(const BlockPredictor& other) {
  // The copy is complete before the old Impl is released, so a failed allocation leaves this
  // object as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// Moving leaves the source with a null impl_, so it must be assigned again before its accessors
// are used.
BlockPredictor::BlockPredictor(BlockPredictor&&) noexcept = default;
BlockPredictor& BlockPredictor::operator=(BlockPredictor&&) noexcept = default;
BlockPredictor::~BlockPredictor() = default;

const PredictorShape& BlockPredictor::shape() const { return impl_->shape; }
std::size_t BlockPredictor::tensor_count() const { return impl_->shapes.size(); }
const std::vector<TensorShape>& BlockPredictor::tensor_shapes() const { return impl_->shapes; }
std::int64_t BlockPredictor::parameter_count() const { return impl_->parameter_count; }

void BlockPredictor::set_tensor(std::size_t i, const float* data) {
  // Called only for its range check; the returned slot is not needed.
  detail::slot_at(impl_->layout, i, "BlockPredictor.set_tensor");
  if (data == nullptr) fail("BlockPredictor.set_tensor: data is null");
  detail::write_tensor(impl_->layout, i, data, impl_->params.data());
}

void BlockPredictor::get_tensor(std::size_t i, float* out) const {
  detail::slot_at(impl_->layout, i, "BlockPredictor.get_tensor");
  if (out == nullptr) fail("BlockPredictor.get_tensor: out is null");
  detail::read_tensor(impl_->layout, i, impl_->params.data(), out);
}

// Reads n x input_dim values and writes n x z_dim values, both densely packed. The scratch belongs
// to the call, so concurrent predictions on one model do not share it.
void BlockPredictor::predict_means(const float* x, std::int64_t n, float* mu) const {
  if (n < 0) fail("BlockPredictor.predict_means: n must be >= 0, got " + std::to_string(n));
  if (n == 0) return;
  if (x == nullptr || mu == nullptr)
    fail("BlockPredictor.predict_means: x and mu must not be null");
  const Impl& impl = *impl_;
  const std::int64_t chunk = std::min(n, impl.eval_chunk_rows());
  const auto scratch = static_cast<std::size_t>(chunk * impl.layout.max_ld);
  detail::AlignedArray<float> buf0(scratch), buf1(scratch);
  const std::int64_t d = impl.shape.input_dim;
  const std::int64_t z = impl.layout.z_dim;
  // The last chunk may be short: 600 rows in chunks of 256 run as 256, 256 and 88.
  for (std::int64_t i0 = 0; i0 < n; i0 += chunk) {
    const std::int64_t rows = std::min(chunk, n - i0);
    const float* means =
        impl.forward_means(detail::kernels(), x + i0 * d, rows, buf0.data(), buf1.data());
    for (std::int64_t i = 0; i < rows; ++i) {
      // Drops the padding: with z_dim 7 and z_pad 16, 7 values are copied from each row and 9
      // skipped.
      std::copy(means + i * impl.layout.z_pad, means + i * impl.layout.z_pad + z,
                mu + (i0 + i) * z);
    }
  }
}

}  // namespace zeptrel::core
