/*
 * Computes CRC-32 through zlib for ranges of any size_t length, and joins the checksums of
 * adjacent ranges without reading their bytes again.
 */
#include "util/crc.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace lorq {

uint32_t crc32_ieee_update(uint32_t crc, const void* data, size_t size) {
  // zlib takes a 32-bit length: feed larger ranges in pieces.
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes and returns finished checksums, so each piece's result feeds the next directly. For
  // size 0 the loop is skipped and crc comes back unchanged, even with a null pointer, for which
  // zlib would return its initial value.
  uLong value = crc;
  while (size > 0) {
    const size_t chunk = std::min<size_t>(size, std::numeric_limits<uInt>::max());
    value = ::crc32(value, p, static_cast<uInt>(chunk));
    p += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(value);
}

uint32_t crc32_ieee(const void* data, size_t size) { return crc32_ieee_update(0, data, size); }

uint32_t crc32_ieee(std::span<const uint8_t> data) {
  return crc32_ieee_update(0, data.data(), data.size());
}

uint32_t crc32_ieee_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

}  // namespace lorq
