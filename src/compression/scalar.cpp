/*
 * Maps float vectors to one-byte codes with a trained scale and offset, and compares codes through
 * integer dot products or float distances. Training fixes the map, encoding applies it, and
 * preparing a query derives the codes, code sum and signed copy that the prepared dot product
 * reads; that integer then feeds the distance formula in the header. Kernels are picked by
 * processor support during static initialization, through function pointers that stay fixed
 * afterwards. The VNNI switch is the one piece of shared state that can change later, through its
 * test setter. Integer kernels agree exactly, while float kernels add in different orders and may
 * differ in the last bits.
 */
#include "compression/scalar.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined as 1 or 0 and tested with #if, not #ifdef. The vector kernels below carry their own
// target attributes, so they compile without global AVX flags and must run only after a processor
// check.
#define LORQ_SQ8_X86 1
#else
#define LORQ_SQ8_X86 0
#endif

namespace lorq {
namespace {

// Also finishes the tail of dot_avx2. The sum cannot wrap within the dimension limit: 65,535 x
// 65,025 = 4,261,413,375, just under 2^32.
uint32_t dot_portable(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  // Blocks of eight give the compiler a fixed inner count to unroll; integer addition makes the
  // grouping irrelevant to the result.
  for (; i + 8 <= n; i += 8) {
    uint32_t part = 0;
    for (size_t j = 0; j < 8; ++j) part += uint32_t{a[i + j]} * b[i + j];
    sum += part;
  }
  for (; i < n; ++i) sum += uint32_t{a[i]} * b[i];
  return sum;
}

#if LORQ_SQ8_X86

// Lane sums stay below 2^31: a lane takes two products (at most 2 x 65,025) per step of 16 (AVX2)
// or 32 (AVX-512) codes, so at most 65,535 / 16 x 130,050 < 5.4e8.
__attribute__((target("avx2"))) uint32_t dot_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Codes are widened to 16 bits because madd multiplies signed 16-bit values: 0..255 stays
    // positive there, and the sum of two products, at most 130,050, fits its 32-bit lane without
    // saturating.
    const __m256i a_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t sum = 0;
  for (uint32_t lane : lanes) sum += lane;
  // The last 0 to 31 codes go through the portable loop, as does the whole input when n < 32.
  return sum + dot_portable(a + i, b + i, n - i);
}

// GCC 12's AVX-512 extract intrinsics trip a false "may be used uninitialized" warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx2,avx512f,avx512bw"))) uint32_t dot_avx512(const uint8_t* a,
                                                                     const uint8_t* b, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i a_lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(va));
    const __m512i a_hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(va, 1));
    const __m512i b_lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(vb));
    const __m512i b_hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(vb, 1));
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(a_lo, b_lo));
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(a_hi, b_hi));
  }
  if (i < n) {
    // The tail in one masked step: bytes past n read as zero.
    const __mmask64 mask = n - i == 64 ? ~__mmask64{0} : (__mmask64{1} << (n - i)) - 1;
    // Masked-off bytes are not accessed, so the load cannot fault beyond the end of the buffer.
    // With n = 70, one full step leaves 6 codes and the mask is 0x3F.
    const __m512i va = _mm512_maskz_loadu_epi8(mask, a + i);
    const __m512i vb = _mm512_maskz_loadu_epi8(mask, b + i);
    acc = _mm512_add_epi32(
        acc, _mm512_madd_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(va)),
                               _mm512_cvtepu8_epi16(_mm512_castsi512_si256(vb))));
    // Added even when the tail has 32 codes or fewer: the upper half is then all zeros and
    // contributes nothing.
    acc = _mm512_add_epi32(
        acc, _mm512_madd_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(va, 1)),
                               _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(vb, 1))));
  }
  // Summed as unsigned lanes: the total may exceed the signed range the reduction intrinsic uses.
  alignas(64) uint32_t lanes[16];
  _mm512_store_si512(lanes, acc);
  uint32_t sum = 0;
  for (uint32_t lane : lanes) sum += lane;
  return sum;
}
#pragma GCC diagnostic pop

#endif  // LORQ_SQ8_X86


// Squared distances from a float query to dequantized codes: sum of (q - (c x scale + offset))^2.
float l2_codes_portable(const float* q, const uint8_t* c, size_t n, float scale, float offset) {
  // Adds strictly in element order, unlike the vector kernels, which keep partial sums per lane.
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(c[i]) * scale + offset;
    const float diff = q[i] - x;
    sum += diff * diff;
  }
  return sum;
}

#if LORQ_SQ8_X86

__attribute__((target("avx2,fma"))) float l2_codes_avx2(const float* q, const uint8_t* c,
                                                        size_t n, float scale, float offset) {
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 vo = _mm256_set1_ps(offset);
  // Two accumulators let consecutive fused additions overlap instead of each waiting for the
  // previous one.
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    // The widening reads only the low eight bytes, so codes 8..15 are shifted down first.
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)));
    // Multiply and add stay separate here, so each dequantized value is rounded as in dequantize;
    // only the accumulation is fused.
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_add_ps(_mm256_mul_ps(c0, vs), vo));
    const __m256 d1 =
        _mm256_sub_ps(_mm256_loadu_ps(q + i + 8), _mm256_add_ps(_mm256_mul_ps(c1, vs), vo));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
  }
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  // Folds eight lanes to four, then two, then one.
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  const float sum = _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
  // Up to 15 leftover elements are summed separately from zero, then added in one step.
  return sum + l2_codes_portable(q + i, c + i, n - i, scale, offset);
}

// GCC 12's AVX-512 intrinsics trip a false "may be used uninitialized" warning (as above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl"))) float l2_codes_avx512(
    const float* q, const uint8_t* c, size_t n, float scale, float offset) {
  const __m512 vs = _mm512_set1_ps(scale);
  const __m512 vo = _mm512_set1_ps(offset);
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m512 x = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)), vs), vo);
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(q + i), x);
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  if (i < n) {
    // The tail in one masked step: lanes past n contribute zero.
    const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m128i bytes = _mm_maskz_loadu_epi8(mask, c + i);
    const __m512 x = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)), vs), vo);
    // The subtraction needs the mask too: a zeroed code still dequantizes to offset, so without it
    // every unused lane would add offset squared.
    const __m512 d = _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, q + i), x);
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  return _mm512_reduce_add_ps(acc);
}
#pragma GCC diagnostic pop

#endif  // LORQ_SQ8_X86

#if LORQ_SQ8_X86

// Sum of u[i] x s[i] for unsigned bytes u and signed bytes s, 64 at a time: each VNNI step adds
// four products (each within +-32,640) into a 32-bit lane, exactly.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) int32_t dot_us_vnni(
    const uint8_t* u, const int8_t* s, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // Operand order matters: the instruction treats the first factor as unsigned and the second as
    // signed, so u and s cannot be swapped.
    acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(u + i), _mm512_loadu_si512(s + i));
  }
  if (i < n) {
    // Between 1 and 63 bytes remain here, so the shift stays below the 64-bit width.
    const __mmask64 mask = (__mmask64{1} << (n - i)) - 1;
    acc = _mm512_dpbusd_epi32(acc, _mm512_maskz_loadu_epi8(mask, u + i),
                              _mm512_maskz_loadu_epi8(mask, s + i));
  }
  // Lane sums stay within +-2^31 (each lane: at most n / 16 steps of four products of +-32,640),
  // and so does the total (at most 65,535 x 255 x 128 in size).
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, acc);
  // Lanes can have mixed signs, so a 64-bit total keeps intermediate sums from overflowing before
  // the final value, at most 2,139,062,400 in size, is narrowed.
  int64_t sum = 0;
  for (int32_t lane : lanes) sum += lane;
  return static_cast<int32_t>(sum);
}

// Checks every feature named in the target attribute of dot_us_vnni, since the compiler may use
// any of them there. The explicit init matters because this runs during static initialization.
bool vnni_supported() {
  __builtin_cpu_init();
  return sq8_tier_supported(KernelTier::Avx512) && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vnni");
}

#else

bool vnni_supported() { return false; }

#endif  // LORQ_SQ8_X86

// A plain bool read on every prepared dot product; change it only while no other thread is
// computing.
bool g_use_vnni = vnni_supported();

using L2CodesFn = float (*)(const float*, const uint8_t*, size_t, float, float);

// Stricter than sq8_tier_supported because the float kernels also use FMA, and the AVX-512 one
// uses AVX-512VL. The other tiers pass, as they run the portable loop.
bool l2_codes_tier_supported(KernelTier tier) {
#if LORQ_SQ8_X86
  switch (tier) {
    case KernelTier::Avx512:
      return sq8_tier_supported(tier) && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("fma");
    case KernelTier::Avx2:
      return sq8_tier_supported(tier) && __builtin_cpu_supports("fma");
    default:
      return true;
  }
#else
  return tier == KernelTier::Portable || tier == KernelTier::Sse41;
#endif
}

// Does no support check: callers must ask l2_codes_tier_supported first, or the returned kernel
// may execute instructions the processor lacks.
L2CodesFn l2_codes_for(KernelTier tier) {
#if LORQ_SQ8_X86
  if (tier == KernelTier::Avx512) return l2_codes_avx512;
  if (tier == KernelTier::Avx2) return l2_codes_avx2;
#endif
  (void)tier;
  return l2_codes_portable;
}

// The kernel of the best tier this processor runs, else the portable one.
template <typename Fn>
Fn best_kernel(Fn (*kernel_for)(KernelTier), bool (*supported)(KernelTier)) {
  // Widest tier first, and the first supported one wins. Sse41 is left out because both selectors
  // map it to the portable loop anyway.
  for (KernelTier tier : {KernelTier::Avx512, KernelTier::Avx2}) {
    if (supported(tier)) return kernel_for(tier);
  }
  return kernel_for(KernelTier::Portable);
}

using DotFn = uint32_t (*)(const uint8_t*, const uint8_t*, size_t);

// Like l2_codes_for, hands out a kernel without checking that the processor can run it.
DotFn dot_for(KernelTier tier) {
#if LORQ_SQ8_X86
  switch (tier) {
    case KernelTier::Avx512:
      return dot_avx512;
    case KernelTier::Avx2:
      return dot_avx2;
    default:
      break;
  }
#endif
  (void)tier;
  return dot_portable;
}

// The two choices are independent: a processor with AVX2 but no FMA gets dot_avx2 here and the
// portable loop for float distances.
const DotFn g_dot = best_kernel(dot_for, sq8_tier_supported);
const L2CodesFn g_l2_codes = best_kernel(l2_codes_for, l2_codes_tier_supported);

// x -> code: clamp first, then round half away from zero.
inline uint8_t encode(float x, float offset, float inv) {
  // Clamping first keeps the conversion to int in range, so x must not be NaN, which clamping does
  // not remove. With offset -1 and inv 2, x = 0.25 gives v = 2.5 and code 3, while x = 1000 gives
  // 255.
  const float v = std::clamp((x - offset) * inv, 0.0f, 255.0f);
  // std::round for 0 <= v <= 255 (halves away from zero), in operations that vectorise: the
  // truncation is the floor, and v minus its floor is exact.
  const int whole = static_cast<int>(v);
  // The increment cannot pass 255: at v = 255 the fraction is zero.
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

}  // namespace

// Covers the integer kernels; AVX-512BW is required for their 16-bit arithmetic. Sse41 is accepted
// without a processor test because it has no kernel of its own here.
bool sq8_tier_supported(KernelTier tier) {
#if LORQ_SQ8_X86
  __builtin_cpu_init();
  switch (tier) {
    case KernelTier::Avx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
    case KernelTier::Avx2:
      return __builtin_cpu_supports("avx2");
    case KernelTier::Sse41:
    case KernelTier::Portable:
      return true;
  }
  return false;
#else
  return tier == KernelTier::Portable || tier == KernelTier::Sse41;
#endif
}

uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t n) { return g_dot(a, b, n); }

// Both routes give the same integer. For codes {10, 20} and query codes {200, 100}, the shifted
// query is {72, -28}: 720 - 560 = 160, plus 128 x 30 = 3,840, makes 4,000. codes_sum must be the
// exact sum of these n codes; an error is multiplied by 128 on the VNNI route and goes unnoticed
// on the other, which ignores it.
uint32_t prepared_dot_product(const QueryPrep& prep, const uint8_t* codes, int32_t codes_sum,
                              size_t n) {
#if LORQ_SQ8_X86
  if (g_use_vnni) {
    // Exact in 64 bits; the true sum fits 32 unsigned bits (see kSq8MaxDimensions).
    const int64_t shifted = dot_us_vnni(codes, prep.shifted.data(), n);
    return static_cast<uint32_t>(shifted + 128 * int64_t{codes_sum});
  }
#endif
  (void)codes_sum;
  return g_dot(prep.quantized.data(), codes, n);
}

bool prepared_dot_uses_vnni() { return g_use_vnni; }

// Passing true restores the default and cannot enable the kernel on a processor without VNNI.
void set_prepared_dot_vnni_for_test(bool use) { g_use_vnni = use && vnni_supported(); }

float l2_squared_to_codes(const float* query, const uint8_t* codes, size_t n, float scale,
                          float offset) {
  return g_l2_codes(query, codes, n, scale, offset);
}

float l2_squared_to_codes_with(KernelTier tier, const float* query, const uint8_t* codes, size_t n,
                               float scale, float offset) {
  // Must come before the lookup, which does not check support itself.
  if (!l2_codes_tier_supported(tier)) throw std::invalid_argument("kernel tier not supported");
  return l2_codes_for(tier)(query, codes, n, scale, offset);
}

// Unlike the float counterpart above, this does not throw for an unsupported tier; the caller must
// check first.
uint32_t int_dot_product_with(KernelTier tier, const uint8_t* a, const uint8_t* b, size_t n) {
  return dot_for(tier)(a, b, n);
}

// At the dimension limit the sum is at most 65,535 x 255 = 16,711,425, well within int32_t. Empty
// input gives 0.
int32_t code_sum(std::span<const uint8_t> codes) {
  int32_t sum = 0;
  for (uint8_t c : codes) sum += c;
  return sum;
}

ScalarParams ScalarParams::train(std::span<const float> flat, size_t count, size_t dimensions) {
  if (count == 0) throw std::invalid_argument("Need at least one vector to train");
  if (flat.size() != count * dimensions) {
    throw std::invalid_argument("All vectors must have same dimensions");
  }
  if (dimensions > kSq8MaxDimensions) {
    throw std::invalid_argument("SQ8 quantization supports at most 65,535 dimensions");
  }
  // Every value when there are few, else every t-th value of the flat sequence.
  std::vector<float> sample;
  const size_t total = flat.size();
  if (total <= kSq8TrainingSample) {
    sample.assign(flat.begin(), flat.end());
  } else {
    // Integer division makes the stride round down, so the size cap in the loop is what ends
    // sampling. With 250,000 values the step is 2 and reading stops at index 199,998; below
    // 200,000 values the step is 1 and the first 100,000 are taken.
    const size_t step = total / kSq8TrainingSample;
    sample.reserve(kSq8TrainingSample);
    for (size_t i = 0; i < total && sample.size() < kSq8TrainingSample; i += step) {
      sample.push_back(flat[i]);
    }
  }
  std::sort(sample.begin(), sample.end());
  const size_t m = sample.size();
  // Picks the value at the truncated rank, without interpolation, capped at the last index. With m
  // = 1,000 the two calls below read ranks 10 and 990; with m = 1 both read the only value.
  const auto at = [&](float fraction) {
    const auto index = static_cast<size_t>(fraction * static_cast<float>(m));
    return sample[std::min(m - 1, index)];
  };
  const float lo = at(0.01f);
  const float hi = at(0.99f);
  ScalarParams params;
  params.dimensions = static_cast<uint32_t>(dimensions);
  // A nearly constant sample would give a scale near zero and a huge inverse when encoding. A
  // range of width 1 centred on lo is used instead, which puts lo near the middle of the codes.
  if (hi - lo < 1e-7f) {
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    // With lo = -1 and hi = 1.55 the scale is about 0.01, so -1 maps to code 0, 0 to 100 and 1.55
    // to 255. Values outside lo..hi saturate at the ends.
    params.scale = (hi - lo) / 255.0f;
    params.offset = lo;
  }
  return params;
}

// Copies the vectors into one flat array, taking the dimension from the first and rejecting others
// that differ; the flat overload then applies the dimension limit.
ScalarParams ScalarParams::train(std::span<const std::vector<float>> vectors) {
  if (vectors.empty()) throw std::invalid_argument("Need at least one vector to train");
  const size_t d = vectors.front().size();
  std::vector<float> flat;
  flat.reserve(vectors.size() * d);
  for (const auto& v : vectors) {
    if (v.size() != d) throw std::invalid_argument("All vectors must have same dimensions");
    flat.insert(flat.end(), v.begin(), v.end());
  }
  return train(flat, vectors.size(), d);
}

// Writes vector.size() bytes, so out must have that much room; the length is not compared with
// dimensions. scale must be nonzero, which both branches of training ensure.
void ScalarParams::quantize_into(std::span<const float> vector, uint8_t* out) const {
  const float inv = 1.0f / scale;  // once per vector
  for (size_t i = 0; i < vector.size(); ++i) out[i] = encode(vector[i], offset, inv);
}

std::vector<uint8_t> ScalarParams::quantize(std::span<const float> vector) const {
  std::vector<uint8_t> out(vector.size());
  quantize_into(vector, out.data());
  return out;
}

// Undoes quantize up to rounding: a value inside the trained range returns within about half a
// scale step, while a clamped one returns as the end of the range.
std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> out(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    const float scaled = static_cast<float>(codes[i]) * scale;  // no fused multiply-add
    out[i] = scaled + offset;
  }
  return out;
}

// Sums the same rounded values that dequantize would produce, without allocating them. This is the
// node norm that distance expects alongside the node's code sum.
float ScalarParams::dequantized_norm_squared(std::span<const uint8_t> codes) const {
  float sum = 0.0f;
  for (uint8_t c : codes) {
    const float scaled = static_cast<float>(c) * scale;
    const float x = scaled + offset;
    const float term = x * x;
    sum += term;
  }
  return sum;
}

// Allocates new buffers on each call; prepare_query_into avoids that when a QueryPrep can be
// reused.
QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prepare_query_into(query, prep);
  return prep;
}

void ScalarParams::prepare_query_into(std::span<const float> query, QueryPrep& prep) const {
  // Codes must be written before the sum and shifted copy are derived from them. Every field is
  // overwritten, so nothing from an earlier query remains, and resize keeps existing capacity.
  prep.quantized.resize(query.size());
  quantize_into(query, prep.quantized.data());
  prep.norm_sq = norm_squared(query.data(), query.size());
  prep.sum = code_sum(prep.quantized);
  prep.shifted.resize(query.size());
  for (size_t i = 0; i < query.size(); ++i) {
    // Subtracting 128 maps 0..255 exactly onto -128..127, so the narrowing loses nothing.
    prep.shifted[i] = static_cast<int8_t>(static_cast<int>(prep.quantized[i]) - 128);
  }
}

}  // namespace lorq
