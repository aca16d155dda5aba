/*
 * Wraps one graph index in two stages of life. While mutable, each insert adds a node to the graph
 * and the matching entry to a parallel slot list, and searches translate node numbers through that
 * list. Freezing writes the list into the graph itself and moves the graph out, so frozen searches
 * need no translation.
 */
#include "vector/hnsw/segment.h"

#include <algorithm>

namespace lorq::hnsw {

MutableSegment MutableSegment::with_capacity(size_t dimensions, const HNSWParams& params,
                                             Metric metric, size_t capacity) {
  return MutableSegment(HNSWIndex::create(dimensions, params, metric, false), capacity);
}

MutableSegment MutableSegment::new_quantized(size_t dimensions, const HNSWParams& params,
                                             Metric metric, size_t capacity) {
  return MutableSegment(HNSWIndex::create(dimensions, params, metric, true), capacity);
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<uint32_t> slots) {
  // Read before the index is moved from. A graph of 150000 nodes gets capacity 150000 and is full
  // at once, while one of 500 gets the default 100000 and can still grow.
  const size_t capacity = std::max(index.len(), kDefaultSegmentCapacity);
  MutableSegment segment(std::move(index), capacity);
  segment.slots_ = std::move(slots);
  if (segment.slots_.size() != segment.index_.len()) {
    throw HNSWError::internal("segment built with " + std::to_string(segment.slots_.size()) +
                              " slots for " + std::to_string(segment.index_.len()) + " nodes");
  }
  return segment;
}

uint32_t MutableSegment::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  // Tells a failure before the node was allocated, which must add no slot, from one after it.
  const size_t before = index_.len();
  try {
    const uint32_t id = index_.insert(vector);
    slots_.push_back(slot);
    return id;
  } catch (...) {
    // A node allocated before the failure still holds this vector: keep node i -> slots[i].
    if (index_.len() > before) slots_.push_back(slot);
    throw;
  }
}

std::vector<SegmentSearchResult> MutableSegment::to_results(
    const std::vector<SearchResult>& hits) const {
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    const uint32_t node = h.id;  // a mutable node's stored slot is its node id
    out.push_back({node, h.distance, store_slot(node)});
  }
  return out;
}

std::vector<SegmentSearchResult> MutableSegment::search(std::span<const float> query, size_t k,
                                                        size_t ef) const {
  return to_results(index_.search(query, k, ef));
}

std::vector<SegmentSearchResult> MutableSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  // The graph tests a node by its stored slot, here still the node number. With slots {7, 3}, node
  // 1 is offered to the predicate as 3.
  const auto translated = [&](uint32_t node) { return predicate(store_slot(node)); };
  return to_results(index_.search_with_filter(query, k, ef, translated));
}

std::shared_ptr<const FrozenSegment> MutableSegment::freeze() && {
  // Checked before anything changes, since the remapping needs one slot for each node.
  if (slots_.size() != index_.len()) {
    throw HNSWError::internal("segment holds " + std::to_string(index_.len()) + " nodes but " +
                              std::to_string(slots_.size()) + " slots");
  }
  // Training has to finish here because the frozen segment holds its graph as const.
  index_.flush_sq8_training();
  index_.remap_slots(slots_);
  return std::make_shared<const FrozenSegment>(std::move(index_), id_);
}

namespace {

std::vector<SegmentSearchResult> frozen_results(const std::vector<SearchResult>& hits) {
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  // The stored slots of a frozen graph are store slots, so the hit's id fills both fields.
  for (const auto& h : hits) out.push_back({h.id, h.distance, h.id});
  return out;
}

}  // namespace

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query, size_t k,
                                                       size_t ef) const {
  return frozen_results(index_->search(query, k, ef));
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  return frozen_results(index_->search_with_filter(query, k, ef, predicate));
}

}  // namespace lorq::hnsw
