// The write-ahead log: every single-record write to a persistent store is appended here before the
// call returns, so writes made since the database file was last rewritten survive a crash.
//
// Files (all integers little-endian):
//   <path>       a sequence of entries, no file header. Each entry is a 20-byte header
//                (u8 entry_type, 3 zero bytes, u64 timestamp, u32 data_len, u32 checksum = CRC-32
//                of the payload, 0 when it is empty) followed by data_len payload bytes.
//   <path>.meta  32 bytes: 24 zero bytes, then the truncation epoch (u64). Any other length, such
//                as the older 24-byte layout, reads as epoch 0.
//
// The truncation epoch counts how often the log has been emptied; it only ever grows, also across
// reopening an empty log, so a database file can tell which generation of the log it has absorbed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lorq/wal_payload.h"
#include "util/background_sync.h"

namespace lorq {

inline constexpr uint32_t kWalMaxDataLen = 104857600;
inline constexpr size_t kWalHeaderSize = 20;
inline constexpr size_t kWalMetaSize = 32;

// Values outside this list are unknown types: the log skips them.
enum class WalEntryType : uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  Checkpoint = 100,
};

bool is_known_wal_entry_type(uint8_t raw_type);

struct WalEntryHeader {
  WalEntryType entry_type{};
  uint8_t raw_type = 0;  // the type byte as stored (equal to entry_type, kept for unknown types)
  uint64_t timestamp = 0;
  uint32_t data_len = 0;
  uint32_t checksum = 0;
};

// The 20 bytes of a header as stored; the type byte written is entry_type.
std::array<uint8_t, kWalHeaderSize> encode_wal_header(const WalEntryHeader& header);
WalEntryHeader decode_wal_header(std::span<const uint8_t, kWalHeaderSize> bytes);

struct WalEntry {
  WalEntryHeader header;
  std::vector<uint8_t> data;

  // Builders fill type, data_len and checksum; the timestamp is assigned by Wal::append.
  // Strings, vectors and metadata over the decoders' caps, or strings that are not UTF-8, are
  // refused with the decoders' messages (see wal_payload.h).
  static WalEntry insert_node(std::string_view id, std::span<const float> vector,
                              std::string_view metadata_json /* empty = none */);
  static WalEntry delete_node(std::string_view id);
  static WalEntry insert_edge(std::string_view from, std::string_view to, std::string_view type,
                              float weight, std::optional<std::string_view> metadata_json);
  static WalEntry delete_edge(std::string_view from, std::string_view to, std::string_view type);

  bool checksum_ok() const;  // CRC of data equals header.checksum (empty payload: checksum == 0)
};

// One open log and its metadata file. Not thread-safe: the owner serialises calls. Errors of the
// operating system throw StoreError "write-ahead log: <what> failed: <strerror>".
class Wal {
 public:
  // Opens or creates the log and "<path>.meta". A metadata file that cannot be opened leaves the
  // log usable with epoch 0. Scans the headers to count entries of known types and find the
  // largest timestamp; a header with data_len over kWalMaxDataLen throws "WAL entry has
  // suspicious data_len: {} bytes (max: {})". Bytes after the last complete entry (a torn tail
  // left by a crash mid-append) are cut off and the cut is made durable, so new entries follow
  // valid ones.
  static Wal open(const std::filesystem::path& path);
  // A new empty log at `path` (replacing any file there).
  static Wal create(const std::filesystem::path& path, uint64_t epoch, uint64_t first_timestamp);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal();

  // Assigns entry.header.timestamp = next_timestamp() (the timestamp is used up even when the
  // write fails), sets data_len and checksum from entry.data, and writes header and payload with
  // one vectored write at the end of the log. Does not sync. On failure the log is cut back to its
  // previous length before the error is thrown. A payload over kWalMaxDataLen is refused up front
  // with "WAL entry has suspicious data_len: {} bytes (max: {})" and uses no timestamp.
  void append(WalEntry& entry);
  void sync();  // fdatasync: everything appended so far is durable once this returns
  // The same in two halves: start_sync() begins forcing everything appended so far to disk on a
  // thread of the log's own and returns at once; wait_sync() returns when it is durable (or
  // throws like sync()). The caller does other work in between and appends nothing.
  void start_sync();
  void wait_sync();

  // Empties the log: len() becomes 0, next_timestamp() keeps counting, the epoch grows by one.
  // The new epoch is written and synced to the metadata file before the log is cut, so a crash in
  // between leaves the old entries in place under the newer epoch, never an emptied log under an
  // older one. If the metadata cannot be written the epoch stays and nothing is cut.
  void truncate();

  uint64_t len() const { return entry_count_; }  // entries of known types
  uint64_t truncation_epoch() const { return epoch_; }
  std::optional<uint64_t> max_timestamp() const;  // next_timestamp() - 1 while len() > 0
  uint64_t next_timestamp() const { return next_timestamp_; }

  // Reads the log from the start (positioned reads; appends are unaffected) and returns, in order,
  // the entries that follow the last Checkpoint entry, or all of them when there is none. Entries
  // of unknown type and entries whose checksum does not match are left out; a torn tail ends the
  // read. A header with data_len over kWalMaxDataLen throws "WAL entry has suspicious data_len:
  // {} bytes" (known types) or "... bytes (max: {})" (unknown types).
  std::vector<WalEntry> entries_after_checkpoint() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Wal() = default;
  void scan_and_repair();
  void write_epoch(uint64_t epoch);
  void close_all() noexcept;

  std::filesystem::path path_;
  std::filesystem::path meta_path_;
  int fd_ = -1;
  int meta_fd_ = -1;  // -1 when the metadata file could not be opened
  uint64_t end_ = 0;  // where the next entry goes
  uint64_t entry_count_ = 0;
  uint64_t next_timestamp_ = 0;
  uint64_t epoch_ = 0;
  std::unique_ptr<BackgroundSync> syncer_;  // created on first use
};

}  // namespace lorq
