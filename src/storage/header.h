// The fixed-layout pages of the database file: the 4096-byte header page at offset 0, the 8-byte
// header in front of each manifest, and the 64-byte footer at the end of the file. Every integer
// is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "types/metric.h"

namespace lorq {

// How vectors are stored. The discriminant is persisted: never renumber.
enum class QuantizationCode : uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

// The header page. Layout (byte offset, width):
//   0 4 magic "LORQ"          4 2 version_major     6 2 version_minor     8 4 dimensions
//  12 8 count (unaligned)    20 1 quantization     21 1 metric           22 2 reserved zero
//  24 4 hnsw_m               28 4 hnsw_ef_construction                   32 4 hnsw_ef_search
//  36 4 reserved zero        40 8 entry_point      48..4091 reserved zero
//  4092 4 from version 1.1: CRC-32 of bytes 0..4091 (zero in 1.0 files, which are not checked)
struct LorqHeader {
  static constexpr size_t kSize = 4096;
  static constexpr std::array<uint8_t, 4> kMagic = {'L', 'O', 'R', 'Q'};
  static constexpr uint16_t kVersionMajor = 1;
  // 1.1: the header page carries a checksum and the manifest describes the raw vector file and
  // the graph segments of the committed state. 1.0 files are still read.
  static constexpr uint16_t kVersionMinor = 1;
  static constexpr size_t kCrcOffset = 4092;

  std::array<uint8_t, 4> magic = kMagic;
  uint16_t version_major = kVersionMajor;
  uint16_t version_minor = kVersionMinor;
  uint32_t dimensions = 0;
  uint64_t count = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  uint64_t entry_point = 0;

  // The whole page, reserved bytes zero.
  std::array<uint8_t, kSize> encode() const;
  // Reads the first kSize bytes of `page`. Throws StoreError when fewer are given
  // ("Header page too short: {n} bytes") or the magic is wrong ("Invalid magic bytes"). The
  // versions are returned as stored (the caller decides what it can open). From version 1.1 on, a
  // checksum mismatch throws "Header page checksum mismatch - data may be corrupted". Unknown codes are read
  // leniently: a quantization byte above 4 as F32; a metric byte 1 as Cosine, 2 as InnerProduct,
  // anything else as L2. Reserved bytes are ignored.
  static LorqHeader decode(std::span<const uint8_t> page);

  bool operator==(const LorqHeader&) const = default;
};

// In front of each manifest: its byte length and the CRC-32 of those bytes.
struct ManifestHeader {
  static constexpr size_t kSize = 8;

  uint32_t length = 0;
  uint32_t crc = 0;

  std::array<uint8_t, kSize> encode() const;
  // Throws StoreError "Manifest header too short: {n} bytes" when fewer than kSize bytes are given.
  static ManifestHeader decode(std::span<const uint8_t> bytes);

  bool operator==(const ManifestHeader&) const = default;
};

// The last 64 bytes of a cleanly written file. Layout (byte offset, width):
//   0 4 magic 0x0DEDB002    4 4 version 1    8 8 manifest_offset
//  16 8 total_len (the offset at which the footer begins)    24..59 reserved zero
//  60 4 CRC-32 of bytes 0..59
struct LorqFooter {
  static constexpr size_t kSize = 64;
  static constexpr uint32_t kMagic = 0x0DEDB002;
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kCrcOffset = 60;

  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint64_t manifest_offset = 0;
  uint64_t total_len = 0;

  // Computes the CRC.
  std::array<uint8_t, kSize> encode() const;
  // Reads the last kSize bytes of `bytes` (normally exactly the file's last 64). Absent when fewer
  // are given, or when the magic or the CRC does not match; the version is not examined.
  static std::optional<LorqFooter> decode_verified(std::span<const uint8_t> bytes);

  bool operator==(const LorqFooter&) const = default;
};

}  // namespace lorq
