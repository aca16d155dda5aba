// Metadata-filtered search, counting and deletion.
#include <algorithm>
#include <cmath>
#include <string>

#include "distance/ops.h"
#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

// A filter answered by the field index with few enough slots is answered by scoring exactly those
// slots: at least 4,096 slots (or 16 x ef), and more while the vectors to read stay under 16 MiB
// (16,384 slots of 128 dimensions), which a scan reads in well under a millisecond, less than a
// filtered graph traversal costs once matches are rare enough to force it off the direct path.
constexpr size_t kScoreBitmapLimit = 4096;
constexpr size_t kScoreBitmapFloats = size_t{4} << 20;

// The k nearest of the given hits, ordered exactly as the unfiltered scan: nearest first by the
// total order of the distance, ties by slot (the hits arrive in ascending slot order).
std::vector<SlotHit> nearest(std::vector<SlotHit> all, size_t k);

// The exhaustive scan restricted to slots the predicate accepts.
template <typename Predicate>
std::vector<SlotHit> brute_force_filtered(const RecordStore& records, std::span<const float> query,
                                          size_t k, Metric metric, const Predicate& accept) {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotHit> all;
  records.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    if (accept(slot)) all.emplace_back(slot, compute_distance(metric, query, rec.vector.data(), query_norm));
  });
  return nearest(std::move(all), k);
}

// Scores exactly the slots of a small index answer.
template <typename Predicate>
std::vector<SlotHit> score_slots(const RecordStore& records, std::span<const float> query,
                                 size_t k, Metric metric, const Roaring& slots,
                                 const Predicate& accept) {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotHit> all;
  all.reserve(slots.cardinality());
  for (uint32_t slot : slots) {
    if (accept(slot)) {
      all.emplace_back(slot, compute_distance(metric, query, records.vector_at(slot), query_norm));
    }
  }
  return nearest(std::move(all), k);
}

std::vector<SlotHit> nearest(std::vector<SlotHit> all, size_t k) {
  const auto by_distance = [](const SlotHit& a, const SlotHit& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  };
  if (k < all.size() && k <= (all.size() - 1) / 4) {
    const auto by_distance_then_slot = [](const SlotHit& a, const SlotHit& b) {
      const int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
      return ka != kb ? ka < kb : a.first < b.first;
    };
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end(),
                      by_distance_then_slot);
    all.resize(k);
    return all;
  }
  std::stable_sort(all.begin(), all.end(), by_distance);
  if (all.size() > k) all.resize(k);
  return all;
}

}  // namespace

std::vector<SearchResult> VectorStore::knn_search_filtered_core(std::span<const float> query,
                                                                size_t k, size_t ef,
                                                                const MetadataFilter& filter) const {
  const auto answer = filter.evaluate_bitmap(metadata_index_);
  // A record stored without metadata is judged as the empty object.
  const auto matches_slot = [&](uint32_t slot) {
    const auto rec = records_.get_by_slot(slot);
    if (!rec) return false;
    const auto& meta = *rec->metadata;
    return filter.matches(meta ? *meta : default_metadata());
  };
  const auto accept = [&](uint32_t slot) {
    if (!records_.is_live(slot) || !records_.has_record(slot)) return false;
    if (!answer) return matches_slot(slot);
    if (!answer->slots.contains(slot)) return false;
    return answer->exact || matches_slot(slot);
  };

  const size_t score_limit =
      std::max({kScoreBitmapLimit, ef > SIZE_MAX / 16 ? SIZE_MAX : 16 * ef,
                kScoreBitmapFloats / std::max<size_t>(records_.dimensions(), 1)});
  if (answer && answer->slots.cardinality() <= score_limit) {
    // The slots come from the answer itself: only liveness and, for candidates, the metadata
    // remain to be checked.
    const auto accept_listed = [&](uint32_t slot) {
      if (!records_.is_live(slot) || !records_.has_record(slot)) return false;
      return answer->exact || matches_slot(slot);
    };
    return slots_to_search_results(
        records_, score_slots(records_, query, k, distance_metric_, answer->slots, accept_listed));
  }
  if (segments_ && segments_->len() > 0) {
    std::vector<hnsw::SegmentSearchResult> hits;
    try {
      hits = segments_->search_with_filter(query, k, ef, accept);
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(std::string("Segment search failed: ") + e.what());
    }
    std::vector<SlotHit> slot_hits;
    slot_hits.reserve(hits.size());
    for (const auto& h : hits) slot_hits.emplace_back(h.slot, h.distance);
    auto results = slots_to_search_results(records_, slot_hits);
    if (!results.empty()) return results;
  }
  const auto exact = brute_force_filtered(records_, query, k, distance_metric_, accept);
  return slots_to_search_results(records_, exact);
}

size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  size_t count = 0;
  records_.for_each_live([&](uint32_t, const RecordRef& rec) {
    if (*rec.metadata && filter.matches(**rec.metadata)) ++count;
  });
  return count;
}

size_t VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::vector<std::string> doomed;
  records_.for_each_live([&](uint32_t, const RecordRef& rec) {
    if (*rec.metadata && filter.matches(**rec.metadata)) doomed.push_back(*rec.id);
  });
  if (doomed.empty()) return 0;
  return delete_batch(doomed);
}

}  // namespace lorq
