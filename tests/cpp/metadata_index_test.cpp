/*
 * Checks an index from JSON field values to sets of slots, first through live updates, then
 * through numeric range queries, then in its byte form. Documents enter through index_json() and
 * leave through remove(); the first scalar seen under a name decides whether that field holds
 * keywords, numbers or booleans. Numeric entries can be merged or pending, so several tests reach
 * the same content by both routes and expect equal results. The byte tests build their input with
 * Blob, independently of to_bytes(), and the refusal table gives from_bytes() one broken rule at a
 * time.
 */
#include "vector/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/error.h"

namespace lorq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parsing from text keeps the difference between 7 and 7.0, which the integer and float slot
// checks below rely on.
Json J(const char* text) { return Json::parse(text); }

Roaring slots(std::initializer_list<uint32_t> values) {
  Roaring out;
  for (const uint32_t v : values) out.add(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Maintenance.

TEST(MetadataIndex, FieldKindIsFixedByTheFirstScalar) {
  // Document 1 offers each field a value of another kind, and all three are skipped without an
  // error and without converting 3 to "3". In "g", 7 and 7.0 share one key, so key_count() is 1,
  // but slot 0 is remembered as an integer and slot 2 as a float.
  MetadataIndex index;
  index.index_json(0, J(R"({"f":"a", "g":7, "h":false})"));
  index.index_json(1, J(R"({"f":3, "g":"x", "h":1})"));
  index.index_json(2, J(R"({"f":"b", "g":7.0, "h":true})"));

  ASSERT_NE(index.keyword_index("f"), nullptr);
  EXPECT_EQ(index.numeric_index("f"), nullptr);
  EXPECT_EQ(index.keyword_index("f")->terms.size(), 2u);
  EXPECT_EQ(*index.keyword_index("f")->get("a"), slots({0}));
  EXPECT_EQ(index.keyword_index("f")->get("3"), nullptr);

  ASSERT_NE(index.numeric_index("g"), nullptr);
  EXPECT_EQ(index.numeric_index("g")->key_count(), 1u);
  EXPECT_EQ(index.numeric_index("g")->get_eq(7.0), slots({0, 2}));
  EXPECT_EQ(index.numeric_index("g")->integer_slots(), slots({0}));
  EXPECT_EQ(index.numeric_index("g")->float_slots(), slots({2}));

  ASSERT_NE(index.boolean_index("h"), nullptr);
  EXPECT_EQ(index.boolean_index("h")->false_docs, slots({0}));
  EXPECT_EQ(index.boolean_index("h")->true_docs, slots({2}));
}

TEST(MetadataIndex, SkipsNonObjectsAndCompositeFields) {
  // A document that is not an object adds nothing, and a null, array or object value does not even
  // create its field. The object inside the array in slot 1 is not searched either, so "f" stays
  // unknown.
  MetadataIndex index;
  index.index_json(0, J("null"));
  index.index_json(1, J(R"([{"f":1}])"));
  index.index_json(2, J(R"("text")"));
  index.index_json(3, J(R"({"n":null, "a":[1], "o":{"k":1}})"));
  // JSON text cannot express NaN, so the value is built directly.
  index.index_json(4, Json({{"x", kNaN}}));
  EXPECT_EQ(index.get("n"), nullptr);
  EXPECT_EQ(index.get("a"), nullptr);
  EXPECT_EQ(index.get("o"), nullptr);
  EXPECT_EQ(index.get("f"), nullptr);
  // A NaN creates the numeric field but no entry.
  ASSERT_NE(index.numeric_index("x"), nullptr);
  EXPECT_TRUE(index.numeric_index("x")->empty());
  EXPECT_EQ(index.fields().size(), 1u);
}

TEST(MetadataIndex, BooleanReindexMovesTheSlot) {
  MetadataIndex index;
  index.index_json(5, J(R"({"b":true})"));
  // Indexing a slot again replaces its earlier value without a remove() in between. If it did not,
  // slot 5 would match both true and false.
  index.index_json(5, J(R"({"b":false})"));
  EXPECT_TRUE(index.boolean_index("b")->true_docs.isEmpty());
  EXPECT_EQ(index.boolean_index("b")->false_docs, slots({5}));
}

TEST(MetadataIndex, ZerosShareOneEntryKeyedPositive) {
  MetadataIndex index;
  // Negative zero is turned into positive zero when stored and when looked up. Otherwise -0.0 and
  // 0.0 could become two entries, which the byte form refuses as keys that do not ascend.
  index.index_json(0, J(R"({"z":-0.0})"));
  index.index_json(1, J(R"({"z":0.0})"));
  index.index_json(2, J(R"({"z":0})"));
  const NumericIndex* z = index.numeric_index("z");
  ASSERT_EQ(z->key_count(), 1u);
  EXPECT_FALSE(std::signbit(z->entries().front().first));
  EXPECT_EQ(z->get_eq(-0.0), slots({0, 1, 2}));
}

TEST(MetadataIndex, RemoveDeletesEmptyPostingsAndKeepsFields) {
  MetadataIndex index;
  index.index_json(0, J(R"({"s":"a", "n":1, "b":true})"));
  index.index_json(1, J(R"({"s":"a", "n":2, "b":false})"));
  // remove() takes only a slot, so it has to clear that slot from every field. Key 1.0 loses its
  // last slot here, while "a" keeps slot 1.
  index.remove(0);
  EXPECT_EQ(*index.keyword_index("s")->get("a"), slots({1}));
  EXPECT_TRUE(index.numeric_index("n")->get_eq(1.0).isEmpty());
  EXPECT_EQ(index.numeric_index("n")->get_eq(2.0), slots({1}));
  EXPECT_TRUE(index.boolean_index("b")->true_docs.isEmpty());

  // Re-indexing a removed slot with other values.
  index.index_json(0, J(R"({"s":"c", "n":2})"));
  EXPECT_EQ(*index.keyword_index("s")->get("c"), slots({0}));
  EXPECT_EQ(index.numeric_index("n")->get_eq(2.0), slots({0, 1}));

  index.remove(0);
  index.remove(1);
  // The three fields outlive their last entries, so each name keeps the kind its first value gave
  // it.
  EXPECT_EQ(index.fields().size(), 3u);
  EXPECT_TRUE(index.keyword_index("s")->terms.empty());
  EXPECT_TRUE(index.numeric_index("n")->empty());
  EXPECT_TRUE(index.boolean_index("b")->false_docs.isEmpty());
  // An index emptied this way survives its byte form.
  EXPECT_EQ(MetadataIndex::from_bytes(index.to_bytes()), index);
}

// ---------------------------------------------------------------------------------------------
// Numeric ranges.

struct RangeCase {
  const char* name;
  NumericBound lower;
  NumericBound upper;
  std::vector<double> keys;  // the keys the range must yield, ascending
};

// Each RangeCase runs as a test of its own against an index holding the same six keys.
class NumericRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(NumericRanges, YieldExactlyTheKeysBetweenTheBounds) {
  // Each key twice: once merged into the sorted arrays, once pending (slot + 100).
  const std::vector<double> keys = {-kInf, -1.0, 0.0, 2.5, 5.0, kInf};
  // Only the bytes leave this scope. Decoding them yields an index whose keys are already merged,
  // and the entries added afterwards are the pending ones.
  std::vector<uint8_t> bytes;
  {
    MetadataIndex merged;
    // Infinity has no form in JSON text, so these documents are built directly.
    for (uint32_t i = 0; i < keys.size(); ++i) merged.index_json(i, Json({{"n", keys[i]}}));
    bytes = merged.to_bytes();
  }
  MetadataIndex index = MetadataIndex::from_bytes(bytes);
  for (uint32_t i = 0; i < keys.size(); ++i) index.index_json(i + 100, Json({{"n", keys[i]}}));
  const RangeCase& c = GetParam();
  Roaring expected;
  for (const double key : c.keys) {
    // The position of a key is also its slot. A range that should yield 2.5, at position 3, must
    // return slots 3 and 103; losing either shows which of the two stores was searched wrongly.
    const auto i = static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    expected.add(i);
    expected.add(i + 100);
  }
  EXPECT_EQ(index.numeric_index("n")->union_range(c.lower, c.upper), expected);
}

using B = NumericBound;
// Bounds that leave nothing between them, such as 5 to 2.5 or inclusive 5 to exclusive 5, give an
// empty set and not an error. A NaN at either end also matches nothing, even when the other end is
// open. Zero bounds ignore the sign, so an exclusive -0.0 leaves out key 0. The final lambda names
// each test after its case, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    MetadataIndex, NumericRanges,
    testing::Values(
        RangeCase{"All", B::unbounded(), B::unbounded(), {-kInf, -1, 0, 2.5, 5, kInf}},
        RangeCase{"InclusiveBoth", B::inclusive(-1), B::inclusive(2.5), {-1, 0, 2.5}},
        RangeCase{"ExclusiveBoth", B::exclusive(-1), B::exclusive(2.5), {0}},
        RangeCase{"NegativeZeroEqualsZero", B::inclusive(-0.0), B::inclusive(-0.0), {0}},
        RangeCase{"ExclusiveZeroLower", B::exclusive(-0.0), B::unbounded(), {2.5, 5, kInf}},
        RangeCase{"BetweenKeys", B::inclusive(3), B::inclusive(4), {}},
        RangeCase{"UpToInfinity", B::inclusive(5), B::inclusive(kInf), {5, kInf}},
        RangeCase{"FromNegativeInfinity", B::inclusive(-kInf), B::exclusive(0), {-kInf, -1}},
        RangeCase{"MinAboveMax", B::inclusive(5), B::inclusive(2.5), {}},
        RangeCase{"EqualBoundsOneExclusive", B::inclusive(5), B::exclusive(5), {}},
        RangeCase{"NaNUpper", B::unbounded(), B::inclusive(kNaN), {}},
        RangeCase{"NaNLower", B::inclusive(kNaN), B::unbounded(), {}},
        RangeCase{"NaNExclusiveUpper", B::inclusive(-kInf), B::exclusive(kNaN), {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Byte form.

// Builds byte blobs field by field.
class Blob {
 public:
  Blob& u8(uint8_t v) { return raw(&v, 1); }
  Blob& u16(uint16_t v) { return raw(&v, 2); }
  Blob& u32(uint32_t v) { return raw(&v, 4); }
  Blob& f64(double v) { return raw(&v, 8); }
  // Text is written as a 32-bit byte length followed by the bytes, without a terminator.
  Blob& str(const std::string& s) {
    return u32(static_cast<uint32_t>(s.size())).raw(s.data(), s.size());
  }
  Blob& bytes(const std::vector<uint8_t>& b) { return raw(b.data(), b.size()); }
  Blob& sized(const std::vector<uint8_t>& b) {
    return u32(static_cast<uint32_t>(b.size())).bytes(b);
  }
  // A bitmap is preceded by its size in bytes, so a reader can step over it or check that it was
  // used up exactly.
  Blob& bitmap(const Roaring& r) { return sized(portable(r)); }
  // The reference points into the Blob. Chains on a temporary Blob must be copied within the same
  // statement, as `const auto expected` does; binding a reference instead would leave it dangling.
  const std::vector<uint8_t>& data() const { return data_; }

  static std::vector<uint8_t> portable(const Roaring& r) {
    // The flag `true` selects the portable Roaring format, and it must be the same in both calls,
    // since the size is computed for the format that is then written.
    std::vector<uint8_t> out(r.getSizeInBytes(true));
    r.write(reinterpret_cast<char*>(out.data()), true);
    return out;
  }

 private:
  // Numbers are copied in the host's byte order, so the expected bytes are little-endian only on a
  // little-endian machine.
  Blob& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> data_;
};

TEST(MetadataIndexBytes, LayoutOfANumericField) {
  MetadataIndex index;
  index.index_json(7, J(R"({"n":2.5})"));
  // One field named "n", tag 2 for numeric, one entry, then the key as a 64-bit float followed by
  // its bitmap.
  const auto expected = Blob().u32(1).str("n").u8(2).u32(1).f64(2.5).bitmap(slots({7})).data();
  EXPECT_EQ(index.to_bytes(), expected);
}

// The bytes depend on the content only: pending pairs and tombstones are written as if merged, and
// each entry's bitmap has the containers `Roaring::add` would have built (a bitset above 4,096
// slots of one 65,536-slot block, arrays below).
TEST(MetadataIndexBytes, NumericBytesDependOnTheContentOnly) {
  // `big` holds the 5,000 even slots from 20 to 10018, all in one block and above 4,096, so it
  // becomes a bitset. The slots of `small` fall in blocks 0, 1 and 2 and give three arrays.
  Roaring big, small = slots({3, 70000, 140000});
  for (uint32_t s = 10; s < 5010; ++s) big.add(s * 2);
  const auto expected =
      Blob().u32(1).str("n").u8(2).u32(2).f64(1.0).bitmap(big).f64(2.5).bitmap(small).data();

  MetadataIndex direct;
  for (const uint32_t s : big) direct.index_json(s, J(R"({"n":1})"));
  for (const uint32_t s : small) direct.index_json(s, J(R"({"n":2.5})"));
  EXPECT_EQ(direct.to_bytes(), expected);

  // Reached through replacements and removals, in another order, partly pending.
  MetadataIndex churned;
  // Key 9 is given to every seventh slot and later loses them all, so it must not appear among the
  // two expected entries. The loops overlap: 70000 and 140000 are multiples of 7, so they move
  // from 9 to 2.5, are removed, and come back in the last loop.
  for (uint32_t s = 0; s < 150000; s += 7) churned.index_json(s, J(R"({"n":9})"));
  for (const uint32_t s : small) churned.index_json(s, J(R"({"n":2.5})"));
  for (uint32_t s = 0; s < 150000; s += 7) churned.remove(s);
  for (auto it = big.begin(); it != big.end(); ++it) {
    churned.remove(*it);
    // `direct` indexed the integer 1 and this writes the float 1.0. The equal bytes and the
    // equality below show that neither takes the integer or float origin into account.
    churned.index_json(*it, J(R"({"n":1.0})"));
  }
  for (const uint32_t s : small) {
    churned.remove(s);
    churned.index_json(s, J(R"({"n":2.5})"));
  }
  // Guards the purpose of the test: with nothing pending, the comparison below would no longer
  // cover the merge done while writing.
  EXPECT_GT(churned.numeric_index("n")->pending_count(), 0u);
  EXPECT_EQ(churned.to_bytes(), expected);
  EXPECT_EQ(churned, direct);
  EXPECT_EQ(MetadataIndex::from_bytes(expected), direct);
}

TEST(MetadataIndexBytes, LayoutOfABooleanField) {
  MetadataIndex index;
  index.index_json(1, J(R"({"b":true})"));
  index.index_json(2, J(R"({"b":false})"));
  // Tag 1 is followed by two bitmaps, the true slots first and the false slots second.
  const auto expected = Blob().u32(1).str("b").u8(1).bitmap(slots({1})).bitmap(slots({2})).data();
  EXPECT_EQ(index.to_bytes(), expected);
}

TEST(MetadataIndexBytes, RoundTripOfEveryKind) {
  MetadataIndex index;
  for (uint32_t slot = 0; slot < 20000; ++slot) {
    Json m = Json::object();
    m["tag"] = "t" + std::to_string(slot % 37);
    m["flag"] = slot % 3 == 0;
    // Slot 0 supplies the float 0.0, and later documents mix floats and unsigned integers in one
    // field. Keys can coincide: slot 44 gives 44 / 4 = 11.0 and slot 61 gives 61 % 50 = 11.
    m["v"] = slot % 11 == 0 ? Json(static_cast<double>(slot) / 4) : Json(uint64_t{slot % 50});
    if (slot % 5 == 0) m["neg"] = Json(-static_cast<int64_t>(slot));
    m["ünïcode ✓"] = "välue";
    index.index_json(slot * 3, m);  // spread out: arrays and bitsets both appear
  }
  // This is the document of loop value 10, stored at 10 * 3. It alone has -10 in "neg", so
  // removing it also empties an entry before the index is written.
  index.remove(30);
  const MetadataIndex decoded = MetadataIndex::from_bytes(index.to_bytes());
  EXPECT_EQ(decoded, index);
  EXPECT_EQ(decoded.fields().size(), 5u);
}

TEST(MetadataIndexBytes, ReadsRunContainersAndIgnoresTrailingBytes) {
  // Bitmaps from other writers may hold run containers, with (4 or more containers) or without
  // offsets.
  for (const uint32_t containers : {2u, 5u}) {
    Roaring r;
    // Each block receives the 290 consecutive slots from 10 to 299, which compress well as a run.
    // The single slot added next sits in a block of its own, so the bitmaps have 3 and 6
    // containers, one count on each side of the offset threshold.
    for (uint32_t c = 0; c < containers; ++c) r.addRange(c * 65536 + 10, c * 65536 + 300);
    r.add(containers * 65536 + 3);
    r.runOptimize();
    const auto bitmap = Blob::portable(r);
    uint32_t cookie;
    std::memcpy(&cookie, bitmap.data(), 4);
    // Only the low 16 bits identify the format, as the upper half carries the container count
    // minus one. Without this check the test could pass on ordinary arrays.
    ASSERT_EQ(cookie & 0xFFFF, 12347u) << "expected run containers";
    // The 99 after the last field is extra data that decoding must ignore.
    const auto blob = Blob().u32(1).str("n").u8(2).u32(1).f64(1.0).sized(bitmap).u32(99).data();
    const MetadataIndex decoded = MetadataIndex::from_bytes(blob);
    ASSERT_NE(decoded.numeric_index("n"), nullptr);
    EXPECT_EQ(decoded.numeric_index("n")->get_eq(1.0), r);
  }
}

std::vector<uint8_t> array_container(std::vector<uint16_t> values) {
  Blob b;
  // One container with key 0. The header takes 4 + 4 + 2 + 2 + 4 = 16 bytes, which is the offset
  // stored last. Cardinality is stored minus one, so `values` must not be empty. Order and repeats
  // are passed through unchecked so that invalid arrays can be built.
  b.u32(12346).u32(1).u16(0).u16(static_cast<uint16_t>(values.size() - 1)).u32(16);
  for (const uint16_t v : values) b.u16(v);
  return b.data();
}

std::vector<uint8_t> bitset_claiming(uint16_t stated, uint32_t set_bits) {
  Blob b;
  // `stated` goes into the header and `set_bits` into the content, so the two can disagree.
  // `stated` must exceed 4,096, or the content would be read as an array instead of a bitset of
  // 8,192 bytes.
  b.u32(12346).u32(1).u16(0).u16(static_cast<uint16_t>(stated - 1)).u32(16);
  std::vector<uint8_t> bits(8192, 0);
  for (uint32_t i = 0; i < set_bits; ++i) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return b.bytes(bits).data();
}

std::vector<uint8_t> runs(std::vector<std::pair<uint16_t, uint16_t>> starts_and_lengths,
                          uint16_t cardinality) {
  Blob b;
  // The zero upper half of the cookie means one container, and the byte 1 marks it as runs. No
  // offset follows, because there are fewer than four containers.
  b.u32(12347).u8(1).u16(0).u16(static_cast<uint16_t>(cardinality - 1));
  b.u16(static_cast<uint16_t>(starts_and_lengths.size()));
  // A run stores its start and its length minus one, so {0, 9} covers the ten values 0 to 9.
  for (const auto& [start, length_minus_one] : starts_and_lengths)
    b.u16(start).u16(length_minus_one);
  return b.data();
}

std::vector<uint8_t> with_extra_byte(std::vector<uint8_t> b) {
  b.push_back(0);
  return b;
}

// A numeric field "f" with one entry at key 1.0 whose bitmap is `bitmap`.
std::vector<uint8_t> numeric_with_bitmap(const std::vector<uint8_t>& bitmap) {
  // The bitmap's own length is written in front, so an extra byte within it belongs to the bitmap
  // and is refused, unlike bytes after the last field.
  return Blob().u32(1).str("f").u8(2).u32(1).f64(1.0).sized(bitmap).data();
}

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string message;  // a prefix of the error message
};

class MetadataIndexRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(MetadataIndexRefusals, FailWithTheirMessage) {
  const RefusalCase& c = GetParam();
  try {
    MetadataIndex::from_bytes(c.bytes);
    // Reached only if decoding succeeds. An exception other than StoreError is not caught here and
    // fails the test as well.
    FAIL() << "decoded without error";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
  }
}

// A small valid bitmap for the cases whose broken part comes later, such as a false bitmap that
// needs a readable true bitmap before it.
const Roaring one = slots({1});

// Several inputs end right after the bad value, which fixes the order of the checks: 10001 fields
// are refused before any field is read, and a repeated name before its bitmaps. Bitmap cases are
// otherwise consistent. The runs 0 to 9 and 5 to 14 add up to the stated 20, so only their overlap
// is wrong, and a run from 65530 would end at 65539, past the container's last value 65535. Two
// containers start at 24 and 26, correct offsets with keys in the wrong order.
INSTANTIATE_TEST_SUITE_P(
    MetadataIndexBytes, MetadataIndexRefusals,
    testing::Values(
        RefusalCase{"Empty", {}, "failed to fill whole buffer"},
        RefusalCase{"ThreeBytes", {1, 0, 0}, "failed to fill whole buffer"},
        RefusalCase{"FieldCount", Blob().u32(10001).data(), "field count too large: 10001 > 10000"},
        RefusalCase{"FieldNameLength", Blob().u32(1).u32(65537).data(),
                    "field name length too large: 65537 > 65536"},
        RefusalCase{"TermCount", Blob().u32(1).str("f").u8(0).u32(100000001).data(),
                    "term count too large: 100000001 > 100000000"},
        RefusalCase{"TermLength", Blob().u32(1).str("f").u8(0).u32(1).u32(65537).data(),
                    "term length too large: 65537 > 65536"},
        RefusalCase{"TermBitmapLength",
                    Blob().u32(1).str("f").u8(0).u32(1).str("a").u32(16777217).data(),
                    "bitmap length too large: 16777217 > 16777216"},
        RefusalCase{"TrueBitmapLength", Blob().u32(1).str("f").u8(1).u32(16777217).data(),
                    "true bitmap too large: 16777217 > 16777216"},
        RefusalCase{"FalseBitmapLength",
                    Blob().u32(1).str("f").u8(1).bitmap(one).u32(16777217).data(),
                    "false bitmap too large: 16777217 > 16777216"},
        RefusalCase{"EntriesCount", Blob().u32(1).str("f").u8(2).u32(100000001).data(),
                    "entries count too large: 100000001 > 100000000"},
        RefusalCase{"EntryBitmapLength",
                    Blob().u32(1).str("f").u8(2).u32(1).f64(1.0).u32(16777217).data(),
                    "bitmap length too large: 16777217 > 16777216"},
        RefusalCase{"UnknownTag", Blob().u32(1).str("f").u8(7).data(),
                    "Unknown field index type: 7"},
        RefusalCase{"TruncatedName", Blob().u32(1).u32(5).u16(0x6161).data(),
                    "failed to fill whole buffer"},
        RefusalCase{"TruncatedBitmap", Blob().u32(1).str("f").u8(1).u32(100).u32(0).data(),
                    "failed to fill whole buffer"},
        RefusalCase{"MissingField", Blob().u32(2).str("f").u8(1).bitmap(one).bitmap(one).data(),
                    "failed to fill whole buffer"},
        RefusalCase{"NameNotUtf8", Blob().u32(1).str("f\xff").u8(1).data(),
                    "field name is not valid UTF-8"},
        RefusalCase{"TermOverlongUtf8", Blob().u32(1).str("f").u8(0).u32(1).str("\xc0\x80").data(),
                    "term is not valid UTF-8"},
        RefusalCase{"TermSurrogateUtf8",
                    Blob().u32(1).str("f").u8(0).u32(1).str("\xed\xa0\x80").data(),
                    "term is not valid UTF-8"},
        RefusalCase{"TermTruncatedUtf8",
                    Blob().u32(1).str("f").u8(0).u32(1).str("a\xe2\x9c").data(),
                    "term is not valid UTF-8"},
        RefusalCase{"DuplicateField",
                    Blob().u32(2).str("f").u8(1).bitmap(one).bitmap(one).str("f").u8(1).data(),
                    "duplicate field name: f"},
        RefusalCase{
            "DuplicateTerm",
            Blob().u32(1).str("f").u8(0).u32(2).str("a").bitmap(one).str("a").bitmap(one).data(),
            "duplicate term in field f: a"},
        RefusalCase{
            "KeysDescending",
            Blob().u32(1).str("f").u8(2).u32(2).f64(5).bitmap(one).f64(1).bitmap(one).data(),
            "numeric keys of field f are not strictly ascending"},
        RefusalCase{
            "KeysRepeated",
            Blob().u32(1).str("f").u8(2).u32(2).f64(1).bitmap(one).f64(1).bitmap(one).data(),
            "numeric keys of field f are not strictly ascending"},
        RefusalCase{
            "BothZeros",
            Blob().u32(1).str("f").u8(2).u32(2).f64(-0.0).bitmap(one).f64(0.0).bitmap(one).data(),
            "numeric keys of field f are not strictly ascending"},
        RefusalCase{"NaNKey", Blob().u32(1).str("f").u8(2).u32(1).f64(kNaN).bitmap(one).data(),
                    "numeric keys of field f are not strictly ascending"},
        RefusalCase{"BitmapCookie", numeric_with_bitmap(Blob().u32(999).u32(0).data()),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"BitmapTruncatedInsideLength",
                    numeric_with_bitmap(Blob().u32(12346).u32(1).u16(0).u16(0).data()),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"BitmapTrailingByte",
                    numeric_with_bitmap(with_extra_byte(Blob::portable(slots({1, 2})))),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"BitmapArrayUnsorted", numeric_with_bitmap(array_container({3, 1, 2})),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"BitmapArrayRepeated", numeric_with_bitmap(array_container({1, 1})),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"BitsetCardinality", numeric_with_bitmap(bitset_claiming(5000, 4999)),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"RunsOverlap", numeric_with_bitmap(runs({{0, 9}, {5, 9}}, 20)),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"RunPastContainer", numeric_with_bitmap(runs({{65530, 9}}, 10)),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"RunCardinality", numeric_with_bitmap(runs({{0, 9}}, 11)),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{"ContainerKeysOutOfOrder",
                    numeric_with_bitmap(Blob()
                                            .u32(12346)
                                            .u32(2)
                                            .u16(1)
                                            .u16(0)
                                            .u16(0)
                                            .u16(0)
                                            .u32(24)
                                            .u32(26)
                                            .u16(5)
                                            .u16(5)
                                            .data()),
                    "invalid Roaring bitmap in field f"},
        RefusalCase{
            "ContainerOffsetWrong",
            numeric_with_bitmap(Blob().u32(12346).u32(1).u16(0).u16(0).u32(17).u16(5).data()),
            "invalid Roaring bitmap in field f"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// If these builders had a fault of their own, the refusal cases could pass for the wrong reason.
TEST(MetadataIndexBytes, HandBuiltValidContainersDecode) {
  // The same builders as the refusals, with consistent contents, are accepted.
  const struct {
    std::vector<uint8_t> bitmap;
    Roaring expected;
  } cases[] = {
      {array_container({1, 2, 3}), slots({1, 2, 3})},
      {runs({{0, 9}, {20, 4}}, 15),
       [] {
         Roaring r;
         // addRange() excludes its end, so this is 0 to 9, and the next line adds 20 to 24.
         // Together they make the 15 values stated for the runs.
         r.addRange(0, 10);
         r.addRange(20, 25);
         return r;
       }()},
      {bitset_claiming(5000, 5000),
       [] {
         Roaring r;
         r.addRange(0, 5000);
         return r;
       }()},
  };
  for (const auto& c : cases) {
    const MetadataIndex decoded = MetadataIndex::from_bytes(numeric_with_bitmap(c.bitmap));
    EXPECT_EQ(decoded.numeric_index("f")->get_eq(1.0), c.expected);
  }
}

}  // namespace
}  // namespace lorq
