// SQ8 scalar quantization: one affine map shared by all dimensions,
//   code = round((x - offset) / scale) clamped to 0..255,   x ~ code * scale + offset,
// trained from the 1st and 99th percentiles of (a sample of) the first vectors. A query is encoded
// once per search; the approximate squared Euclidean distance to a stored code vector then needs
// only one unsigned 8-bit dot product per node, since each node's norm and code sum are stored:
//   |q|^2 + |x^|^2 - 2 (d o^2 + (sum_q + sum_x) s o + s^2 <q_codes, x_codes>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance/ops.h"

namespace lorq {

// Training reads at most this many values, whatever the number of vectors.
inline constexpr size_t kSq8TrainingSample = 100'000;
// The integer dot product is an unsigned 32-bit sum: 65,535 x 255 x 255 still fits.
inline constexpr size_t kSq8MaxDimensions = 65'535;

// A query prepared once per search.
struct QueryPrep {
  std::vector<uint8_t> quantized;  // the query's codes
  float norm_sq = 0.0f;            // squared norm of the float query, not of its codes
  int32_t sum = 0;                 // sum of the query's codes
  // The codes minus 128 as signed bytes, for processors whose unsigned-by-signed byte dot product
  // instruction (VNNI) needs one signed side: sum(x q) = sum(x (q - 128)) + 128 sum(x).
  std::vector<int8_t> shifted;
};

struct ScalarParams {
  float scale = 1.0f;
  float offset = 0.0f;
  uint32_t dimensions = 0;

  // Trains on `count` vectors of `dimensions` floats laid out one after another. Throws
  // std::invalid_argument with "Need at least one vector to train", "All vectors must have same
  // dimensions" (flat.size() is not count x dimensions) or "SQ8 quantization supports at most
  // 65,535 dimensions".
  static ScalarParams train(std::span<const float> flat, size_t count, size_t dimensions);
  // The same over a list of vectors.
  static ScalarParams train(std::span<const std::vector<float>> vectors);

  // The codes of a vector: (x - offset) x (1 / scale) in float32, clamped to [0, 255], rounded half
  // away from zero.
  void quantize_into(std::span<const float> vector, uint8_t* out) const;
  std::vector<uint8_t> quantize(std::span<const float> vector) const;
  // code x scale + offset, a multiplication then an addition.
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
  // Squared norm of the dequantized vector (terms in float32, added in element order).
  float dequantized_norm_squared(std::span<const uint8_t> codes) const;
  QueryPrep prepare_query(std::span<const float> query) const;
  // The approximate squared Euclidean distance between a prepared query and a node, from the
  // node's stored squared norm, code sum and the integer dot product of the codes. Not clamped
  // at zero: a node whose codes equal the query's can come out slightly below.
  float distance(const QueryPrep& prep, float node_norm_sq, int32_t node_sum, uint32_t dot) const {
    return distance(prep.norm_sq, prep.sum, node_norm_sq, node_sum, dot);
  }
  // The same from the query's parts: its squared norm and code sum.
  float distance(float query_norm_sq, int32_t query_sum, float node_norm_sq, int32_t node_sum,
                 uint32_t dot) const {
    const float s = scale;
    const float o = offset;
    const float constant = (o * o) * static_cast<float>(dimensions);
    const float cross = static_cast<float>(node_sum + query_sum) * (s * o);
    const float dots = (s * s) * static_cast<float>(dot);
    return (query_norm_sq + node_norm_sq) - 2.0f * (constant + (cross + dots));
  }
  // Encodes a query into `prep`, reusing its memory.
  void prepare_query_into(std::span<const float> query, QueryPrep& prep) const;

  bool operator==(const ScalarParams&) const = default;
};

// Sum of a[i] x b[i] over n codes: exact, so every tier gives the same value. Dispatches to the
// best tier this processor runs (AVX-512BW, AVX2, else a portable loop).
uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t n);
int32_t code_sum(std::span<const uint8_t> codes);
// int_dot_product of a prepared query's codes and a node's `n` codes whose sum is `codes_sum`:
// the same exact value, by the fastest kernel this processor runs.
uint32_t prepared_dot_product(const QueryPrep& prep, const uint8_t* codes, int32_t codes_sum,
                              size_t n);
// Whether the VNNI kernel of prepared_dot_product runs here; with `use` false (tests) the other
// kernels are used instead.
bool prepared_dot_uses_vnni();
void set_prepared_dot_vnni_for_test(bool use);

// Squared Euclidean distance between a float vector and dequantized codes, the sum of
// (query[i] - (codes[i] x scale + offset))^2 over n elements, without materialising the floats.
float l2_squared_to_codes(const float* query, const uint8_t* codes, size_t n, float scale,
                          float offset);

// One tier directly, for tests and benchmarks: Avx512 needs AVX-512BW as well; Sse41 runs the
// portable loop. The tier must be supported (sq8_tier_supported).
uint32_t int_dot_product_with(KernelTier tier, const uint8_t* a, const uint8_t* b, size_t n);
// l2_squared_to_codes on one tier; throws std::invalid_argument for a tier this processor lacks.
float l2_squared_to_codes_with(KernelTier tier, const float* query, const uint8_t* codes, size_t n,
                               float scale, float offset);
bool sq8_tier_supported(KernelTier tier);

}  // namespace lorq
