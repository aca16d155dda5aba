// The records snapshot file: the ID table, tombstones, per-slot metadata, the slots changed since
// the last flush and the write-ahead log's truncation epoch, in fixed-width little-endian fields:
//   "LREC", u32 version (2), u32 id count,
//   per ID: u32 byte length, UTF-8 bytes, u32 slot,
//   u32 byte length + tombstone bitmap (Roaring portable),
//   u32 metadata count, per entry: u32 slot, u32 byte length, compact JSON text,
//   u32 byte length + dirty-slot bitmap (Roaring portable),
//   u64 log truncation epoch.
// Pure bytes: writing the file (temp file, fsync, rename) belongs to the file handle.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace lorq {

// Write-time limits shared by the write-ahead log and the store.
inline constexpr size_t kMaxIdBytes = 65536;
inline constexpr size_t kMaxVectorValues = 1048576;
inline constexpr size_t kMaxMetadataBytes = 16777216;

// What a snapshot may hold; larger values mark it as damaged.
inline constexpr uint32_t kRecordsSnapshotVersion = 2;
inline constexpr size_t kSnapshotMaxIds = 100'000'000;
inline constexpr size_t kSnapshotMaxBitmapBytes = 16 * 1024 * 1024;
inline constexpr size_t kSnapshotMaxMetadataEntries = 100'000'000;

struct SlimRecordsSnapshot {
  std::unordered_map<std::string, uint32_t> id_to_slot;
  Roaring deleted;
  std::map<uint32_t, std::string> metadata;  // slot -> JSON text as stored (the caller parses it)
  Roaring dirty_since_flush;
  uint64_t wal_truncation_epoch = 0;
};

// IDs are written in byte order and metadata in slot order, so equal snapshots give equal bytes.
// Throws StoreError ("records snapshot: {what} {n} exceeds maximum {cap}") for content that the
// decoder would refuse.
std::vector<uint8_t> encode_records_snapshot(const SlimRecordsSnapshot& snapshot);

// Absent when the bytes are not a snapshot this version reads: fewer than 8 bytes, a wrong magic,
// or a version other than 2. Throws StoreError for a damaged one: a field running past the end
// ("failed to fill whole buffer"), an ID that is not UTF-8 ("records snapshot: ID is not valid
// UTF-8"), a malformed bitmap ("records snapshot: invalid {tombstone|dirty-slot} bitmap"), or a
// count or length above its cap ("records snapshot: {what} {n} exceeds maximum {cap}", what being
// "id count", "ID length", "tombstone bitmap length", "metadata count", "metadata length" or
// "dirty-slot bitmap length"). Counts are also checked against the bytes remaining before anything
// is allocated. Fewer than 8 bytes left for the epoch read as epoch 0; bytes after it are
// ignored. An ID or slot listed twice keeps its last entry. Metadata JSON is not parsed here.
std::optional<SlimRecordsSnapshot> decode_records_snapshot(std::span<const uint8_t> bytes);

}  // namespace lorq
