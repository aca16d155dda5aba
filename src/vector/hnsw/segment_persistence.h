// Segment files: one frozen segment per file in a store's segments directory, written once and
// memory-mapped read-only when the store is opened (FrozenSegment::save / load_mmap).
//
// All integers little-endian; offsets are bytes from the start of the file.
//
//   0    8   magic "LQSEG" + three zero bytes
//   8    4   format version: 3 is written, 1 to 3 are read
//   12   8   segment id
//   20   1   entry-point flag (1 = present; any other value reads as none)
//   21   4   entry-point node id, only when the flag is 1
//        4   D, then D bytes: the metric discriminant as a varint
//        4   P, then P bytes: HNSWParams as varint m, varint ef_construction, f32 ml, varint seed,
//            u8 max_level, u8 use_quantized_construction (0 or 1)
//        28  u32 len, node_size, neighbors_offset, vector_offset, metadata_offset, dimensions,
//            max_neighbors (the NodeStorage layout)
//        pad version 2: zeros up to a multiple of 64, pad = (7 - (D + P + 4 * flag)) mod 64
//   data offset: len x node_size bytes, the node records exactly as in memory (64-byte aligned in
//                version 2, so the mapped records keep their in-memory alignment)
//        8   version 2 and 3: A, the auxiliary length; then A bytes of
//            NodeStorage::serialize_auxiliary
//        16  version 3: the trailer (below)
//
// Varints: 7 bits per byte, least significant group first, high bit set on all bytes but the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/metric.h"
#include "vector/hnsw/types.h"

namespace lorq::hnsw {

class FrozenSegment;

namespace segment_file {

inline constexpr std::array<uint8_t, 8> kMagic = {'L', 'Q', 'S', 'E', 'G', 0, 0, 0};
inline constexpr uint32_t kVersion = 3;
// Version 3 ends with a trailer: u64 content length (the bytes before the trailer), u32 CRC-32 of
// those bytes, the 4 bytes "LQSE". Both are checked before anything of the file is used.
inline constexpr size_t kTrailerBytes = 16;
inline constexpr std::array<uint8_t, 4> kTrailerMagic = {'L', 'Q', 'S', 'E'};
inline constexpr uint32_t kMaxEncodingBytes = 4096;         // cap of D and P
inline constexpr uint64_t kMaxAuxiliaryBytes = 1ull << 30;  // cap of A
inline constexpr size_t kDataAlignment = 64;
// Bytes before the padding without the entry point, D and P: 8 + 4 + 8 + 1 + 4 + 4 + 28.
inline constexpr size_t kFixedHeaderBytes = 57;

// --- compact encodings (decoders throw HNSWError Serialization) ---
void put_varint(std::vector<uint8_t>& out, uint64_t value);
// One varint of at most max_bits bits (32 or 64) starting at bytes[pos]; advances pos.
uint64_t get_varint(std::span<const uint8_t> bytes, size_t& pos, unsigned max_bits);
std::vector<uint8_t> encode_metric(Metric metric);
Metric decode_metric(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_params(const HNSWParams& params);
HNSWParams decode_params(std::span<const uint8_t> bytes);
// Zero bytes between the header and the node region in version 2.
size_t header_padding(size_t metric_len, size_t params_len, bool has_entry_point);

// "segment_{id}.bin", and its inverse (absent for any other name).
std::string file_name(uint64_t id);
std::optional<uint64_t> parse_file_name(std::string_view name);

// Which file on disk a segment was written to or mapped from: a manager trusts an existing
// segment file only when it is still that same file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// FrozenSegment::load_mmap that also reports the identity of the file it mapped.
std::shared_ptr<const FrozenSegment> load(const std::filesystem::path& path,
                                          FileIdentity* identity);

}  // namespace segment_file
}  // namespace lorq::hnsw
