// Single-record writes and reads of VectorStore.
#include <exception>
#include <string>

#include "util/error.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {

void VectorStore::check_vector(std::span<const float> vector) const {
  check_dimensions(records_.dimensions(), vector);
  check_quantizable(vector.size());
  check_finite(vector);
}

uint32_t VectorStore::set(const std::string& id, std::span<const float> vector,
                          std::optional<Json> metadata) {
  return set_record(id, vector, std::move(metadata));  // refused on multi-vector stores
}

void VectorStore::refuse_if_multi_vector() const {
  if (is_multi_vector()) throw StoreError(kSingleVectorIntoMultiVector);
}

uint32_t VectorStore::set_record(const std::string& id, std::span<const float> vector,
                                 std::optional<Json> metadata, const RecordWrite& write) {
  const std::string* text = write.text;
  const std::string* given_meta_text = write.meta_text;
  const sparse::SparseVector* sparse = write.sparse;
  const bool without_dense = write.without_dense;
  const bool sync = write.sync;
  // A multi-vector store keeps one token entry per slot: a slot is never created without one.
  if (is_multi_vector() != (write.tokens != nullptr)) {
    if (write.tokens) throw StoreError(kTokensIntoRegular);
    throw StoreError(kSingleVectorIntoMultiVector);
  }
  check_vector(vector);
  std::string own_meta_text;
  if (!given_meta_text) own_meta_text = metadata_text(metadata);
  const std::string& meta_text = given_meta_text ? *given_meta_text : own_meta_text;
  check_record_limits(id, vector.size(), meta_text.size());
  if (!segments_) ensure_segments(vector);
  if (write.tokens) check_token_alignment();
  const auto old_slot = records_.slot_of(id);
  const uint32_t slot = records_.set(id, vector, std::move(metadata));
  if (write.tokens) add_tokens(slot, *write.tokens);
  if (without_dense) records_.mark_without_dense(slot);
  // A record's sparse vector moves with it to its new slot, unless the write brings its own.
  if (sparse_index_ && old_slot) sparse_index_->remap_slot(*old_slot, slot);
  if (sparse) sparse_index_->insert(slot, *sparse);
  // The record is stored: only now does its text become the ID's document.
  if (text) text_index_->index_document(id, *text);
  // A persistent store logs the record first and lets the disk catch up while the graph insert
  // runs; the call returns only once both are done. A failed append is raised only after the
  // graph and the field index hold the record too, so memory stays consistent either way.
  bool syncing = false;
  std::exception_ptr log_error;
  if (storage_) {
    try {
      WalInsertExtras extras;
      if (text) extras.text = *text;
      if (sparse) {
        extras.has_sparse = true;
        extras.sparse_indices = sparse->indices();
        extras.sparse_values = sparse->values();
      }
      extras.no_dense = without_dense;
      if (write.tokens) {
        extras.tokens = std::span<const float>(*write.tokens);
        extras.token_dim = static_cast<uint32_t>(multivec_storage_->dim());
      }
      append_insert(id, vector, meta_text, extras);
      if (sync) {
        storage_->wal().start_sync();
        syncing = true;
      }
    } catch (...) {
      log_error = std::current_exception();
    }
  }
  std::optional<std::string> insert_error;
  try {
    if (!without_dense && !write.defer_graph) segments_->insert_with_slot(vector, slot);
  } catch (const hnsw::HNSWError& e) {
    insert_error = e.what();
  }
  reindex_metadata(old_slot, slot);
  if (syncing) storage_->wal().wait_sync();
  if (log_error) std::rethrow_exception(log_error);
  if (insert_error) throw StoreError("Segment insert failed: " + *insert_error);
  maybe_checkpoint_wal();
  check_memory_pressure();
  return slot;
}

std::vector<std::string> VectorStore::check_writes(std::span<const BatchItem> items) const {
  uint32_t dimensions = records_.dimensions();
  std::vector<std::string> meta_texts;
  meta_texts.reserve(items.size());
  for (const auto& item : items) {
    check_dimensions(dimensions, item.vector);
    check_quantizable(item.vector.size());
    check_finite(item.vector);
    meta_texts.push_back(metadata_text(item.metadata));
    check_record_limits(item.id, item.vector.size(), meta_texts.back().size());
    // The first write into a store without dimensions fixes them for the rest.
    if (dimensions == 0) dimensions = static_cast<uint32_t>(item.vector.size());
  }
  return meta_texts;
}

void VectorStore::append_insert(const std::string& id, std::span<const float> vector,
                                const std::string& meta, const WalInsertExtras& extras) {
  auto entry = WalEntry::insert_node(id, vector, meta, extras);
  storage_->wal().append(entry);
}

void VectorStore::maybe_checkpoint_wal() {
  if (storage_ && storage_->wal().len() > 9999) checkpoint_wal();
}

void VectorStore::reindex_metadata(std::optional<uint32_t> old_slot, uint32_t slot) {
  if (old_slot) metadata_index_.remove(*old_slot);
  const auto rec = records_.get_by_slot(slot);
  if (rec && *rec->metadata) metadata_index_.index_json(slot, **rec->metadata);
}

void VectorStore::ensure_segments(std::span<const float> first_vector) {
  if (records_.dimensions() == 0) records_.set_dimensions(static_cast<uint32_t>(first_vector.size()));
  if (!records_.is_empty()) {
    // Live records without a graph (for example after a failed bulk build): index them all, or
    // they would become invisible to graph search.
    rebuild_index();
    return;
  }
  std::optional<hnsw::SegmentManager> manager;
  try {
    manager.emplace(segment_config());
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Failed to create segment manager: ") + e.what());
  }
  install_segments(std::move(*manager));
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
  std::vector<const std::string*> deleted_ids;
  std::vector<EdgeKey> removed_edges;
  for (const auto& id : ids) {
    const auto slot = records_.slot_of(id);
    if (!slot || !records_.remove(id)) continue;
    metadata_index_.remove(*slot);
    if (sparse_index_) sparse_index_->remove(*slot);
    if (text_index_) text_index_->delete_document(id);
    remove_edges_of(id, removed_edges);
    deleted_ids.push_back(&id);
  }
  if (storage_ && !deleted_ids.empty()) {
    Wal& wal = storage_->wal();
    // The edges' entries come first: replaying the log removes them before the records.
    for (const EdgeKey& key : removed_edges) {
      auto entry = WalEntry::delete_edge(key.from_id, key.to_id, key.edge_type);
      wal.append(entry);
    }
    for (const std::string* id : deleted_ids) {
      auto entry = WalEntry::delete_node(*id);
      wal.append(entry);
    }
    wal.sync();
  }
  return deleted_ids.size();
}

std::optional<std::pair<Vector, Json>> VectorStore::get(std::string_view id) const {
  auto rec = records_.get(id);
  if (!rec) return std::nullopt;
  const auto& meta = *rec->metadata;
  return std::make_pair(Vector(rec->vector.begin(), rec->vector.end()),
                        meta ? *meta : default_metadata());
}

}  // namespace lorq
