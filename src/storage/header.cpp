/*
 * Converts the header page, the manifest header and the footer between structs and their fixed
 * byte layouts. Encoding starts from a zeroed array, so bytes without a field come out as zero,
 * and a page's checksum is written last because it covers what precedes it. Decoding picks the
 * fields out at the same offsets, so an offset changed on one side has to change on the other. An
 * unusable header page or manifest header throws, while an unusable footer gives an empty optional
 * and leaves the reaction to the caller.
 */
#include "storage/header.h"

#include <cstring>
#include <string>

#include "util/crc.h"
#include "util/error.h"

namespace lorq {
namespace {

// Copies through memcpy because a field need not be aligned for its type: the eight-byte count
// sits at offset 12. The bytes keep the host's order, and the caller must ensure that offset plus
// sizeof(T) stays inside the buffer.
template <typename T>
void store(uint8_t* out, size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof(T));
}

template <typename T>
T load(const uint8_t* in, size_t offset) {
  T value;
  std::memcpy(&value, in + offset, sizeof(T));
  return value;
}

// The bound relies on Pq having the highest code: 4 gives Pq, 5 falls back to F32. A code added
// after Pq needs the bound moved, or it would be read as F32.
QuantizationCode quantization_from_byte(uint8_t b) {
  return b <= static_cast<uint8_t>(QuantizationCode::Pq) ? static_cast<QuantizationCode>(b)
                                                         : QuantizationCode::F32;
}

Metric metric_from_byte(uint8_t b) {
  switch (b) {
    case static_cast<uint8_t>(Metric::Cosine):
      return Metric::Cosine;
    case static_cast<uint8_t>(Metric::InnerProduct):
      return Metric::InnerProduct;
    default:
      return Metric::L2;
  }
}

}  // namespace

// ---- LorqHeader ----

std::array<uint8_t, LorqHeader::kSize> LorqHeader::encode() const {
  std::array<uint8_t, kSize> page{};
  uint8_t* p = page.data();
  std::memcpy(p, magic.data(), magic.size());
  store<uint16_t>(p, 4, version_major);
  store<uint16_t>(p, 6, version_minor);
  store<uint32_t>(p, 8, dimensions);
  store<uint64_t>(p, 12, count);
  store<uint8_t>(p, 20, static_cast<uint8_t>(quantization));
  store<uint8_t>(p, 21, static_cast<uint8_t>(metric));
  store<uint32_t>(p, 24, hnsw_m);
  store<uint32_t>(p, 28, hnsw_ef_construction);
  store<uint32_t>(p, 32, hnsw_ef_search);
  store<uint64_t>(p, 40, entry_point);
  // Version 1.0 fails both tests and keeps zeros in the last four bytes; 1.1 passes the second,
  // 2.0 the first. The struct's own version counts here, so a header decoded from a 1.0 page
  // encodes without a checksum again.
  if (version_major > 1 || version_minor >= 1) {
    store<uint32_t>(p, kCrcOffset, crc32_ieee(p, kCrcOffset));
  }
  return page;
}

LorqHeader LorqHeader::decode(std::span<const uint8_t> page) {
  if (page.size() < kSize) {
    throw StoreError("Header page too short: " + std::to_string(page.size()) + " bytes");
  }
  const uint8_t* p = page.data();
  if (std::memcmp(p, kMagic.data(), kMagic.size()) != 0) throw StoreError("Invalid magic bytes");
  LorqHeader h;
  h.version_major = load<uint16_t>(p, 4);
  h.version_minor = load<uint16_t>(p, 6);
  h.dimensions = load<uint32_t>(p, 8);
  h.count = load<uint64_t>(p, 12);
  h.quantization = quantization_from_byte(p[20]);
  h.metric = metric_from_byte(p[21]);
  h.hnsw_m = load<uint32_t>(p, 24);
  h.hnsw_ef_construction = load<uint32_t>(p, 28);
  h.hnsw_ef_search = load<uint32_t>(p, 32);
  h.entry_point = load<uint64_t>(p, 40);
  // The same version test as in encode, made on the version just loaded, since that decides
  // whether the page has a checksum at all.
  if ((h.version_major > 1 || h.version_minor >= 1) &&
      load<uint32_t>(p, kCrcOffset) != crc32_ieee(p, kCrcOffset)) {
    throw StoreError("Header page checksum mismatch - data may be corrupted");
  }
  return h;
}

// ---- ManifestHeader ----

std::array<uint8_t, ManifestHeader::kSize> ManifestHeader::encode() const {
  std::array<uint8_t, kSize> out{};
  store<uint32_t>(out.data(), 0, length);
  store<uint32_t>(out.data(), 4, crc);
  return out;
}

ManifestHeader ManifestHeader::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSize) {
    throw StoreError("Manifest header too short: " + std::to_string(bytes.size()) + " bytes");
  }
  return ManifestHeader{load<uint32_t>(bytes.data(), 0), load<uint32_t>(bytes.data(), 4)};
}

// ---- LorqFooter ----

std::array<uint8_t, LorqFooter::kSize> LorqFooter::encode() const {
  std::array<uint8_t, kSize> out{};
  uint8_t* p = out.data();
  store<uint32_t>(p, 0, magic);
  store<uint32_t>(p, 4, version);
  store<uint64_t>(p, 8, manifest_offset);
  store<uint64_t>(p, 16, total_len);
  store<uint32_t>(p, kCrcOffset, crc32_ieee(p, kCrcOffset));
  return out;
}

std::optional<LorqFooter> LorqFooter::decode_verified(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSize) return std::nullopt;
  // Counts back from the end: given 100 bytes, the footer is taken from offset 36.
  const uint8_t* p = bytes.data() + (bytes.size() - kSize);
  if (load<uint32_t>(p, 0) != kMagic) return std::nullopt;
  if (load<uint32_t>(p, kCrcOffset) != crc32_ieee(p, kCrcOffset)) return std::nullopt;
  LorqFooter f;
  f.magic = kMagic;
  f.version = load<uint32_t>(p, 4);
  f.manifest_offset = load<uint64_t>(p, 8);
  f.total_len = load<uint64_t>(p, 16);
  return f;
}

}  // namespace lorq
