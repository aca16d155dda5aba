// CRC-32 (IEEE 802.3, the zlib polynomial) over byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lorq {

uint32_t crc32_ieee(std::span<const uint8_t> data);
uint32_t crc32_ieee(const void* data, size_t size);

// Continues a running checksum: crc32_ieee_update(crc32_ieee(a), b) == crc32_ieee(a ++ b).
// Start from 0 for an empty prefix.
uint32_t crc32_ieee_update(uint32_t crc, const void* data, size_t size);

// The checksum of a ++ b from crc32_ieee(a), crc32_ieee(b) and b's length.
uint32_t crc32_ieee_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace lorq
