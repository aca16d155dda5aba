/*
 * Inserts go into one mutable segment, which is frozen under the next id once it is full or
 * flushed and then appended to the frozen list. Each addition to that list gives the background
 * merge a chance to be taken over or started. A search asks the mutable and all frozen segments
 * for hits, then sorts them together and cuts the result to k. Callers must hold the store's lock,
 * as nothing here locks the members.
 */
#include "vector/hnsw/segment_manager/segment_manager.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "util/thread_pool.h"
#include "vector/hnsw/index/parallel.h"

namespace lorq::hnsw {
namespace {

// Frozen segments are searched concurrently from this many on.
constexpr size_t kParallelFanOut = 4;

}  // namespace

// The quantization flag picks the kind of segment. Both kinds get the same dimensions, parameters,
// metric and capacity.
MutableSegment SegmentManager::fresh_segment(const SegmentConfig& config) {
  if (config.quantization) {
    return MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn,
                                         config.segment_capacity);
  }
  return MutableSegment::with_capacity(config.dimensions, config.params, config.distance_fn,
                                       config.segment_capacity);
}

SegmentManager::SegmentManager(const SegmentConfig& config)
    : SegmentManager(config, fresh_segment(config)) {}

SegmentManager SegmentManager::build_parallel_with_slots(const SegmentConfig& config,
                                                         std::vector<float> vectors,
                                                         std::vector<uint32_t> slots) {
  HNSWIndex index = build_parallel_flat(config.dimensions, config.params, config.distance_fn,
                                        config.quantization, std::move(vectors));
  return SegmentManager(config, MutableSegment::from_index(std::move(index), std::move(slots)));
}

uint32_t SegmentManager::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  // The check comes before the insert, so the insert that fills a segment does not freeze it; the
  // next one does, and its vector lands in the new segment.
  if (mutable_.is_full()) freeze_mutable();
  return mutable_.insert_with_slot(vector, slot);
}

void SegmentManager::freeze_mutable() {
  MutableSegment replacement = fresh_segment(config_);  // may throw: then nothing changes
  MutableSegment old = std::move(mutable_);
  mutable_ = std::move(replacement);
  // An empty segment is swapped out without using up an id or adding to the frozen list.
  if (old.is_empty()) return;
  // The id is set before freezing, because frozen segments are held as const.
  old.set_id(next_segment_id_++);
  frozen_.push_back(std::move(old).freeze());
  after_new_frozen();
}

void SegmentManager::flush() {
  if (!mutable_.is_empty()) freeze_mutable();
}

void SegmentManager::add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots) {
  // Checked before anything changes, since each node needs exactly one slot.
  if (slots.size() != index.len()) {
    throw HNSWError::internal("frozen segment with " + std::to_string(index.len()) +
                              " nodes given " + std::to_string(slots.size()) + " slots");
  }
  // Both calls modify the graph, so they have to happen before it is wrapped in a const segment.
  index.flush_sq8_training();
  index.remap_slots(slots);
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(index), next_segment_id_++));
  after_new_frozen();
}

template <typename MutableSearch, typename FrozenSearch>
std::vector<SegmentSearchResult> SegmentManager::fan_out(size_t k,
                                                         const MutableSearch& search_mutable,
                                                         const FrozenSearch& search_frozen) const {
  // Each segment is asked for a full k hits, because all of the nearest vectors may sit in a
  // single one.
  std::vector<SegmentSearchResult> hits = search_mutable(mutable_);
  if (frozen_.empty()) {
    // One segment: its hits are already nearest first, ties in node order.
    if (hits.size() > k) hits.resize(k);
    return hits;
  }
  if (frozen_.size() < kParallelFanOut) {
    for (const auto& segment : frozen_) {
      auto more = search_frozen(*segment);
      hits.insert(hits.end(), more.begin(), more.end());
    }
  } else {
    // Each task writes only its own element, so no lock is needed. Joining the lists by index
    // afterwards gives the same order as the sequential branch, however the tasks were scheduled.
    std::vector<std::vector<SegmentSearchResult>> per_segment(frozen_.size());
    run_in_pool([&] {
      tbb::parallel_for(size_t{0}, frozen_.size(),
                        [&](size_t i) { per_segment[i] = search_frozen(*frozen_[i]); });
    });
    for (const auto& more : per_segment) hits.insert(hits.end(), more.begin(), more.end());
  }
  // Equal distances keep segment order: the mutable segment first, then frozen ones in list order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
                     return distance_less(a.distance, b.distance);
                   });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::vector<SegmentSearchResult> SegmentManager::search(std::span<const float> query, size_t k,
                                                        size_t ef) const {
  return fan_out(
      k, [&](const MutableSegment& s) { return s.search(query, k, ef); },
      [&](const FrozenSegment& s) { return s.search(query, k, ef); });
}

std::vector<SegmentSearchResult> SegmentManager::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  // The predicate is applied inside each segment's search rather than to the merged hits, where
  // filtering could leave fewer than k although more matches exist.
  return fan_out(
      k, [&](const MutableSegment& s) { return s.search_with_filter(query, k, ef, predicate); },
      [&](const FrozenSegment& s) { return s.search_with_filter(query, k, ef, predicate); });
}

size_t SegmentManager::len() const {
  size_t n = mutable_.len();
  for (const auto& segment : frozen_) n += segment->len();
  return n;
}

size_t SegmentManager::total_memory() const {
  // Sums what the graphs report, leaving out the manager's own lists and maps.
  size_t bytes = mutable_.index().memory_usage();
  for (const auto& segment : frozen_) bytes += segment->index().memory_usage();
  return bytes;
}

}  // namespace lorq::hnsw
