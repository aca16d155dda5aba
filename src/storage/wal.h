// The write-ahead log: every single-record write to a persistent store is appended here before the
// call returns, so writes made since the database file was last rewritten survive a crash.
//
// File layout, version 2 (all integers little-endian):
//   file header, 40 bytes: magic "LORQWAL\0", u32 version = 2, u32 0, u64 truncation epoch,
//     u64 first timestamp, u32 0, u32 CRC-32 of the 36 bytes before it.
//   then entries, each a 24-byte header (u8 entry_type, 3 zero bytes, u64 timestamp, u32 data_len,
//     u32 CRC-32 of the payload (0 when it is empty), u32 CRC-32 of the 20 header bytes before it)
//     followed by data_len payload bytes.
//
// The truncation epoch counts how often the log has been emptied. The first timestamp is the lowest
// one an entry of this file may carry: numbering continues from it when the log holds no entry, so
// timestamps never restart. Both sit in the header, which is only ever replaced as a whole (new
// file, sync, rename), so neither can be lost or go back.
//
// Damage: the first entry that is incomplete or fails a check ends the log if nothing valid follows
// it (a crash mid-append left a torn tail, which opening cuts off); if a valid entry starts at any
// later byte, the log is corrupt and opening refuses it without changing the file.
//
// Older logs (version 1) have no file header, 20-byte entry headers (the first 20 bytes above,
// without their own checksum) and keep the epoch in "<path>.meta" (32 bytes: 24 zero bytes, then
// the u64 epoch; any other length reads as epoch 0). Opening one converts it to version 2 at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/wal_payload.h"
#include "util/background_sync.h"
#include "util/file_io.h"

namespace lorq {

inline constexpr uint32_t kWalMaxDataLen = 104857600;
inline constexpr uint32_t kWalFormatVersion = 2;
inline constexpr size_t kWalFileHeaderSize = 40;
inline constexpr size_t kWalEntryHeaderSize = 24;
inline constexpr size_t kWalLegacyEntryHeaderSize = 20;
inline constexpr size_t kWalLegacyMetaSize = 32;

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
  uint32_t checksum = 0;  // of the payload
};

// The 24 bytes of an entry header as stored, its own checksum included; the type byte written is
// entry_type. The first 20 bytes are the whole header of a version-1 log.
std::array<uint8_t, kWalEntryHeaderSize> encode_wal_header(const WalEntryHeader& header);
// The fields of the first 20 bytes; checks nothing.
WalEntryHeader decode_wal_header(std::span<const uint8_t, kWalLegacyEntryHeaderSize> bytes);

struct WalFileHeader {
  uint64_t truncation_epoch = 0;
  uint64_t first_timestamp = 0;
};

std::array<uint8_t, kWalFileHeaderSize> encode_wal_file_header(const WalFileHeader& header);

struct WalEntry {
  WalEntryHeader header;
  std::vector<uint8_t> data;

  // Builders fill type, data_len and checksum; the timestamp is assigned by Wal::append.
  // Strings, vectors and metadata over the decoders' caps, or strings that are not UTF-8, are
  // refused with the decoders' messages (see wal_payload.h).
  static WalEntry insert_node(std::string_view id, std::span<const float> vector,
                              std::string_view metadata_json /* empty = none */,
                              const WalInsertExtras& extras = {});
  static WalEntry delete_node(std::string_view id);
  static WalEntry insert_edge(std::string_view from, std::string_view to, std::string_view type,
                              float weight, std::optional<std::string_view> metadata_json);
  static WalEntry delete_edge(std::string_view from, std::string_view to, std::string_view type);

  bool checksum_ok() const;  // CRC of data equals header.checksum (empty payload: checksum == 0)
};

// One open log. Not thread-safe: the owner serialises calls.
//
// Errors: a failed append or sync throws StoreError "write-ahead log: <what> failed: <strerror>";
// other file operations throw the file layer's errors ("Failed to open {path}: ..."). A damaged
// file throws "Write-ahead log {path} is damaged: <what>" (file header) or "Write-ahead log {path}
// is damaged at offset {pos}: <what>; later entries exist" (an entry), and the file stays as it
// was.
class Wal {
 public:
  // Replaces whatever is at `path` by an empty log with this header, atomically (temporary file
  // "<path>.tmp", sync, rename, directory sync), and opens it for appending. A leftover
  // "<path>.meta" of an older log is removed afterwards (best effort).
  static Wal create(const std::filesystem::path& path, uint64_t epoch, uint64_t first_timestamp);

  // Opens an existing log (a missing file throws "Failed to open {path}: ..."). Checks every
  // header and payload checksum, counts the entries of known types and cuts off a torn tail,
  // making the cut durable so new entries follow valid ones. A version-1 log is read with its own
  // rules (a header with data_len over kWalMaxDataLen throws "WAL entry has suspicious data_len:
  // {} bytes (max: {})", entries with a wrong checksum are dropped, a torn tail ends it) and
  // replaced at once by a version-2 log with the same entries, timestamps and epoch; its ".meta"
  // file is removed after that.
  static Wal open(const std::filesystem::path& path);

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

  // Empties the log: replaces the file, as create() does, by an empty log with the epoch grown by
  // one and the first timestamp next_timestamp(), then appends go to the new file. There is always
  // a whole log at the path: the old one or the new one. On failure before the rename nothing
  // changes; if only the directory sync after the rename fails, the log switches to the new file
  // (that is what the path now holds) and the error is still thrown.
  void truncate();

  // Where the log ends now. cut_back(position) drops everything appended after it (synced), for
  // entries that must be in the log all together or not at all; their timestamps stay used up.
  // Throws like append() or sync().
  struct Position {
    uint64_t end = 0;
    uint64_t entry_count = 0;
  };
  Position position() const { return {end_, entry_count_}; }
  void cut_back(const Position& position);

  uint64_t len() const { return entry_count_; }  // entries of known types
  uint64_t truncation_epoch() const { return epoch_; }
  std::optional<uint64_t> max_timestamp() const;  // next_timestamp() - 1 while len() > 0
  // max(first timestamp of the file, highest timestamp of an entry of known type + 1)
  uint64_t next_timestamp() const { return next_timestamp_; }

  // Reads the log from the start (positioned reads; appends are unaffected) and returns, in order,
  // the entries of known types that follow the last Checkpoint entry, or all of them when there is
  // none. A torn tail ends the read; damage with valid entries after it throws as open() does.
  std::vector<WalEntry> entries_after_checkpoint() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Wal() = default;
  static Wal open_current(file_io::File file, const WalFileHeader& header);
  void close_all() noexcept;

  std::filesystem::path path_;
  file_io::File file_;
  uint64_t end_ = 0;  // where the next entry goes
  uint64_t entry_count_ = 0;
  uint64_t next_timestamp_ = 0;
  uint64_t epoch_ = 0;
  std::unique_ptr<BackgroundSync> syncer_;  // created on first use; holds file_'s descriptor
};

}  // namespace lorq
