// Instantiates kernels_body.inc three times, for the x86-64 baseline (SSE2; plain vector code
// on other CPUs), for AVX2 with FMA and for AVX-512, and picks one once, from what the CPU
// reports.
#include "kernels.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#define ZEPTREL_X86 1
#include <immintrin.h>
#else
#define ZEPTREL_X86 0
#endif

#include "zeptrel/core/constants.hpp"
#include "zeptrel/core/kernel_isa.hpp"

namespace zeptrel::core::detail {
namespace {

namespace baseline {
constexpr int kWf = 4;
constexpr int kWd = 2;
typedef float vf __attribute__((vector_size(16)));
typedef int vi __attribute__((vector_size(16)));
typedef double vd __attribute__((vector_size(16)));
// No fused multiply-add here: this file is built with -ffp-contract=off, so these round twice.
inline vf fmadd(vf a, vf b, vf c) { return a * b + c; }
inline vd fmadd(vd a, vd b, vd c) { return a * b + c; }
#if ZEPTREL_X86
inline vf vsqrt(vf x) { return reinterpret_cast<vf>(_mm_sqrt_ps(reinterpret_cast<__m128>(x))); }
inline vf splatf(float x) { return reinterpret_cast<vf>(_mm_set1_ps(x)); }
inline vd splatd(double x) { return reinterpret_cast<vd>(_mm_set1_pd(x)); }
inline vd widen_lo(vf x) { return reinterpret_cast<vd>(_mm_cvtps_pd(reinterpret_cast<__m128>(x))); }
inline vd widen_hi(vf x) {
  const __m128 v = reinterpret_cast<__m128>(x);
  return reinterpret_cast<vd>(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
}
inline vd widen_floats(const float* p) {  // two floats, read as one unaligned 64-bit load
  return reinterpret_cast<vd>(
      _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))));
}
inline void transpose_tile(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) {
  __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + lds);
  __m128 r2 = _mm_loadu_ps(src + 2 * lds), r3 = _mm_loadu_ps(src + 3 * lds);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + ldd, r1);
  _mm_storeu_ps(dst + 2 * ldd, r2);
  _mm_storeu_ps(dst + 3 * ldd, r3);
}
#else
inline vf vsqrt(vf x) {
  for (int l = 0; l < kWf; ++l) x[l] = __builtin_sqrtf(x[l]);
  return x;
}
inline vf splatf(float x) { return vf{x, x, x, x}; }
inline vd splatd(double x) { return vd{x, x}; }
inline vd widen_lo(vf x) { return vd{x[0], x[1]}; }
inline vd widen_hi(vf x) { return vd{x[2], x[3]}; }
inline vd widen_floats(const float* p) { return vd{p[0], p[1]}; }
inline void transpose_tile(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) {
  for (int i = 0; i < kWf; ++i) {
    for (int j = 0; j < kWf; ++j) dst[j * ldd + i] = src[i * lds + j];
  }
}
#endif
// Eight accumulators of four lanes in 16-wide panels; without FMA the adds and multiplies
// issue separately, and this shape measured fastest among those that fit 16 SSE registers.
constexpr int kGemmMR = 2;
constexpr int kGemmNV = 4;
constexpr int kQuadMR = 4;
constexpr int kQuadNV = 2;
#include "kernels_body.inc"
}  // namespace baseline

#if ZEPTREL_X86
// Everything up to the matching pop is compiled for AVX2 + FMA, only ever called after the CPU
// was checked.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
constexpr int kWf = 8;
constexpr int kWd = 4;
typedef float vf __attribute__((vector_size(32)));
typedef int vi __attribute__((vector_size(32)));
typedef double vd __attribute__((vector_size(32)));
inline vf fmadd(vf a, vf b, vf c) {
  return reinterpret_cast<vf>(_mm256_fmadd_ps(
      reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
}
inline vd fmadd(vd a, vd b, vd c) {
  return reinterpret_cast<vd>(_mm256_fmadd_pd(
      reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(c)));
}
inline vf vsqrt(vf x) { return reinterpret_cast<vf>(_mm256_sqrt_ps(reinterpret_cast<__m256>(x))); }
inline vf splatf(float x) { return reinterpret_cast<vf>(_mm256_set1_ps(x)); }
inline vd splatd(double x) { return reinterpret_cast<vd>(_mm256_set1_pd(x)); }
inline vd widen_lo(vf x) {
  return reinterpret_cast<vd>(_mm256_cvtps_pd(_mm256_castps256_ps128(reinterpret_cast<__m256>(x))));
}
inline vd widen_hi(vf x) {
  return reinterpret_cast<vd>(
      _mm256_cvtps_pd(_mm256_extractf128_ps(reinterpret_cast<__m256>(x), 1)));
}
inline vd widen_floats(const float* p) {
  return reinterpret_cast<vd>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
}
inline void transpose_tile(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}
// Eight accumulators just cover FMA latency times the two FMA pipes; 16-wide panels divide the
// usual layer widths, so few tiles run narrower.
constexpr int kGemmMR = 4;
constexpr int kGemmNV = 2;
constexpr int kQuadMR = 4;
constexpr int kQuadNV = 2;
#include "kernels_body.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
// The same for AVX-512: F, DQ, BW and VL, all four checked (the first AVX-512 CPUs had F alone).
#if defined(__clang__)
#pragma clang attribute push( \
    __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma")
#endif
namespace avx512 {
constexpr int kWf = 16;
constexpr int kWd = 8;
typedef float vf __attribute__((vector_size(64)));
typedef int vi __attribute__((vector_size(64)));
typedef double vd __attribute__((vector_size(64)));
inline vf fmadd(vf a, vf b, vf c) {
  return reinterpret_cast<vf>(_mm512_fmadd_ps(
      reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b), reinterpret_cast<__m512>(c)));
}
inline vd fmadd(vd a, vd b, vd c) {
  return reinterpret_cast<vd>(_mm512_fmadd_pd(
      reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b), reinterpret_cast<__m512d>(c)));
}
// For the quadratic form's four-lane sums (kernels_body.inc's vr).
typedef double vd4 __attribute__((vector_size(32)));
inline vd4 fmadd(vd4 a, vd4 b, vd4 c) {
  return reinterpret_cast<vd4>(_mm256_fmadd_pd(
      reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(c)));
}
// The masked square root with every lane set, and generic conversions below rather than
// _mm512_cvtps_pd: the plain intrinsics pass an undefined operand that GCC 12 reports as read
// uninitialised. The same single instructions either way.
inline vf vsqrt(vf x) {
  const __m512 v = reinterpret_cast<__m512>(x);
  return reinterpret_cast<vf>(_mm512_mask_sqrt_ps(v, static_cast<__mmask16>(0xffff), v));
}
inline vf splatf(float x) { return reinterpret_cast<vf>(_mm512_set1_ps(x)); }
inline vd splatd(double x) { return reinterpret_cast<vd>(_mm512_set1_pd(x)); }
typedef float vf8 __attribute__((vector_size(32)));
inline vd widen_floats(const float* p) {
  vf8 x;
  __builtin_memcpy(&x, p, sizeof x);
  return __builtin_convertvector(x, vd);
}
inline vd widen_lo(vf x) { return widen_floats(reinterpret_cast<const float*>(&x)); }
inline vd widen_hi(vf x) { return widen_floats(reinterpret_cast<const float*>(&x) + 8); }
// Four 8 x 8 quarters, each landing in its mirror position.
inline void transpose_tile(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) {
  for (std::int64_t i = 0; i < 16; i += 8) {
    for (std::int64_t j = 0; j < 16; j += 8)
      avx2::transpose_tile(src + i * lds + j, lds, dst + j * ldd + i, ldd);
  }
}
// The AVX2 shapes, twice as wide, measured fastest for the GEMM: taller tiles (6 or 8 rows)
// and 64-wide panels were slower at 64 to 1,024 columns. The quadratic form gains from eight
// rows per tile (16 of the 32 registers): each panel row of S loaded serves twice as many rows.
constexpr int kGemmMR = 4;
constexpr int kGemmNV = 2;
constexpr int kQuadMR = 8;
constexpr int kQuadNV = 2;
#include "kernels_body.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif  // ZEPTREL_X86

bool cpu_has_avx2_fma() {
#if ZEPTREL_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if ZEPTREL_X86
  __builtin_cpu_init();
  return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

const KernelTable* table_for(KernelIsa isa) {
#if ZEPTREL_X86
  if (isa == KernelIsa::avx2_fma) return &avx2::table;
  if (isa == KernelIsa::avx512) return &avx512::table;
#endif
  (void)isa;
  return &baseline::table;
}

KernelIsa best_supported_isa() {
  if (cpu_has_avx512()) return KernelIsa::avx512;
  if (cpu_has_avx2_fma()) return KernelIsa::avx2_fma;
  return KernelIsa::baseline;
}

std::atomic<KernelIsa>& active_isa() {
  static std::atomic<KernelIsa> isa{best_supported_isa()};
  return isa;
}

}  // namespace

const KernelTable& kernels() { return *table_for(active_isa().load(std::memory_order_relaxed)); }

const KernelTable& kernels_for_call(std::int64_t rows, std::int64_t z_dim) {
  // Measured on one sample's score: 7.5 us on AVX2/FMA against 9.5-10 on AVX-512 at 64 columns,
  // 20 against 24-25 at 256, though the kernels alone run faster on AVX-512; one sample streams
  // a wide layer's inverse covariance faster on AVX2 too (63 against 72 us at 1,024 columns).
  // Calls that pack S are long enough for the wider vectors to pay: 4,096 columns scored 15 rows
  // at 803 rows/s on AVX2, 16 at 1,483 on AVX-512.
  const KernelIsa isa = active_isa().load(std::memory_order_relaxed);
  const bool short_call = !quadratic_packs(rows, z_dim);
  return *table_for(isa == KernelIsa::avx512 && short_call ? KernelIsa::avx2_fma : isa);
}

}  // namespace zeptrel::core::detail

namespace zeptrel::core {

KernelIsa kernel_isa() { return detail::active_isa().load(std::memory_order_relaxed); }

bool kernel_isa_supported(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::baseline:
      return true;
    case KernelIsa::avx2_fma:
      return detail::cpu_has_avx2_fma();
    case KernelIsa::avx512:
      return detail::cpu_has_avx512();
  }
  return false;
}

void set_kernel_isa(KernelIsa isa) {
  if (isa != KernelIsa::baseline && isa != KernelIsa::avx2_fma && isa != KernelIsa::avx512) {
    throw std::invalid_argument("set_kernel_isa: unknown instruction set " +
                                std::to_string(static_cast<int>(isa)));
  }
  if (!kernel_isa_supported(isa)) {
    throw std::invalid_argument(std::string("set_kernel_isa: this CPU does not support ") +
                                kernel_isa_name(isa));
  }
  detail::active_isa().store(isa, std::memory_order_relaxed);
}

const char* kernel_isa_name(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::baseline:
      return "baseline";
    case KernelIsa::avx2_fma:
      return "avx2_fma";
    case KernelIsa::avx512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace zeptrel::core
