// LorqFile: the open database file of a persistent store and the sibling files named after it.
//
// A database opened at path p lives in p.lorq (or p itself when it already ends in ".lorq"), with
// the write-ahead log p.wal (+ p.wal.meta), the raw vectors p.vecs, the records snapshot p.records
// and the graph segments directory p.segments, where p is the database file's path without its
// ".lorq" extension, made absolute. Both spellings of a path ("db" and "db.lorq") therefore reach the
// same set of files, and a later change of the working directory cannot redirect a flush.
//
// The database file is held open with an exclusive advisory lock (flock) for the handle's whole
// life, including across every rewrite: a rewrite locks its temporary file before renaming it over
// the database file, so no second process can get in between.
//
// Used only under the owning store's exclusive lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "lorq/header.h"
#include "lorq/manifest.h"
#include "lorq/records_snapshot.h"
#include "lorq/wal.h"
#include "types/metric.h"

namespace lorq {

class RecordStore;

struct LorqPaths {
  std::string given;                 // the path as the caller passed it
  std::filesystem::path base;        // absolute, without the ".lorq" extension
  std::filesystem::path lorq;
  std::filesystem::path wal;
  std::filesystem::path vecs;
  std::filesystem::path records;
  std::filesystem::path segments;

  static LorqPaths resolve(const std::string& path);
};

// The database file's name for a path: the path itself when its last component ends in ".lorq"
// with at least one character before the dot; otherwise the path with ".lorq" appended.
std::string compute_lorq_path(const std::string& path);

// Blobs handed to a rewrite of the database file.
struct CheckpointOptions {
  std::optional<std::vector<uint8_t>> metadata_index_bytes;
  std::optional<std::vector<uint8_t>> sparse_index_bytes;
  std::optional<std::vector<uint8_t>> edge_store_bytes;
};

// (log epoch, highest timestamp) recorded by the last rewrite of the database file.
struct ReplayCutoff {
  uint64_t epoch = 0;
  std::optional<uint64_t> max_timestamp;
};

class LorqFile {
 public:
  // Creates (or replaces) the database file with an empty record table, the given header and
  // configuration. Opens any log found under the same path as it is.
  static std::unique_ptr<LorqFile> create(const LorqPaths& paths, const LorqHeader& header,
                                          const std::map<std::string, uint64_t>& config);
  // Opens an existing database file; fails with the messages of a damaged or locked file.
  static std::unique_ptr<LorqFile> open(const LorqPaths& paths);

  ~LorqFile();
  LorqFile(const LorqFile&) = delete;
  LorqFile& operator=(const LorqFile&) = delete;

  const LorqPaths& paths() const { return paths_; }
  const LorqHeader& header() const { return header_; }
  LorqHeader& header() { return header_; }
  const LorqManifest& manifest() const { return manifest_; }
  // Releases the memory the manifest's records take once the store has been rebuilt from them.
  void release_manifest_records();

  std::optional<uint64_t> get_config(const std::string& key) const;
  void put_config(const std::string& key, uint64_t value) { config_[key] = value; }
  void erase_config(const std::string& key) { config_.erase(key); }
  void put_quantization_mode();

  Wal& wal() { return *wal_; }
  const Wal& wal() const { return *wal_; }
  std::optional<ReplayCutoff> manifest_wal_replay_cutoff() const;

  // Rewrites the database file completely from the record table, then truncates the log. The old
  // file stays valid until the new one is in place.
  void write_lorq_manifest(const RecordStore& records, const CheckpointOptions& options);

  // --- raw vector file ---
  bool has_vecs() const { return vecs_fd_ >= 0; }
  // Writes every slot's vector (zeros for tombstones and holes) into a new raw vector file that
  // replaces the old one by rename.
  void write_vecs_full(const RecordStore& records);
  // Writes the given slots in place, growing the file to the table's slot count first.
  void write_vecs_dirty(const RecordStore& records, const Roaring& dirty);
  // The raw vector file's contents: slot j's vector starts at j x dimensions. Empty without one.
  std::vector<float> read_vecs(uint32_t dimensions) const;

  // --- records snapshot ---
  // Slots changed since the graph segments were last saved; a records snapshot carries them so
  // that an open can insert exactly those into the saved graph.
  Roaring& accumulated_dirty() { return accumulated_dirty_; }
  void write_records_snapshot(const RecordStore& records, const Roaring& dirty, uint64_t epoch);
  // The snapshot when it is newer than the database file. Throws StoreError naming the file when a
  // snapshot that may be newer cannot be read.
  std::optional<SlimRecordsSnapshot> load_fresh_records_snapshot() const;

 private:
  LorqFile(LorqPaths paths, int fd) : paths_(std::move(paths)), fd_(fd) {}
  // Writes `bytes` as the new database file: temporary file, forced to disk, locked, renamed
  // over the old one, directory forced. The lock is held throughout.
  void replace_database_file(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> encode_file(const LorqManifest& manifest, size_t manifest_offset) const;
  void open_vecs_if_present();

  LorqPaths paths_;
  int fd_ = -1;
  LorqHeader header_;
  LorqManifest manifest_;
  std::map<std::string, uint64_t> config_;
  std::unique_ptr<Wal> wal_;
  int vecs_fd_ = -1;
  Roaring accumulated_dirty_;
};

// Forces a directory entry change (create, rename, unlink) in `dir` to disk.
void sync_directory(const std::filesystem::path& dir);

}  // namespace lorq
