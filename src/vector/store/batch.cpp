// Batch writes and partial updates of VectorStore.
#include <algorithm>
#include <string>

#include "util/error.h"
#include "vector/hnsw/index/parallel.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

// Holds positions, not items, each list in input order, so the write loops can still move metadata
// out of the batch.
struct Partition {
  std::vector<size_t> updates;  // positions of items whose ID is live
  std::vector<size_t> inserts;  // the others
};

}  // namespace

// Items without any text take the bulk path of set_batch(). One text is enough to send the whole
// batch through set_record() item by item, since set_batch() does not index text. The count
// returned includes repeated IDs.
size_t VectorStore::write_items(std::vector<BatchItem> items) {
  refuse_if_multi_vector();
  const bool has_text = std::any_of(items.begin(), items.end(),
                                    [](const BatchItem& item) { return item.text.has_value(); });
  if (!has_text) return set_batch(std::move(items)).size();
  // Checks the whole batch before text search is switched on or a record is written. The
  // serialized metadata is kept so that set_record() need not produce it again.
  const std::vector<std::string> meta_texts = check_writes(items);
  // The first item with text switches text search on.
  enable_text_search();
  try {
    for (size_t i = 0; i < items.size(); ++i) {
      BatchItem& item = items[i];
      RecordWrite write;
      write.text = item.text ? &*item.text : nullptr;
      // The entries are only appended in the loop; the one sync after it covers them all.
      write.sync = false;
      write.meta_text = &meta_texts[i];
      set_record(item.id, item.vector, std::move(item.metadata), write);
    }
  } catch (...) {
    // The items written before the failure stay written, and durable like any other.
    if (storage_) {
      try {
        // A failure here is swallowed so that the caller gets the error that stopped the batch.
        storage_->wal().sync();
      } catch (...) {
      }
    }
    throw;
  }
  if (storage_) storage_->wal().sync();
  return items.size();
}

// Returns the slots of the updates first and then those of the inserts, not in input order: for
// new a, live b, new c the result is the slots of b, a, c.
std::vector<uint32_t> VectorStore::set_batch(std::vector<BatchItem> items) {
  refuse_if_multi_vector();
  if (items.empty()) return {};
  Partition part;
  // Sorted by the state before any write, so a new ID that occurs twice is an insert both times.
  for (size_t i = 0; i < items.size(); ++i) {
    (records_.slot_of(items[i].id) ? part.updates : part.inserts).push_back(i);
  }

  // Every vector is checked before anything changes, in the order the writes would meet them, with
  // the messages each write path reports.
  const uint32_t dims = records_.dimensions();
  for (size_t i : part.updates) {
    const auto& v = items[i].vector;
    if (v.size() != dims) {
      throw StoreError("Vector dimension mismatch: expected " + std::to_string(dims) + ", got " +
                       std::to_string(v.size()));
    }
    check_finite(v);
  }
  if (!part.inserts.empty()) {
    const size_t first = items[part.inserts.front()].vector.size();
    // A store without dimensions takes them from the first insert: sizes 3, 3, 4 give expected 3,
    // and the third is refused.
    const size_t expected = dims != 0 ? dims : first;
    if (expected == 0) throw StoreError("Vector dimension must be at least 1, got 0");
    check_quantizable(expected);
    // The position in the message counts inserts only, not all items of the batch.
    for (size_t pos = 0; pos < part.inserts.size(); ++pos) {
      const auto& v = items[part.inserts[pos]].vector;
      if (v.size() != expected) {
        if (segments_) {
          throw StoreError("Vector " + std::to_string(pos) + " dimension mismatch: expected " +
                           std::to_string(expected) + ", got " + std::to_string(v.size()));
        }
        // The first insert can only differ when the store already has dimensions; otherwise
        // expected is its own size. So dims is never 0 in this message.
        if (pos == 0) {
          throw StoreError("Vector dimension mismatch: store expects " + std::to_string(dims) +
                           ", got " + std::to_string(v.size()));
        }
        throw StoreError("Vector dimension mismatch: expected " + std::to_string(expected) +
                         ", got " + std::to_string(v.size()));
      }
      check_finite(v);
    }
  }

  // The last checks before the first write; the metadata is serialized here just to measure it.
  for (const auto& item : items) {
    check_record_limits(item.id, item.vector.size(), metadata_text(item.metadata).size());
  }

  std::vector<uint32_t> result;
  result.reserve(items.size());
  for (size_t i : part.updates) {
    auto& item = items[i];
    // Read before set() gives the record another slot. When a live ID is repeated, the second pass
    // finds the slot the first one assigned, so the sparse vector and metadata index follow along.
    const auto old_slot = records_.slot_of(item.id);
    const uint32_t slot = records_.set(item.id, item.vector, std::move(item.metadata));
    if (sparse_index_ && old_slot) sparse_index_->remap_slot(*old_slot, slot);
    reindex_metadata(old_slot, slot);
    if (segments_) {
      try {
        segments_->insert_with_slot(item.vector, slot);
      } catch (const hnsw::HNSWError& e) {
        throw StoreError(std::string("Segment insert failed: ") + e.what());
      }
    }
    result.push_back(slot);
  }
  if (part.inserts.empty()) return result;

  const bool had_segments = segments_ != nullptr;
  // Must come before d is read below and before the index is built, as both take the size from
  // records_.
  if (!had_segments && records_.dimensions() == 0) {
    records_.set_dimensions(static_cast<uint32_t>(items[part.inserts.front()].vector.size()));
  }
  const size_t d = records_.dimensions();
  // The vectors end to end: row k is flat[k * d] up to flat[(k + 1) * d] and belongs to slots[k].
  // A repeated ID keeps a row and a slot for each occurrence, so the two stay aligned.
  std::vector<float> flat;
  flat.reserve(part.inserts.size() * d);
  std::vector<uint32_t> slots;
  slots.reserve(part.inserts.size());
  for (size_t i : part.inserts) {
    auto& item = items[i];
    flat.insert(flat.end(), item.vector.begin(), item.vector.end());
    // A repeated new ID replaces its earlier occurrence in this batch.
    const auto old_slot = records_.slot_of(item.id);
    slots.push_back(records_.set(item.id, item.vector, std::move(item.metadata)));
    if (sparse_index_ && old_slot) sparse_index_->remap_slot(*old_slot, slots.back());
    reindex_metadata(old_slot, slots.back());
  }

  // Called once all records are stored, because index_new_slots() compares the record count with
  // the number of slots and may rebuild from the records.
  index_new_slots(std::move(flat), slots);
  result.insert(result.end(), slots.begin(), slots.end());
  maybe_checkpoint_wal();
  return result;
}

// Makes records already stored under these slots searchable: by a full rebuild, as a first graph
// made from the batch alone, or as one more frozen segment beside the existing ones. Row k of flat
// must be the vector of slots[k].
void VectorStore::index_new_slots(std::vector<float> flat, std::span<const uint32_t> slots) {
  // A segment manager that holds nothing is treated like none and gets replaced.
  if (!segments_ || segments_->len() == 0) {
    // Live records that predate these without a graph are indexed together with them.
    if (records_.len() > slots.size()) {
      // With 10 records and 4 new slots, 6 older ones have no graph. The rebuild works from the
      // store, so flat goes unused.
      rebuild_index();
      return;
    }
    // The optional lets the build run inside the try while install_segments() stays outside, so
    // only build errors get this message.
    std::optional<hnsw::SegmentManager> manager;
    try {
      manager.emplace(hnsw::SegmentManager::build_parallel_with_slots(
          segment_config(), std::move(flat), std::vector<uint32_t>(slots.begin(), slots.end())));
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(std::string("Segment parallel build failed: ") + e.what());
    }
    install_segments(std::move(*manager));
    return;
  }
  const auto config = segment_config();
  try {
    auto index = hnsw::build_parallel_flat(records_.dimensions(), config.params,
                                           config.distance_fn, config.quantization,
                                           std::move(flat));
    // The new index numbers its vectors by row; slots ties each row back to its record.
    segments_->add_frozen_from_index(std::move(index), slots);
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Batch parallel build failed: ") + e.what());
  }
}

// The two paths treat an unknown ID differently: without text, update() throws; with text, the
// result is false.
bool VectorStore::update_with_text(const std::string& id, std::optional<Vector> vector,
                                   std::optional<Json> metadata,
                                   const std::optional<std::string>& text) {
  if (vector) refuse_if_multi_vector();
  if (!text) {
    update(id, vector ? std::optional<std::span<const float>>(*vector) : std::nullopt,
           std::move(metadata));
    return true;
  }
  auto current = get(id);
  if (!current) return false;
  // A record without a dense vector stays one unless the update brings a vector.
  const bool without_dense = !vector && !records_.has_dense_vector(*records_.slot_of(id));
  // The record is written anew as a whole, so whatever the update leaves out is filled in from the
  // current copy.
  const Vector v = vector ? std::move(*vector) : std::move(current->first);
  Json meta = metadata ? std::move(*metadata) : std::move(current->second);
  // Metadata that is an array or a plain value has no place for the key and is left as it is.
  if (meta.is_object()) meta["text"] = *text;
  // Without a text index the text lives in the metadata only; no index is created for it.
  RecordWrite write;
  write.text = text_index_ ? &*text : nullptr;
  write.without_dense = without_dense;
  // A multi-vector document keeps its tokens (and so its encoding) under the new text.
  std::vector<float> tokens;
  // set_record() refuses a write to a multi-vector store that brings no tokens. They are copied
  // out before the record moves to a new slot.
  if (is_multi_vector()) {
    tokens = tokens_of(*records_.slot_of(id));
    write.tokens = &tokens;
  }
  set_record(id, v, std::move(meta), write);
  return true;
}

// With a vector this becomes a full set(); without one the record keeps its slot and vector, and
// only its metadata and log entry are written.
void VectorStore::update(const std::string& id, std::optional<std::span<const float>> vector,
                         std::optional<Json> metadata) {
  // mapped_slot() also finds deleted records, which lets the two errors tell an unknown ID from a
  // deleted one.
  const auto slot = records_.mapped_slot(id);
  if (!slot) throw StoreError("Vector with ID '" + id + "' not found");
  if (!records_.is_live(*slot)) throw StoreError("Vector with ID '" + id + "' has been deleted");
  if (vector) {
    refuse_if_multi_vector();
    // set() replaces the metadata too, so the current one is passed along to survive a vector-only
    // update.
    if (!metadata) {
      const auto rec = records_.get_by_slot(*slot);
      const auto& current = *rec->metadata;
      metadata = current ? *current : default_metadata();
    }
    set(id, *vector, std::move(metadata));
    return;
  }
  const std::string meta_text = metadata_text(metadata);
  check_record_limits(id, 0, meta_text.size());
  // Logged and synced before memory changes: if either step throws, the old metadata stays in
  // place.
  if (storage_) {
    // Replaying the entry stores the record again, in a new slot: a multi-vector document's
    // tokens go with it.
    const auto rec = records_.get_by_slot(*slot);
    WalInsertExtras extras;
    extras.no_dense = !records_.has_dense_vector(*slot);
    std::vector<float> tokens;
    if (multivec_storage_) {
      tokens = tokens_of(*slot);
      extras.tokens = std::span<const float>(tokens);
      extras.token_dim = static_cast<uint32_t>(multivec_storage_->dim());
    }
    append_insert(id, rec->vector, meta_text, extras);
    storage_->wal().sync();
  }
  records_.update_metadata(*slot, std::move(metadata));
  // The slot is both old and new here: its former index entries are removed, then the new metadata
  // is indexed.
  reindex_metadata(*slot, *slot);
  maybe_checkpoint_wal();
}

}  // namespace lorq
