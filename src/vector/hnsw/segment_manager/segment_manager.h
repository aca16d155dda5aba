// SegmentManager: the vector index of a store, one mutable segment that receives every insert and
// any number of frozen segments. Searches fan out over all segments and merge the hits.
//
// Owned by the store and guarded by its lock: inserts and freezes under the exclusive lock,
// searches under the shared lock. Frozen segments are immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vector/hnsw/segment.h"

namespace lorq::hnsw {

struct MergeConfig {
  std::optional<size_t> fast_ef;
  size_t min_coverage = 2;
  bool parallel_join_set = true;
};

struct MergePolicy {
  bool enabled = true;
  size_t min_segments = 2;
  size_t max_segments = 8;
  size_t min_vectors = 1000;
  float size_ratio_threshold = 4.0f;
  MergeConfig merge_config;
};

struct MergeStats {
  size_t segments_merged = 0;
  size_t vectors_merged = 0;
  double duration_seconds = 0.0;
};

class SegmentManager {
 public:
  // Throws HNSWError for unusable parameters.
  explicit SegmentManager(const SegmentConfig& config);

  // A manager whose mutable segment is a graph built in one parallel step over `vectors` (n x
  // dimensions floats); node i belongs to slots[i].
  static SegmentManager build_parallel_with_slots(const SegmentConfig& config,
                                                  std::vector<float> vectors,
                                                  std::vector<uint32_t> slots);

  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;

  // Freezes a full mutable segment first.
  uint32_t insert_with_slot(std::span<const float> vector, uint32_t slot);
  void freeze_mutable();
  // Freezes the mutable segment when it holds anything.
  void flush();
  // Adds a built graph as a new frozen segment; node i belongs to slots[i].
  void add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots);

  // At most k hits, nearest first; on equal distances the mutable segment's hits come first, then
  // the frozen segments' in list order.
  std::vector<SegmentSearchResult> search(std::span<const float> query, size_t k,
                                          size_t ef) const;
  // The same fan-out and merge with every segment searched under the predicate (store slots).
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, size_t k,
                                                      size_t ef,
                                                      const SlotPredicate& predicate) const;

  size_t len() const;
  bool is_empty() const { return len() == 0; }
  size_t mutable_len() const { return mutable_.len(); }
  size_t frozen_count() const { return frozen_.size(); }
  size_t total_memory() const;
  uint64_t generation() const { return generation_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  const SegmentConfig& config() const { return config_; }
  const MutableSegment& mutable_segment() const { return mutable_; }
  const std::vector<std::shared_ptr<const FrozenSegment>>& frozen() const { return frozen_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  const std::optional<MergeStats>& last_merge_stats() const { return last_merge_stats_; }

 private:
  SegmentManager(const SegmentConfig& config, MutableSegment segment)
      : config_(config), mutable_(std::move(segment)) {}
  static MutableSegment fresh_segment(const SegmentConfig& config);
  template <typename MutableSearch, typename FrozenSearch>
  std::vector<SegmentSearchResult> fan_out(size_t k, const MutableSearch& search_mutable,
                                           const FrozenSearch& search_frozen) const;

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<std::shared_ptr<const FrozenSegment>> frozen_;  // oldest first
  uint64_t next_segment_id_ = 0;
  MergePolicy merge_policy_;
  std::optional<MergeStats> last_merge_stats_;
  uint64_t generation_ = 0;
};

}  // namespace lorq::hnsw
