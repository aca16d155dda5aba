// Background merge: all frozen segments rebuilt into one graph on a thread of the manager's own,
// taken over by the manager under the store's exclusive lock.
#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/file_io.h"
#include "vector/hnsw/index/parallel.h"
#include "vector/hnsw/segment_manager/segment_manager.h"

namespace lorq::hnsw {
namespace {

constexpr const char* kPendingMergeFile = "pending_merge.meta";

uint64_t saturating_next(uint64_t id) {
  return id == std::numeric_limits<uint64_t>::max() ? id : id + 1;
}

// Everything the merge thread works on: shared immutable segments and its own copies, so it needs
// no lock while the store goes on.
struct MergeJob {
  std::vector<std::shared_ptr<const FrozenSegment>> sources;
  std::vector<uint64_t> source_ids;
  uint64_t total_vectors = 0;
  uint64_t merged_id = 0;
  SegmentConfig config;
  std::optional<std::filesystem::path> dir;
  std::shared_ptr<detail::MergeOutcome> outcome;
};

// Writes the merged segment and then pending_merge.meta, so that a process ending before the
// manager takes the merge over can take it over at the next load. Failures only cost that.
void record_on_disk(const MergeJob& job, const FrozenSegment& segment) {
  std::error_code ec;
  const std::filesystem::path target = *job.dir / segment_file::file_name(job.merged_id);
  // Never replace a file this job did not write (it may belong to a listed segment).
  if (std::filesystem::exists(target, ec) || ec) return;
  segment.save(target);
  const auto identity = segment_file::identity_of(target);
  if (!identity) return;
  job.outcome->file = identity;
  nlohmann::json meta = nlohmann::json::object();
  meta["merged_segment_id"] = job.merged_id;
  meta["source_ids"] = job.source_ids;
  meta["total_vectors"] = job.total_vectors;
  const std::string text = meta.dump(2);
  file_io::write_file_atomically(
      *job.dir / kPendingMergeFile,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The thread body. Nothing escapes it: any failure (bad_alloc included) leaves no result, and the
// manager then keeps the sources.
void run_merge_job(MergeJob job) noexcept {
  const auto outcome = job.outcome;
  try {
    auto [vectors, slots] = SegmentManager::collect_from_segments(job.sources);
    job.sources.clear();  // the manager still holds them; the copy is no longer needed
    if (!outcome->cancelled.load(std::memory_order_acquire)) {
      HNSWIndex index =
          SegmentManager::build_merged_index(job.config, std::move(vectors), slots);
      auto segment = std::make_shared<const FrozenSegment>(std::move(index), job.merged_id);
      if (job.dir && !outcome->cancelled.load(std::memory_order_acquire)) {
        try {
          record_on_disk(job, *segment);
        } catch (...) {
          // The merge itself succeeded; only its record on disk is missing.
        }
      }
      outcome->segment = std::move(segment);
    }
  } catch (...) {
    outcome->segment.reset();
  }
  outcome->finished.store(true, std::memory_order_release);
}

}  // namespace

detail::PendingMerge::~PendingMerge() {
  if (outcome) outcome->cancelled.store(true, std::memory_order_release);
  if (thread.joinable()) thread.join();
}

bool SegmentManager::should_merge() const {
  if (pending_merge_ || !merge_policy_.enabled) return false;
  const size_t c = frozen_.size();
  if (c >= merge_policy_.max_segments && c >= 2) return true;
  if (c < merge_policy_.min_segments || c < 2) return false;
  size_t n = 0;
  size_t largest = 0;
  size_t smallest = std::numeric_limits<size_t>::max();
  for (const auto& segment : frozen_) {
    n += segment->len();
    largest = std::max(largest, segment->len());
    smallest = std::min(smallest, segment->len());
  }
  if (n >= merge_policy_.min_vectors) return true;
  const float ratio =
      static_cast<float>(largest) / static_cast<float>(std::max<size_t>(smallest, 1));
  return ratio > merge_policy_.size_ratio_threshold;
}

void SegmentManager::try_start_background_merge() {
  if (!should_merge()) return;
  MergeJob job;
  job.sources = frozen_;
  for (const auto& segment : frozen_) {
    job.source_ids.push_back(segment->id());
    job.total_vectors += segment->len();
  }
  job.merged_id = next_segment_id_;
  job.config = config_;
  job.dir = pending_merge_dir_;
  job.outcome = std::make_shared<detail::MergeOutcome>();

  auto pending = std::make_unique<detail::PendingMerge>();
  pending->outcome = job.outcome;
  pending->source_ids = job.source_ids;
  pending->merged_id = job.merged_id;
  pending->dir = job.dir;
  const size_t count = job.sources.size();
  // A plain thread rather than a pool worker: the build it runs uses the pool itself, and a
  // merge may take long enough that it must not occupy a worker slot while it waits.
  pending->thread = std::thread(run_merge_job, std::move(job));
  next_segment_id_ = saturating_next(next_segment_id_);
  pending_merge_count_ = count;
  pending_merge_ = std::move(pending);
}

MergeState SegmentManager::merge_state() const {
  if (!pending_merge_) return MergeState::None;
  return pending_merge_->outcome->finished.load(std::memory_order_acquire) ? MergeState::Finished
                                                                           : MergeState::Running;
}

void SegmentManager::apply_pending_merge_if_ready() {
  if (merge_state() != MergeState::Finished) return;
  take_pending_merge();
}

void SegmentManager::drain_pending_merge() {
  if (!pending_merge_) return;
  take_pending_merge();
}

void SegmentManager::take_pending_merge() {
  std::unique_ptr<detail::PendingMerge> pending = std::move(pending_merge_);
  if (pending->thread.joinable()) pending->thread.join();
  const size_t count = std::min(pending_merge_count_, frozen_.size());
  pending_merge_count_ = 0;
  for (const auto& dir : {pending->dir, pending_merge_dir_}) {
    std::error_code ec;
    if (dir) std::filesystem::remove(*dir / kPendingMergeFile, ec);
  }
  std::shared_ptr<const FrozenSegment> segment = std::move(pending->outcome->segment);
  if (!segment) return;  // failed: the sources stay and a later freeze may try again
  // The sources must still be the front of the list exactly as the merge saw them.
  bool same = count == pending->source_ids.size();
  for (size_t i = 0; same && i < count; ++i) same = frozen_[i]->id() == pending->source_ids[i];
  if (!same) return;
  std::vector<std::shared_ptr<const FrozenSegment>> next;
  next.reserve(frozen_.size() - count + 1);
  next.push_back(segment);
  next.insert(next.end(), frozen_.begin() + static_cast<std::ptrdiff_t>(count), frozen_.end());
  if (pending->outcome->file) segment_files_[segment->id()] = *pending->outcome->file;
  for (size_t i = 0; i < count; ++i) segment_files_.erase(frozen_[i]->id());
  frozen_.swap(next);
}

void SegmentManager::after_new_frozen() noexcept {
  try {
    apply_pending_merge_if_ready();
    try_start_background_merge();
  } catch (...) {
    // Merging only tidies up; the freeze that led here has succeeded.
  }
}

std::pair<std::vector<float>, std::vector<uint32_t>> SegmentManager::collect_from_segments(
    std::span<const std::shared_ptr<const FrozenSegment>> segments) {
  size_t total = 0;
  for (const auto& segment : segments) total += segment->len();
  if (total == 0) throw HNSWError::internal("No vectors to merge");
  const size_t dims = segments.front()->index().dimensions();
  std::vector<float> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(total * dims);
  slots.reserve(total);
  for (const auto& segment : segments) {
    const NodeStorage& storage = segment->index().storage();
    if (storage.dimensions() != dims) {
      throw HNSWError::dimension_mismatch(dims, storage.dimensions());
    }
    for (uint32_t id = 0; id < storage.len(); ++id) {
      if (storage.is_sq8()) {
        const auto v = storage.get_dequantized(id);
        if (!v) throw HNSWError::internal("node " + std::to_string(id) + " has no vector");
        vectors.insert(vectors.end(), v->begin(), v->end());
      } else {
        const auto v = storage.vector(id);
        vectors.insert(vectors.end(), v.begin(), v.end());
      }
      slots.push_back(storage.slot(id));
    }
  }
  return {std::move(vectors), std::move(slots)};
}

HNSWIndex SegmentManager::build_merged_index(const SegmentConfig& config,
                                             std::vector<float> vectors,
                                             std::span<const uint32_t> slots) {
  HNSWIndex index = build_parallel_flat(config.dimensions, config.params, config.distance_fn,
                                        config.quantization, std::move(vectors));
  if (index.len() != slots.size()) {
    throw HNSWError::internal("merged graph of " + std::to_string(index.len()) + " nodes given " +
                              std::to_string(slots.size()) + " slots");
  }
  index.flush_sq8_training();
  index.remap_slots(slots);
  return index;
}

size_t SegmentManager::merge_all_frozen() {
  drain_pending_merge();
  if (frozen_.size() < 2) return 0;
  const auto started = std::chrono::steady_clock::now();
  auto [vectors, slots] = collect_from_segments(frozen_);
  const size_t merged = slots.size();
  HNSWIndex index = build_merged_index(config_, std::move(vectors), slots);
  const size_t sources = frozen_.size();
  frozen_.clear();
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(index), next_segment_id_++));
  MergeStats stats;
  stats.segments_merged = sources;
  stats.vectors_merged = merged;
  stats.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  last_merge_stats_ = stats;
  return merged;
}

}  // namespace lorq::hnsw
