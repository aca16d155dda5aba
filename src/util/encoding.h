// The compact encoding used by the manifest: values written one after another with no field
// names, tags or alignment. Unsigned integers, lengths and counts are LEB128 varints (7 bits a
// byte, least significant group first, high bit set on every byte but the last); f32 is 4 bytes
// little-endian; u8 and bool are one byte; an optional value is a 0/1 tag byte followed by the
// value when present; strings and byte sequences are a varint length and the bytes; sequences and
// maps are a varint count and their elements (key then value for maps); a Roaring bitmap is its
// portable serialisation carried as a byte sequence.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lorq {

// Malformed encoded data. The text is short and fixed ("unexpected end of data", "varint overflows
// u32", "invalid UTF-8 in string", "invalid bool byte 7", "invalid option tag 2", "invalid roaring
// bitmap", ...).
class DecodeError : public StoreError {
 public:
  using StoreError::StoreError;
};

// Strict UTF-8: rejects overlong forms, surrogates (U+D800..U+DFFF), code points above U+10FFFF,
// stray continuation bytes and truncated sequences.
bool is_valid_utf8(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// Why `bytes` is not exactly one well-formed Roaring portable serialisation, or an empty string
// when it is. Refused: a bad cookie, more than 65536 containers, keys not strictly increasing,
// array values not strictly increasing, runs unsorted, overlapping or past 65535, a container
// whose content disagrees with its cardinality, offsets that do not point at the containers, data
// running past the end, or bytes left over after the bitmap. CRoaring's safe reader only keeps its
// reads in bounds, so only a bitmap that passes is handed to it.
std::string roaring_portable_problem(std::span<const uint8_t> bytes);

// The exact length of the well-formed Roaring portable serialisation at the start of `bytes`
// (what follows it is not looked at), or absent when it is not one.
std::optional<size_t> roaring_portable_size(std::span<const uint8_t> bytes);

// The portable serialisation of a bitmap.
std::vector<uint8_t> encode_roaring_portable(const Roaring& bitmap);
// Reads a bitmap that occupies all of `bytes`; throws DecodeError "invalid roaring bitmap" when
// roaring_portable_problem reports anything.
Roaring decode_roaring_portable(std::span<const uint8_t> bytes);

class CompactWriter {
 public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void boolean(bool value) { bytes_.push_back(value ? 1 : 0); }
  void varint(uint64_t value);
  void f32(float value);
  void bytes(std::span<const uint8_t> data);
  void str(std::string_view text);
  void bitmap(const Roaring& bitmap);
  // The tag byte of an optional value; the caller writes the value after a true tag.
  void option_tag(bool present) { bytes_.push_back(present ? 1 : 0); }

  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads what CompactWriter wrote. Every read is bounds-checked and throws DecodeError; nothing is
// allocated for a length or count that the remaining bytes cannot hold.
class CompactReader {
 public:
  explicit CompactReader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8();
  bool boolean();
  // A varint that must fit the width: at most 5 bytes for u32 (the fifth carrying at most 4 bits)
  // and 10 for u64 (the tenth carrying at most 1 bit). Redundant zero groups within that many
  // bytes are accepted; the writer never produces them.
  uint32_t varint_u32();
  uint64_t varint_u64();
  float f32();
  // A view into the input; valid as long as the input is.
  std::span<const uint8_t> bytes();
  std::string str();
  Roaring bitmap();
  // The tag byte of an optional value: true when a value follows.
  bool option_tag();
  // A sequence or map count, refused ("count {n} exceeds remaining data") unless every element,
  // each taking at least min_element_size bytes, fits in what is left.
  size_t count(size_t min_element_size);

  bool at_end() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  void require(size_t n) const;

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace lorq
