// Persistent stores: open with recovery, flush and log checkpoints.
//
// What lives where (names from LorqPaths; doc/ARCHITECTURE.md has the whole picture):
//   database file   IDs <-> slots, tombstones, metadata, configuration, field index, and which raw
//                   vector rows and graph segments belong to the committed state
//   raw vectors     every slot's vector; new slots are appended, a renumbering writes a new file
//   write-ahead log every single-record write since the last commit
//   segments dir    the graph segments, immutable files named by id
// A flush and a log checkpoint are both one commit: the rename of a new database file.
// Open reads the committed state back and replays the log over it.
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
  const bool present = std::filesystem::is_regular_file(paths.lorq, ec) &&
                       std::filesystem::file_size(paths.lorq, ec) > 0 && !ec;
  if (present) return true;
  // Without a database file (or with the empty one a crash in the middle of creating it leaves
  // behind) the database is created anew, replaying a log found beside it. Other data files mean
  // the database file has been lost: creating a new one would overwrite what they hold.
  if (paths.data_files_exist()) {
    throw StoreError("Database file " + paths.lorq.string() +
                     " is missing or empty while other files of the database exist beside it; "
                     "refusing to create a new database over them");
  }
  return false;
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
      store.records_.set_dimensions(options.dimensions);  // saved by the next commit
    }
    if (options.ef_search) store.settings_.ef_search = *options.ef_search;
    if (options.rescore) store.rescore_ = *options.rescore;
    if (options.oversample) {
      VectorStoreOptions check;
      check.oversample = options.oversample;
      (void)check.build();  // the same range check as a new store
      store.oversample_ = *options.oversample;
    }
    store.max_memory_bytes_ = options.max_memory_bytes;
    store.text_search_config_ = options.text_search_config;
    store.open_text_index(options.text_search_config);
    return store;
  }

  // A new database: validate the options as an in-memory store would, then record every setting
  // in the database file right away, so that a crash before the first flush reopens the store
  // with its metric, graph parameters and quantization.
  const VectorStore configured = options.build();
  VectorStore store =
      recover(LorqFile::create(paths, configured.records_.dimensions(), configured.settings_));
  store.settings_.ef_search = configured.settings_.ef_search;
  store.text_search_config_ = configured.text_search_config_;
  store.rescore_ = configured.rescore_;
  store.oversample_ = configured.oversample_;
  store.max_memory_bytes_ = configured.max_memory_bytes_;
  store.open_text_index(options.text_search_config);
  return store;
}

// Recovery, in named steps; each reads what the earlier ones produced.
struct VectorStore::Recovery {
  explicit Recovery(LorqFile& f) : file(f) {}
  LorqFile& file;
  std::optional<SlimRecordsSnapshot> legacy_snapshot;  // format 1.0 only
  RecordStore records{0};
  bool changed = false;    // the log or a snapshot changed the records since the last commit
  // Texts of logged writes (ID, text; nullopt for a deletion), in log order.
  std::vector<std::pair<std::string, std::optional<std::string>>> text_writes;
  // The sparse index as committed, then with the logged writes applied; null when there is none.
  std::unique_ptr<sparse::SparseIndex> sparse;
  // A multi-vector database's encoder and token entries (as committed, then with the logged
  // documents); null for other databases.
  std::unique_ptr<muvera::MuveraEncoder> encoder;
  std::unique_ptr<muvera::MultiVecStorage> tokens;
};

namespace {

// Gives every slot below `slots` a token entry (empty for slots that have none).
void pad_token_entries(muvera::MultiVecStorage& tokens, size_t slots) {
  while (tokens.size() < slots) tokens.add({});
}

// A logged sparse vector as the index takes it; throws what from_pairs throws.
sparse::SparseVector sparse_of(const WalSparse& logged) {
  std::vector<std::pair<uint32_t, float>> pairs;
  pairs.reserve(logged.indices.size());
  for (size_t i = 0; i < logged.indices.size(); ++i) {
    pairs.emplace_back(logged.indices[i], logged.values[i]);
  }
  return sparse::SparseVector::from_pairs(pairs);
}

}  // namespace

void VectorStore::load_records(Recovery& r) {
  LorqFile& file = r.file;
  const LorqManifest& manifest = file.manifest();
  r.legacy_snapshot = file.load_legacy_records_snapshot();
  const auto& snapshot = r.legacy_snapshot;
  r.changed = snapshot.has_value();

  const uint32_t dims = file.dimensions();
  const std::vector<float> vectors = file.read_vectors(dims);
  const size_t vector_slots = dims == 0 ? 0 : vectors.size() / dims;

  // slot -> ID of every live record
  std::unordered_map<uint32_t, const std::string*> live_ids;
  const Roaring& deleted = snapshot ? snapshot->deleted : manifest.deleted;
  auto note_live = [&](const std::string& id, uint32_t slot) {
    if (!deleted.contains(slot)) live_ids[slot] = &id;
  };
  if (snapshot) {
    for (const auto& [id, slot] : snapshot->id_to_slot) note_live(id, slot);
  } else {
    for (const auto& [id, slot] : manifest.id_to_index) note_live(id, slot);
  }
  const auto& metadata_texts = snapshot ? snapshot->metadata : manifest.metadata;

  size_t slot_count = vector_slots;
  if (!file.is_legacy()) {
    slot_count = file.slot_count();
    for (const auto& [slot, id] : live_ids) {
      if (slot >= slot_count || (dims != 0 && slot >= vector_slots)) {
        throw StoreError("Database file " + file.paths().lorq.string() + " is damaged: record '" +
                         *id + "' names slot " + std::to_string(slot) + " beyond its " +
                         std::to_string(std::min(slot_count, vector_slots)) + " stored vectors");
      }
    }
  } else {
    // An ID whose slot lies beyond the raw vectors has lost its vector; its slot number stays
    // taken so that later slots keep their numbers.
    for (const auto& [slot, id] : live_ids) {
      slot_count = std::max<size_t>(slot_count, static_cast<size_t>(slot) + 1);
    }
  }

  r.records = RecordStore(dims);
  for (size_t slot = 0; slot < slot_count; ++slot) {
    auto it = live_ids.find(static_cast<uint32_t>(slot));
    if (it == live_ids.end() || slot >= vector_slots) {
      // Tombstones, and slots no ID names: never records of their own.
      r.records.append_hole();
      continue;
    }
    std::optional<Json> metadata;
    if (auto m = metadata_texts.find(static_cast<uint32_t>(slot)); m != metadata_texts.end()) {
      metadata = parse_metadata_text(m->second);
    }
    r.records.append_restored(*it->second,
                              std::span<const float>(vectors.data() + slot * dims, dims),
                              std::move(metadata), /*deleted=*/false);
  }
}

void VectorStore::load_sparse(Recovery& r) {
  const auto& blob = r.file.manifest().sparse_index_bytes;
  if (!blob) return;
  SparseBlob loaded = decode_sparse_blob(*blob);
  for (const uint32_t slot : loaded.without_dense) {
    if (!r.records.is_live(slot)) {
      throw StoreError("Failed to deserialize SparseIndex: slot " + std::to_string(slot) +
                       " is marked as a record without a dense vector but holds no record");
    }
    r.records.mark_without_dense(slot);
  }
  r.sparse = std::make_unique<sparse::SparseIndex>(std::move(loaded.index));
}

void VectorStore::load_multivec(Recovery& r) {
  const auto settings = r.file.settings().multi_vector;
  if (!settings) return;
  const std::string& path = r.file.paths().lorq.string();
  try {
    r.encoder = make_muvera_encoder(settings->token_dim, multi_vector_config(*settings));
  } catch (const StoreError& e) {
    throw StoreError("Database file " + path + " holds multi-vector settings that cannot be used: " +
                     e.what());
  }
  const auto& vectors = r.file.multivec_bytes();
  const auto& offsets = r.file.manifest().multivec_offsets;
  if (vectors.has_value() != offsets.has_value()) {
    throw StoreError("Database file " + path + " is damaged: it holds token " +
                     (vectors ? "vectors without their offsets" : "offsets without their vectors"));
  }
  if (vectors) {
    try {
      r.tokens = std::make_unique<muvera::MultiVecStorage>(
          muvera::MultiVecStorage::from_bytes(*vectors, *offsets, settings->token_dim));
    } catch (const StoreError& e) {
      throw StoreError(std::string("Failed to deserialize MultiVecStorage: ") + e.what());
    }
  } else {
    r.tokens = std::make_unique<muvera::MultiVecStorage>(settings->token_dim);
  }
  // Every committed slot has its entry (documents written before any commit are in the log).
  if (r.tokens->size() != r.records.slot_count()) {
    throw StoreError("Database file " + path + " is damaged: it holds " +
                     std::to_string(r.tokens->size()) + " token entries for " +
                     std::to_string(r.records.slot_count()) + " record slots");
  }
}

void VectorStore::replay_log(Recovery& r) {
  const Wal& wal = r.file.wal();
  const auto cutoff = r.file.manifest_wal_replay_cutoff();
  const auto& snapshot = r.legacy_snapshot;
  std::vector<WalEntry> entries;
  if (!snapshot || snapshot->wal_truncation_epoch < wal.truncation_epoch()) {
    entries = wal.entries_after_checkpoint();
    if (!snapshot && cutoff && cutoff->max_timestamp && cutoff->epoch == wal.truncation_epoch()) {
      const uint64_t max_ts = *cutoff->max_timestamp;
      std::erase_if(entries, [&](const WalEntry& e) { return e.header.timestamp <= max_ts; });
    }
  }
  if (!entries.empty()) r.changed = true;
  RecordStore& records = r.records;
  std::unique_ptr<sparse::SparseIndex>& sparse = r.sparse;
  // Entries come back checked: a damaged one stops the open before this point.
  for (const WalEntry& entry : entries) {
    try {
      switch (entry.header.entry_type) {
        case WalEntryType::InsertNode: {
          WalInsertData data = parse_wal_insert(entry.data);
          if (records.dimensions() == 0 && !data.vector.empty() && records.slot_count() == 0) {
            records = RecordStore(static_cast<uint32_t>(data.vector.size()));
          }
          std::optional<Json> metadata;
          if (data.metadata) metadata = parse_metadata_text(*data.metadata);
          // The sparse vector is read before anything changes: one that does not hold skips the
          // entry like any payload that does not parse.
          std::optional<sparse::SparseVector> sparse_vector;
          if (data.sparse) sparse_vector = sparse_of(*data.sparse);
          if (r.tokens && data.tokens && data.tokens->dim != r.tokens->dim()) {
            throw StoreError("Logged tokens of dimension " + std::to_string(data.tokens->dim));
          }
          // A vector of the wrong length fails the open with the table's own message.
          const std::optional<uint32_t> old_slot = records.slot_of(data.id);
          const uint32_t slot = records.set(data.id, data.vector, std::move(metadata));
          if (data.no_dense) records.mark_without_dense(slot);
          if (r.tokens) {
            // One entry per slot: a document logged without tokens has none.
            pad_token_entries(*r.tokens, slot);
            r.tokens->add(data.tokens ? std::span<const float>(data.tokens->values)
                                      : std::span<const float>());
          }
          if (sparse && old_slot) sparse->remap_slot(*old_slot, slot);
          if (sparse_vector) {
            if (!sparse) sparse = std::make_unique<sparse::SparseIndex>();
            sparse->insert(slot, *sparse_vector);
          }
          if (data.text) r.text_writes.emplace_back(std::move(data.id), std::move(data.text));
          break;
        }
        case WalEntryType::DeleteNode: {
          std::string id = parse_wal_delete(entry.data).id;
          const std::optional<uint32_t> slot = records.slot_of(id);
          if (records.remove(id)) {
            if (sparse && slot) sparse->remove(*slot);
            r.text_writes.emplace_back(std::move(id), std::nullopt);
          }
          break;
        }
        default:
          break;  // edges: no edge store in this version
      }
    } catch (const StoreError& e) {
      if (std::string_view(e.what()).starts_with("Vector dimension mismatch")) throw;
      // An entry whose payload does not parse is skipped.
    }
  }
  if (r.tokens) pad_token_entries(*r.tokens, records.slot_count());
}

void VectorStore::restore_field_index(Recovery& r) {
  const LorqManifest& manifest = r.file.manifest();
  bool have_index = false;
  if (!r.changed && manifest.metadata_index) {
    try {
      metadata_index_ = MetadataIndex::from_bytes(*manifest.metadata_index);
      have_index = true;
      if (metadata_index_.has_numeric_fields()) {
        records_.for_each_live([&](uint32_t slot, const RecordRef& rec) {
          if (*rec.metadata) metadata_index_.note_number_kinds(slot, **rec.metadata);
        });
      }
    } catch (const std::exception&) {
      // rebuilt below
    }
  }
  if (!have_index) {
    metadata_index_ = MetadataIndex();
    records_.for_each_live([&](uint32_t slot, const RecordRef& rec) {
      if (*rec.metadata) metadata_index_.index_json(slot, **rec.metadata);
    });
  }
}

std::optional<hnsw::SegmentManager> VectorStore::load_saved_graph(Recovery& r) const {
  const LorqPaths& paths = r.file.paths();
  std::optional<hnsw::SegmentManager> loaded;
  try {
    if (!r.file.is_legacy()) {
      if (const auto& list = r.file.segment_list()) {
        loaded.emplace(hnsw::SegmentManager::load_mmap(paths.segments, *list));
      }
    } else if (const uint64_t generation = r.file.get_config("segments_generation").value_or(0);
               generation != 0) {
      loaded.emplace(hnsw::SegmentManager::load_mmap(paths.segments));
      // Format 1.0 wrote the segment list and the database file at different times.
      if (loaded->generation() != generation) loaded.reset();
    }
  } catch (const std::exception&) {
    loaded.reset();  // missing or damaged: rebuilt from the records
  }
  if (!loaded) return loaded;
  const hnsw::SegmentConfig expected = segment_config();
  if (loaded->config().dimensions != expected.dimensions ||
      loaded->config().distance_fn != expected.distance_fn) {
    loaded.reset();
  }
  return loaded;
}

void VectorStore::reconcile_graph(Recovery& r) {
  if (records_.len() == 0 || records_.dimensions() == 0) return;
  const LorqPaths& paths = r.file.paths();
  std::optional<hnsw::SegmentManager> loaded = load_saved_graph(r);
  if (loaded) {
    // The saved graph holds the committed records; those written since are inserted. A graph
    // that names slots the records do not have cannot be this database's.
    const Roaring held = slots_held(*loaded);
    Roaring live;
    records_.for_each_dense([&](uint32_t slot, const RecordRef&) { live.add(slot); });
    if (!held.isEmpty() && held.maximum() >= records_.slot_count()) {
      loaded.reset();
    } else {
      try {
        for (uint32_t slot : live - held) {
          loaded->insert_with_slot(records_.get_by_slot(slot)->vector, slot);
        }
      } catch (const hnsw::HNSWError& e) {
        throw StoreError(std::string("Failed to insert WAL delta vector: ") + e.what());
      }
    }
  }
  if (loaded) {
    loaded->set_pending_merge_dir(paths.segments);
    segments_ = std::make_unique<hnsw::SegmentManager>(std::move(*loaded));
    return;
  }
  try {
    rebuild_index();
  } catch (const StoreError& e) {
    std::string msg = e.what();
    const std::string prefix = "Segment rebuild failed: ";
    if (msg.starts_with(prefix)) msg = msg.substr(prefix.size());
    throw StoreError("Segment build failed: " + msg);
  }
}

VectorStore VectorStore::recover(std::unique_ptr<LorqFile> file) {
  Recovery r(*file);
  load_records(r);
  load_sparse(r);
  load_multivec(r);
  replay_log(r);

  VectorStore store;
  store.records_ = std::move(r.records);
  store.settings_ = file->settings();
  store.rescore_ = store.settings_.quantization;
  store.oversample_ = kDefaultOversample;
  store.auto_compact_threshold_ = 0.25f;
  // A database of the earlier format is written whole by its first commit.
  store.needs_full_rewrite_ = file->is_legacy();

  store.restore_field_index(r);
  store.reconcile_graph(r);
  store.replayed_text_ = std::move(r.text_writes);
  store.sparse_index_ = std::move(r.sparse);
  store.muvera_encoder_ = std::move(r.encoder);
  store.multivec_storage_ = std::move(r.tokens);
  file->release_manifest_records();
  store.storage_ = std::move(file);
  return store;
}

void fill_commit_rows(const RecordStore& records, CommitRequest& request) {
  LorqManifest& rows = request.records;
  rows.deleted = records.deleted();
  records.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    rows.id_to_index.emplace(*rec.id, slot);
    rows.index_to_id.emplace_hint(rows.index_to_id.end(), slot, *rec.id);
    rows.max_node_id = std::max(rows.max_node_id, slot);
    if (*rec.metadata) {
      rows.metadata.emplace_hint(
          rows.metadata.end(), slot,
          (**rec.metadata).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  });
  request.slot_count = records.slot_count();
  request.dimensions = records.dimensions();
  request.vector_of = [&records](uint32_t slot) -> std::span<const float> {
    if (!records.is_live(slot)) return {};
    const auto rec = records.get_by_slot(slot);
    return rec ? rec->vector : std::span<const float>();
  };
}

void VectorStore::flush() {
  // A store that has accumulated many tombstones is compacted before it is saved.
  if (records_.deleted_count() > 0 && records_.tombstone_ratio() > auto_compact_threshold_) {
    compact();
  }
  flush_internal(false);
}

bool VectorStore::has_uncommitted_changes() const {
  if (!storage_) return false;
  const LorqFile& file = *storage_;
  if (needs_full_rewrite_ || file.is_legacy() || file.wal().len() > 0) return true;
  if (!records_.dirty_slots().isEmpty()) return true;
  if (settings_ != file.settings() || records_.dimensions() != file.dimensions()) return true;
  const auto& files = file.manifest().files;
  const bool graph_committed = files && files->segments.has_value();
  if (!segments_) return graph_committed;
  return !graph_committed || segments_->has_unsaved_segments();
}

void VectorStore::flush_internal(bool skip_segments) {
  // Texts first: the commit below empties the log, which is what holds them until then.
  commit_text_index();
  if (!storage_) {
    if (!skip_segments && segments_) segments_->drain_pending_merge();
    return;
  }
  // Nothing changed since the last commit: nothing is written, nothing is forced to disk.
  if (!has_uncommitted_changes()) return;
  // Slot numbers changed since the last commit: the committed segment list no longer describes
  // the records, so it cannot be kept.
  if (needs_full_rewrite_) skip_segments = false;

  CommitRequest request;
  const auto& dir = storage_->paths().segments;
  if (!segments_) {
    request.segments = CommitRequest::Segments::Clear;
  } else if (skip_segments) {
    request.segments = CommitRequest::Segments::Keep;
  } else {
    segments_->set_pending_merge_dir(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw StoreError("Failed to create directory: " + ec.message());
    try {
      request.segment_list = segments_->save_files(dir);
    } catch (const std::exception& e) {
      throw StoreError(std::string("Failed to save segments: ") + e.what());
    }
    request.segments = CommitRequest::Segments::Replace;
  }

  fill_commit_rows(records_, request);
  request.records.metadata_index = metadata_index_.to_bytes();
  if (sparse_index_) {
    request.records.sparse_index_bytes =
        encode_sparse_blob(*sparse_index_, records_.live_without_dense());
  }
  if (multivec_storage_) {
    request.multivec_bytes = multivec_storage_->vectors_to_bytes();
    request.records.multivec_offsets = multivec_storage_->offsets_to_bytes();
  }
  request.settings = settings_;
  request.rewrite_vectors = needs_full_rewrite_;
  const bool replaced_segments = request.segments == CommitRequest::Segments::Replace;

  storage_->commit(std::move(request));
  needs_full_rewrite_ = false;
  records_.take_dirty_slots();  // keeps the record table's change set bounded
  if (replaced_segments) {
    try {
      segments_->remove_unlisted_files(dir);
    } catch (const std::exception&) {
      // Left for the next commit's clean-up.
    }
  }
}

void VectorStore::checkpoint_wal() { flush_internal(/*skip_segments=*/true); }

}  // namespace lorq
