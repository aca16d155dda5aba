// Single-record writes and reads of VectorStore.
#include <string>

#include "util/error.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {

void VectorStore::check_vector(std::span<const float> vector) const {
  check_dimensions(records_.dimensions(), vector);
  check_finite(vector);
}

uint32_t VectorStore::set(const std::string& id, std::span<const float> vector,
                          std::optional<Json> metadata) {
  check_vector(vector);
  if (!segments_) ensure_segments(vector);
  const uint32_t slot = records_.set(id, vector, std::move(metadata));
  try {
    segments_->insert_with_slot(vector, slot);
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Segment insert failed: ") + e.what());
  }
  check_memory_pressure();
  return slot;
}

void VectorStore::ensure_segments(std::span<const float> first_vector) {
  if (records_.dimensions() == 0) records_.set_dimensions(static_cast<uint32_t>(first_vector.size()));
  if (!records_.is_empty()) {
    // Live records without a graph (for example after a failed bulk build): index them all, or
    // they would become invisible to graph search.
    rebuild_index();
    return;
  }
  try {
    segments_ = std::make_unique<hnsw::SegmentManager>(segment_config());
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Failed to create segment manager: ") + e.what());
  }
}

void VectorStore::check_memory_pressure() {
  if (!max_memory_bytes_ || !segments_) return;
  if (segments_->total_memory() <= *max_memory_bytes_ || segments_->mutable_len() == 0) return;
  try {
    segments_->freeze_mutable();
  } catch (const std::exception&) {
    // Freezing early only relieves memory; the write itself has succeeded.
  }
}

size_t VectorStore::delete_batch(std::span<const std::string> ids) {
  size_t deleted = 0;
  for (const auto& id : ids) {
    if (records_.remove(id)) ++deleted;
  }
  return deleted;
}

std::optional<std::pair<Vector, Json>> VectorStore::get(std::string_view id) const {
  auto rec = records_.get(id);
  if (!rec) return std::nullopt;
  const auto& meta = *rec->metadata;
  return std::make_pair(Vector(rec->vector.begin(), rec->vector.end()),
                        meta ? *meta : default_metadata());
}

}  // namespace lorq
