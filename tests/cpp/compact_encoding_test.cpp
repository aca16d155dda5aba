// The compact encoding the manifest is written in (varints, scalars, optional values, strings,
// byte sequences and counts), the strict UTF-8 check, and the checked reading of Roaring bitmaps'
// portable form.
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "format_test_support.h"

namespace lorq {
namespace {

using namespace format_test;

// ---- compact encoding ----

struct VarintCase {
  uint64_t value;
  // Seven value bits per byte, lowest group first, with the top bit set on each byte but the last.
  // 300 is 2 * 128 + 44, so it is written as 0x2C | 0x80 = 0xAC, then 0x02.
  Bytes bytes;
};

// The values sit on both sides of the points where the encoding grows by a byte (127/128,
// 16383/16384) and at the limits of both integer widths. Each one is written, then read back by
// the 64-bit and the 32-bit reader.
TEST(CompactEncoding, VarintTable) {
  const VarintCase cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {0x100000000ull, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CompactWriter w;
    w.varint(c.value);
    EXPECT_EQ(w.take(), c.bytes);

    CompactReader r64(c.bytes);
    EXPECT_EQ(r64.varint_u64(), c.value);
    EXPECT_TRUE(r64.at_end());

    CompactReader r32(c.bytes);
    // The same bytes go to the narrower reader. 0xFFFFFFFF ends in 0x0F and still fits; one more
    // ends in 0x10, whose set bit stands for 2^32, and must throw rather than be cut to 32 bits.
    if (c.value <= 0xFFFFFFFFull) {
      EXPECT_EQ(r32.varint_u32(), c.value);
      EXPECT_TRUE(r32.at_end());
    } else {
      EXPECT_EQ(error_of<DecodeError>([&] { r32.varint_u32(); }), "varint overflows u32");
    }
  }
}

struct VarintRefusal {
  const char* name;
  Bytes bytes;
  // Selects the reader under test: varint_u32 when true, varint_u64 when false.
  bool u32;
  std::string message;
};

TEST(CompactEncoding, VarintRefusals) {
  // Four full bytes carry 28 bits, so a fifth may add only 4 to a u32; nine carry 63, so a tenth
  // may add only 1 to a u64. A further byte is refused even when it is zero. Input that stops
  // while a continuation bit is set, or before the first byte, gives the end-of-data message
  // instead.
  const VarintRefusal cases[] = {
      {"fifth byte above 4 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, true, "varint overflows u32"},
      {"fifth byte continues", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, "varint overflows u32"},
      {"six bytes for u32", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, "varint overflows u32"},
      {"tenth byte above 1 bit",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       false,
       "varint overflows u64"},
      {"eleven bytes for u64",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       false,
       "varint overflows u64"},
      {"empty u32", {}, true, "unexpected end of data"},
      {"empty u64", {}, false, "unexpected end of data"},
      {"runs past the end", {0x80, 0x80}, true, "unexpected end of data"},
      {"runs past the end u64", {0xFF, 0xFF, 0xFF}, false, "unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r(c.bytes);
    EXPECT_EQ(error_of<DecodeError>([&] { c.u32 ? (void)r.varint_u32() : (void)r.varint_u64(); }),
              c.message);
  }
}

TEST(CompactEncoding, RedundantZeroGroupsWithinTheWidthAreRead) {
  // 0x81 supplies the 1, and the next four bytes add only zero groups. The shortest form is not
  // demanded, but the padding must stay within the five bytes a u32 may take.
  const Bytes padded = {0x81, 0x80, 0x80, 0x80, 0x00};
  CompactReader r(padded);
  EXPECT_EQ(r.varint_u32(), 1u);
  EXPECT_TRUE(r.at_end());
}

TEST(CompactEncoding, ScalarsStringsAndBytes) {
  CompactWriter w;
  w.u8(0xAB);
  w.boolean(true);
  w.boolean(false);
  w.f32(1.0f);
  w.f32(-0.0f);
  w.str("é");
  w.bytes(Bytes{0, 0xFF});
  w.option_tag(true);
  w.option_tag(false);
  // Floats are stored as little-endian IEEE 754 bits: 1.0f is 0x3F800000, hence 00 00 80 3F.
  // Strings and byte sequences start with their length in bytes, not characters, so "é" has length
  // 2.
  const Bytes expected = {0xAB, 1,    0,    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                          0x80, 0x02, 0xC3, 0xA9, 0x02, 0x00, 0xFF, 0x01, 0x00};
  const Bytes encoded = w.take();
  ASSERT_EQ(encoded, expected);

  CompactReader r(encoded);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.f32(), 1.0f);
  const float negative_zero = r.f32();
  // -0.0f compares equal to 0.0f, so only the sign bit shows that the exact bits survived.
  EXPECT_TRUE(negative_zero == 0.0f && std::signbit(negative_zero));
  EXPECT_EQ(r.str(), "é");
  const auto raw = r.bytes();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), (Bytes{0, 0xFF}));
  EXPECT_TRUE(r.option_tag());
  EXPECT_FALSE(r.option_tag());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(error_of<DecodeError>([&] { r.u8(); }), "unexpected end of data");
}

TEST(CompactEncoding, MalformedValues) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Each case brings its own read call, so one loop can cover readers with different return
    // types.
    std::function<void(CompactReader&)> read;
    std::string message;
  };
  // The huge length decodes to 2^64 - 1, so the bounds check must hold without position plus
  // length wrapping round. The bytes E8 07 decode to 104 + 7 * 128 = 1000, a count refused because
  // only three bytes follow.
  const Case cases[] = {
      {"bool 2", {2}, [](CompactReader& r) { r.boolean(); }, "invalid bool byte 2"},
      {"bool 255", {255}, [](CompactReader& r) { r.boolean(); }, "invalid bool byte 255"},
      {"option tag 2", {2}, [](CompactReader& r) { r.option_tag(); }, "invalid option tag 2"},
      {"short f32", {0, 0, 0}, [](CompactReader& r) { r.f32(); }, "unexpected end of data"},
      {"bytes past end", {3, 1, 2}, [](CompactReader& r) { r.bytes(); }, "unexpected end of data"},
      {"huge length",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](CompactReader& r) { r.bytes(); },
       "unexpected end of data"},
      {"string not UTF-8",
       {2, 0xC0, 0x80},
       [](CompactReader& r) { r.str(); },
       "invalid UTF-8 in string"},
      {"count beyond data",
       {0xE8, 0x07, 1, 2, 3},
       [](CompactReader& r) { r.count(1); },
       "count 1000 exceeds remaining data"},
      {"count of wide elements",
       {2, 1, 2, 3},
       [](CompactReader& r) { r.count(2); },
       "count 2 exceeds remaining data"},
      {"bitmap garbage",
       {3, 1, 2, 3},
       [](CompactReader& r) { r.bitmap(); },
       "invalid roaring bitmap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r(c.bytes);
    EXPECT_EQ(error_of<DecodeError>([&] { c.read(r); }), c.message);
  }
  // A count that fits exactly is accepted.
  const Bytes exact = {2, 1, 2, 3, 4};
  CompactReader r(exact);
  // Two elements of at least two bytes each need 4 bytes, and exactly 4 follow the count. The
  // refused case in the table has one byte fewer.
  EXPECT_EQ(r.count(2), 2u);
}

TEST(CompactEncoding, Utf8Validation) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // Valid entries include the sequences next to the surrogate range and the highest code point;
  // the refused ones include their nearest neighbours on the other side, so a bound that is off by
  // one fails here.
  const Case cases[] = {
      {{}, true},
      {text("plain ascii"), true},
      {{0xC3, 0xA9}, true},               // é
      {{0xE2, 0x82, 0xAC}, true},         // €
      {{0xF0, 0x9D, 0x84, 0x9E}, true},   // U+1D11E
      {{0xED, 0x9F, 0xBF}, true},         // U+D7FF, just below the surrogates
      {{0xEE, 0x80, 0x80}, true},         // U+E000, just above them
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xC1, 0xBF}, false},              // overlong two-byte form
      {{0xE0, 0x9F, 0xBF}, false},        // overlong three-byte form
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong four-byte form
      {{0xED, 0xA0, 0x80}, false},        // U+D800
      {{0xED, 0xBF, 0xBF}, false},        // U+DFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},  // U+110000
      {{0xF5, 0x80, 0x80, 0x80}, false},  // lead byte past the range
      {{0x80}, false},                    // stray continuation
      {{0xE2, 0x82}, false},              // truncated
      {{0xE2, 0x28, 0xAC}, false},        // bad continuation
      {{'a', 0xF0, 0x9D, 0x84}, false},   // truncated at the end
      {{0xFF}, false},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the bytes themselves identify a failure.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(std::span<const uint8_t>(c.bytes)), c.valid);
  }
}

// ---- Roaring portable form ----

TEST(RoaringPortable, EveryContainerKindRoundTrips) {
  Roaring mixed = bitmap_of({1, 3, 70000, 4000000000u});
  // These 5000 values all share the high half 3, and an array container holds at most 4096.
  for (uint32_t v = 200000; v < 210000; v += 2) mixed.add(v);  // a bitset container
  Roaring runs;
  runs.addRange(0, 100);
  runs.addRange(300, 400);
  // The portable form leaves out the offset table when run containers are present and there are
  // fewer than four containers. This bitmap has seven; single_run below has one and covers the
  // form without offsets.
  for (uint32_t k = 1; k < 6; ++k) runs.addRange(k << 16, (k << 16) + 50);  // offsets present
  runs.add(900000);
  // Converts a container to runs only where that is smaller, so the lone 900000 stays an array
  // beside the run containers.
  runs.runOptimize();
  Roaring single_run;
  single_run.addRange(10, 20);
  single_run.runOptimize();

  const Roaring empty;
  EXPECT_EQ(encode_roaring_portable(empty), kEmptyBitmap);

  for (const Roaring* bitmap :
       std::initializer_list<const Roaring*>{&mixed, &runs, &single_run, &empty}) {
    const Bytes raw = encode_roaring_portable(*bitmap);
    // The size worked out from the headers must cover the whole buffer, neither less nor more.
    EXPECT_EQ(roaring_portable_size(raw), raw.size());
    EXPECT_EQ(decode_roaring_portable(raw), *bitmap);
  }
}

TEST(RoaringPortable, MalformedLayoutsAreRefused) {
  // {1, 2, 3}: cookie, count, key 0 with cardinality 3, offset 16, then values from byte 16.
  const Bytes array = encode_roaring_portable(bitmap_of({1, 2, 3}));
  // The patches below write at fixed byte positions, so a different layout must stop the test here
  // instead of damaging other fields.
  ASSERT_EQ(array.size(), 22u);
  // Two containers: keys 0 and 1 at bytes 8 and 12.
  const Bytes two_keys = encode_roaring_portable(bitmap_of({1, 65537}));
  // 5000 values in one bitset container; the cardinality - 1 is at byte 10.
  Roaring dense;
  for (uint32_t v = 0; v < 10000; v += 2) dense.add(v);
  const Bytes bitset = encode_roaring_portable(dense);
  // Runs [0, 10) and [20, 30): run cookie with count 1, flags, key/cardinality, run count at 9,
  // then (start, length - 1) pairs from byte 11.
  Roaring two_runs;
  two_runs.addRange(0, 10);
  two_runs.addRange(20, 30);
  // Without this the 20 values would stay in an array container and the run offsets used below
  // would not exist.
  two_runs.runOptimize();
  const Bytes runs = encode_roaring_portable(two_runs);
  ASSERT_EQ(runs.size(), 19u);

  // Takes the buffer by value, so each case damages its own copy of a valid encoding. The at()
  // call throws if a patch would fall outside it.
  const auto patched = [](Bytes b, size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) b.at(at++) = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Most cases break one rule of a valid encoding. 0x0FFF claims 4096 values, which makes the
  // container an array of 8192 bytes, exactly the size of the bitset, so only the order of the
  // values gives it away. A run starting at 0xFFFA with length - 1 = 9 would end at 65539. Setting
  // the second run's length - 1 to 10 makes 21 values where the header says 20.
  const Case cases[] = {
      {"empty", {}},
      {"bad cookie", patched(kEmptyBitmap, 0, {0x3C})},
      {"too many containers", patched(kEmptyBitmap, 4, {0x01, 0x00, 0x01, 0x00})},
      {"trailing byte", cat({array, {0}})},
      {"truncated", Bytes(array.begin(), array.end() - 1)},
      {"values out of order", patched(array, 16, {2, 0, 1, 0})},
      {"repeated value", patched(array, 16, {1, 0, 1, 0})},
      {"keys out of order", patched(two_keys, 12, {0, 0})},
      {"offset off by one", patched(two_keys, 16, {25})},
      {"bitset cardinality", patched(bitset, 10, {0x86, 0x13})},
      {"bitset claimed as array", patched(bitset, 10, {0xFF, 0x0F})},
      {"overlapping runs", patched(runs, 15, {5, 0})},
      {"run past 65535", patched(runs, 15, {0xFA, 0xFF})},
      {"run cardinality", patched(runs, 17, {10, 0})},
      {"no runs", patched(Bytes(runs.begin(), runs.begin() + 11), 9, {0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any answer but the full length counts as a refusal here, while decoding the same bytes must
    // throw.
    EXPECT_FALSE(roaring_portable_size(c.bytes) == c.bytes.size());
    EXPECT_EQ(error_of<DecodeError>([&] { decode_roaring_portable(c.bytes); }),
              "invalid roaring bitmap");
  }
}

}  // namespace
}  // namespace lorq
