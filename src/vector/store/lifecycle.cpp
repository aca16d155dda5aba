// Graph index readiness and rebuilds.
#include <string>

#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

// A store with more live records than this and no graph builds one before its next search.
constexpr size_t kExhaustiveSearchLimit = 100;

}  // namespace

hnsw::SegmentConfig VectorStore::segment_config() const {
  hnsw::HNSWParams params;
  params.m = settings_.m;
  params.ef_construction = settings_.ef_construction;
  params.seed = 42;
  params.ml = 0.36067376f;  // 1/ln 16, whatever m is
  params.max_level = 8;
  params.use_quantized_construction = false;
  return hnsw::SegmentConfig(records_.dimensions())
      .with_params(params)
      .with_capacity(segment_capacity_.value_or(kDefaultSegmentCapacity))
      .with_distance(settings_.metric)
      .with_quantization(settings_.quantization);
}

// Only a missing graph counts, whatever the state of an existing one: 100 live records still need
// none, 101 do.
bool VectorStore::needs_index_rebuild() const {
  return !segments_ && records_.len() > kExhaustiveSearchLimit;
}

void VectorStore::ensure_index_ready() {
  if (needs_index_rebuild()) rebuild_index();
}

// Builds the new graph completely before install_segments replaces the old one, so a failed build
// leaves segments_ as it was.
void VectorStore::rebuild_index() {
  if (records_.is_empty()) return;
  const size_t dims = records_.dimensions();
  std::vector<float> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(static_cast<size_t>(records_.len()) * dims);
  slots.reserve(records_.len());
  // Records without a dense vector stay out of the graph.
  records_.for_each_dense([&](uint32_t slot, const RecordRef& rec) {
    // Rows and slots grow together: row i, starting at i x dims, belongs to slots[i].
    vectors.insert(vectors.end(), rec.vector.begin(), rec.vector.end());
    slots.push_back(slot);
  });
  std::optional<hnsw::SegmentManager> manager;
  try {
    // With live records but no dense vector among them, an empty manager is still installed, so
    // needs_index_rebuild does not ask for a build again.
    if (slots.empty()) {
      manager.emplace(segment_config());
    } else {
      manager.emplace(hnsw::SegmentManager::build_parallel_with_slots(
          segment_config(), std::move(vectors), std::move(slots)));
    }
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Segment rebuild failed: ") + e.what());
  }
  install_segments(std::move(*manager));
}

void VectorStore::install_segments(hnsw::SegmentManager manager) {
  // The old manager's counters are read before it is destroyed below, so segment ids and the
  // generation carry on instead of starting over.
  if (segments_) {
    manager.continue_ids_from(segments_->next_segment_id(), segments_->generation());
  }
  // Only a store with files has a directory for pending merges.
  if (storage_) {
    manager.set_pending_merge_dir(storage_->paths().segments);
  }
  segments_ = std::make_unique<hnsw::SegmentManager>(std::move(manager));
}

}  // namespace lorq
