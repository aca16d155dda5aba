// Store maintenance: compaction, segment optimisation and merging another store in.
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {

size_t VectorStore::compact() {
  const size_t removed = records_.deleted_count();
  if (removed == 0) return 0;
  const std::vector<uint32_t> new_slot_of = records_.compact();
  // The sparse vectors and token entries keyed by slot follow their records.
  if (sparse_index_ || multivec_storage_) {
    std::unordered_map<uint32_t, uint32_t> moves;
    for (uint32_t old = 0; old < new_slot_of.size(); ++old) {
      if (new_slot_of[old] != RecordStore::kNoSlot) moves.emplace(old, new_slot_of[old]);
    }
    if (sparse_index_) sparse_index_->compact(moves);
    if (multivec_storage_) multivec_storage_->compact(moves);
  }
  // Slot numbers changed: every file must be rewritten whole at the next checkpoint, and the
  // saved graph no longer describes these slots.
  needs_full_rewrite_ = true;
  // The field index first, so that filters name the new slots even if the graph build fails.
  metadata_index_ = MetadataIndex();
  records_.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    if (*rec.metadata) metadata_index_.index_json(slot, **rec.metadata);
  });
  if (records_.is_empty()) {
    drop_segments();
    return removed;
  }
  try {
    rebuild_index();
  } catch (...) {
    // The old graph names old slot numbers: without a graph, searches run exhaustively (and the
    // next search over more than a few records rebuilds it).
    drop_segments();
    throw;
  }
  return removed;
}

void VectorStore::drop_segments() {
  if (segments_) segments_->drain_pending_merge();
  segments_.reset();
}

size_t VectorStore::optimize() {
  if (records_.deleted_count() > 0) compact();
  if (!segments_) return 0;
  try {
    if (segments_->mutable_len() > 0) segments_->freeze_mutable();
    segments_->drain_pending_merge();
    return segments_->merge_all_frozen();
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(e.what());
  }
}

size_t VectorStore::merge_from_with_prefix(const VectorStore& other,
                                           const std::optional<std::string>& prefix) {
  if (is_multi_vector() || other.is_multi_vector()) {
    throw StoreError(
        "Cannot merge multi-vector stores: their documents' token embeddings cannot be copied");
  }
  if (records_.dimensions() != other.records_.dimensions()) {
    throw StoreError("Dimension mismatch: self=" + std::to_string(records_.dimensions()) +
                     ", other=" + std::to_string(other.records_.dimensions()));
  }
  if (other.records_.is_empty()) return 0;
  size_t copied = 0;
  std::exception_ptr failure;
  other.records_.for_each_live([&](uint32_t other_slot, const RecordRef& rec) {
    if (failure) return;
    std::string id = prefix ? *prefix + *rec.id : *rec.id;
    if (records_.slot_of(id)) return;  // the existing record wins
    try {
      // A record's sparse vector comes along, and so does having no dense vector.
      const sparse::SparseVector* sparse =
          other.sparse_index_ ? other.sparse_index_->get(other_slot) : nullptr;
      if (sparse) enable_sparse();
      const uint32_t slot = records_.set(std::move(id), rec.vector, *rec.metadata);
      if (!other.records_.has_dense_vector(other_slot)) records_.mark_without_dense(slot);
      if (sparse) sparse_index_->insert(slot, *sparse);
      // Copied records are found by filters right away.
      if (*rec.metadata) metadata_index_.index_json(slot, **rec.metadata);
      ++copied;
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (copied > 0) {
    try {
      rebuild_index();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return copied;
}

}  // namespace lorq
