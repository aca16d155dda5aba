/*
 * Validates UTF-8 and portable Roaring bitmaps, and writes and reads a compact stream of varints,
 * floats, flags and length-prefixed strings and bitmaps. CompactWriter appends to one buffer;
 * CompactReader moves a cursor over the same layout, checks the bytes left before each access and
 * throws DecodeError on malformed input. The stream does not say what kind of value comes next, so
 * reads must follow the order of the writes. Bitmaps taken from a stream pass the same structural
 * scan as standalone ones before CRoaring parses them.
 */
#include "util/encoding.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "util/bytes.h"

namespace lorq {
namespace {

// The Roaring portable format's constants.
constexpr uint32_t kRoaringCookieNoRun = 12346;  // followed by a u32 container count
// For example, 3 containers give the cookie (2 << 16) | 12347 = 143419.
constexpr uint32_t kRoaringCookieRun = 12347;    // count - 1 in the high 16 bits, then run flags
constexpr size_t kRoaringNoOffsetThreshold = 4;  // fewer run-cookie containers carry no offsets
constexpr uint32_t kRoaringMaxArrayCardinality = 4096;
constexpr size_t kRoaringBitsetBytes = 8192;
constexpr size_t kRoaringMaxContainers = 65536;

const char* const kTruncated = "truncated";

// Checks one container's payload at `pos` and advances `pos` past it. Returns the reason it is
// malformed, or nullptr.
const char* container_problem(std::span<const uint8_t> in, size_t& pos, bool is_run,
                              uint32_t cardinality) {
  // pos never passes in.size(), so the subtraction cannot wrap, whereas pos + n could for a large
  // n.
  const auto have = [&](size_t n) { return n <= in.size() - pos; };
  if (is_run) {
    if (!have(2)) return kTruncated;
    const size_t n_runs = load_le<uint16_t>(in.data() + pos);
    pos += 2;
    if (!have(n_runs * 4)) return kTruncated;
    uint64_t total = 0;
    int64_t prev_end = -1;
    for (size_t r = 0; r < n_runs; ++r) {
      const uint32_t start = load_le<uint16_t>(in.data() + pos + 4 * r);
      // The second field is the run's length minus 1: start 10 with 4 stored covers 10 to 14, five
      // values.
      const uint32_t end = start + load_le<uint16_t>(in.data() + pos + 4 * r + 2);  // inclusive
      if (end > 0xFFFF) return "run past the container end";
      // Starting prev_end at -1 lets the first run begin at 0. A run that starts right after the
      // previous end is accepted; only overlap or disorder is refused.
      if (static_cast<int64_t>(start) <= prev_end) return "runs overlap or out of order";
      prev_end = end;
      total += end - start + 1;
    }
    pos += n_runs * 4;
    return total == cardinality ? nullptr : "run container cardinality mismatch";
  }
  // The input has no flag for array or bitset: the cardinality alone decides. At 4096 values an
  // array takes 8192 bytes, as much as a bitset.
  if (cardinality > kRoaringMaxArrayCardinality) {
    if (!have(kRoaringBitsetBytes)) return kTruncated;
    uint64_t bits = 0;
    for (size_t w = 0; w < kRoaringBitsetBytes / 8; ++w) {
      bits += std::popcount(load_le<uint64_t>(in.data() + pos + 8 * w));
    }
    pos += kRoaringBitsetBytes;
    return bits == cardinality ? nullptr : "bitset container cardinality mismatch";
  }
  if (!have(size_t{cardinality} * 2)) return kTruncated;
  // Signed and wider than the 16-bit values, so that -1 lies below a first value of 0. Requiring a
  // strict increase also refuses duplicates.
  int32_t prev = -1;
  for (uint32_t k = 0; k < cardinality; ++k) {
    const int32_t value = load_le<uint16_t>(in.data() + pos + 2 * k);
    if (value <= prev) return "array container values out of order";
    prev = value;
  }
  pos += size_t{cardinality} * 2;
  return nullptr;
}

// Walks the portable serialisation at the start of `in`. On success returns an empty string and
// sets `size` to the bytes it spans; otherwise returns the reason.
std::string scan_roaring_portable(std::span<const uint8_t> in, size_t& size) {
  size_t pos = 0;
  const auto have = [&](size_t n) { return n <= in.size() - pos; };
  if (!have(4)) return kTruncated;
  const uint32_t cookie = load_le<uint32_t>(in.data());
  pos = 4;

  size_t containers;
  const uint8_t* run_flags = nullptr;
  bool has_offsets;
  if (cookie == kRoaringCookieNoRun) {
    if (!have(4)) return kTruncated;
    containers = load_le<uint32_t>(in.data() + pos);
    pos += 4;
    // Keys are 16-bit and distinct, so no valid bitmap has more containers. The bound also keeps
    // the size products below small.
    if (containers > kRoaringMaxContainers) {
      return "container count " + std::to_string(containers) + " > " +
             std::to_string(kRoaringMaxContainers);
    }
    has_offsets = true;
  } else if ((cookie & 0xFFFF) == kRoaringCookieRun) {
    containers = (cookie >> 16) + 1;
    // One bit per container, rounded up to whole bytes: 9 containers take 2.
    const size_t flag_bytes = (containers + 7) / 8;
    if (!have(flag_bytes)) return kTruncated;
    run_flags = in.data() + pos;
    pos += flag_bytes;
    has_offsets = containers >= kRoaringNoOffsetThreshold;
  } else {
    return "unknown cookie " + std::to_string(cookie);
  }

  // Per container: u16 key and u16 cardinality - 1, then (when present) a u32 offset each.
  if (!have(containers * 4)) return kTruncated;
  const uint8_t* descriptions = in.data() + pos;
  pos += containers * 4;
  const uint8_t* offsets = nullptr;
  if (has_offsets) {
    if (!have(containers * 4)) return kTruncated;
    offsets = in.data() + pos;
    pos += containers * 4;
  }

  int32_t prev_key = -1;
  for (size_t i = 0; i < containers; ++i) {
    const int32_t key = load_le<uint16_t>(descriptions + 4 * i);
    // Stored minus 1, so the range is 1 to 65536 and an empty container cannot be expressed.
    const uint32_t cardinality = load_le<uint16_t>(descriptions + 4 * i + 2) + 1u;
    if (key <= prev_key) return "container keys out of order";
    prev_key = key;
    // Offsets count from the start of the bitmap. Each must equal the position reached by walking
    // the payloads, so gaps and overlaps between containers are refused.
    if (offsets != nullptr && load_le<uint32_t>(offsets + 4 * i) != pos) {
      return "container offset mismatch";
    }
    // Flags are packed from the lowest bit up: container 10 is bit 2 of byte 1.
    const bool is_run = run_flags != nullptr && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    if (const char* problem = container_problem(in, pos, is_run, cardinality)) return problem;
  }
  size = pos;
  return {};
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Bounds of the second byte, which also exclude overlongs, surrogates and > U+10FFFF.
    size_t continuation;
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
    // as a first byte they fall through to the refusal.
    if (b >= 0xC2 && b <= 0xDF) {
      continuation = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      continuation = 2;
      // E0 80 80 would be an overlong zero, and ED A0 80 on the next line's limit would be the
      // surrogate U+D800.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      continuation = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // i < n holds here, so the right side cannot wrap; it is the number of bytes after the lead
    // byte.
    if (continuation > n - i - 1) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= continuation; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += continuation + 1;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Requires the bitmap to fill the whole range, while roaring_portable_size accepts bytes after it
// and reports where it ends. An empty result means no problem was found.
std::string roaring_portable_problem(std::span<const uint8_t> bytes) {
  size_t size = 0;
  std::string problem = scan_roaring_portable(bytes, size);
  if (problem.empty() && size != bytes.size()) return "trailing bytes";
  return problem;
}

std::optional<size_t> roaring_portable_size(std::span<const uint8_t> bytes) {
  size_t size = 0;
  if (!scan_roaring_portable(bytes, size).empty()) return std::nullopt;
  return size;
}

std::vector<uint8_t> encode_roaring_portable(const Roaring& bitmap) {
  std::vector<uint8_t> out(bitmap.getSizeInBytes(true));
  const size_t written = bitmap.write(reinterpret_cast<char*>(out.data()), true);
  // Drops any tail beyond what was written, since trailing bytes would make the result fail
  // decoding.
  out.resize(written);
  return out;
}

Roaring decode_roaring_portable(std::span<const uint8_t> bytes) {
  // CRoaring trusts container contents (a wrong bitset cardinality corrupts later operations), so
  // the whole layout is checked first.
  if (!roaring_portable_problem(bytes).empty()) throw DecodeError("invalid roaring bitmap");
  try {
    return Roaring::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::runtime_error&) {
    throw DecodeError("invalid roaring bitmap");
  }
}

// ---- CompactWriter ----

void CompactWriter::varint(uint64_t value) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes AC
  // 02. Zero still takes one byte.
  while (value >= 0x80) {
    bytes_.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  bytes_.push_back(static_cast<uint8_t>(value));
}

void CompactWriter::f32(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  // Shifting fixes the order as lowest byte first: 1.0f, with bits 3F800000, is written 00 00 80
  // 3F.
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
}

void CompactWriter::bytes(std::span<const uint8_t> data) {
  varint(data.size());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void CompactWriter::str(std::string_view text) {
  bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void CompactWriter::bitmap(const Roaring& bitmap) {
  const size_t size = bitmap.getSizeInBytes(true);
  varint(size);
  const size_t start = bytes_.size();
  bytes_.resize(start + size);
  const size_t written = bitmap.write(reinterpret_cast<char*>(bytes_.data() + start), true);
  // The length prefix is already in the buffer, so a different size would make a reader cut the
  // bitmap at the wrong place.
  if (written != size) throw std::logic_error("roaring bitmap size changed while writing");
}

// ---- CompactReader ----

void CompactReader::require(size_t n) const {
  if (n > remaining()) throw DecodeError("unexpected end of data");
}

uint8_t CompactReader::u8() {
  require(1);
  return data_[pos_++];
}

bool CompactReader::boolean() {
  const uint8_t b = u8();
  // Only 0 and 1 are accepted, so a cursor that has gone astray is more likely to be noticed than
  // if any nonzero byte meant true.
  if (b > 1) throw DecodeError("invalid bool byte " + std::to_string(b));
  return b == 1;
}

bool CompactReader::option_tag() {
  const uint8_t b = u8();
  if (b > 1) throw DecodeError("invalid option tag " + std::to_string(b));
  return b == 1;
}

uint32_t CompactReader::varint_u32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = u8();
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // The fifth byte holds bits 28..31 and ends the varint.
  const uint8_t last = u8();
  // Refuses both bits beyond 31 and a set continuation bit. The largest value, FF FF FF FF 0F,
  // passes.
  if (last > 0x0F) throw DecodeError("varint overflows u32");
  return value | (static_cast<uint32_t>(last) << 28);
}

uint64_t CompactReader::varint_u64() {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    const uint8_t b = u8();
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // The tenth byte holds bit 63 and ends the varint.
  const uint8_t last = u8();
  // Nine bytes have supplied 63 bits, so just one bit is left; a continuation bit here fails the
  // same test.
  if (last > 0x01) throw DecodeError("varint overflows u64");
  return value | (static_cast<uint64_t>(last) << 63);
}

float CompactReader::f32() {
  require(4);
  const uint32_t bits = load_le<uint32_t>(data_.data() + pos_);
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

std::span<const uint8_t> CompactReader::bytes() {
  const uint64_t n = varint_u64();
  // Compared as 64-bit before the casts to size_t, so a huge length cannot be narrowed into one
  // that seems to fit. The span returned is a view into the reader's data, not a copy, and must
  // not outlive it.
  if (n > remaining()) throw DecodeError("unexpected end of data");
  const auto out = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

std::string CompactReader::str() {
  const auto raw = bytes();
  if (!is_valid_utf8(raw)) throw DecodeError("invalid UTF-8 in string");
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// The length prefix must match the bitmap exactly, since decoding refuses trailing bytes within
// the slice.
Roaring CompactReader::bitmap() { return decode_roaring_portable(bytes()); }

size_t CompactReader::count(size_t min_element_size) {
  const uint64_t n = varint_u64();
  // Bounds a count before the caller reserves or loops on it. Dividing avoids the overflow of n *
  // min_element_size: with 100 bytes left and elements of at least 8, up to 12 pass. A minimum of
  // 0 is treated as 1 to avoid dividing by zero.
  if (n > remaining() / std::max<size_t>(min_element_size, 1)) {
    throw DecodeError("count " + std::to_string(n) + " exceeds remaining data");
  }
  return static_cast<size_t>(n);
}

}  // namespace lorq
