// Persistent stores: open with recovery, flush and log checkpoints.
//
// What lives where (names from LorqPaths):
//   database file   IDs <-> slots, tombstones, metadata, configuration, field index; rewritten whole
//   raw vectors     every slot's vector, written whole by a full flush and per slot by checkpoints
//   records snapshot  the record table as of the last log checkpoint (newer than the database file)
//   write-ahead log every single-record write since the last checkpoint or rewrite
//   segments dir    the graph segments as of the last flush
// Open reads them back in that order and reconciles them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "util/error.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

bool database_file_exists(const LorqPaths& paths) {
  std::error_code ec;
  // A database file of zero bytes is what a crash in the middle of creating one leaves behind:
  // it holds nothing, and the database is created anew.
  return std::filesystem::is_regular_file(paths.lorq, ec) &&
         std::filesystem::file_size(paths.lorq, ec) > 0 && !ec;
}

std::optional<Json> parse_metadata_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The slots a segment manager's graphs hold.
Roaring slots_held(const hnsw::SegmentManager& manager) {
  Roaring held;
  auto add_from = [&](const hnsw::HNSWIndex& index) {
    const auto& storage = index.storage();
    for (uint32_t node = 0; node < index.len(); ++node) held.add(storage.slot(node));
  };
  for (const auto& segment : manager.frozen()) add_from(segment->index());
  add_from(manager.mutable_segment().index());
  return held;
}

}  // namespace

VectorStore VectorStoreOptions::open(const std::string& path) const {
  return VectorStore::open_with_options(path, *this);
}

VectorStore VectorStore::open(const std::string& path) {
  return open_with_options(path, VectorStoreOptions{});
}

VectorStore VectorStore::open_with_dimensions(const std::string& path, uint32_t dimensions) {
  return open_with_options(path, VectorStoreOptions{}.set_dimensions(dimensions));
}

VectorStore VectorStore::open_with_options(const std::string& path,
                                           const VectorStoreOptions& options) {
  const LorqPaths paths = LorqPaths::resolve(path);
  if (database_file_exists(paths)) {
    VectorStore store = recover(LorqFile::open(paths));
    if (store.records_.dimensions() == 0 && options.dimensions != 0 &&
        store.records_.slot_count() == 0) {
      store.records_.set_dimensions(options.dimensions);
      store.storage_->put_config("dimensions", options.dimensions);
      store.storage_->header().dimensions = options.dimensions;
    }
    if (options.ef_search) store.hnsw_ef_search_ = *options.ef_search;
    if (options.rescore) store.rescore_ = *options.rescore;
    if (options.oversample) {
      VectorStoreOptions check;
      check.oversample = options.oversample;
      (void)check.build();  // the same range check as a new store
      store.oversample_ = *options.oversample;
    }
    store.max_memory_bytes_ = options.max_memory_bytes;
    return store;
  }

  // A new database: validate the options as an in-memory store would, then record every setting
  // in the database file right away, so that a crash before the first flush reopens the store
  // with its metric, graph parameters and quantization.
  const VectorStore configured = options.build();
  LorqHeader header;
  header.dimensions = options.dimensions;
  header.hnsw_m = static_cast<uint32_t>(std::min<size_t>(configured.hnsw_m_, UINT32_MAX));
  header.hnsw_ef_construction =
      static_cast<uint32_t>(std::min<size_t>(configured.hnsw_ef_construction_, UINT32_MAX));
  header.hnsw_ef_search =
      static_cast<uint32_t>(std::min<size_t>(configured.hnsw_ef_search_, UINT32_MAX));
  header.metric = configured.distance_metric_;
  std::map<std::string, uint64_t> config;
  if (options.dimensions != 0) config["dimensions"] = options.dimensions;
  if (options.quantization) {
    config["quantization"] = 1;
    header.quantization = QuantizationCode::Sq8;
  }
  VectorStore store = recover(LorqFile::create(paths, header, config));
  store.hnsw_ef_search_ = configured.hnsw_ef_search_;
  store.text_search_config_ = configured.text_search_config_;
  store.rescore_ = configured.rescore_;
  store.oversample_ = configured.oversample_;
  store.max_memory_bytes_ = configured.max_memory_bytes_;
  return store;
}

VectorStore VectorStore::recover(std::unique_ptr<LorqFile> file) {
  const LorqHeader& header = file->header();
  const auto cutoff = file->manifest_wal_replay_cutoff();
  const Wal& wal = file->wal();
  const std::optional<SlimRecordsSnapshot> snapshot = file->load_fresh_records_snapshot();
  const LorqManifest& manifest = file->manifest();

  // --- the record table as of the last rewrite or log checkpoint ---
  uint32_t dims = header.dimensions;
  const std::vector<float> vectors = file->read_vecs(dims);
  const size_t vector_slots = dims == 0 ? 0 : vectors.size() / dims;

  // slot -> ID of every live record
  std::unordered_map<uint32_t, const std::string*> live_ids;
  const Roaring& deleted = snapshot ? snapshot->deleted : manifest.deleted;
  size_t slot_count = vector_slots;
  auto note_live = [&](const std::string& id, uint32_t slot) {
    if (deleted.contains(slot)) return;
    live_ids[slot] = &id;
  };
  if (snapshot) {
    for (const auto& [id, slot] : snapshot->id_to_slot) note_live(id, slot);
  } else {
    for (const auto& [id, slot] : manifest.id_to_index) note_live(id, slot);
  }
  const auto& metadata_texts = snapshot ? snapshot->metadata : manifest.metadata;
  for (const auto& [slot, id] : live_ids) {
    (void)id;
    // An ID whose slot lies beyond the raw vectors has lost its vector; its slot number stays
    // taken so that later slots keep their numbers.
    slot_count = std::max<size_t>(slot_count, static_cast<size_t>(slot) + 1);
  }

  RecordStore records(dims);
  for (size_t slot = 0; slot < slot_count; ++slot) {
    auto it = live_ids.find(static_cast<uint32_t>(slot));
    if (it == live_ids.end() || slot >= vector_slots) {
      // Tombstones, and slots no ID names (vectors written by a checkpoint whose records never
      // reached a surviving table): never records of their own.
      records.append_hole();
      continue;
    }
    std::optional<Json> metadata;
    if (auto m = metadata_texts.find(static_cast<uint32_t>(slot)); m != metadata_texts.end()) {
      metadata = parse_metadata_text(m->second);
    }
    records.append_restored(*it->second,
                            std::span<const float>(vectors.data() + slot * dims, dims),
                            std::move(metadata), /*deleted=*/false);
  }

  // --- the log: every single-record write since ---
  std::vector<WalEntry> entries;
  if (!snapshot || snapshot->wal_truncation_epoch < wal.truncation_epoch()) {
    entries = wal.entries_after_checkpoint();
    if (!snapshot && cutoff && cutoff->max_timestamp && cutoff->epoch == wal.truncation_epoch()) {
      const uint64_t max_ts = *cutoff->max_timestamp;
      std::erase_if(entries, [&](const WalEntry& e) { return e.header.timestamp <= max_ts; });
    }
  }
  Roaring replayed;
  for (const WalEntry& entry : entries) {
    if (!entry.checksum_ok()) continue;
    try {
      switch (entry.header.entry_type) {
        case WalEntryType::InsertNode: {
          WalInsertData data = parse_wal_insert(entry.data);
          if (records.dimensions() == 0 && !data.vector.empty() && records.slot_count() == 0) {
            records = RecordStore(static_cast<uint32_t>(data.vector.size()));
          }
          std::optional<Json> metadata;
          if (data.metadata) metadata = parse_metadata_text(*data.metadata);
          // A vector of the wrong length fails the open with the table's own message.
          replayed.add(records.set(std::move(data.id), data.vector, std::move(metadata)));
          break;
        }
        case WalEntryType::DeleteNode:
          records.remove(parse_wal_delete(entry.data).id);
          break;
        default:
          break;  // edges: no edge store in this version
      }
    } catch (const StoreError& e) {
      if (std::string_view(e.what()).starts_with("Vector dimension mismatch")) throw;
      // An entry whose payload does not parse is skipped.
    }
  }

  VectorStore store;
  store.records_ = std::move(records);
  store.hnsw_m_ = header.hnsw_m != 0 ? header.hnsw_m : kDefaultM;
  store.hnsw_ef_construction_ =
      header.hnsw_ef_construction != 0 ? header.hnsw_ef_construction : kDefaultEfConstruction;
  store.hnsw_ef_search_ = header.hnsw_ef_search != 0 ? header.hnsw_ef_search : kDefaultEfSearch;
  store.distance_metric_ = header.metric;
  store.pending_quantization_ = file->get_config("quantization") == std::optional<uint64_t>(1);
  store.rescore_ = store.pending_quantization_;
  store.oversample_ = kDefaultOversample;
  store.auto_compact_threshold_ = 0.25f;

  // --- field index: the stored one when nothing changed since it was written ---
  const bool changed_since_rewrite = snapshot.has_value() || !entries.empty();
  bool have_index = false;
  if (!changed_since_rewrite && manifest.metadata_index) {
    try {
      store.metadata_index_ = MetadataIndex::from_bytes(*manifest.metadata_index);
      have_index = true;
      if (store.metadata_index_.has_numeric_fields()) {
        store.records_.for_each_live([&](uint32_t slot, const RecordRef& rec) {
          if (*rec.metadata) store.metadata_index_.note_number_kinds(slot, **rec.metadata);
        });
      }
    } catch (const std::exception&) {
      // rebuilt below
    }
  }
  if (!have_index) {
    store.records_.for_each_live([&](uint32_t slot, const RecordRef& rec) {
      if (*rec.metadata) store.metadata_index_.index_json(slot, **rec.metadata);
    });
  }

  // --- graph segments: reuse the saved ones when they match the records ---
  const LorqPaths paths = file->paths();
  const uint64_t generation = file->get_config("segments_generation").value_or(0);
  file->release_manifest_records();
  // Slots changed since the last complete flush stay marked for the next snapshot.
  if (snapshot) file->accumulated_dirty() = snapshot->dirty_since_flush;
  store.storage_ = std::move(file);
  if (store.records_.len() > 0 && store.records_.dimensions() != 0) {
    std::optional<hnsw::SegmentManager> loaded;
    std::error_code ec;
    if (generation != 0 && std::filesystem::is_directory(paths.segments, ec)) {
      try {
        loaded.emplace(hnsw::SegmentManager::load_mmap(paths.segments));
      } catch (const std::exception&) {
        loaded.reset();  // unreadable: rebuilt below
      }
    }
    if (loaded) {
      // Usable when it was saved together with this database file and holds every live record
      // except those written since; those are inserted.
      const Roaring held = slots_held(*loaded);
      Roaring delta = replayed;
      if (snapshot) delta |= snapshot->dirty_since_flush;
      Roaring live;
      store.records_.for_each_live([&](uint32_t slot, const RecordRef&) { live.add(slot); });
      delta &= live;
      delta -= held;
      const bool matches = loaded->generation() == generation &&
                           (held.isEmpty() || held.maximum() < store.records_.slot_count()) &&
                           (live - held - delta).isEmpty();
      if (!matches) {
        loaded.reset();
      } else {
        try {
          for (uint32_t slot : delta) {
            loaded->insert_with_slot(store.records_.get_by_slot(slot)->vector, slot);
          }
        } catch (const hnsw::HNSWError& e) {
          throw StoreError(std::string("Failed to insert WAL delta vector: ") + e.what());
        }
      }
    }
    if (loaded) {
      loaded->set_pending_merge_dir(paths.segments);
      store.segments_ = std::make_unique<hnsw::SegmentManager>(std::move(*loaded));
    } else {
      try {
        store.rebuild_index();
      } catch (const StoreError& e) {
        std::string msg = e.what();
        const std::string prefix = "Segment rebuild failed: ";
        if (msg.starts_with(prefix)) msg = msg.substr(prefix.size());
        throw StoreError("Segment build failed: " + msg);
      }
    }
  }
  return store;
}

void VectorStore::flush() {
  // A store that has accumulated many tombstones is compacted before it is saved.
  if (records_.deleted_count() > 0 && records_.tombstone_ratio() > auto_compact_threshold_) {
    compact();
  }
  flush_internal(false);
}

void VectorStore::flush_internal(bool skip_segments) {
  const bool saving_segments = !skip_segments && segments_;
  if (saving_segments) {
    segments_->drain_pending_merge();
    if (storage_) {
      const auto& dir = storage_->paths().segments;
      segments_->set_pending_merge_dir(dir);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) throw StoreError("Failed to create directory: " + ec.message());
      try {
        segments_->save(dir);
      } catch (const std::exception& e) {
        throw StoreError(std::string("Failed to save segments: ") + e.what());
      }
      storage_->put_config("segments_generation", segments_->generation());
    }
  }
  if (!storage_) return;

  LorqHeader& header = storage_->header();
  if (records_.dimensions() != 0) header.dimensions = records_.dimensions();
  header.hnsw_m = static_cast<uint32_t>(std::min<size_t>(hnsw_m_, UINT32_MAX));
  header.hnsw_ef_construction =
      static_cast<uint32_t>(std::min<size_t>(hnsw_ef_construction_, UINT32_MAX));
  header.hnsw_ef_search = static_cast<uint32_t>(std::min<size_t>(hnsw_ef_search_, UINT32_MAX));
  header.metric = distance_metric_;

  CheckpointOptions options;
  options.metadata_index_bytes = metadata_index_.to_bytes();
  Roaring dirty = records_.take_dirty_slots();
  try {
    if (records_.dimensions() != 0 && records_.slot_count() != 0) {
      if (storage_->has_vecs() && !needs_full_rewrite_) {
        storage_->write_vecs_dirty(records_, dirty);
      } else {
        storage_->write_vecs_full(records_);
      }
    }
    storage_->write_lorq_manifest(records_, options);
    needs_full_rewrite_ = false;
    if (saving_segments || !segments_) {
      storage_->accumulated_dirty() = Roaring();
    } else {
      storage_->accumulated_dirty() |= dirty;
    }
  } catch (...) {
    records_.restore_dirty_slots(dirty);
    throw;
  }
}

void VectorStore::checkpoint_wal() {
  if (!storage_) return;
  if (!storage_->has_vecs() || needs_full_rewrite_) {
    flush_internal(/*skip_segments=*/true);
    return;
  }
  Roaring dirty = records_.take_dirty_slots();
  if (dirty.isEmpty()) return;
  try {
    storage_->write_vecs_dirty(records_, dirty);
    Roaring accumulated = storage_->accumulated_dirty() | dirty;
    storage_->write_records_snapshot(records_, accumulated, storage_->wal().truncation_epoch());
    storage_->accumulated_dirty() = std::move(accumulated);
    storage_->wal().truncate();
  } catch (...) {
    records_.restore_dirty_slots(dirty);
    throw;
  }
}

}  // namespace lorq
