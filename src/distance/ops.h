// Float32 distance primitives.
//
// Every primitive exists in several instruction-set variants chosen once per process at the first
// call. All variants perform the same operations in the same order, so a result never depends on the
// processor it was computed on:
//   * n >= 16: 16-lane chunks, n >= 8: 8-lane chunks, n >= 4: 4-lane chunks, else a scalar loop;
//   * chunked: four accumulators of L lanes, chunk 4j+k goes into accumulator k, the 0..3 chunks
//     left after the last group of four go into accumulator 0; every update is a fused multiply-add;
//     reduction ((acc0 + acc1) + acc2) + acc3 lane-wise, then lanes summed in ascending order; the
//     n mod L tail is folded in with fused multiply-adds;
//   * scalar (n < 4): start at -0.0, separate rounding of product and sum.
// Both inputs must have the same length; callers validate dimensions first.
#pragma once

#include <cstddef>
#include <span>

namespace lorq {

float dot_product(const float* a, const float* b, size_t n);
float l2_distance_squared(const float* a, const float* b, size_t n);
// Bit-identical to dot_product(v, v).
float norm_squared(const float* v, size_t n);

// One query against `count` rows of length n, row i starting at base + i * stride (stride in
// floats): out[i] = dot_product(query, base + i * stride, n), resp. l2_distance_squared, bit for
// bit. Several rows are processed at once, which is much faster than one call per row when the
// rows are long enough (n >= 16). `out` must not overlap the inputs.
void dot_product_batch(const float* query, const float* base, size_t stride, size_t count,
                       size_t n, float* out);
void l2_distance_squared_batch(const float* query, const float* base, size_t stride, size_t count,
                               size_t n, float* out);

float l2_distance(const float* a, const float* b, size_t n);
// 1 - dot / (|a| |b|); NaN when either norm is exactly zero.
float cosine_distance(const float* a, const float* b, size_t n);
// Same as cosine_distance with |a| (the plain norm, not squared) supplied by the caller.
float cosine_distance_precomputed(const float* a, const float* b, size_t n, float a_norm);

inline float dot_product(std::span<const float> a, std::span<const float> b) {
  return dot_product(a.data(), b.data(), a.size());
}
inline float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  return l2_distance_squared(a.data(), b.data(), a.size());
}
inline float norm_squared(std::span<const float> v) { return norm_squared(v.data(), v.size()); }
inline float l2_distance(std::span<const float> a, std::span<const float> b) {
  return l2_distance(a.data(), b.data(), a.size());
}
inline float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return cosine_distance(a.data(), b.data(), a.size());
}
inline float cosine_distance_precomputed(std::span<const float> a, std::span<const float> b,
                                         float a_norm) {
  return cosine_distance_precomputed(a.data(), b.data(), a.size(), a_norm);
}

// Whether no element is NaN or infinite (a branch-free scan, for query checks).
bool all_finite(const float* v, size_t n);

// Instruction-set tiers, best first.
enum class KernelTier {
  Avx512,    // AVX-512F + AVX2 + FMA + F16C + AVX + SSE..SSSE3/SSE4.1
  Avx2,      // AVX2 + AVX + FMA + SSE..SSSE3/SSE4.1
  Sse41,     // SSE, SSE2, SSE3, SSSE3, SSE4.1
  Portable,  // no feature test
};

const char* kernel_tier_name(KernelTier tier);
// Whether this processor can run the tier.
bool kernel_tier_supported(KernelTier tier);
// The tier the dispatching primitives use in this process.
KernelTier active_kernel_tier();

// Direct access to one tier, for tests and benchmarks. The tier must be supported.
float dot_product_with(KernelTier tier, const float* a, const float* b, size_t n);
float l2_distance_squared_with(KernelTier tier, const float* a, const float* b, size_t n);
void dot_product_batch_with(KernelTier tier, const float* query, const float* base, size_t stride,
                            size_t count, size_t n, float* out);
void l2_distance_squared_batch_with(KernelTier tier, const float* query, const float* base,
                                    size_t stride, size_t count, size_t n, float* out);

}  // namespace lorq
