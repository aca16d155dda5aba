/*
 * Checks a numeric index that maps keys to bitmaps of slots, and the bulk builders that make such
 * bitmaps from sorted values or from bit words. The index is driven by a long seeded run of adds
 * and removals next to a plain map, and at intervals its contents, kinds and range answers are
 * compared with what the map gives. The builders are held to a bitmap filled by addMany, in
 * content and in serialized bytes. Bitmaps serve as the expected value in both halves, so the
 * small helpers at the top and between the sections only build inputs or expose bytes.
 */
#include "vector/metadata/numeric_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vector/metadata/bitmap_build.h"

namespace lorq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Roaring slots(std::initializer_list<uint32_t> values) {
  Roaring out;
  for (const uint32_t v : values) out.add(v);
  return out;
}

// The size and the write must both ask for the portable format, or the buffer would not fit what
// is written.
std::vector<uint8_t> portable(const Roaring& r) {
  std::vector<uint8_t> out(r.getSizeInBytes(true));
  r.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

// Reversed bounds and a NaN on either side give an empty result rather than an error, and a NaN
// key equals nothing.
TEST(MetadataIndex, GetRangeIsInclusiveAndEmptyForInvalidBounds) {
  NumericIndex index;
  index.add(1.0, 1, NumberKind::Float);
  index.add(2.0, 2, NumberKind::Integer);
  index.add(3.0, 3, NumberKind::Float);
  EXPECT_EQ(index.get_range(1.0, 2.0), slots({1, 2}));
  EXPECT_EQ(index.get_range(2.0, 2.0), slots({2}));
  EXPECT_TRUE(index.get_range(3.0, 1.0).isEmpty());
  EXPECT_TRUE(index.get_range(kNaN, 3.0).isEmpty());
  EXPECT_TRUE(index.get_range(1.0, kNaN).isEmpty());
  EXPECT_TRUE(index.get_eq(kNaN).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Pending writes and merges of the numeric index.

// The numeric index against a plain map from slot to (key, kind), through many adds, replacements
// and removals: enough that pending pairs are merged into the sorted arrays several times.
TEST(NumericIndexPending, AgreesWithAModelAcrossMerges) {
  // Few distinct keys make many slots share one; both zeros and both infinities are among them.
  const std::vector<double> pool = {-kInf, -3.5, -1.0, -0.0, 0.0, 1.0, 2.0, 2.5, 7.0, 1e300, kInf};
  std::mt19937 rng(99);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  NumericIndex index;
  std::map<uint32_t, std::pair<double, NumberKind>> model;
  size_t merges = 0;
  for (int op = 1; op <= 30000; ++op) {
    // With 30000 operations on 4000 slots, most adds and removals meet a slot already used, which
    // exercises replacement.
    const auto slot = static_cast<uint32_t>(pick(4000));
    // Read before the operation, since a drop afterwards is what counts as a merge.
    const size_t pending = index.pending_count();
    if (pick(3) == 0) {
      index.remove(slot);
      model.erase(slot);
    } else {
      // From operation 20000 on, the operation number is added, so finite keys of ordinary size
      // become new ones: 2.5 at operation 20001 gives 20003.5. Infinities and 1e300 stay as they
      // are.
      const double key = pick(50) == 0 ? kNaN : pool[pick(pool.size())] + (op < 20000 ? 0 : op);
      const NumberKind kind = pick(2) == 0 ? NumberKind::Integer : NumberKind::Float;
      index.add(key, slot, kind);
      if (std::isnan(key)) {
        // Adding NaN stores nothing and also drops the value the slot had before.
        model.erase(slot);
      } else {
        // Negative zero is filed as 0.0, so both zeros form one key, and the exclusive bound at
        // -0.0 below leaves out both.
        model[slot] = {key == 0.0 ? 0.0 : key, kind};
      }
    }
    if (index.pending_count() < pending) ++merges;
    if (op % 1500 != 0) continue;

    Roaring integers, floats;
    std::map<double, Roaring> by_key;
    for (const auto& [s, value] : model) {
      (value.second == NumberKind::Integer ? integers : floats).add(s);
      by_key[value.first].add(s);
    }
    ASSERT_EQ(index.value_count(), model.size()) << op;
    ASSERT_EQ(index.integer_slots(), integers) << op;
    ASSERT_EQ(index.float_slots(), floats) << op;
    const std::vector<std::pair<double, Roaring>> expected_entries(by_key.begin(), by_key.end());
    ASSERT_EQ(index.entries(), expected_entries) << op;
    for (const auto& [key, expected] : by_key) ASSERT_EQ(index.get_eq(key), expected) << op;
    for (const auto& [lower, upper] :
         {std::pair{NumericBound::inclusive(-1.0), NumericBound::exclusive(2.5)},
          std::pair{NumericBound::exclusive(-0.0), NumericBound::unbounded()},
          std::pair{NumericBound::unbounded(), NumericBound::inclusive(25000.0)}}) {
      Roaring expected;
      for (const auto& [s, value] : model) {
        const double k = value.first;
        const bool above =
            lower.kind == NumericBound::Kind::Unbounded ||
            (lower.kind == NumericBound::Kind::Inclusive ? k >= lower.value : k > lower.value);
        const bool below =
            upper.kind == NumericBound::Kind::Unbounded ||
            (upper.kind == NumericBound::Kind::Inclusive ? k <= upper.value : k < upper.value);
        if (above && below) expected.add(s);
      }
      ASSERT_EQ(index.union_range(lower, upper), expected) << op;
    }
    // The same content added in one go compares equal, whatever is pending on either side.
    NumericIndex fresh;
    // Slots arrive here in ascending order and without removals, so equality cannot depend on the
    // history of either index.
    for (const auto& [s, value] : model) fresh.add(value.first, s, value.second);
    ASSERT_EQ(fresh, index) << op;
  }
  EXPECT_GE(merges, 5u);
}

// ---------------------------------------------------------------------------------------------
// Bulk bitmap construction.

struct BulkCase {
  const char* name;
  std::vector<uint32_t> values;  // ascending
};

std::vector<uint32_t> every(uint32_t first, uint32_t step, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

// Appends without sorting, so the first list must end below the start of the second.
std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class BulkBitmaps : public testing::TestWithParam<BulkCase> {};

// Equal sets can still be stored in different container types, so the bytes are compared as well
// as the content.
TEST_P(BulkBitmaps, EqualAddManyInContentAndBytes) {
  const std::vector<uint32_t>& values = GetParam().values;
  Roaring expected;
  expected.addMany(values.size(), values.data());
  const Roaring sorted = bitmap_from_sorted(values);
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(portable(sorted), portable(expected));
  // A word array spans everything up to the largest value: below 2^24 that is about 2 MB, while
  // the top of the range would need 512 MB.
  if (values.empty() || values.back() < (1u << 24)) {
    // One word more than needed leaves a zero word at the end: for 42, word 0 holds bit 42 and
    // word 1 is empty. The empty case gets three zero words.
    std::vector<uint64_t> words(values.empty() ? 3 : values.back() / 64 + 2, 0);
    for (const uint32_t v : values) words[v / 64] |= uint64_t{1} << (v % 64);
    const Roaring from_words = bitmap_from_words(words);
    EXPECT_EQ(from_words, expected);
    EXPECT_EQ(portable(from_words), portable(expected));
  }
}

// Roaring splits values into blocks of 65536 and keeps up to 4096 of them as an array, hence the
// pair 4096 and 4097. In SkipsEmptyBlocks the second run starts in block 15, leaving blocks 1 to
// 14 without values.
INSTANTIATE_TEST_SUITE_P(
    MetadataIndex, BulkBitmaps,
    testing::Values(BulkCase{"Empty", {}}, BulkCase{"One", {42}},
                    BulkCase{"ArrayAtTheLimit", every(5, 3, 4096)},
                    BulkCase{"BitsetJustAbove", every(5, 3, 4097)},
                    BulkCase{"FullBlock", every(65536, 1, 65536)},
                    BulkCase{"SeveralBlocks", joined(every(0, 2, 5000), every(70000, 50, 2000))},
                    BulkCase{"SkipsEmptyBlocks", joined(every(1, 1, 10), every(1000000, 9, 6000))},
                    BulkCase{"TopOfTheRange", {0, 4294967294u, 4294967295u}}),
    [](const testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq
