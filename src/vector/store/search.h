// Exhaustive search over the record table and conversion of slot hits into results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "types/metric.h"
#include "vector/store/record_store.h"

namespace lorq {

struct SearchResult {
  std::string id;
  float distance = 0.0f;  // smaller is closer
  MetadataPtr metadata;   // the record's metadata (shared, not copied); null when it has none or {}

  SearchResult() = default;
  SearchResult(std::string id_, float distance_, MetadataPtr metadata_)
      : id(std::move(id_)), distance(distance_), metadata(std::move(metadata_)) {}

  // The metadata as users see it: {} for a record without any.
  const Json& metadata_or_empty() const;
};

using SlotHit = std::pair<uint32_t, float>;  // (slot, reported distance)

// Throws StoreError for k = 0, a length mismatch, NaN/Inf values, or a zero cosine query, in that
// order.
void validate_search_query(Metric metric, std::span<const float> query, uint32_t dimensions,
                           size_t k);

// The distance users see: Euclidean for L2, 1 - cos for Cosine, -dot for InnerProduct. NaN results
// (a zero vector under cosine) are canonical quiet NaNs, which sort after every number.
float compute_distance(Metric metric, std::span<const float> query, const float* vector,
                       float query_norm);

// The k nearest live records, nearest first, ordered by the IEEE 754 total order of the distance
// and then by slot.
std::vector<SlotHit> brute_force_search(const RecordStore& records, std::span<const float> query,
                                        size_t k, Metric metric);

// Recomputes each live hit's distance from the full-precision vector, drops dead slots, and keeps
// the k nearest (stable on ties).
std::vector<SlotHit> rescore_results(const RecordStore& records, std::span<const float> query,
                                     std::span<const SlotHit> hits, size_t k, Metric metric);

// Whether a record's metadata reads as {} (absent, or an empty object): results then carry none.
inline bool is_empty_metadata(const MetadataPtr& metadata) {
  return !metadata || (metadata->is_object() && metadata->empty());
}

// Skips slots that are no longer live; keeps the input order.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotHit> hits);

// Maps a float to an int32 whose signed order is the IEEE 754 total order of the float.
inline int32_t total_order_key(float value) {
  int32_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace lorq
