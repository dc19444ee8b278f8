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
  // out[i] = r_i^T s r_i for n rows of r (z entries, stride ldr), s z x z with stride lds.
  // `scratch` has room for quadratic_scratch_doubles(n, z) doubles, 64-byte aligned (none at all
  // may be given where that is 0). The _f32 form takes a float s and widens every entry to double
  // exactly, so it gives the results of the double form applied to a double copy of s.
  void (*quadratic)(const double* r, std::int64_t n, std::int64_t z, std::int64_t ldr,
                    const double* s, std::int64_t lds, double* scratch, double* out);
  void (*quadratic_f32)(const double* r, std::int64_t n, std::int64_t z, std::int64_t ldr,
                        const float* s, std::int64_t lds, double* scratch, double* out);
  // Gaussian novelty of `count` rows (float64, row-major) against axes packed by
  // pack_novelty_axes; scratch of novelty_scratch(columns, kept).doubles, 64-byte aligned.
  void (*novelty)(const double* rows, std::int64_t count, std::int64_t columns, const double* mean,
                  const float* packed, std::int64_t kept, const double* variances, double floor,
                  double* scratch, double* scores);
};

// Rows the quadratic form takes together, at most: each pass over S (a wide layer's is over
// 100 MB) serves this many rows, regrouped into tiles (the `tiles` scratch) for the pass.
constexpr std::int64_t kQuadraticBlockRows = 128;
// Columns of S whose sums a block of rows keeps between slices of S's rows.
constexpr std::int64_t kQuadraticBlockCols = 64;
// Rows of S in a slice, packed for a block of rows to read: the slice's rows of one panel (16 KB
// on AVX2, 32 KB on AVX-512) stay in L1 while all the block's tiles pass, and its whole block of
// columns (128 KB) in L2, so S streams from memory once per block of rows.
constexpr std::int64_t kQuadraticSliceRows = 256;
// A block of this many rows reads S through packed slices, and so does one of kQuadraticWidePackRows
// rows or more in a wide layer (from kQuadraticRegroupFromCols columns), whose S does not stay in
// cache; others read it in place, where packing would cost more than the rows' own products (in a
// wide layer row after row, each streaming S in memory order as one sample does: at 1,024 columns
// two rows scored at 9,900 rows/s packed, against 17,500 one by one).
constexpr std::int64_t kQuadraticPackFromRows = 16;
constexpr std::int64_t kQuadraticWidePackRows = 4;
// From this many columns on, a block's rows are regrouped into tiles for the tiles' passes:
// rows of r a power of two apart (z * 8 bytes: 8 KB at 1,024 columns) meet in the same few L1
// sets, and each slice of a tile's rows becomes one stream. In narrow layers the rows do not
// collide, and the copy (z entries per row against z^2 products) is a larger share of the work.
constexpr std::int64_t kQuadraticRegroupFromCols = 512;

constexpr bool quadratic_packs(std::int64_t rows, std::int64_t z) {
  return rows >= kQuadraticPackFromRows ||
         (rows >= kQuadraticWidePackRows && z >= kQuadraticRegroupFromCols);
}

// Where the quadratic form keeps its work for n rows of z entries, in doubles from the start of
// its scratch: the sums of a block's rows, one packed slice of S and the block's rows regrouped
// into tiles, each a whole number of cache lines; nothing where no block packs S. Sized to the
// call, so that a few rows of a narrow layer take a few KB.
struct QuadraticScratch {
  std::int64_t slice = 0, tiles = 0, doubles = 0;
};
constexpr std::int64_t whole_lines(std::int64_t doubles) { return (doubles + 7) / 8 * 8; }
constexpr QuadraticScratch quadratic_scratch(std::int64_t n, std::int64_t z) {
  if (!quadratic_packs(n, z)) return {};
  const std::int64_t rows = n < kQuadraticBlockRows ? n : kQuadraticBlockRows;
  const std::int64_t slice_rows = z < kQuadraticSliceRows ? z : kQuadraticSliceRows;
  QuadraticScratch at;
  at.slice = whole_lines(rows * kQuadraticBlockCols);
  at.tiles = at.slice + whole_lines(slice_rows * kQuadraticBlockCols);
  at.doubles = at.tiles + (z >= kQuadraticRegroupFromCols ? rows * z : 0);
  return at;
}
// On the heap rather than the stack, so that a caller's thread with a small stack is as safe as
// any.
constexpr std::int64_t quadratic_scratch_doubles(std::int64_t n, std::int64_t z) {
  return quadratic_scratch(n, z).doubles;
}

// Rows the novelty kernel takes together, at most (its register tile on AVX-512).
constexpr std::int64_t kNoveltyTileRows = 8;

// The novelty kernel's work for one tile of rows: their centred entries (ldc apart, from the
// start) and their coordinates along the axes (ldy apart, from `y`). Each row a cache line past
// the padded width, so that the rows of a tile, read together, do not meet in the same L1 sets
// at widths of a multiple of 512.
struct NoveltyScratch {
  std::int64_t ldc = 0, ldy = 0, y = 0, doubles = 0;
};
constexpr NoveltyScratch novelty_scratch(std::int64_t columns, std::int64_t kept) {
  NoveltyScratch at;
  at.ldc = round_up_to_pad(columns) + 8;
  at.ldy = round_up_to_pad(kept) + 8;
  at.y = kNoveltyTileRows * at.ldc;
  at.doubles = at.y + kNoveltyTileRows * at.ldy;
  return at;
}

const KernelTable& kernels();
// The kernels for a call over `rows` rows of `z_dim` activations: those of kernels(), except
// that a call too short to pack S (a few rows, one sample's score above all) takes the AVX2/FMA
// ones where AVX-512 is active. Both give the same bits, and a burst of work a few
// microseconds long between stretches of host code runs slower on 512-bit vectors (each call
// wakes their upper halves again, at a lower clock) than on 256-bit ones.
const KernelTable& kernels_for_call(std::int64_t rows, std::int64_t z_dim);

}  // namespace zeptrel::core::detail
