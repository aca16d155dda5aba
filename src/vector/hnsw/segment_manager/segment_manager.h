// SegmentManager: the vector index of a store, one mutable segment that receives every insert and
// any number of frozen segments. Searches fan out over all segments and merge the hits.
//
// Owned by the store and guarded by its lock: inserts and freezes under the exclusive lock,
// searches under the shared lock. Frozen segments are immutable and shared.
//
// Background merge: after each freeze (and after add_frozen_from_index) the manager takes over a
// finished merge and, when the policy asks for it, starts a new one on a thread of its own that
// rebuilds all frozen segments into one graph (on the worker pool). Sources keep answering
// searches until the result is taken over, always under the store's exclusive lock.
//
// Persistence: a segments directory holds "segment_{id}.bin" per frozen segment (see
// segment_persistence.h), "manifest.json" (configuration, merge policy, generation, ids) and, for a
// merge that finished but was not yet taken over, "pending_merge.meta".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/hnsw/segment.h"
#include "vector/hnsw/segment_persistence.h"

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

// None -> Running (try_start_background_merge) -> Finished (thread done, result not taken) ->
// None (apply_pending_merge_if_ready / drain_pending_merge).
enum class MergeState : uint8_t { None = 0, Running = 1, Finished = 2 };

namespace detail {

// Shared by a merge thread and its manager. The thread writes `segment` and `file` before it sets
// `finished`; the manager reads them after joining.
struct MergeOutcome {
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};             // set when the manager goes away
  std::shared_ptr<const FrozenSegment> segment;   // empty when the merge failed
  std::optional<segment_file::FileIdentity> file;  // the merged file, when recorded on disk
};

struct PendingMerge {
  std::thread thread;
  std::shared_ptr<MergeOutcome> outcome;
  std::vector<uint64_t> source_ids;  // the frozen segments replaced, front of the list first
  uint64_t merged_id = 0;
  std::optional<std::filesystem::path> dir;  // where the merge records itself
  // Tells the job to skip its file writes, then joins the thread.
  ~PendingMerge();
};

}  // namespace detail

class SegmentManager {
 public:
  // Throws HNSWError for unusable parameters.
  explicit SegmentManager(const SegmentConfig& config);

  // A manager whose mutable segment is a graph built in one parallel step over `vectors` (n x
  // dimensions floats); node i belongs to slots[i].
  static SegmentManager build_parallel_with_slots(const SegmentConfig& config,
                                                  std::vector<float> vectors,
                                                  std::vector<uint32_t> slots);

  // A running merge is joined (its result dropped) when its manager is destroyed or assigned
  // over: the merge thread never outlives the manager that started it.
  ~SegmentManager() = default;
  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;

  // Freezes a full mutable segment first.
  uint32_t insert_with_slot(std::span<const float> vector, uint32_t slot);
  // Each new frozen segment is followed by apply_pending_merge_if_ready() and
  // try_start_background_merge().
  void freeze_mutable();
  // Freezes the mutable segment when it holds anything.
  void flush();
  // Adds a built graph as a new frozen segment; node i belongs to slots[i].
  void add_frozen_from_index(HNSWIndex index, std::span<const uint32_t> slots);

  // --- persistence (persistence.cpp); all throw HNSWError ---

  // Writes the segment files of the segments directory: creates it, takes over a finished merge
  // (a running one is not waited for: it is committed by a later save), freezes a non-empty
  // mutable segment and writes every frozen segment this manager has not
  // itself written to (or mapped from) this directory. Ids already used in the directory are
  // never issued again (a segment about to be written under such an id gets a fresh one), so the
  // files of the list committed before stay untouched. Returns the new segment list (JSON text:
  // configuration, merge policy, generation, ids) for the caller to commit; generation() is then
  // the value it holds. Removes nothing.
  std::string save_files(const std::filesystem::path& dir);
  // Once the list of save_files is committed: removes temporary files, segment files the list
  // does not name and a merge record nobody will take over (a running merge's files are kept).
  void remove_unlisted_files(const std::filesystem::path& dir);
  // A directory on its own: waits for a running merge, then save_files, the list written to
  // dir/manifest.json, then remove_unlisted_files.
  void save(const std::filesystem::path& dir);
  // Maps every segment the list names (each file's length and checksum checked first) and takes
  // over a finished merge recorded in the directory; changes nothing on disk. The result has no
  // running merge and no segments directory (see set_pending_merge_dir).
  static SegmentManager load_mmap(const std::filesystem::path& dir, std::string_view list);
  // The same with the list read from dir/manifest.json.
  static SegmentManager load_mmap(const std::filesystem::path& dir);
  // Where finished merges are recorded (segment file + pending_merge.meta); none for in-memory
  // stores, whose merges still run but leave nothing on disk.
  void set_pending_merge_dir(std::optional<std::filesystem::path> dir) {
    pending_merge_dir_ = std::move(dir);
  }
  const std::optional<std::filesystem::path>& pending_merge_dir() const {
    return pending_merge_dir_;
  }
  // For a manager that replaces another (rebuild, compaction): ids continue at or above
  // `next_segment_id`, generation at or above `generation`. Waits for a running merge, then gives
  // segments this manager has not saved yet fresh ids.
  void continue_ids_from(uint64_t next_segment_id, uint64_t generation);

  // --- background merge (merge.cpp) ---

  void set_merge_policy(const MergePolicy& policy) { merge_policy_ = policy; }
  // With c frozen segments holding n vectors: never while a merge is pending or when disabled;
  // yes when c >= max_segments (and c >= 2); no when c < min_segments or c < 2; yes when
  // n >= min_vectors; else yes only when largest / max(smallest, 1) > size_ratio_threshold.
  bool should_merge() const;
  // When should_merge(): merges all frozen segments on a new thread under id next_segment_id().
  void try_start_background_merge();
  // Takes over a finished merge: its sources (the front of the list) are replaced by the merged
  // segment. A failed merge is dropped and the sources stay. Returns at once while it runs.
  void apply_pending_merge_if_ready();
  // The same, waiting for a running merge to finish.
  void drain_pending_merge();
  MergeState merge_state() const;
  // Merges every frozen segment into one now, on the calling thread (after draining a running
  // merge). Returns the number of vectors merged; 0 with fewer than two frozen segments. On
  // failure the frozen segments stay as they were.
  size_t merge_all_frozen();

  // Every node's full-precision vector (n x dimensions) and store slot, segment by segment in
  // list order. Throws HNSWError Internal "No vectors to merge" when there are none.
  static std::pair<std::vector<float>, std::vector<uint32_t>> collect_from_segments(
      std::span<const std::shared_ptr<const FrozenSegment>> segments);
  // A graph built in parallel over `vectors` whose node i carries slots[i].
  static HNSWIndex build_merged_index(const SegmentConfig& config, std::vector<float> vectors,
                                      std::span<const uint32_t> slots);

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
  // Whether save_files would write anything: the mutable segment holds vectors, or a frozen
  // segment was never written by (or mapped into) this manager. A merge still running or not yet
  // taken over does not count. Reads no file.
  bool has_unsaved_segments() const;
  const std::vector<std::shared_ptr<const FrozenSegment>>& frozen() const { return frozen_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  const std::optional<MergeStats>& last_merge_stats() const { return last_merge_stats_; }

 private:
  SegmentManager(const SegmentConfig& config, MutableSegment segment)
      : config_(config), mutable_(std::move(segment)) {}
  static MutableSegment fresh_segment(const SegmentConfig& config);
  // Takes over a finished merge and maybe starts one; errors only mean the segments stay unmerged.
  void after_new_frozen() noexcept;
  void take_pending_merge();
  // Takes over a merge recorded in dir but never applied; removes a record that does not belong
  // to this manager's segments.
  void apply_pending_merge_from_disk(const std::filesystem::path& dir);
  // True when dir holds this segment's file exactly as this manager wrote or mapped it.
  bool written_to(const std::filesystem::path& dir, const FrozenSegment& segment) const;
  // Gives segments not written to dir whose ids are below `floor` the next free ids.
  void renumber_unsaved_below(uint64_t floor, const std::filesystem::path* dir);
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
  std::unique_ptr<detail::PendingMerge> pending_merge_;  // at most one merge thread
  size_t pending_merge_count_ = 0;                       // its number of source segments
  std::optional<std::filesystem::path> pending_merge_dir_;
  // Segment id -> the file this manager wrote it to or mapped it from.
  std::unordered_map<uint64_t, segment_file::FileIdentity> segment_files_;
};

}  // namespace lorq::hnsw
