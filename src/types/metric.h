// The distance metric of a store. Smaller distances are always closer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lorq {

// The discriminant is persisted: never renumber.
enum class Metric : uint8_t {
  L2 = 0,            // compares squared Euclidean distance, reports Euclidean distance
  Cosine = 1,        // 1 - cosine similarity
  InnerProduct = 2,  // negated dot product
};

// "L2", "Cosine", "InnerProduct".
const char* metric_name(Metric metric);
// The metric for a persisted discriminant; absent for an unknown value.
std::optional<Metric> metric_from_u8(uint8_t value);

// The distance used to rank candidates (squared for L2).
float distance_for_comparison(Metric metric, const float* a, const float* b, size_t n);
// Same, with |a| precomputed by the caller (used only by Cosine).
float distance_for_comparison_precomputed(Metric metric, const float* a, const float* b, size_t n,
                                          float a_norm);
// Turns a comparison distance into the distance reported to users (sqrt for L2).
float comparison_to_actual(Metric metric, float d);

// The score reported with a hit for its reported distance: larger is better. 1 / (1 + d) for L2,
// the cosine similarity 1 - d for Cosine, the dot product -d for InnerProduct.
inline double score_of(Metric metric, float distance) {
  const double d = distance;
  switch (metric) {
    case Metric::L2:
      return 1.0 / (1.0 + d);
    case Metric::Cosine:
      return 1.0 - d;
    case Metric::InnerProduct:
      return -d;
  }
  return -d;
}

}  // namespace lorq
