// Segments: one growable mutable graph that receives inserts, and immutable frozen graphs shared
// between the manager, running searches and background merges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "types/metric.h"
#include "vector/hnsw/index/index.h"
#include "vector/hnsw/types.h"

namespace lorq::hnsw {

inline constexpr size_t kDefaultSegmentCapacity = 100000;

struct SegmentConfig {
  size_t dimensions = 0;
  size_t segment_capacity = kDefaultSegmentCapacity;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  bool quantization = false;

  explicit SegmentConfig(size_t dims = 0) : dimensions(dims) {}
  SegmentConfig& with_params(const HNSWParams& p) { params = p; return *this; }
  SegmentConfig& with_distance(Metric m) { distance_fn = m; return *this; }
  SegmentConfig& with_quantization(bool q) { quantization = q; return *this; }
  SegmentConfig& with_capacity(size_t c) { segment_capacity = c; return *this; }
};

// One hit: the node id inside its segment, the reported distance and the store slot.
struct SegmentSearchResult {
  uint32_t id;
  float distance;
  uint32_t slot;
};

class FrozenSegment;

class MutableSegment {
 public:
  static MutableSegment with_capacity(size_t dimensions, const HNSWParams& params, Metric metric,
                                      size_t capacity);
  // SQ8 storage (L2 only).
  static MutableSegment new_quantized(size_t dimensions, const HNSWParams& params, Metric metric,
                                      size_t capacity = kDefaultSegmentCapacity);
  // Around an already built graph whose node i belongs to slots[i].
  static MutableSegment from_index(HNSWIndex index, std::vector<uint32_t> slots);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  // Inserts and records the node's store slot. The slot list stays in step with the nodes even
  // when the insert fails after its node was allocated.
  uint32_t insert_with_slot(std::span<const float> vector, uint32_t slot);
  std::vector<SegmentSearchResult> search(std::span<const float> query, size_t k, size_t ef) const;
  // The predicate sees store slots, never node ids.
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, size_t k,
                                                      size_t ef,
                                                      const SlotPredicate& predicate) const;

  bool is_full() const { return index_.len() >= capacity_; }
  size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.len() == 0; }
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  size_t capacity() const { return capacity_; }
  const HNSWIndex& index() const { return index_; }
  const std::vector<uint32_t>& slots() const { return slots_; }

  // Completes pending SQ8 training, writes each node's store slot into the graph and hands it
  // over as a frozen segment.
  std::shared_ptr<const FrozenSegment> freeze() &&;

 private:
  uint32_t store_slot(uint32_t node) const { return node < slots_.size() ? slots_[node] : node; }
  std::vector<SegmentSearchResult> to_results(const std::vector<SearchResult>& hits) const;

  MutableSegment(HNSWIndex index, size_t capacity) : index_(std::move(index)), capacity_(capacity) {}

  HNSWIndex index_;
  std::vector<uint32_t> slots_;
  uint64_t id_ = 0;
  size_t capacity_;
};

// An immutable graph whose nodes carry store slots. The graph itself is shared, so that a segment
// can be given a new id (re-wrapped) without copying it.
class FrozenSegment {
 public:
  FrozenSegment(HNSWIndex index, uint64_t id)
      : index_(std::make_shared<const HNSWIndex>(std::move(index))), id_(id) {}
  FrozenSegment(std::shared_ptr<const HNSWIndex> index, uint64_t id)
      : index_(std::move(index)), id_(id) {}

  std::vector<SegmentSearchResult> search(std::span<const float> query, size_t k, size_t ef) const;
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, size_t k,
                                                      size_t ef,
                                                      const SlotPredicate& predicate) const;

  uint64_t id() const { return id_; }
  size_t len() const { return index_->len(); }
  const HNSWIndex& index() const { return *index_; }
  // The same graph under another id.
  std::shared_ptr<const FrozenSegment> renumbered(uint64_t id) const {
    return std::make_shared<const FrozenSegment>(index_, id);
  }

  // Writes the segment file at `path` (through "<stem>.bin.tmp", forced to disk, renamed into
  // place, directory forced). Throws HNSWError. Format: segment_persistence.h.
  void save(const std::filesystem::path& path) const;
  // Maps a segment file read-only. Every figure of the file is checked before it is used, so a
  // damaged file fails here with HNSWError (Storage for bad content, Io for system failures), never
  // later in a search.
  static std::shared_ptr<const FrozenSegment> load_mmap(const std::filesystem::path& path);

 private:
  std::shared_ptr<const HNSWIndex> index_;  // node slots are store slots
  uint64_t id_;
};

}  // namespace lorq::hnsw
