// Vocabulary shared by the graph index: parameters, candidates, results and distance kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "distance/ops.h"
#include "types/metric.h"

namespace lorq::hnsw {

struct HNSWParams {
  uint64_t m = 16;                // neighbours per node on upper levels; level 0 allows 2m
  uint64_t ef_construction = 100;  // candidate-list size while inserting
  float ml = 0.36067376f;          // level multiplier, 1/ln 16
  uint64_t seed = 42;              // initial state of the level generator
  uint8_t max_level = 8;           // drawn levels are capped at max_level - 1
  bool use_quantized_construction = false;

  // The first violated rule, or nothing when the parameters are usable.
  std::optional<std::string> validate() const;
  // Neighbour budget at a level: 2m at level 0, m above.
  size_t m_for_level(size_t level) const { return level == 0 ? 2 * m : m; }
};

// Distance order used by every queue and sort of the graph: numbers ascending, every NaN after
// every number and equal to every other NaN.
inline bool distance_less(float a, float b) { return a < b || (b != b && a == a); }

inline float canonical_distance(float d) {
  return d != d ? std::numeric_limits<float>::quiet_NaN() : d;
}

struct Candidate {
  float distance;
  uint32_t node_id;

  friend bool operator<(const Candidate& a, const Candidate& b) {
    if (distance_less(a.distance, b.distance)) return true;
    if (distance_less(b.distance, a.distance)) return false;
    return a.node_id < b.node_id;
  }
  friend bool operator>(const Candidate& a, const Candidate& b) { return b < a; }
  friend bool operator==(const Candidate& a, const Candidate& b) {
    return !(a < b) && !(b < a);
  }
};

// Cosine distance from a dot product and the two norms, with exactly the arithmetic of
// cosine_distance_precomputed (a_norm plain, b_norm_squared = dot(b, b)), so that a cached squared
// norm gives the same bits as recomputing it.
inline float cosine_from_parts(float dot, float a_norm, float b_norm_squared) {
  if (a_norm == 0.0f || b_norm_squared == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  return 1.0f - dot / (a_norm * __builtin_sqrtf(b_norm_squared));
}

// Candidates packed into one integer whose unsigned order is the Candidate order: the distance
// mapped to an order-preserving 32-bit key (every NaN to the largest key, -0 equal to +0) in the
// high half, the node id in the low half. Heaps of these compare with one instruction.
inline uint32_t distance_key(float d) {
  if (d != d) return UINT32_MAX;
  const float z = d + 0.0f;  // -0 -> +0
  uint32_t bits;
  __builtin_memcpy(&bits, &z, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float distance_from_key(uint32_t key) {
  if (key == UINT32_MAX) return std::numeric_limits<float>::quiet_NaN();
  const uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
  float d;
  __builtin_memcpy(&d, &bits, sizeof d);
  return d;
}

inline uint64_t pack_candidate(float d, uint32_t node_id) {
  return (static_cast<uint64_t>(distance_key(d)) << 32) | node_id;
}
inline Candidate unpack_candidate(uint64_t packed) {
  return {distance_from_key(static_cast<uint32_t>(packed >> 32)), static_cast<uint32_t>(packed)};
}

// One hit of an index search: the node's slot and the reported distance.
struct SearchResult {
  uint32_t id;
  float distance;
};

// One step of the level generator shared by single inserts and parallel builds: a 64-bit LCG
// (Knuth's MMIX multiplier), u = top 32 bits / 2^32, level = trunc(-ln(u) * ml) capped at
// max_level - 1. The sequence depends only on the seed and the number of draws.
inline uint64_t next_level_state(uint64_t state) { return state * 6364136223846793005ull + 1; }
uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level);

enum class SearchValidation : uint8_t { Continue = 0, Empty = 1 };

// Distance kinds: the loop of a graph search is instantiated once per kind, so the metric is
// chosen once per search.
struct L2 {
  static constexpr Metric kMetric = Metric::L2;
  static float distance(const float* a, const float* b, size_t n) {
    return l2_distance_squared(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, size_t n, float) {
    return l2_distance_squared(a, b, n);
  }
};

struct Cosine {
  static constexpr Metric kMetric = Metric::Cosine;
  static float distance(const float* a, const float* b, size_t n) {
    return cosine_distance(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, size_t n, float a_norm) {
    return cosine_distance_precomputed(a, b, n, a_norm);
  }
};

struct NegDot {
  static constexpr Metric kMetric = Metric::InnerProduct;
  static float distance(const float* a, const float* b, size_t n) {
    return -dot_product(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, size_t n, float) {
    return -dot_product(a, b, n);
  }
};

}  // namespace lorq::hnsw
