#pragma once
// Hot loops of the engine behind one table of function pointers, filled once per instruction
// set from the same source (kernels_body.inc) and picked at run time.
#include <cstddef>
#include <cstdint>

namespace zeptrel::core::detail {

// Every padded row width is a multiple of this many floats (one AVX-512 vector), so kernels
// never need column tails. The same on every instruction set: a layout never depends on the CPU.
inline constexpr std::int64_t kPad = 16;

inline constexpr std::int64_t round_up_to_pad(std::int64_t v) {
  return (v + kPad - 1) / kPad * kPad;
}

// Per-call constants of one AdamW update, already rounded to float the way PyTorch rounds
// Python scalars when it applies them to float32 tensors.
struct AdamWScalars {
  float grad_scale;
  float decay;  // 1 - lr * weight_decay
  float one_minus_beta1;
  float beta2;
  float one_minus_beta2;
  float bias_correction2_sqrt;
  float eps;
  float neg_step_size;  // -lr / bias_correction1
  bool apply_decay;
};

struct KernelTable {
  // c (m x n, ldc) = a (m x k) * b (k x n, ldb) [+ bias row] [then ReLU]. Element (r, kk) of a is
  // a[r * a_rs + kk * a_ks], so the same kernel reads a transposed. n must be a multiple of
  // kPad; bias may be null.
  void (*gemm)(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t a_rs,
               std::int64_t a_ks, const float* b, std::int64_t ldb, const float* bias, float* c,
               std::int64_t ldc, bool relu);
  // c += a * b, with the sums continuing from c's values: splitting k into consecutive pieces
  // over several calls gives exactly the bits of one gemm over all of k.
  void (*gemm_accumulate)(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                          std::int64_t a_rs, std::int64_t a_ks, const float* b, std::int64_t ldb,
                          float* c, std::int64_t ldc);
  // out[j] = sum_i a[i, j] for j < cols (multiple of kPad).
  void (*column_sums)(const float* a, std::int64_t rows, std::int64_t cols, std::int64_t lda,
                      float* out);
  // out[j] = sum_i a[i, j]^2 in double for j < cols (multiple of kPad).
  void (*column_sumsq)(const float* a, std::int64_t rows, std::int64_t cols, std::int64_t lda,
                       double* out);
  // Backward of ReLU (then optional dropout) given the layer's output: d = out <= 0 ? 0 : d * scale.
  void (*relu_backward)(float* d, const float* out, const float* scale, std::int64_t rows,
                        std::int64_t cols, std::int64_t ld);
  // Draws dropout multipliers (scale, or 0) for columns [0, cols) of rows x ld into mask and
  // multiplies act by them; state is the generator (16 words), advanced in place.
  void (*dropout)(float* act, float* mask, std::int64_t rows, std::int64_t cols, std::int64_t ld,
                  std::uint64_t* state, float keep_below, float scale);
  // dst[j, i] = src[i, j] for i < rows, j < cols.
  void (*transpose)(const float* src, std::int64_t rows, std::int64_t cols, std::int64_t lds,
                    float* dst, std::int64_t ldd);
  // Gaussian negative log-likelihood of the fused heads: means at heads[i, j], raw log-variances
  // at heads[i, lv_offset + j], targets t[i, j], per-column weight coef[j] (1/(B m b) or 0 for
  // padding). Writes d/dmean and d/draw into dheads at the same places and colsum[j] = sum_i of
  // the per-entry loss. cols is a multiple of kPad.
  void (*gaussian_nll)(std::int64_t m, std::int64_t cols, const float* heads, std::int64_t ldh,
                       std::int64_t lv_offset, const float* target, std::int64_t ldt,
                       const float* coef, float* dheads, double* colsum);
  void (*adamw)(float* param, const float* grad, float* exp_avg, float* exp_avg_sq, std::size_t n,
                const AdamWScalars& s);
  // Copies s (z x z, stride lds) into `packed` (z * z doubles) in the order quadratic reads it.
  // The _f32 forms take a float s and widen every entry to double exactly, so each gives the
  // results of its double form applied to a double copy of s.
  void (*pack_quadratic)(const double* s, std::int64_t z, std::int64_t lds, double* packed);
  void (*pack_quadratic_f32)(const float* s, std::int64_t z, std::int64_t lds, double* packed);
  // out[i] = r_i^T s r_i for n rows of r (z entries, stride ldr). packed, when not null, holds
  // s as pack_quadratic of the same table left it, and `scratch` then has room for
  // quadratic_scratch_doubles(n, z) doubles, 64-byte aligned (otherwise it is never read);
  // results are identical either way.
  void (*quadratic)(const double* r, std::int64_t n, std::int64_t z, std::int64_t ldr,
                    const double* s, std::int64_t lds, const double* packed, double* scratch,
                    double* out);
  void (*quadratic_f32)(const double* r, std::int64_t n, std::int64_t z, std::int64_t ldr,
                        const float* s, std::int64_t lds, const double* packed, double* scratch,
                        double* out);
};

// Rows the quadratic form takes together, at most: each pass over packed S (a wide layer's is
// over 100 MB) serves this many rows, regrouped into tiles (the `tiles` scratch) for the pass.
constexpr std::int64_t kQuadraticBlockRows = 128;
// Columns of S whose sums a block of rows keeps between slices of S's rows.
constexpr std::int64_t kQuadraticBlockCols = 64;

// The packed quadratic form's scratch for n rows of z entries: the block's sums, then its rows
// regrouped into tiles. On the heap rather than the stack, so that a caller's thread with a small
// stack is as safe as any.
constexpr std::int64_t quadratic_scratch_doubles(std::int64_t n, std::int64_t z) {
  return kQuadraticBlockRows * kQuadraticBlockCols +
         (n < kQuadraticBlockRows ? n : kQuadraticBlockRows) * z;
}

const KernelTable& kernels();
// The kernels for a call over `rows` rows: those of kernels(), except that a few rows (scoring
// one sample) take the AVX2/FMA ones where AVX-512 is active. Both give the same bits, and a
// burst of work a few microseconds long between stretches of host code runs slower on 512-bit
// vectors (each call wakes their upper halves again, at a lower clock) than on 256-bit ones.
const KernelTable& kernels_for_rows(std::int64_t rows);

}  // namespace zeptrel::core::detail
