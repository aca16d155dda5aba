// Byte-building helpers shared by the file-format tests.
#pragma once

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error_capture.h"
#include "util/error.h"

namespace lorq::format_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes le64(uint64_t v) { return cat({le32(uint32_t(v)), le32(uint32_t(v >> 32))}); }

// The portable serialisation of an empty bitmap: cookie 12346 and a zero container count.
inline const Bytes kEmptyBitmap = {0x3A, 0x30, 0, 0, 0, 0, 0, 0};

using test_support::error_of;

inline Roaring bitmap_of(std::initializer_list<uint32_t> values) {
  Roaring r;
  for (uint32_t v : values) r.add(v);
  return r;
}

}  // namespace lorq::format_test
