#pragma once
// Internal parameter layout of BlockPredictor, shared by the model, the trainer and scoring.
//
// Each dense layer keeps its weight transposed (in x ld, ld = output width rounded up to
// kPad) followed by its bias (ld), so a forward pass is a plain row-major GEMM. Padding
// columns hold zeros and stay zero through training. The heads of all blocks are fused into
// one layer: means in columns [0, z_pad), log-variances in [z_pad, 2 z_pad).
#include <cstdint>
#include <vector>

#include "aligned_array.hpp"
#include "kernels.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::core::detail {

struct DenseLayer {
  std::int64_t in;
  std::int64_t out;     // real output width (2 z_pad for the fused heads)
  std::int64_t ld;      // padded output width
  std::int64_t weight;  // offset of the in x ld transposed weight
  std::int64_t bias;    // offset of the ld biases
};

// Where tensor i of the state order lives: columns [col_offset, col_offset + rows) of layer
// `layer`'s transposed weight (cols = in) or bias.
struct TensorSlot {
  std::size_t layer;
  bool is_bias;
  std::int64_t col_offset;
  std::int64_t rows;
  std::int64_t cols;
};

struct PredictorLayout {
  explicit PredictorLayout(const PredictorShape& shape);

  std::vector<DenseLayer> layers;  // trunk layers, context, fused heads
  std::size_t trunk_layers;
  std::int64_t z_dim;
  std::int64_t z_pad;
  std::vector<std::int64_t> block_offsets;
  std::vector<TensorSlot> slots;
  std::int64_t total;   // floats in the flat parameter buffer
  std::int64_t max_ld;  // widest padded layer
};

}  // namespace zeptrel::core::detail

namespace zeptrel::core {

struct BlockPredictor::Impl {
  explicit Impl(const PredictorShape& s);

  // Eval-mode forward of n rows; buf0 and buf1 hold n x layout.max_ld floats each. Returns the
  // means, n x z_pad with row stride z_pad, which live in buf0 or buf1.
  const float* forward_means(const detail::KernelTable& k, const float* x, std::int64_t n,
                             float* buf0, float* buf1) const;

  // Rows per chunk for eval passes: enough to keep the GEMMs efficient, few enough that the
  // scratch stays around a few MB however wide the layers are.
  std::int64_t eval_chunk_rows() const;

  PredictorShape shape;
  std::vector<TensorShape> shapes;
  detail::PredictorLayout layout;
  std::int64_t parameter_count;
  detail::AlignedArray<float> params;
};

namespace detail {
// Tensor i of the state order, copied between a caller's row-major buffer and a flat buffer
// in `layout` (the parameters, or a gradient buffer of the same layout).
void write_tensor(const PredictorLayout& layout, std::size_t i, const float* src, float* flat);
void read_tensor(const PredictorLayout& layout, std::size_t i, const float* flat, float* dst);

struct PredictorAccess {
  static BlockPredictor::Impl& impl(BlockPredictor& m) { return *m.impl_; }
  static const BlockPredictor::Impl& impl(const BlockPredictor& m) { return *m.impl_; }
};
}  // namespace detail

}  // namespace zeptrel::core
