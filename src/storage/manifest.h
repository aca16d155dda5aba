// The manifest: the table of contents written at each flush of the database file, in the compact
// encoding (util/encoding.h). Fields are encoded in declaration order.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorq {

// What a region of the file holds. Encoded as a varint; the discriminant is persisted.
enum class SegmentType : uint8_t {
  Vectors = 0,
  Neighbors = 1,
  InterleavedNode = 2,
  Metadata = 3,
  IndexMetadata = 4,
  Manifest = 5,
  MultiVectors = 6,
  SparseVectors = 7,
};

// A region of the file. Encoded as varint offset, varint length, varint segment type.
struct NodeLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  bool operator==(const NodeLocation&) const = default;
};

// What a committed state keeps outside the database file (format 1.1 on): the raw vector file
// and the graph segments, with what is needed to check them.
struct CommittedFiles {
  uint64_t generation = 0;       // counts commits; never repeats for one database
  uint32_t slot_count = 0;       // the record table's slots, holes and tombstones included
  uint64_t vecs_generation = 0;  // the raw vector file "<base>.vecs.<n>"; 0 = none
  uint64_t vecs_slots = 0;       // rows of it that belong to this state
  uint32_t vecs_crc = 0;         // CRC-32 of those rows
  std::optional<std::string> segments;  // the segment list (JSON text); absent = no graph saved

  bool operator==(const CommittedFiles&) const = default;
};

struct LorqManifest {
  std::vector<NodeLocation> nodes;
  // Always absent as written; kept so that a chain of manifests can be expressed.
  std::optional<uint64_t> prev_manifest;
  uint32_t max_node_id = 0;
  Roaring deleted;
  std::map<std::string, uint32_t> id_to_index;
  std::map<uint32_t, std::string> index_to_id;
  // Slot -> compact JSON text, carried as a byte sequence (not checked or parsed here).
  std::map<uint32_t, std::string> metadata;
  std::optional<std::vector<uint8_t>> metadata_index;
  std::map<std::string, uint64_t> config;
  std::optional<std::vector<uint8_t>> multivec_offsets;
  std::optional<std::vector<uint8_t>> sparse_index_bytes;
  std::optional<std::vector<uint8_t>> edge_store_bytes;
  // Format 1.1 and later: encoded after the fields above (varints, then an optional string).
  std::optional<CommittedFiles> files;

  // Maps are written in key order, so equal manifests encode to equal bytes.
  std::vector<uint8_t> encode() const;
  // Throws DecodeError with the decoder's text for malformed data, "invalid segment type {n}" for
  // an unknown segment type, and "trailing bytes after manifest" when bytes follow the last field.
  // A key that appears twice in a map keeps the value of its last entry.
  // `with_files` says whether the file's format carries `files` (1.1 and later).
  static LorqManifest decode(std::span<const uint8_t> bytes, bool with_files = false);

  bool operator==(const LorqManifest&) const = default;
};

}  // namespace lorq
