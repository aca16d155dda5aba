// Float32 distance kernels, one variant per instruction-set tier.
//
// All variants follow the same evaluation order (see ops.h), so they return the same bits:
//   * AVX-512 tier: a 16-lane accumulator is one zmm register;
//   * AVX2 tier: a 16-lane accumulator is two ymm registers;
//   * SSE4.1 tier: no fused multiply-add in hardware, so each one is computed exactly in double
//     precision with round-to-odd and then rounded once to float;
//   * portable tier: plain loops with std::fma.
// The 8- and 4-lane kernels of the AVX-512 tier are the AVX2 ones (they need only ymm/xmm
// registers).
//
// The batch kernels (one query against many rows) return, for every row, the bits of the
// single-pair kernel of the same tier; see "Batch kernels" below.
//
// The library is compiled with -ffp-contract=off: every fused multiply-add below is explicit.
#include "distance/ops.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LORQ_X86 1
#else
#define LORQ_X86 0
#endif

namespace lorq {
namespace {

using KernelFn = float (*)(const float*, const float*, size_t);
using BatchFn = void (*)(const float*, const float*, size_t, size_t, size_t, float*);

// Batch fallback: the single-pair kernel once per row. Used by the tiers whose per-call cost is
// dominated by the arithmetic itself (portable, SSE4.1), and by every tier for n < 16.
template <KernelFn kKernel>
void batch_per_row(const float* query, const float* base, size_t stride, size_t count, size_t n,
                   float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = kKernel(query, base + r * stride, n);
}

// ---------------------------------------------------------------------------------------------
// Portable tier. Also provides the scalar kernel (n < 4) shared by every tier.

template <bool kL2>
float scalar_kernel(const float* a, const float* b, size_t n) {
  float total = -0.0f;
  for (size_t k = 0; k < n; ++k) {
    if constexpr (kL2) {
      const float d = a[k] - b[k];
      total = total + d * d;  // two roundings: the product, then the sum
    } else {
      total = total + a[k] * b[k];
    }
  }
  return total;
}

template <bool kL2>
inline float fma_term_portable(float x, float y, float acc) {
  if constexpr (kL2) {
    const float d = x - y;
    return std::fma(d, d, acc);
  } else {
    return std::fma(x, y, acc);
  }
}

template <bool kL2, size_t L>
float chunked_portable(const float* a, const float* b, size_t n) {
  float acc[4][L] = {};
  const size_t chunks = n / L;
  const size_t grouped = chunks / 4 * 4;
  size_t c = 0;
  for (; c < grouped; ++c) {
    float* dst = acc[c % 4];
    const size_t base = c * L;
    for (size_t lane = 0; lane < L; ++lane) {
      dst[lane] = fma_term_portable<kL2>(a[base + lane], b[base + lane], dst[lane]);
    }
  }
  for (; c < chunks; ++c) {
    const size_t base = c * L;
    for (size_t lane = 0; lane < L; ++lane) {
      acc[0][lane] = fma_term_portable<kL2>(a[base + lane], b[base + lane], acc[0][lane]);
    }
  }
  float total = ((acc[0][0] + acc[1][0]) + acc[2][0]) + acc[3][0];
  for (size_t lane = 1; lane < L; ++lane) {
    total += ((acc[0][lane] + acc[1][lane]) + acc[2][lane]) + acc[3][lane];
  }
  for (size_t k = chunks * L; k < n; ++k) total = fma_term_portable<kL2>(a[k], b[k], total);
  return total;
}

template <bool kL2>
float kernel_portable(const float* a, const float* b, size_t n) {
  if (n >= 16) return chunked_portable<kL2, 16>(a, b, n);
  if (n >= 8) return chunked_portable<kL2, 8>(a, b, n);
  if (n >= 4) return chunked_portable<kL2, 4>(a, b, n);
  return scalar_kernel<kL2>(a, b, n);
}

#if LORQ_X86

#define LORQ_TARGET_SSE41 __attribute__((target("sse,sse2,sse3,ssse3,sse4.1")))
#define LORQ_TARGET_AVX2 __attribute__((target("sse,sse2,sse3,ssse3,sse4.1,avx,avx2,fma")))
#define LORQ_TARGET_AVX512 \
  __attribute__((target("sse,sse2,sse3,ssse3,sse4.1,avx,avx2,fma,f16c,avx512f")))
#define LORQ_INLINE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------------------------
// SSE4.1 tier.
//
// fma(x, y, acc) for floats without FMA hardware: the product of two floats is exact in double;
// the sum is computed in double together with its exact rounding error (two-sum), the double
// result is turned into the round-to-odd result (if inexact and the last mantissa bit is even, step
// one ulp towards the exact value), and that is rounded to float. Round-to-odd at 53 bits followed
// by rounding to 24 bits equals a single correct rounding, so the result is the fused one.

LORQ_TARGET_SSE41 LORQ_INLINE __m128d fma_round_to_odd_pd(__m128d x, __m128d y, __m128d acc) {
  const __m128d p = _mm_mul_pd(x, y);  // exact: 24-bit * 24-bit mantissas fit in 53 bits
  const __m128d s = _mm_add_pd(p, acc);
  const __m128d acc_part = _mm_sub_pd(s, p);
  const __m128d p_part = _mm_sub_pd(s, acc_part);
  const __m128d err = _mm_add_pd(_mm_sub_pd(p, p_part), _mm_sub_pd(acc, acc_part));
  // Ordered comparisons: an infinite or NaN sum has a NaN error and is left alone.
  const __m128d zero = _mm_setzero_pd();
  const __m128i inexact =
      _mm_castpd_si128(_mm_or_pd(_mm_cmplt_pd(err, zero), _mm_cmpgt_pd(err, zero)));
  const __m128i s_bits = _mm_castpd_si128(s);
  const __m128i one = _mm_set1_epi64x(1);
  const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(s_bits, one), _mm_setzero_si128());
  // +1 (away from zero) when the error has the sign of the sum, else -1.
  const __m128i opposite = _mm_srli_epi64(_mm_xor_si128(s_bits, _mm_castpd_si128(err)), 63);
  const __m128i step = _mm_sub_epi64(one, _mm_add_epi64(opposite, opposite));
  const __m128i adjust = _mm_and_si128(_mm_and_si128(inexact, even), step);
  return _mm_castsi128_pd(_mm_add_epi64(s_bits, adjust));
}

LORQ_TARGET_SSE41 LORQ_INLINE __m128 fma_exact_ps(__m128 x, __m128 y, __m128 acc) {
  const __m128d lo = fma_round_to_odd_pd(_mm_cvtps_pd(x), _mm_cvtps_pd(y), _mm_cvtps_pd(acc));
  const __m128d hi = fma_round_to_odd_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)),
                                         _mm_cvtps_pd(_mm_movehl_ps(y, y)),
                                         _mm_cvtps_pd(_mm_movehl_ps(acc, acc)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

template <bool kL2>
LORQ_TARGET_SSE41 LORQ_INLINE __m128 step_sse(__m128 acc, const float* a, const float* b) {
  const __m128 x = _mm_loadu_ps(a);
  const __m128 y = _mm_loadu_ps(b);
  if constexpr (kL2) {
    const __m128 d = _mm_sub_ps(x, y);
    return fma_exact_ps(d, d, acc);
  } else {
    return fma_exact_ps(x, y, acc);
  }
}

template <bool kL2>
LORQ_TARGET_SSE41 LORQ_INLINE float tail_term_sse(float x, float y, float acc) {
  __m128 vx = _mm_set_ss(x);
  __m128 vy = _mm_set_ss(y);
  if constexpr (kL2) {
    vx = _mm_sub_ss(vx, vy);
    vy = vx;
  }
  return _mm_cvtss_f32(fma_exact_ps(vx, vy, _mm_set_ss(acc)));
}

// An L-lane accumulator is L/4 xmm registers.
template <bool kL2, size_t L>
LORQ_TARGET_SSE41 float chunked_sse(const float* a, const float* b, size_t n) {
  constexpr size_t R = L / 4;
  __m128 acc0[R], acc1[R], acc2[R], acc3[R];
  for (size_t r = 0; r < R; ++r) {
    acc0[r] = _mm_setzero_ps();
    acc1[r] = _mm_setzero_ps();
    acc2[r] = _mm_setzero_ps();
    acc3[r] = _mm_setzero_ps();
  }
  const size_t chunks = n / L;
  const size_t groups = chunks / 4;
  size_t i = 0;
  for (size_t g = 0; g < groups; ++g, i += 4 * L) {
    for (size_t r = 0; r < R; ++r) {
      acc0[r] = step_sse<kL2>(acc0[r], a + i + 4 * r, b + i + 4 * r);
      acc1[r] = step_sse<kL2>(acc1[r], a + i + L + 4 * r, b + i + L + 4 * r);
      acc2[r] = step_sse<kL2>(acc2[r], a + i + 2 * L + 4 * r, b + i + 2 * L + 4 * r);
      acc3[r] = step_sse<kL2>(acc3[r], a + i + 3 * L + 4 * r, b + i + 3 * L + 4 * r);
    }
  }
  for (; i + L <= n; i += L) {
    for (size_t r = 0; r < R; ++r) acc0[r] = step_sse<kL2>(acc0[r], a + i + 4 * r, b + i + 4 * r);
  }
  alignas(16) float lanes[L];
  for (size_t r = 0; r < R; ++r) {
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc0[r], acc1[r]), acc2[r]), acc3[r]);
    _mm_store_ps(lanes + 4 * r, sum);
  }
  float total = lanes[0];
  for (size_t lane = 1; lane < L; ++lane) total += lanes[lane];
  for (; i < n; ++i) total = tail_term_sse<kL2>(a[i], b[i], total);
  return total;
}

template <bool kL2>
LORQ_TARGET_SSE41 float kernel_sse41(const float* a, const float* b, size_t n) {
  if (n >= 16) return chunked_sse<kL2, 16>(a, b, n);
  if (n >= 8) return chunked_sse<kL2, 8>(a, b, n);
  if (n >= 4) return chunked_sse<kL2, 4>(a, b, n);
  return scalar_kernel<kL2>(a, b, n);
}

// ---------------------------------------------------------------------------------------------
// AVX2 tier (with hardware FMA).

template <bool kL2>
LORQ_TARGET_AVX2 LORQ_INLINE float tail_term_fma(float x, float y, float acc) {
  __m128 vx = _mm_set_ss(x);
  __m128 vy = _mm_set_ss(y);
  if constexpr (kL2) {
    vx = _mm_sub_ss(vx, vy);
    vy = vx;
  }
  return _mm_cvtss_f32(_mm_fmadd_ss(vx, vy, _mm_set_ss(acc)));
}

template <bool kL2>
LORQ_TARGET_AVX2 LORQ_INLINE __m256 step_avx(__m256 acc, const float* a, const float* b) {
  const __m256 x = _mm256_loadu_ps(a);
  const __m256 y = _mm256_loadu_ps(b);
  if constexpr (kL2) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(x, y, acc);
  }
}

template <bool kL2>
LORQ_TARGET_AVX2 LORQ_INLINE __m128 step_xmm_fma(__m128 acc, const float* a, const float* b) {
  const __m128 x = _mm_loadu_ps(a);
  const __m128 y = _mm_loadu_ps(b);
  if constexpr (kL2) {
    const __m128 d = _mm_sub_ps(x, y);
    return _mm_fmadd_ps(d, d, acc);
  } else {
    return _mm_fmadd_ps(x, y, acc);
  }
}

// Adds the lanes of `sum` in ascending order, starting from lane 0.
LORQ_TARGET_AVX2 LORQ_INLINE float sum_lanes_in_order(__m128 v) {
  float total = _mm_cvtss_f32(v);
  total += _mm_cvtss_f32(_mm_movehdup_ps(v));
  total += _mm_cvtss_f32(_mm_movehl_ps(v, v));
  total += _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
  return total;
}

LORQ_TARGET_AVX2 LORQ_INLINE float continue_sum_in_order(float total, __m128 v) {
  total += _mm_cvtss_f32(v);
  total += _mm_cvtss_f32(_mm_movehdup_ps(v));
  total += _mm_cvtss_f32(_mm_movehl_ps(v, v));
  total += _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
  return total;
}

template <bool kL2>
LORQ_TARGET_AVX2 float chunked4_fma(const float* a, const float* b, size_t n) {
  // 4 <= n < 8: exactly one chunk, which goes into accumulator 0; the other three stay zero.
  const __m128 acc0 = step_xmm_fma<kL2>(_mm_setzero_ps(), a, b);
  const __m128 zero = _mm_setzero_ps();
  const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc0, zero), zero), zero);
  float total = sum_lanes_in_order(sum);
  for (size_t i = 4; i < n; ++i) total = tail_term_fma<kL2>(a[i], b[i], total);
  return total;
}

template <bool kL2>
LORQ_TARGET_AVX2 float chunked8_fma(const float* a, const float* b, size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  const size_t groups = n / 32;
  size_t i = 0;
  for (size_t g = 0; g < groups; ++g, i += 32) {
    acc0 = step_avx<kL2>(acc0, a + i, b + i);
    acc1 = step_avx<kL2>(acc1, a + i + 8, b + i + 8);
    acc2 = step_avx<kL2>(acc2, a + i + 16, b + i + 16);
    acc3 = step_avx<kL2>(acc3, a + i + 24, b + i + 24);
  }
  for (; i + 8 <= n; i += 8) acc0 = step_avx<kL2>(acc0, a + i, b + i);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0, acc1), acc2), acc3);
  float total = sum_lanes_in_order(_mm256_castps256_ps128(sum));
  total = continue_sum_in_order(total, _mm256_extractf128_ps(sum, 1));
  for (; i < n; ++i) total = tail_term_fma<kL2>(a[i], b[i], total);
  return total;
}

// A 16-lane accumulator is a pair of ymm registers (lanes 0..7, lanes 8..15).
template <bool kL2>
LORQ_TARGET_AVX2 float chunked16_avx2(const float* a, const float* b, size_t n) {
  __m256 acc0l = _mm256_setzero_ps(), acc0h = _mm256_setzero_ps();
  __m256 acc1l = _mm256_setzero_ps(), acc1h = _mm256_setzero_ps();
  __m256 acc2l = _mm256_setzero_ps(), acc2h = _mm256_setzero_ps();
  __m256 acc3l = _mm256_setzero_ps(), acc3h = _mm256_setzero_ps();
  const size_t groups = n / 64;
  size_t i = 0;
  for (size_t g = 0; g < groups; ++g, i += 64) {
    acc0l = step_avx<kL2>(acc0l, a + i, b + i);
    acc0h = step_avx<kL2>(acc0h, a + i + 8, b + i + 8);
    acc1l = step_avx<kL2>(acc1l, a + i + 16, b + i + 16);
    acc1h = step_avx<kL2>(acc1h, a + i + 24, b + i + 24);
    acc2l = step_avx<kL2>(acc2l, a + i + 32, b + i + 32);
    acc2h = step_avx<kL2>(acc2h, a + i + 40, b + i + 40);
    acc3l = step_avx<kL2>(acc3l, a + i + 48, b + i + 48);
    acc3h = step_avx<kL2>(acc3h, a + i + 56, b + i + 56);
  }
  for (; i + 16 <= n; i += 16) {
    acc0l = step_avx<kL2>(acc0l, a + i, b + i);
    acc0h = step_avx<kL2>(acc0h, a + i + 8, b + i + 8);
  }
  const __m256 lo = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0l, acc1l), acc2l), acc3l);
  const __m256 hi = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0h, acc1h), acc2h), acc3h);
  float total = sum_lanes_in_order(_mm256_castps256_ps128(lo));
  total = continue_sum_in_order(total, _mm256_extractf128_ps(lo, 1));
  total = continue_sum_in_order(total, _mm256_castps256_ps128(hi));
  total = continue_sum_in_order(total, _mm256_extractf128_ps(hi, 1));
  for (; i < n; ++i) total = tail_term_fma<kL2>(a[i], b[i], total);
  return total;
}

template <bool kL2>
LORQ_TARGET_AVX2 float kernel_avx2(const float* a, const float* b, size_t n) {
  if (n >= 16) return chunked16_avx2<kL2>(a, b, n);
  if (n >= 8) return chunked8_fma<kL2>(a, b, n);
  if (n >= 4) return chunked4_fma<kL2>(a, b, n);
  return scalar_kernel<kL2>(a, b, n);
}

// ---------------------------------------------------------------------------------------------
// AVX-512 tier: a 16-lane accumulator is one zmm register.

template <bool kL2>
LORQ_TARGET_AVX512 LORQ_INLINE __m512 step_avx512(__m512 acc, const float* a, const float* b) {
  const __m512 x = _mm512_loadu_ps(a);
  const __m512 y = _mm512_loadu_ps(b);
  if constexpr (kL2) {
    const __m512 d = _mm512_sub_ps(x, y);
    return _mm512_fmadd_ps(d, d, acc);
  } else {
    return _mm512_fmadd_ps(x, y, acc);
  }
}

template <bool kL2>
LORQ_TARGET_AVX512 float chunked16_avx512(const float* a, const float* b, size_t n) {
  __m512 acc0 = _mm512_setzero_ps();
  __m512 acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps();
  __m512 acc3 = _mm512_setzero_ps();
  const size_t groups = n / 64;
  size_t i = 0;
  for (size_t g = 0; g < groups; ++g, i += 64) {
    acc0 = step_avx512<kL2>(acc0, a + i, b + i);
    acc1 = step_avx512<kL2>(acc1, a + i + 16, b + i + 16);
    acc2 = step_avx512<kL2>(acc2, a + i + 32, b + i + 32);
    acc3 = step_avx512<kL2>(acc3, a + i + 48, b + i + 48);
  }
  for (; i + 16 <= n; i += 16) acc0 = step_avx512<kL2>(acc0, a + i, b + i);
  const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), acc2), acc3);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  float total = lanes[0];
  for (size_t lane = 1; lane < 16; ++lane) total += lanes[lane];
  for (; i < n; ++i) total = tail_term_fma<kL2>(a[i], b[i], total);
  return total;
}

template <bool kL2>
LORQ_TARGET_AVX512 float kernel_avx512(const float* a, const float* b, size_t n) {
  if (n >= 16) return chunked16_avx512<kL2>(a, b, n);
  if (n >= 8) return chunked8_fma<kL2>(a, b, n);
  if (n >= 4) return chunked4_fma<kL2>(a, b, n);
  return scalar_kernel<kL2>(a, b, n);
}

// ---------------------------------------------------------------------------------------------
// Batch kernels: one query against `count` rows `stride` floats apart.
//
// Rows are processed four at a time with the same per-row operations as the single-pair kernels
// (n >= 16 only; shorter rows go through the single-pair kernel). What changes is only how the
// work is scheduled:
//   * the accumulators of four rows are updated side by side, sharing the query loads;
//   * the in-order lane sums of the four rows run in one 4-lane register: the four 16-lane row
//     sums are transposed so that register j holds lane j of every row, then added j = 0, 1, ...
//     with ordinary (unfused) additions, exactly the scalar sequence of the single-pair kernel;
//   * the tail terms are fused multiply-adds on the same 4-lane register, one element per row;
//   * rows a few blocks ahead are prefetched.
// Every lane of every instruction sees the operands the single-pair kernel would, in the same
// operand order, so each row's result is the same bits.

// GCC 12 reports the deliberately undefined pass-through operand inside the AVX-512 shuffle and
// extract intrinsics as "maybe uninitialized"; it is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr size_t kBatchRows = 4;
// Prefetch distance, in rows, for the batch kernels.
constexpr size_t kPrefetchRows = 16;

// Lane j of four 16-lane row sums sits in lane r (row r) of register j. Starting at lane 0, adds
// lanes 4b .. 4b+3 given the transposed 4x4 block b as four registers.
LORQ_TARGET_AVX2 LORQ_INLINE __m128 add_block_in_order(__m128 total, __m128 l0, __m128 l1,
                                                       __m128 l2, __m128 l3) {
  total = _mm_add_ps(total, l0);
  total = _mm_add_ps(total, l1);
  total = _mm_add_ps(total, l2);
  return _mm_add_ps(total, l3);
}

// Folds element i (i >= every chunked element) of four rows into their totals, as
// tail_term_fma does for one row.
template <bool kL2>
LORQ_TARGET_AVX2 LORQ_INLINE __m128 tail_terms4_fma(__m128 total, const float* q,
                                                    const float* const* rows, size_t i) {
  __m128 x = _mm_set1_ps(q[i]);
  __m128 y = _mm_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i]);
  if constexpr (kL2) {
    x = _mm_sub_ps(x, y);
    y = x;
  }
  return _mm_fmadd_ps(x, y, total);
}

LORQ_TARGET_AVX2 LORQ_INLINE void prefetch_row(const float* row, size_t n) {
  const char* p = reinterpret_cast<const char*>(row);
  const char* end = reinterpret_cast<const char*>(row + n);
  for (; p < end; p += 64) _mm_prefetch(p, _MM_HINT_T0);
  _mm_prefetch(end - 1, _MM_HINT_T0);
}

// AVX2: the lanes 0..7 ("lo", offset 0) or 8..15 ("hi", offset 8) of the four 16-lane
// accumulators of two rows, reduced to ((acc0 + acc1) + acc2) + acc3. Lanes 0..7 and 8..15 never
// mix before the lane sum, so each half is computed in its own pass: 8 accumulators fit in the 16
// ymm registers, 16 would not.
template <bool kL2, size_t kOffset>
LORQ_TARGET_AVX2 LORQ_INLINE void half_sums2_avx2(const float* q, const float* r0, const float* r1,
                                                  size_t n, __m256& s0, __m256& s1) {
  __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps();
  __m256 a02 = _mm256_setzero_ps(), a03 = _mm256_setzero_ps();
  __m256 a10 = _mm256_setzero_ps(), a11 = _mm256_setzero_ps();
  __m256 a12 = _mm256_setzero_ps(), a13 = _mm256_setzero_ps();
  const size_t groups = n / 64;
  size_t i = kOffset;
  for (size_t g = 0; g < groups; ++g, i += 64) {
    a00 = step_avx<kL2>(a00, q + i, r0 + i);
    a10 = step_avx<kL2>(a10, q + i, r1 + i);
    a01 = step_avx<kL2>(a01, q + i + 16, r0 + i + 16);
    a11 = step_avx<kL2>(a11, q + i + 16, r1 + i + 16);
    a02 = step_avx<kL2>(a02, q + i + 32, r0 + i + 32);
    a12 = step_avx<kL2>(a12, q + i + 32, r1 + i + 32);
    a03 = step_avx<kL2>(a03, q + i + 48, r0 + i + 48);
    a13 = step_avx<kL2>(a13, q + i + 48, r1 + i + 48);
  }
  for (; i + 16 - kOffset <= n; i += 16) {
    a00 = step_avx<kL2>(a00, q + i, r0 + i);
    a10 = step_avx<kL2>(a10, q + i, r1 + i);
  }
  s0 = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a00, a01), a02), a03);
  s1 = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a10, a11), a12), a13);
}

// Transposes lanes 0..7 of four rows (one ymm per row) and adds them, in order, to `total`; with
// kFirst, lane 0 starts the sum instead (`total` is ignored).
template <bool kFirst>
LORQ_TARGET_AVX2 LORQ_INLINE __m128 add_lanes8x4_in_order(__m128 total, __m256 v0, __m256 v1,
                                                          __m256 v2, __m256 v3) {
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1);  // per 128-bit block b: v0[4b] v1[4b] v0[4b+1] v1[4b+1]
  const __m256 t1 = _mm256_unpackhi_ps(v0, v1);  // v0[4b+2] v1[4b+2] v0[4b+3] v1[4b+3]
  const __m256 t2 = _mm256_unpacklo_ps(v2, v3);
  const __m256 t3 = _mm256_unpackhi_ps(v2, v3);
  const __m256 u0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 u1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 u2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  const __m256 u3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  // Register uk, block b holds lane 4b+k of rows 0..3.
  const __m128 l0 = _mm256_castps256_ps128(u0);
  if constexpr (kFirst) {
    total = l0;
  } else {
    total = _mm_add_ps(total, l0);
  }
  total = _mm_add_ps(total, _mm256_castps256_ps128(u1));
  total = _mm_add_ps(total, _mm256_castps256_ps128(u2));
  total = _mm_add_ps(total, _mm256_castps256_ps128(u3));
  return add_block_in_order(total, _mm256_extractf128_ps(u0, 1), _mm256_extractf128_ps(u1, 1),
                            _mm256_extractf128_ps(u2, 1), _mm256_extractf128_ps(u3, 1));
}

template <bool kL2>
LORQ_TARGET_AVX2 void rows4_avx2(const float* q, const float* const* rows, size_t n, float* out) {
  __m256 lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3;
  half_sums2_avx2<kL2, 0>(q, rows[0], rows[1], n, lo0, lo1);
  half_sums2_avx2<kL2, 8>(q, rows[0], rows[1], n, hi0, hi1);
  half_sums2_avx2<kL2, 0>(q, rows[2], rows[3], n, lo2, lo3);
  half_sums2_avx2<kL2, 8>(q, rows[2], rows[3], n, hi2, hi3);
  __m128 total = add_lanes8x4_in_order<true>(_mm_setzero_ps(), lo0, lo1, lo2, lo3);
  total = add_lanes8x4_in_order<false>(total, hi0, hi1, hi2, hi3);
  for (size_t i = n / 16 * 16; i < n; ++i) total = tail_terms4_fma<kL2>(total, q, rows, i);
  _mm_storeu_ps(out, total);
}

template <bool kL2>
LORQ_TARGET_AVX512 void rows4_avx512(const float* q, const float* const* rows, size_t n,
                                     float* out) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  // a<row><accumulator>
  __m512 a00 = _mm512_setzero_ps(), a01 = _mm512_setzero_ps(), a02 = _mm512_setzero_ps(),
         a03 = _mm512_setzero_ps();
  __m512 a10 = _mm512_setzero_ps(), a11 = _mm512_setzero_ps(), a12 = _mm512_setzero_ps(),
         a13 = _mm512_setzero_ps();
  __m512 a20 = _mm512_setzero_ps(), a21 = _mm512_setzero_ps(), a22 = _mm512_setzero_ps(),
         a23 = _mm512_setzero_ps();
  __m512 a30 = _mm512_setzero_ps(), a31 = _mm512_setzero_ps(), a32 = _mm512_setzero_ps(),
         a33 = _mm512_setzero_ps();
  const size_t groups = n / 64;
  size_t i = 0;
  for (size_t g = 0; g < groups; ++g, i += 64) {
    a00 = step_avx512<kL2>(a00, q + i, r0 + i);
    a10 = step_avx512<kL2>(a10, q + i, r1 + i);
    a20 = step_avx512<kL2>(a20, q + i, r2 + i);
    a30 = step_avx512<kL2>(a30, q + i, r3 + i);
    a01 = step_avx512<kL2>(a01, q + i + 16, r0 + i + 16);
    a11 = step_avx512<kL2>(a11, q + i + 16, r1 + i + 16);
    a21 = step_avx512<kL2>(a21, q + i + 16, r2 + i + 16);
    a31 = step_avx512<kL2>(a31, q + i + 16, r3 + i + 16);
    a02 = step_avx512<kL2>(a02, q + i + 32, r0 + i + 32);
    a12 = step_avx512<kL2>(a12, q + i + 32, r1 + i + 32);
    a22 = step_avx512<kL2>(a22, q + i + 32, r2 + i + 32);
    a32 = step_avx512<kL2>(a32, q + i + 32, r3 + i + 32);
    a03 = step_avx512<kL2>(a03, q + i + 48, r0 + i + 48);
    a13 = step_avx512<kL2>(a13, q + i + 48, r1 + i + 48);
    a23 = step_avx512<kL2>(a23, q + i + 48, r2 + i + 48);
    a33 = step_avx512<kL2>(a33, q + i + 48, r3 + i + 48);
  }
  for (; i + 16 <= n; i += 16) {
    a00 = step_avx512<kL2>(a00, q + i, r0 + i);
    a10 = step_avx512<kL2>(a10, q + i, r1 + i);
    a20 = step_avx512<kL2>(a20, q + i, r2 + i);
    a30 = step_avx512<kL2>(a30, q + i, r3 + i);
  }
  const __m512 s0 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a00, a01), a02), a03);
  const __m512 s1 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a10, a11), a12), a13);
  const __m512 s2 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a20, a21), a22), a23);
  const __m512 s3 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a30, a31), a32), a33);
  // 4x4 transpose inside each 128-bit block b: register uk, block b = lane 4b+k of rows 0..3.
  const __m512 t0 = _mm512_unpacklo_ps(s0, s1);
  const __m512 t1 = _mm512_unpackhi_ps(s0, s1);
  const __m512 t2 = _mm512_unpacklo_ps(s2, s3);
  const __m512 t3 = _mm512_unpackhi_ps(s2, s3);
  const __m512 u0 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
  const __m512 u1 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
  const __m512 u2 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
  const __m512 u3 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
  __m128 total = _mm512_castps512_ps128(u0);
  total = _mm_add_ps(total, _mm512_castps512_ps128(u1));
  total = _mm_add_ps(total, _mm512_castps512_ps128(u2));
  total = _mm_add_ps(total, _mm512_castps512_ps128(u3));
  total = add_block_in_order(total, _mm512_extractf32x4_ps(u0, 1), _mm512_extractf32x4_ps(u1, 1),
                             _mm512_extractf32x4_ps(u2, 1), _mm512_extractf32x4_ps(u3, 1));
  total = add_block_in_order(total, _mm512_extractf32x4_ps(u0, 2), _mm512_extractf32x4_ps(u1, 2),
                             _mm512_extractf32x4_ps(u2, 2), _mm512_extractf32x4_ps(u3, 2));
  total = add_block_in_order(total, _mm512_extractf32x4_ps(u0, 3), _mm512_extractf32x4_ps(u1, 3),
                             _mm512_extractf32x4_ps(u2, 3), _mm512_extractf32x4_ps(u3, 3));
  for (; i < n; ++i) total = tail_terms4_fma<kL2>(total, q, rows, i);
  _mm_storeu_ps(out, total);
}

using Rows4Fn = void (*)(const float*, const float* const*, size_t, float*);

template <Rows4Fn kRows4, KernelFn kSingle>
LORQ_TARGET_AVX2 LORQ_INLINE void batch_by_rows4(const float* query, const float* base,
                                                 size_t stride, size_t count, size_t n,
                                                 float* out) {
  if (n < 16) {
    batch_per_row<kSingle>(query, base, stride, count, n, out);
    return;
  }
  size_t r = 0;
  for (; r + kBatchRows <= count; r += kBatchRows) {
    for (size_t p = r + kPrefetchRows; p < r + kPrefetchRows + kBatchRows && p < count; ++p) {
      prefetch_row(base + p * stride, n);
    }
    const float* rows[kBatchRows] = {base + r * stride, base + (r + 1) * stride,
                                     base + (r + 2) * stride, base + (r + 3) * stride};
    kRows4(query, rows, n, out + r);
  }
  for (; r < count; ++r) out[r] = kSingle(query, base + r * stride, n);
}

template <bool kL2>
LORQ_TARGET_AVX2 void batch_avx2(const float* query, const float* base, size_t stride,
                                 size_t count, size_t n, float* out) {
  batch_by_rows4<rows4_avx2<kL2>, kernel_avx2<kL2>>(query, base, stride, count, n, out);
}

template <bool kL2>
LORQ_TARGET_AVX512 void batch_avx512(const float* query, const float* base, size_t stride,
                                     size_t count, size_t n, float* out) {
  batch_by_rows4<rows4_avx512<kL2>, kernel_avx512<kL2>>(query, base, stride, count, n, out);
}

#pragma GCC diagnostic pop

#endif  // LORQ_X86

// ---------------------------------------------------------------------------------------------
// Tier selection.

bool cpu_supports_tier(KernelTier tier) {
#if LORQ_X86
  __builtin_cpu_init();
  const bool sse41 = __builtin_cpu_supports("sse") && __builtin_cpu_supports("sse2") &&
                     __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
                     __builtin_cpu_supports("sse4.1");
  const bool avx2 = sse41 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("fma");
  switch (tier) {
    case KernelTier::Avx512:
      return avx2 && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx512f");
    case KernelTier::Avx2:
      return avx2;
    case KernelTier::Sse41:
      return sse41;
    case KernelTier::Portable:
      return true;
  }
  return false;
#else
  return tier == KernelTier::Portable;
#endif
}

KernelTier best_tier() {
  for (KernelTier tier : {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Sse41}) {
    if (cpu_supports_tier(tier)) return tier;
  }
  return KernelTier::Portable;
}

struct TierKernels {
  KernelFn dot;
  KernelFn l2;
  BatchFn dot_batch;
  BatchFn l2_batch;
};

TierKernels kernels_of(KernelTier tier) {
  switch (tier) {
#if LORQ_X86
    case KernelTier::Avx512:
      return {kernel_avx512<false>, kernel_avx512<true>, batch_avx512<false>, batch_avx512<true>};
    case KernelTier::Avx2:
      return {kernel_avx2<false>, kernel_avx2<true>, batch_avx2<false>, batch_avx2<true>};
    case KernelTier::Sse41:
      return {kernel_sse41<false>, kernel_sse41<true>, batch_per_row<kernel_sse41<false>>,
              batch_per_row<kernel_sse41<true>>};
#else
    case KernelTier::Avx512:
    case KernelTier::Avx2:
    case KernelTier::Sse41:
#endif
    case KernelTier::Portable:
      break;
  }
  return {kernel_portable<false>, kernel_portable<true>, batch_per_row<kernel_portable<false>>,
          batch_per_row<kernel_portable<true>>};
}

// Each dispatching entry point starts out pointing at a resolver that installs the best kernel and
// then forwards the call. Concurrent first calls all store the same pointer.
float resolve_dot(const float* a, const float* b, size_t n);
float resolve_l2(const float* a, const float* b, size_t n);

std::atomic<KernelFn> g_dot{resolve_dot};
std::atomic<KernelFn> g_l2{resolve_l2};

float resolve_dot(const float* a, const float* b, size_t n) {
  const KernelFn fn = kernels_of(best_tier()).dot;
  g_dot.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}

float resolve_l2(const float* a, const float* b, size_t n) {
  const KernelFn fn = kernels_of(best_tier()).l2;
  g_l2.store(fn, std::memory_order_relaxed);
  return fn(a, b, n);
}

void resolve_dot_batch(const float* query, const float* base, size_t stride, size_t count,
                       size_t n, float* out);
void resolve_l2_batch(const float* query, const float* base, size_t stride, size_t count,
                      size_t n, float* out);

std::atomic<BatchFn> g_dot_batch{resolve_dot_batch};
std::atomic<BatchFn> g_l2_batch{resolve_l2_batch};

void resolve_dot_batch(const float* query, const float* base, size_t stride, size_t count,
                       size_t n, float* out) {
  const BatchFn fn = kernels_of(best_tier()).dot_batch;
  g_dot_batch.store(fn, std::memory_order_relaxed);
  fn(query, base, stride, count, n, out);
}

void resolve_l2_batch(const float* query, const float* base, size_t stride, size_t count,
                      size_t n, float* out) {
  const BatchFn fn = kernels_of(best_tier()).l2_batch;
  g_l2_batch.store(fn, std::memory_order_relaxed);
  fn(query, base, stride, count, n, out);
}

TierKernels checked_kernels_of(KernelTier tier) {
  if (!cpu_supports_tier(tier)) {
    throw std::invalid_argument(std::string("kernel tier not supported by this processor: ") +
                                kernel_tier_name(tier));
  }
  return kernels_of(tier);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

float dot_product(const float* a, const float* b, size_t n) {
  return g_dot.load(std::memory_order_relaxed)(a, b, n);
}

float l2_distance_squared(const float* a, const float* b, size_t n) {
  return g_l2.load(std::memory_order_relaxed)(a, b, n);
}

float norm_squared(const float* v, size_t n) { return dot_product(v, v, n); }

void dot_product_batch(const float* query, const float* base, size_t stride, size_t count,
                       size_t n, float* out) {
  g_dot_batch.load(std::memory_order_relaxed)(query, base, stride, count, n, out);
}

void l2_distance_squared_batch(const float* query, const float* base, size_t stride, size_t count,
                               size_t n, float* out) {
  g_l2_batch.load(std::memory_order_relaxed)(query, base, stride, count, n, out);
}

float l2_distance(const float* a, const float* b, size_t n) {
  return std::sqrt(l2_distance_squared(a, b, n));
}

float cosine_distance(const float* a, const float* b, size_t n) {
  const float d = dot_product(a, b, n);
  const float na = dot_product(a, a, n);
  const float nb = dot_product(b, b, n);
  if (na == 0.0f || nb == 0.0f) return kNaN;
  return 1.0f - d / (std::sqrt(na) * std::sqrt(nb));
}

float cosine_distance_precomputed(const float* a, const float* b, size_t n, float a_norm) {
  const float d = dot_product(a, b, n);
  const float nb = dot_product(b, b, n);
  if (a_norm == 0.0f || nb == 0.0f) return kNaN;
  return 1.0f - d / (a_norm * std::sqrt(nb));
}

bool all_finite(const float* v, size_t n) {
  // Exponent all ones is exactly NaN or infinity; or-ing the tests keeps the loop vectorisable.
  uint32_t non_finite = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    non_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return non_finite == 0;
}

const char* kernel_tier_name(KernelTier tier) {
  switch (tier) {
    case KernelTier::Avx512:
      return "avx512";
    case KernelTier::Avx2:
      return "avx2";
    case KernelTier::Sse41:
      return "sse4.1";
    case KernelTier::Portable:
      return "portable";
  }
  return "unknown";
}

bool kernel_tier_supported(KernelTier tier) { return cpu_supports_tier(tier); }

KernelTier active_kernel_tier() {
  static const KernelTier tier = best_tier();
  return tier;
}

float dot_product_with(KernelTier tier, const float* a, const float* b, size_t n) {
  return checked_kernels_of(tier).dot(a, b, n);
}

float l2_distance_squared_with(KernelTier tier, const float* a, const float* b, size_t n) {
  return checked_kernels_of(tier).l2(a, b, n);
}

void dot_product_batch_with(KernelTier tier, const float* query, const float* base, size_t stride,
                            size_t count, size_t n, float* out) {
  checked_kernels_of(tier).dot_batch(query, base, stride, count, n, out);
}

void l2_distance_squared_batch_with(KernelTier tier, const float* query, const float* base,
                                    size_t stride, size_t count, size_t n, float* out) {
  checked_kernels_of(tier).l2_batch(query, base, stride, count, n, out);
}

}  // namespace lorq
