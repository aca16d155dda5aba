/*
 * Maps a metric to its name, from its persisted byte, and to the distance kernels of
 * distance/ops.h. Ranking works on comparison distances, which for L2 stay squared because a root
 * would cost time without changing the order. comparison_to_actual then converts the distances to
 * be reported, so for L2 the two kinds must not be mixed.
 */
#include "types/metric.h"

#include <cmath>

#include "distance/ops.h"

namespace lorq {

const char* metric_name(Metric metric) {
  switch (metric) {
    case Metric::L2:
      return "L2";
    case Metric::Cosine:
      return "Cosine";
    case Metric::InnerProduct:
      return "InnerProduct";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Unknown";
}

std::optional<Metric> metric_from_u8(uint8_t value) {
  switch (value) {
    case static_cast<uint8_t>(Metric::L2):
      return Metric::L2;
    case static_cast<uint8_t>(Metric::Cosine):
      return Metric::Cosine;
    case static_cast<uint8_t>(Metric::InnerProduct):
      return Metric::InnerProduct;
    default:
      return std::nullopt;
  }
}

float distance_for_comparison(Metric metric, const float* a, const float* b, size_t n) {
  switch (metric) {
    case Metric::L2:
      return l2_distance_squared(a, b, n);
    case Metric::Cosine:
      return cosine_distance(a, b, n);
    case Metric::InnerProduct:
      // Negated so that a larger product ranks closer: products 3 and 5 become -3 and -5, and 5
      // comes first.
      return -dot_product(a, b, n);
  }
  return l2_distance_squared(a, b, n);
}

float distance_for_comparison_precomputed(Metric metric, const float* a, const float* b, size_t n,
                                          float a_norm) {
  if (metric == Metric::Cosine) return cosine_distance_precomputed(a, b, n, a_norm);
  return distance_for_comparison(metric, a, b, n);
}

float comparison_to_actual(Metric metric, float d) {
  if (metric != Metric::L2) return d;
  // Approximate (SQ8) squared distances of near-identical vectors can come out slightly below
  // zero: they are reported as 0, not as the NaN of a negative square root.
  if (d < 0.0f) return 0.0f;
  return std::sqrt(d);
}

}  // namespace lorq
