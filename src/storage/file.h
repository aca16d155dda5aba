// LorqFile: the open database file of a persistent store and the sibling files named after it.
//
// A database opened at path p lives in p.lorq (or p itself when it already ends in ".lorq"), with
// the write-ahead log p.wal, the raw vectors p.vecs.<n> and the graph segments directory
// p.segments, where p is the database file's path without its ".lorq" extension, made absolute.
// Both spellings of a path ("db" and "db.lorq") therefore reach the same set of files, and a later
// change of the working directory cannot redirect a flush.
//
// One commit point. A commit writes everything new under names the committed state does not use
// (rows appended past the committed ones, a new raw vector file, new segment files), then replaces
// the database file by one atomic rename: that rename is the only step that switches to the new
// state. Files of the old state are removed only after it. A crash at any moment leaves either the
// old or the new state complete.
//
// Every byte read back is checked: the header page, the manifest and the footer carry CRC-32s; the
// manifest records the length and CRC-32 of the raw vectors that belong to it; segment files carry
// their own. Damage is reported as an error naming the file, and opening changes nothing on disk.
//
// The database file is held open with an exclusive advisory lock (flock) for the handle's whole
// life, including across every rewrite: a rewrite locks its temporary file before renaming it over
// the database file, so no second process can get in between.
//
// This layer knows nothing of the store: it takes and returns rows. Used only under the owning
// store's exclusive lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "storage/header.h"
#include "storage/manifest.h"
#include "storage/records_snapshot.h"
#include "storage/settings.h"
#include "storage/wal.h"
#include "types/metric.h"
#include "util/file_io.h"

namespace lorq {

struct LorqPaths {
  std::string given;           // the path as the caller passed it
  std::filesystem::path base;  // absolute, without the ".lorq" extension
  std::filesystem::path lorq;
  std::filesystem::path wal;
  std::filesystem::path segments;
  // The text index, one SQLite database (with "-wal" and "-shm" beside it while open); present
  // once text search was enabled.
  std::filesystem::path text;
  // Written by earlier versions; read when such a database is opened, removed by its first commit.
  std::filesystem::path legacy_vecs;
  std::filesystem::path legacy_records;

  static LorqPaths resolve(const std::string& path);
  // The raw vector file of a generation: "<base>.vecs.<n>".
  std::filesystem::path vecs(uint64_t generation) const;
  // Raw vector files of any generation present in the directory, with their generations.
  std::vector<std::pair<uint64_t, std::filesystem::path>> vecs_files() const;
  // Whether any file holding data of this database exists besides the database file and the log
  // (raw vectors, a records snapshot, segment files): opening without a database file is then
  // damage, not a new database.
  bool data_files_exist() const;
  // Every file and directory of the database that exists, the database file first.
  std::vector<std::filesystem::path> existing_files() const;
};

// Removes every file of the database at `paths`, the database file last, so that an interrupted
// removal leaves a database file that can be removed again rather than data files without one.
// The database must not be open.
void remove_database(const LorqPaths& paths);

// The database file's name for a path: the path itself when its last component ends in ".lorq"
// with at least one character before the dot; otherwise the path with ".lorq" appended.
std::string compute_lorq_path(const std::string& path);

// (log epoch, highest timestamp) recorded by the last commit.
struct ReplayCutoff {
  uint64_t epoch = 0;
  std::optional<uint64_t> max_timestamp;
};

// What a commit writes.
struct CommitRequest {
  // Record rows: id_to_index, index_to_id, metadata, deleted, max_node_id and the blobs of the
  // metadata index, the sparse index and the token offsets. Config and files are filled in by the
  // commit.
  LorqManifest records;
  uint32_t slot_count = 0;
  uint32_t dimensions = 0;
  DatabaseSettings settings;
  // A slot's vector; empty for holes and tombstones (written as zeros).
  std::function<std::span<const float>(uint32_t slot)> vector_of;
  // Multi-vector databases: the token vectors (their offsets go in `records`).
  std::optional<std::vector<uint8_t>> multivec_bytes;
  // Slots were renumbered since the last commit: the raw vectors go to a new file.
  bool rewrite_vectors = false;
  enum class Segments { Keep, Replace, Clear };
  Segments segments = Segments::Keep;  // Keep: the committed segment list stays valid
  std::string segment_list;            // with Replace
};

class LorqFile {
 public:
  // Creates the database file with an empty record table and the given settings, after creating
  // an empty log unless one exists (a log found under the path is kept and replayed into the new
  // database).
  static std::unique_ptr<LorqFile> create(const LorqPaths& paths, uint32_t dimensions,
                                          const DatabaseSettings& settings);
  // Opens an existing database file and its log; fails with the messages of a damaged or locked
  // file.
  static std::unique_ptr<LorqFile> open(const LorqPaths& paths);

  ~LorqFile() = default;
  LorqFile(const LorqFile&) = delete;
  LorqFile& operator=(const LorqFile&) = delete;

  const LorqPaths& paths() const { return paths_; }
  // The header page as last read or written (its settings fields are written from the commit's
  // settings).
  const LorqHeader& header() const { return header_; }
  // The stored settings and vector length: the header page's, overridden by the configuration
  // keys that carry them.
  DatabaseSettings settings() const;
  uint32_t dimensions() const { return header_.dimensions; }
  const LorqManifest& manifest() const { return manifest_; }
  // Written before the checksummed layout (format 1.0): read with the rules of that version.
  bool is_legacy() const { return !manifest_.files.has_value(); }
  // The committed token vectors of a multi-vector database (checked against their checksum at
  // open), until released.
  const std::optional<std::vector<uint8_t>>& multivec_bytes() const { return multivec_bytes_; }
  // Releases the memory the manifest's records and blobs take once the store has been rebuilt
  // from them.
  void release_manifest_records();

  std::optional<uint64_t> get_config(const std::string& key) const;

  Wal& wal() { return *wal_; }
  const Wal& wal() const { return *wal_; }
  std::optional<ReplayCutoff> manifest_wal_replay_cutoff() const;

  // The committed state's raw vectors, slot j's row at j x dimensions, checked against the
  // length and checksum the manifest records (throws naming the file). Empty without any.
  std::vector<float> read_vectors(uint32_t dimensions) const;
  // The committed state's slot count (format 1.0: 0, unknown).
  uint32_t slot_count() const { return manifest_.files ? manifest_.files->slot_count : 0; }
  // The committed segment list, if any.
  const std::optional<std::string>& segment_list() const;

  // Format 1.0 only: the records snapshot when it is newer than the database file. Throws
  // naming the file when a snapshot that may be newer cannot be read.
  std::optional<SlimRecordsSnapshot> load_legacy_records_snapshot() const;

  // Writes the new state and switches to it with one rename of the database file; then empties
  // the log and removes what only the old state used. A failure before the rename leaves the old
  // state (files and this handle) as it was; nothing after the rename fails the call.
  // The request's record maps are moved out.
  void commit(CommitRequest&& request);

 private:
  LorqFile(LorqPaths paths, file_io::File file) : paths_(std::move(paths)), file_(std::move(file)) {}
  // Writes `bytes` as the new database file: temporary file, forced to disk, locked, renamed
  // over the old one, directory forced. The lock is held throughout.
  void replace_database_file(const std::vector<uint8_t>& bytes);
  // The header page, the token segment (when given) at the first data boundary, then the
  // manifest at `manifest_offset` and the footer.
  std::vector<uint8_t> encode_file(const LorqManifest& manifest, size_t manifest_offset,
                                   std::span<const uint8_t> tokens = {}) const;
  // The raw vector part of a commit: the new file state (generation, rows, checksum).
  CommittedFiles write_vectors(const CommitRequest& request, uint64_t generation);
  void remove_superseded_files() noexcept;

  LorqPaths paths_;
  file_io::File file_;
  LorqHeader header_;
  LorqManifest manifest_;
  std::map<std::string, uint64_t> config_;
  std::optional<MultiVectorSettings> multi_vector_;
  std::optional<std::vector<uint8_t>> multivec_bytes_;
  std::unique_ptr<Wal> wal_;
};

}  // namespace lorq
