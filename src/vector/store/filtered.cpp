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
// slots. Scoring m slots costs about m vector reads; a graph search that keeps only matching nodes
// reads about ef x n / m vectors (it meets a match every n / m nodes) at a few times the cost per
// read (neighbour lists, heaps). The two meet near m = sqrt(kScoreVersusGraph x ef x n), measured
// on 128-dimension vectors at 20,000 and 100,000 records; below 4,096 slots scoring always wins.
constexpr size_t kScoreBitmapLimit = 4096;
constexpr double kScoreVersusGraph = 32.0;

size_t score_limit(size_t ef, size_t live) {
  const double balance =
      std::sqrt(kScoreVersusGraph * static_cast<double>(ef) * static_cast<double>(live));
  return std::max(kScoreBitmapLimit, static_cast<size_t>(std::min(balance, 1e18)));
}

// Answers holding at most 1/kBitsDivisor of the slots are turned into a SlotBits for the graph.
constexpr size_t kBitsDivisor = 4;

// The slots of a bitmap that hold a record, one bit per slot.
class SlotBits {
 public:
  SlotBits() = default;
  SlotBits(const Roaring& slots, const RecordStore& records)
      : limit_(records.slot_count()), words_((static_cast<size_t>(limit_) + 63) / 64, 0) {
    std::vector<uint32_t> listed(slots.cardinality());
    slots.toUint32Array(listed.data());
    for (const uint32_t slot : listed) {
      if (slot >= limit_ || !records.has_record(slot)) continue;
      words_[slot >> 6] |= uint64_t{1} << (slot & 63);
    }
  }
  bool contains(uint32_t slot) const {
    return slot < limit_ && ((words_[slot >> 6] >> (slot & 63)) & 1) != 0;
  }

 private:
  uint32_t limit_ = 0;
  std::vector<uint64_t> words_;
};

// The k nearest of the given hits, ordered exactly as the unfiltered scan: nearest first by the
// total order of the distance, ties by slot (the hits arrive in ascending slot order).
std::vector<SlotHit> nearest(std::vector<SlotHit> all, size_t k);

// The exhaustive scan restricted to slots the predicate accepts.
template <typename Predicate>
std::vector<SlotHit> brute_force_filtered(const RecordStore& records, std::span<const float> query,
                                          size_t k, Metric metric, const Predicate& accept) {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotHit> all;
  records.for_each_dense([&](uint32_t slot, const RecordRef& rec) {
    if (accept(slot)) all.emplace_back(slot, compute_distance(metric, query, rec.vector.data(), query_norm));
  });
  return nearest(std::move(all), k);
}

// Scores exactly the given slots (ascending, each holding a live record). The rows are scattered
// over the vector chunks, so each is fetched a few rows ahead of its use.
std::vector<SlotHit> score_slots(const RecordStore& records, std::span<const float> query, size_t k,
                                 Metric metric, std::span<const uint32_t> slots) {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < std::min(kAhead, slots.size()); ++i) records.prefetch_vector(slots[i]);
  std::vector<SlotHit> all(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i + kAhead < slots.size()) records.prefetch_vector(slots[i + kAhead]);
    all[i] = {slots[i], compute_distance(metric, query, records.vector_at(slots[i]), query_norm)};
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
  SearchPlan plan = plan_search(query, k, ef);
  std::vector<SlotHit> hits = filtered_candidates(query, plan, filter);
  cut(hits, plan, std::nullopt);
  return slots_to_search_results(records_, hits);
}

std::vector<SlotHit> VectorStore::filtered_candidates(std::span<const float> query,
                                                      const SearchPlan& plan,
                                                      const MetadataFilter& filter) const {
  const size_t k = plan.k;
  const size_t ef = plan.ef;
  // The store indexes every live record, so a value the index does not hold matches nothing.
  auto answer = filter.evaluate_bitmap(metadata_index_, AbsentValues::MatchNothing);
  // Slots of deleted records leave the answer once, so that no slot check repeats it.
  if (answer && !records_.deleted().isEmpty()) answer->slots -= records_.deleted();
  // A record stored without metadata is judged as the empty object.
  const auto matches_slot = [&](uint32_t slot) {
    const auto rec = records_.get_by_slot(slot);
    if (!rec) return false;
    const auto& meta = *rec->metadata;
    return filter.matches(meta ? *meta : default_metadata());
  };

  if (answer && answer->slots.cardinality() <= score_limit(ef, records_.len())) {
    // The slots come from the answer itself: only holes and, for an inexact answer, the metadata
    // remain to be checked.
    std::vector<uint32_t> slots(answer->slots.cardinality());
    answer->slots.toUint32Array(slots.data());
    std::erase_if(slots, [&](uint32_t slot) {
      return !records_.has_dense_vector(slot) || (!answer->exact && !matches_slot(slot));
    });
    return score_slots(records_, query, k, settings_.metric, slots);
  }

  // A graph search checks many nodes against the answer: a sparse exact answer becomes one bit per
  // slot first. A dense one mostly takes the over-fetch path, which checks only the hits.
  const bool use_bits = answer && answer->exact &&
                        answer->slots.cardinality() <= records_.slot_count() / kBitsDivisor;
  const SlotBits bits = use_bits ? SlotBits(answer->slots, records_) : SlotBits();
  const auto accept = [&](uint32_t slot) {
    if (use_bits) return bits.contains(slot);
    if (!answer) return records_.is_live(slot) && records_.has_record(slot) && matches_slot(slot);
    if (!answer->slots.contains(slot) || !records_.has_record(slot)) return false;
    return answer->exact || matches_slot(slot);
  };

  if (segments_ && segments_->len() > 0) {
    std::vector<hnsw::SegmentSearchResult> hits;
    try {
      hits = segments_->search_with_filter(query, plan.fetch, ef, accept);
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(std::string("Segment search failed: ") + e.what());
    }
    std::vector<SlotHit> slot_hits;
    slot_hits.reserve(hits.size());
    for (const auto& h : hits) slot_hits.emplace_back(h.slot, h.distance);
    // Quantized graphs give approximate distances: filtered hits are rescored like unfiltered
    // ones, so that every distance reported is exact.
    if (plan.rescore) slot_hits = rescore_results(records_, query, slot_hits, k, settings_.metric);
    if (!slot_hits.empty()) return slot_hits;
  }
  return brute_force_filtered(records_, query, k, settings_.metric, accept);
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
