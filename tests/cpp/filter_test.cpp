/*
 * Tests metadata filters in two stages, the second resting on the first. Tables fix what matches
 * answers for a single record; after that, matches is the reference for whatever a MetadataIndex
 * answers about many records. The index may decline to answer, give the exact slots, or give
 * candidates that have to be confirmed against the metadata. A fixed corpus pins down which of the
 * three comes back, and random filters over a corpus with updates and deletes look for
 * disagreements. The later tests cover absent values, number kinds lost in the byte form, and
 * two-sided ranges.
 */
#include "vector/filter/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vector/metadata/metadata_index.h"

namespace lorq {
namespace {

using F = MetadataFilter;

// JSON text has no notation for infinities and NaN, so test data holding them is built from these
// constants and not parsed.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The spelling decides the kind of number: "5" parses as an integer and "5.0" as a float, and
// equality in the filters tells them apart.
Json J(const char* text) { return Json::parse(text); }

// ---------------------------------------------------------------------------------------------
// Per-record matching.

struct MatchCase {
  // Becomes part of the test name, so it must be unique within the table and consist of letters,
  // digits or underscores.
  const char* name;
  Json metadata;
  F filter;
  bool expected;
};

class Matches : public testing::TestWithParam<MatchCase> {};

TEST_P(Matches, AgreesWithTheOperatorMeaning) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(c.filter.matches(c.metadata), c.expected) << c.metadata.dump();
}

// Negated leaves must flip with Not: checked on the same table.
TEST_P(Matches, NotInverts) {
  const MatchCase& c = GetParam();
  // This covers absent fields as well: x == null is false for a record without x, so its negation
  // must be true there.
  EXPECT_EQ(F(F::Not::of(c.filter)).matches(c.metadata), !c.expected);
}

// Equality keeps integers and floats apart, but range thresholds are doubles and compare by value,
// so 5 >= 5.0 holds. 9007199254740993 is 2^53 + 1 and would round to 2^53 as a double; the case
// fails if integers are compared that way. The largest unsigned value, 2^64 - 1, becomes 2^64 as a
// double, hence it is >= 1.8446744073709552e19 and not below it. Every comparison with NaN is
// false. Json(int64_t{5}) is held as signed while the parsed 5 is unsigned, and the two must still
// be equal.
INSTANTIATE_TEST_SUITE_P(
    Filter, Matches,
    testing::Values(
        // Numbers: three representations, integers never equal floats.
        MatchCase{"IntEqualsInt", J(R"({"x":5})"), F::Eq{"x", J("5")}, true},
        MatchCase{"IntNotEqualFloat", J(R"({"x":5})"), F::Eq{"x", J("5.0")}, false},
        MatchCase{"FloatNotEqualInt", J(R"({"x":5.0})"), F::Eq{"x", J("5")}, false},
        MatchCase{"FloatEqualsFloat", J(R"({"x":2.5})"), F::Eq{"x", J("2.5")}, true},
        MatchCase{"NegativeIntEqualsInt", J(R"({"x":-3})"), F::Eq{"x", J("-3")}, true},
        MatchCase{"NegativeIntNotEqualFloat", J(R"({"x":-3})"), F::Eq{"x", J("-3.0")}, false},
        MatchCase{"SignedHeldNonNegativeIntEqualsUnsigned", J(R"({"x":5})"),
                  F::Eq{"x", Json(int64_t{5})}, true},
        MatchCase{"BeyondDoublePrecisionIntsStayDistinct", J(R"({"x":9007199254740993})"),
                  F::Eq{"x", J("9007199254740992")}, false},
        MatchCase{"NegativeZeroFloatEqualsZeroFloat", J(R"({"x":-0.0})"), F::Eq{"x", J("0.0")},
                  true},
        MatchCase{"ZeroFloatNotEqualZeroInt", J(R"({"x":0.0})"), F::Eq{"x", J("0")}, false},
        MatchCase{"BoolNotEqualInt", J(R"({"x":true})"), F::Eq{"x", J("1")}, false},
        MatchCase{"NullEqualsNull", J(R"({"x":null})"), F::Eq{"x", J("null")}, true},
        MatchCase{"AbsentNotEqualNull", J(R"({"y":null})"), F::Eq{"x", J("null")}, false},
        MatchCase{"IntGteFloatThreshold", J(R"({"x":5})"), F::Gte{"x", 5.0}, true},
        MatchCase{"IntGtSameValue", J(R"({"x":5})"), F::Gt{"x", 5.0}, false},
        MatchCase{"FloatLtAbove", J(R"({"x":4.5})"), F::Lt{"x", 5.0}, true},
        MatchCase{"NegativeLte", J(R"({"x":-7})"), F::Lte{"x", -7.0}, true},
        MatchCase{"U64MaxAsDouble", J(R"({"x":18446744073709551615})"),
                  F::Gte{"x", 1.8446744073709552e19}, true},
        MatchCase{"U64MaxNotBelowItsDouble", J(R"({"x":18446744073709551615})"),
                  F::Lt{"x", 1.8446744073709552e19}, false},
        MatchCase{"NaNThresholdGte", J(R"({"x":5})"), F::Gte{"x", kNaN}, false},
        MatchCase{"NaNThresholdLte", J(R"({"x":5})"), F::Lte{"x", kNaN}, false},
        MatchCase{"InfiniteThresholdLt", J(R"({"x":1e308})"), F::Lt{"x", kInf}, true},
        MatchCase{"NegativeInfiniteThresholdGt", J(R"({"x":-1e308})"), F::Gt{"x", -kInf}, true},
        MatchCase{"StringIsNotANumber", J(R"({"x":"7"})"), F::Gt{"x", 3.0}, false},
        MatchCase{"BoolIsNotANumber", J(R"({"x":true})"), F::Gte{"x", 0.0}, false},
        // In.
        MatchCase{"InIntegerAgainstFloatAndString", J(R"({"x":5})"),
                  F::In{"x", {J("5.0"), J("\"5\"")}}, false},
        MatchCase{"InHitAfterMisses", J(R"({"x":"b"})"), F::In{"x", {J("\"a\""), J("\"b\"")}},
                  true},
        MatchCase{"InEmptyList", J(R"({"x":"a"})"), F::In{"x", {}}, false},
        MatchCase{"InArrayAsWhole", J(R"({"x":["x","y"]})"), F::In{"x", {J(R"(["x","y"])")}}, true},
        MatchCase{"InNeverTestsArrayElements", J(R"({"x":["x","y"]})"), F::In{"x", {J("\"x\"")}},
                  false},
        MatchCase{"InAbsentField", J(R"({"y":1})"), F::In{"x", {J("null")}}, false},
        // Contains.
        MatchCase{"ContainsEmptyNeedleOnString", J(R"({"x":"7"})"), F::Contains{"x", ""}, true},
        MatchCase{"ContainsEmptyNeedleOnAbsent", J(R"({"y":"7"})"), F::Contains{"x", ""}, false},
        MatchCase{"ContainsSubstring", J(R"({"x":"Hello"})"), F::Contains{"x", "ell"}, true},
        MatchCase{"ContainsIsCaseSensitive", J(R"({"x":"Hello"})"), F::Contains{"x", "hello"},
                  false},
        MatchCase{"ContainsNotInArrayOfStrings", J(R"({"x":["x","y"]})"), F::Contains{"x", "x"},
                  false},
        MatchCase{"ContainsNotOnNumber", J(R"({"x":77})"), F::Contains{"x", "7"}, false},
        // Structural equality.
        MatchCase{"ArrayEqualInOrder", J(R"({"x":["x","y"]})"), F::Eq{"x", J(R"(["x","y"])")},
                  true},
        MatchCase{"ArrayReversedUnequal", J(R"({"x":["x","y"]})"), F::Eq{"x", J(R"(["y","x"])")},
                  false},
        MatchCase{"ArrayWithIntVsFloatUnequal", J(R"({"x":[1,2]})"), F::Eq{"x", J("[1,2.0]")},
                  false},
        MatchCase{"ObjectEqual", J(R"({"x":{"a":1,"b":[true]}})"),
                  F::Eq{"x", J(R"({"b":[true],"a":1})")}, true},
        MatchCase{"ObjectExtraKeyUnequal", J(R"({"x":{"a":1,"b":2}})"), F::Eq{"x", J(R"({"a":1})")},
                  false},
        MatchCase{"ObjectSameKeysDifferentValue", J(R"({"x":{"a":1}})"),
                  F::Eq{"x", J(R"({"a":1.0})")}, false},
        // Field names are exact top-level keys.
        MatchCase{"DotIsNotAPath", J(R"({"a":{"b":1}})"), F::Eq{"a.b", J("1")}, false},
        MatchCase{"DottedKeyLiteral", J(R"({"a.b":1})"), F::Eq{"a.b", J("1")}, true},
        MatchCase{"NamesAreCaseSensitive", J(R"({"X":1})"), F::Eq{"x", J("1")}, false},
        // Ne.
        MatchCase{"NeAbsent", J(R"({"y":1})"), F::Ne{"x", J("1")}, true},
        MatchCase{"NeEqual", J(R"({"x":1})"), F::Ne{"x", J("1")}, false},
        MatchCase{"NeIntVsFloat", J(R"({"x":1})"), F::Ne{"x", J("1.0")}, true},
        // Metadata that is not an object has no fields.
        MatchCase{"NullMetadataEq", J("null"), F::Eq{"x", J("null")}, false},
        MatchCase{"NullMetadataNe", J("null"), F::Ne{"x", J("1")}, true},
        MatchCase{"ArrayMetadataIn", J(R"([{"x":1}])"), F::In{"x", {J("1")}}, false},
        MatchCase{"NumberMetadataGte", J("5"), F::Gte{"x", 0.0}, false},
        MatchCase{"StringMetadataContains", J("\"x\""), F::Contains{"x", ""}, false},
        // Combinators.
        MatchCase{"EmptyAnd", J("{}"), F::And{}, true},
        MatchCase{"EmptyOr", J("{}"), F::Or{}, false},
        MatchCase{"NotOfEmptyAnd", J("{}"), F::Not::of(F::And{}), false},
        MatchCase{"AndAllTrue", J(R"({"x":1,"y":"a"})"),
                  F::And{{F::Eq{"x", J("1")}, F::Contains{"y", "a"}}}, true},
        MatchCase{"AndOneFalse", J(R"({"x":1,"y":"a"})"),
                  F::And{{F::Eq{"x", J("1")}, F::Contains{"y", "b"}}}, false},
        MatchCase{"OrOneTrue", J(R"({"x":1})"), F::Or{{F::Eq{"x", J("2")}, F::Gte{"x", 1.0}}},
                  true},
        MatchCase{"NotNotLeafTrue", J(R"({"x":1})"), F::Not::of(F::Not::of(F::Eq{"x", J("1")})),
                  true},
        MatchCase{"NotNotLeafFalse", J(R"({"x":2})"), F::Not::of(F::Not::of(F::Eq{"x", J("1")})),
                  false},
        MatchCase{"NotInsideAnd", J(R"({"x":2})"), F::And{{F::Not::of(F::Eq{"x", J("1")})}}, true}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(FilterMatches, LongNotChainKeepsParity) {
  // Chains are unwound in a loop, so their length costs no stack in matches.
  for (const int depth : {10000, 10001}) {
    F filter = F::Eq{"x", J("1")};
    // Moving the chain into the new Not avoids copying what has been built so far on each of the
    // 10000 rounds.
    for (int i = 0; i < depth; ++i) filter = F::Not::of(std::move(filter));
    // The leaf is true for x = 1. An even number of negations cancels out, and 10001 of them leave
    // one, giving false.
    EXPECT_EQ(filter.matches(J(R"({"x":1})")), depth % 2 == 0) << depth;
  }
}

TEST(FilterMatches, CopiesAreIndependent) {
  F original = F::Not::of(F::And{{F::Eq{"x", J("1")}}});
  F copy = original;
  original = F::Eq{"x", J("2")};
  EXPECT_FALSE(copy.matches(J(R"({"x":1})")));
  EXPECT_TRUE(copy.matches(J(R"({"x":2})")));
}

// ---------------------------------------------------------------------------------------------
// Answers of the field index against a fixed corpus.

enum class Outcome { Miss, Exact, Candidates };

// The metadata of the test corpus, by slot; nullopt for a slot without a live record.
using Corpus = std::vector<std::optional<Json>>;

// Slots without a record are never shown to the index. A record whose metadata is JSON null is
// still passed in, although it has no fields.
MetadataIndex build_index(const Corpus& corpus) {
  MetadataIndex index;
  for (uint32_t slot = 0; slot < corpus.size(); ++slot) {
    if (corpus[slot]) index.index_json(slot, *corpus[slot]);
  }
  return index;
}

// The reference answer: asks matches about each live record. Slots without a record are left out
// even for filters that hold on missing fields, such as Ne.
Roaring matching_slots(const F& filter, const Corpus& corpus) {
  Roaring out;
  for (uint32_t slot = 0; slot < corpus.size(); ++slot) {
    if (corpus[slot] && filter.matches(*corpus[slot])) out.add(slot);
  }
  return out;
}

// Makes the look-up through which candidates are confirmed. It keeps a reference to the corpus, so
// the corpus must outlive the returned function and later changes to it are seen. It gives nullptr
// for a slot out of range or without a record.
auto metadata_in(const Corpus& corpus) {
  return [&corpus](uint32_t slot) -> const Json* {
    return slot < corpus.size() && corpus[slot] ? &*corpus[slot] : nullptr;
  };
}

// The expected slots are filled in even when the outcome is Miss. A miss means that the index
// cannot tell, not that nothing matches: n == [5] misses, yet slot 13 matches.
struct IndexCase {
  const char* name;
  F filter;
  Outcome outcome;
  std::vector<uint32_t> expected;  // the matching slots
};

const Corpus& fixed_corpus() {
  // Slot 0 settles the kinds: n becomes numeric, s and m keyword, b boolean. Later slots break
  // them on purpose: slot 7 has a string in n, slot 1 a number in m. Slots 3 and 4 hold 2^53 and
  // 2^53 + 1, which are the same double. Slot 11 is a live record without fields, so Ne matches
  // it, while slot 12 has no record and must never appear.
  static const Corpus corpus = {
      J(R"({"n":5, "s":"a", "b":true, "m":"a"})"),   // 0
      J(R"({"n":5.0, "s":"b", "b":false, "m":3})"),  // 1
      J(R"({"n":2.5, "s":"ab", "m":null})"),         // 2
      J(R"({"n":9007199254740992, "s":"a"})"),       // 3
      J(R"({"n":9007199254740993})"),                // 4
      J(R"({"n":-0.0, "b":true})"),                  // 5
      J(R"({"n":0})"),                               // 6
      J(R"({"n":"5", "s":5})"),                      // 7
      Json({{"n", kInf}}),                           // 8
      Json({{"n", -kInf}}),                          // 9
      Json({{"n", kNaN}}),                           // 10
      J("null"),                                     // 11
      std::nullopt,                                  // 12
      J(R"({"n":[5], "m":[1]})"),                    // 13
  };
  return corpus;
}

class IndexAnswers : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexAnswers, AgreeWithMatches) {
  const IndexCase& c = GetParam();
  const Corpus& corpus = fixed_corpus();
  const MetadataIndex index = build_index(corpus);
  Roaring expected;
  for (const uint32_t slot : c.expected) expected.add(slot);
  // Checks the table itself first, so that a mistake in the expected slots is not reported as a
  // wrong index answer.
  ASSERT_EQ(matching_slots(c.filter, corpus), expected) << "table disagrees with matches";

  const std::optional<FilterBitmap> answer = c.filter.evaluate_bitmap(index);
  // The same evaluation with candidates already confirmed through the metadata look-up. A miss
  // stays a miss here.
  const std::optional<Roaring> confirmed =
      c.filter.evaluate_exact_bitmap(index, metadata_in(corpus));
  switch (c.outcome) {
    case Outcome::Miss:
      EXPECT_FALSE(answer);
      EXPECT_FALSE(confirmed);
      return;
    case Outcome::Exact:
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->exact);
      EXPECT_EQ(answer->slots, expected);
      break;
    case Outcome::Candidates:
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->exact);
      // Candidates may include too much but must not leave out a match, because confirming can
      // only take slots away.
      EXPECT_TRUE(expected.isSubset(answer->slots));
      // For n == 9007199254740993 the candidates also hold slot 3, whose 2^53 has the same key. If
      // the two sets were equal, the case would no longer show that confirming is needed.
      EXPECT_NE(answer->slots, expected) << "candidates were expected to include non-matches";
      break;
  }
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, expected);
}

// A value no record holds is a miss, as with n == 7, but a range nothing can meet is an exact
// empty answer. n == 9007199254740992.0 is exact and empty too: the key is present, but both slots
// under it hold integers. An Or misses as soon as one child does. An And misses as well, unless
// another child is already known to be empty, since then nothing can match whatever the missing
// child would say. An empty And matches every live record and is left unanswered.
INSTANTIATE_TEST_SUITE_P(
    Filter, IndexAnswers,
    testing::Values(
        // Numeric equality is looked up by value, then narrowed to numbers of the value's kind:
        // 5 never equals 5.0. Integers beyond 2^53 share keys with their neighbours and are
        // confirmed per record.
        IndexCase{"FloatValueSkipsEqualInteger", F::Eq{"n", J("5.0")}, Outcome::Exact, {1}},
        IndexCase{"IntValueSkipsEqualFloat", F::Eq{"n", J("5")}, Outcome::Exact, {0}},
        IndexCase{"IntsBeyondDoublePrecisionCollide",
                  F::Eq{"n", J("9007199254740993")},
                  Outcome::Candidates,
                  {4}},
        IndexCase{
            "IntAtTwoToThe53Collides", F::Eq{"n", J("9007199254740992")}, Outcome::Candidates, {3}},
        IndexCase{
            "FloatAtTwoToThe53IsExact", F::Eq{"n", J("9007199254740992.0")}, Outcome::Exact, {}},
        IndexCase{"ZeroIntAgainstNegativeZeroFloat", F::Eq{"n", J("0")}, Outcome::Exact, {6}},
        IndexCase{"ZeroFloatMatchesNegativeZero", F::Eq{"n", J("0.0")}, Outcome::Exact, {5}},
        IndexCase{"FractionalFloatIsExact", F::Eq{"n", J("2.5")}, Outcome::Exact, {2}},
        IndexCase{"InfiniteFloatIsExact", F::Eq{"n", Json(kInf)}, Outcome::Exact, {8}},
        IndexCase{"NumberNoRecordHoldsMisses", F::Eq{"n", J("7")}, Outcome::Miss, {}},
        IndexCase{"NaNValueMisses", F::Eq{"n", Json(kNaN)}, Outcome::Miss, {}},
        IndexCase{"StringOnNumericFieldMisses", F::Eq{"n", J("\"5\"")}, Outcome::Miss, {7}},
        IndexCase{"StringIsExact", F::Eq{"s", J("\"a\"")}, Outcome::Exact, {0, 3}},
        IndexCase{"BooleanIsExact", F::Eq{"b", J("true")}, Outcome::Exact, {0, 5}},
        IndexCase{"NullMisses", F::Eq{"m", J("null")}, Outcome::Miss, {2}},
        IndexCase{"ArrayMisses", F::Eq{"n", J("[5]")}, Outcome::Miss, {13}},
        IndexCase{"UnindexedKindInKeywordFieldMisses", F::Eq{"m", J("3")}, Outcome::Miss, {1}},
        IndexCase{"UnknownFieldMisses", F::Eq{"zz", J("1")}, Outcome::Miss, {}},
        // Ranges, including thresholds no number can meet.
        IndexCase{"GteIncludesEqualAndInfinity", F::Gte{"n", 5.0}, Outcome::Exact, {0, 1, 3, 4, 8}},
        IndexCase{"GtExcludesEqual", F::Gt{"n", 5.0}, Outcome::Exact, {3, 4, 8}},
        IndexCase{"LtZeroExcludesBothZeros", F::Lt{"n", 0.0}, Outcome::Exact, {9}},
        IndexCase{"LteNegativeZeroIncludesBothZeros", F::Lte{"n", -0.0}, Outcome::Exact, {5, 6, 9}},
        IndexCase{"GteInfinity", F::Gte{"n", kInf}, Outcome::Exact, {8}},
        IndexCase{"LteNegativeInfinity", F::Lte{"n", -kInf}, Outcome::Exact, {9}},
        IndexCase{"GtInfinityIsEmpty", F::Gt{"n", kInf}, Outcome::Exact, {}},
        IndexCase{"LtNegativeInfinityIsEmpty", F::Lt{"n", -kInf}, Outcome::Exact, {}},
        IndexCase{"GteNaNIsEmpty", F::Gte{"n", kNaN}, Outcome::Exact, {}},
        IndexCase{"LtNaNIsEmpty", F::Lt{"n", kNaN}, Outcome::Exact, {}},
        IndexCase{"LteNaNOnUnknownFieldIsEmpty", F::Lte{"zz", kNaN}, Outcome::Exact, {}},
        IndexCase{"RangeOnKeywordFieldMisses", F::Gte{"m", 1.0}, Outcome::Miss, {1}},
        IndexCase{"RangeOnUnknownFieldMisses", F::Lt{"zz", 1.0}, Outcome::Miss, {}},
        // In answers only when every value is answerable.
        IndexCase{"InOfStrings", F::In{"s", {J("\"a\""), J("\"b\"")}}, Outcome::Exact, {0, 1, 3}},
        IndexCase{"InEmpty", F::In{"s", {}}, Outcome::Exact, {}},
        IndexCase{"InWithNumericValue", F::In{"n", {J("5.0"), J("2.5")}}, Outcome::Exact, {1, 2}},
        IndexCase{"InWithHugeInteger",
                  F::In{"n", {J("5"), J("9007199254740993")}},
                  Outcome::Candidates,
                  {0, 4}},
        IndexCase{"InWithNullMisses", F::In{"m", {J("\"a\""), J("null")}}, Outcome::Miss, {0, 2}},
        IndexCase{"InMixedKindsMisses", F::In{"m", {J("\"a\""), J("3")}}, Outcome::Miss, {0, 1}},
        IndexCase{"InWithAbsentValueMisses",
                  F::In{"s", {J("\"a\""), J("\"zz\"")}},
                  Outcome::Miss,
                  {0, 3}},
        IndexCase{"InWithArrayMisses", F::In{"n", {J("[5]")}}, Outcome::Miss, {13}},
        // Combinators.
        IndexCase{"OrOfLeaves",
                  F::Or{{F::Eq{"s", J("\"b\"")}, F::Eq{"b", J("true")}}},
                  Outcome::Exact,
                  {0, 1, 5}},
        IndexCase{"OrEmpty", F::Or{}, Outcome::Exact, {}},
        IndexCase{"OrWithMiss",
                  F::Or{{F::Eq{"s", J("\"b\"")}, F::Ne{"s", J("\"a\"")}}},
                  Outcome::Miss,
                  {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
        IndexCase{"AndIntersects",
                  F::And{{F::Eq{"s", J("\"a\"")}, F::Gte{"n", 5.0}}},
                  Outcome::Exact,
                  {0, 3}},
        IndexCase{"AndWithCandidates",
                  F::And{{F::Eq{"n", J("9007199254740993")}, F::Gte{"n", 0.0}}},
                  Outcome::Candidates,
                  {4}},
        IndexCase{"AndWithMiss",
                  F::And{{F::Gte{"n", 5.0}, F::Ne{"s", J("\"a\"")}}},
                  Outcome::Miss,
                  {1, 4, 8}},
        IndexCase{
            "AndEmptyMisses", F::And{}, Outcome::Miss, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
        IndexCase{"AndWithEmptyChildIsEmpty",
                  F::And{{F::Gt{"n", kInf}, F::Ne{"s", J("\"a\"")}}},
                  Outcome::Exact,
                  {}},
        IndexCase{"NotMisses",
                  F::Not::of(F::Eq{"s", J("\"a\"")}),
                  Outcome::Miss,
                  {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
        IndexCase{"ContainsMisses", F::Contains{"s", "a"}, Outcome::Miss, {0, 2, 3}}),
    [](const testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Index answers against per-record matching on a random corpus with updates and deletes.

class RandomFilters {
 public:
  explicit RandomFilters(uint64_t seed) : rng_(seed) {}

  // Draws from values that are easily confused: zero as integer, float and negative float, 5 next
  // to "5" and [5], and 2^53 as integer and float beside 2^53 + 1. The small pool makes fields and
  // filters meet on the same value often.
  Json value() {
    static const std::vector<Json> pool = {J("0"),
                                           J("5"),
                                           J("-5"),
                                           J("0.0"),
                                           J("-0.0"),
                                           J("5.0"),
                                           J("-5.0"),
                                           J("2.5"),
                                           J("9007199254740992"),
                                           J("9007199254740993"),
                                           J("9007199254740992.0"),
                                           J("18446744073709551615"),
                                           J("1.8446744073709552e19"),
                                           J("-9223372036854775808"),
                                           J("1e300"),
                                           Json(kInf),
                                           Json(-kInf),
                                           Json(kNaN),
                                           J("\"a\""),
                                           J("\"b\""),
                                           J("\"ab\""),
                                           J("\"\""),
                                           J("\"5\""),
                                           J("true"),
                                           J("false"),
                                           J("null"),
                                           J("[5]"),
                                           J(R"(["a"])"),
                                           J(R"({"k":1})")};
    return pool[pick(pool.size())];
  }

  // The limits repeat numbers from the value pool, so equality at a boundary comes up often. 4.999
  // falls just below 5, and the infinities and NaN test ranges that few or no numbers can meet.
  double threshold() {
    static const std::vector<double> pool = {0.0,
                                             -0.0,
                                             5.0,
                                             -5.0,
                                             2.5,
                                             4.999,
                                             9007199254740992.0,
                                             1.8446744073709552e19,
                                             -9.223372036854775808e18,
                                             1e300,
                                             -1e308,
                                             kInf,
                                             -kInf,
                                             kNaN};
    return pool[pick(pool.size())];
  }

  // "absent" is never written by metadata(), so filters on it reach a field unknown to the index.
  std::string field() {
    static const std::vector<std::string> names = {"n", "s", "b", "m", "q", "absent"};
    return names[pick(names.size())];
  }

  // Metadata with fields of a stable kind ("n" numeric, "s" keyword, "b" boolean) that sometimes
  // hold other kinds, and mixed fields "m" and "q".
  Json metadata() {
    // One record in ten gets metadata that is not an object and therefore has no fields.
    switch (pick(20)) {
      case 0:
        return J("null");
      case 1:
        return J("[1, 2]");
      default:
        break;
    }
    Json out = Json::object();
    for (const char* name : {"n", "s", "b", "m", "q"}) {
      // Leaves out each field about a quarter of the time, so that filters also meet records
      // without it.
      if (pick(4) == 0) continue;
      Json v = value();
      // Five times in six the value is redrawn until it has the kind of the field. The redrawing
      // ends because the pool contains values of that kind. Otherwise the first draw stands,
      // whatever its kind.
      if (name[0] == 'n' && pick(6) != 0) {
        while (!v.is_number()) v = value();
      } else if (name[0] == 's' && pick(6) != 0) {
        while (!v.is_string()) v = value();
      } else if (name[0] == 'b' && pick(6) != 0) {
        // Made directly instead of redrawn, since just two of the pool's entries are booleans.
        v = Json(pick(2) == 0);
      }
      out[name] = std::move(v);
    }
    return out;
  }

  // Builds a random filter tree. At depth 0 the range shrinks to 0..8, which are the leaves, so
  // the recursion stops; above that, 9 to 11 add Not, And and Or.
  F filter(int depth) {
    const size_t kinds = depth > 0 ? 12 : 9;
    switch (pick(kinds)) {
      case 0:
      case 1:
        return F::Eq{field(), value()};
      case 2: {
        std::vector<Json> values;
        // Between zero and three values, so the empty list, which matches nothing, is drawn as
        // well.
        for (size_t i = pick(4); i > 0; --i) values.push_back(value());
        return F::In{field(), std::move(values)};
      }
      case 3:
        return F::Gte{field(), threshold()};
      case 4:
        return F::Gt{field(), threshold()};
      case 5:
        return F::Lt{field(), threshold()};
      case 6:
        return F::Lte{field(), threshold()};
      case 7:
        return F::Ne{field(), value()};
      case 8:
        // The empty needle is found in every string, but still not in a missing field or in a
        // value of another kind.
        return F::Contains{field(), pick(2) == 0 ? "a" : ""};
      case 9:
        return F::Not::of(filter(depth - 1));
      case 10:
        return F::And{children(depth)};
      default:
        return F::Or{children(depth)};
    }
  }

  // Returns 0 to n - 1, both included. n must be at least 1, because 0 - 1 would wrap round to the
  // largest size_t. The engine's sequence is fixed by the standard but the distribution's is not,
  // so one seed may give different draws with another standard library.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::vector<F> children(int depth) {
    std::vector<F> out;
    // May return no children at all: an empty And is true for every record, an empty Or for none.
    for (size_t i = pick(4); i > 0; --i) out.push_back(filter(depth - 1));
    return out;
  }

  // Shared by all the draws, so adding or moving one changes everything generated after it.
  std::mt19937_64 rng_;
};

// Whether the index is decoded from its byte form before the updates: the decoded index does not
// know which slots hold integers and which floats, until they are indexed again.
class RandomCorpus : public testing::TestWithParam<bool> {};

TEST_P(RandomCorpus, IndexAnswersEqualPerRecordMatching) {
  const bool decode = GetParam();
  RandomFilters random(20240611);
  // Enough numeric values that updates merge pending pairs into the numeric index's arrays.
  constexpr uint32_t kSlots = 2500;
  Corpus corpus(kSlots);
  MetadataIndex index;
  // The kinds of "n", "s", "b" are fixed by slot 0; "m" starts as a keyword and "q" as a number.
  corpus[0] = J(R"({"n":1, "s":"x", "b":true, "m":"a", "q":1})");
  // Must be indexed before the random slots, whose first values could otherwise give a field
  // another kind.
  index.index_json(0, *corpus[0]);
  for (uint32_t slot = 1; slot < kSlots; ++slot) {
    // Such a slot stays nullopt and is never indexed, like the gap in the fixed corpus.
    if (random.pick(20) == 0) continue;  // a record without metadata
    corpus[slot] = random.metadata();
    index.index_json(slot, *corpus[slot]);
  }
  // Happens before the updates, so the slots rewritten below have known number kinds in an index
  // where the others do not.
  if (decode) index = MetadataIndex::from_bytes(index.to_bytes());
  // Updates (remove, then index new metadata under the same slot) and deletes.
  for (uint32_t slot = 1; slot < kSlots; ++slot) {
    // About a tenth of the slots get new metadata and another tenth lose their record. Some of
    // them never had one, so remove is also called for slots the index does not hold.
    const size_t change = random.pick(10);
    if (change == 0) {
      // The old entries have to go first; otherwise the slot would still be found under values its
      // new metadata no longer has.
      index.remove(slot);
      corpus[slot] = random.metadata();
      index.index_json(slot, *corpus[slot]);
    } else if (change == 1) {
      index.remove(slot);
      corpus[slot].reset();
    }
  }

  // The first three count answers with absent values treated as misses. The last counts what
  // remains unanswered when they match nothing.
  size_t exact = 0, candidates = 0, misses = 0, misses_absent_empty = 0;
  for (int i = 0; i < 4000; ++i) {
    const F filter = random.filter(3);
    // Computed once per filter, because the two ways of treating absent values must lead to the
    // same slots.
    const Roaring expected = matching_slots(filter, corpus);
    // The index holds every record here, so letting absent values match nothing must give the
    // same answers, and more of them.
    for (const AbsentValues absent : {AbsentValues::Miss, AbsentValues::MatchNothing}) {
      const bool strict = absent == AbsentValues::Miss;
      const std::optional<FilterBitmap> answer = filter.evaluate_bitmap(index, absent);
      if (!answer) {
        ++(strict ? misses : misses_absent_empty);
        // A miss makes no claim about the records, so there is nothing to compare.
        continue;
      }
      // Slots without metadata are searched as the empty object: an answer leaves them out, so
      // the empty object must not match a filter the index answers.
      ASSERT_FALSE(filter.matches(Json::object())) << i;
      if (answer->exact) {
        // Adds 1 in the strict pass and 0 in the other, so a filter is not counted twice.
        exact += strict;
        ASSERT_EQ(answer->slots, expected) << "filter " << i << (strict ? "" : ", absent empty");
      } else {
        candidates += strict;
        // Checked before confirming: a match missing from the candidates could not be brought back
        // by reading records.
        ASSERT_TRUE(expected.isSubset(answer->slots)) << "filter " << i;
        ASSERT_EQ(filter.confirm(answer->slots, metadata_in(corpus)), expected)
            << "filter " << i << (strict ? "" : ", absent empty");
      }
    }
  }
  // The random filters must exercise all three kinds of answer.
  EXPECT_GT(exact, 400u);
  // The decoded index has lost the number kinds of the slots not updated since. More numeric
  // equalities then need confirming, hence the higher bar.
  EXPECT_GT(candidates, decode ? 100u : 20u);
  EXPECT_GT(misses, 400u);
  // Letting absent values match nothing has to turn more than 100 of the misses into answers, or
  // the second pass would test little that the first did not.
  EXPECT_LT(misses_absent_empty, misses - 100);
}

// Runs the test once with false and once with true, named Built and Decoded.
INSTANTIATE_TEST_SUITE_P(FilterIndexAnswers, RandomCorpus, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Decoded" : "Built");
                         });

// Values the index does not hold: with absent values matching nothing, a field of the leaf's kind
// and a field never seen answer the empty set; a field of another kind, and null, array or object
// values, still miss (records may hold such values unindexed).
TEST(FilterIndexAnswers, AbsentValuesMatchNothingOnlyWhereTheIndexHoldsTheKind) {
  // "mixed" is seen as a string first and so becomes a keyword field; the 7 in the second record
  // is then not indexed. "arr" and "nil" hold only an array and a null, so the index has no values
  // for them.
  const Corpus corpus = {J(R"({"s":"a", "n":1, "b":true, "arr":["x"], "mixed":"t"})"),
                         J(R"({"s":"b", "n":2.5, "mixed":7, "nil":null})")};
  const MetadataIndex index = build_index(corpus);
  const struct {
    F filter;
    bool answered;  // with absent values matching nothing
  } cases[] = {
      {F::Eq{"s", J(R"("zzz")")}, true},
      {F::Eq{"n", J("3")}, true},
      {F::Eq{"n", J("2")}, true},
      {F::Eq{"unknown", J(R"("a")")}, true},
      {F::Eq{"unknown", J("false")}, true},
      {F::Eq{"arr", J(R"("x")")}, true},  // never seen as a scalar: an array never equals "x"
      {F::Gte{"unknown", 1.0}, true},
      {F::In{"s", {J(R"("a")"), J(R"("zzz")")}}, true},
      {F::And{{F::Eq{"s", J(R"("a")")}, F::Eq{"n", J("99")}}}, true},
      {F::Eq{"mixed", J("7")}, false},   // keyword field: its numbers are not indexed
      {F::Gte{"mixed", 1.0}, false},
      {F::Eq{"s", J("1")}, false},
      {F::Eq{"arr", J(R"(["x"])")}, false},
      {F::Eq{"nil", J("null")}, false},
      {F::In{"s", {J(R"("zzz")"), J("null")}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string text = "case " + std::to_string(i);
    const Roaring expected = matching_slots(c.filter, corpus);
    // Returns confirmed slots, so an answer can be compared with the reference directly, whether
    // or not the index alone was exact.
    const auto answer =
        c.filter.evaluate_exact_bitmap(index, metadata_in(corpus), AbsentValues::MatchNothing);
    // The unanswered cases matter as much as the answered ones: mixed == 7 does match slot 1, so
    // an empty answer there would lose a record.
    EXPECT_EQ(answer.has_value(), c.answered) << text;
    if (answer) EXPECT_EQ(*answer, expected) << text;
  }
}

// Fields holding one kind of number: equality with the other kind is answered as no match, and
// with the same kind without reading records.
TEST(FilterIndexAnswers, SingleKindFieldsAnswerExactly) {
  // f holds floats alone and g integers alone. Their 5.0 and 5 have the same key, so the kind has
  // to separate them: f == 5 finds slots 0 and 2 under the key, but both are floats.
  const Corpus corpus = {J(R"({"f":5.0, "g":5})"), J(R"({"f":2.5, "g":7})"),
                         J(R"({"f":5.0, "g":5})")};
  const MetadataIndex index = build_index(corpus);
  const struct {
    F filter;
    std::vector<uint32_t> expected;
  } cases[] = {
      {F::Eq{"f", J("5")}, {}},
      {F::Eq{"f", J("5.0")}, {0, 2}},
      {F::Eq{"g", J("5.0")}, {}},
      {F::Eq{"g", J("5")}, {0, 2}},
      {F::In{"g", {J("7"), J("5.0")}}, {1}},
  };
  for (const auto& c : cases) {
    Roaring expected;
    for (const uint32_t slot : c.expected) expected.add(slot);
    ASSERT_EQ(matching_slots(c.filter, corpus), expected);
    // Absent values count as misses in this call, so the empty answers for f == 5 and g == 5.0
    // come from the kinds and not from a missing key. In the In case 7 gives slot 1 and 5.0 adds
    // nothing.
    const auto answer = c.filter.evaluate_bitmap(index);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->exact);
    EXPECT_EQ(answer->slots, expected);
  }
}

// An index decoded from its byte form holds numbers without their kind: numeric equality is
// confirmed per record until every slot under the key has been indexed again.
TEST(FilterIndexAnswers, DecodedNumbersAreConfirmedUntilReindexed) {
  // Slots 0 and 1 share the key 5 with different kinds. Slots 2 and 3 lie under other keys and
  // must not affect whether 5 is exact.
  Corpus corpus = {J(R"({"n":5})"), J(R"({"n":5.0})"), J(R"({"n":2.5})"), J(R"({"n":7})")};
  // The round trip through bytes drops the kinds while keeping the values and their slots.
  MetadataIndex index = MetadataIndex::from_bytes(build_index(corpus).to_bytes());
  const struct {
    F filter;
    std::vector<uint32_t> expected;
  } cases[] = {{F::Eq{"n", J("5")}, {0}}, {F::Eq{"n", J("5.0")}, {1}}};
  // Captures index and corpus by reference, so each call sees their state at that step. A failing
  // ASSERT leaves just this lambda and not the test.
  const auto check = [&](bool exact_expected, int step) {
    for (const auto& c : cases) {
      Roaring expected;
      for (const uint32_t slot : c.expected) expected.add(slot);
      const auto answer = c.filter.evaluate_bitmap(index);
      ASSERT_TRUE(answer) << step;
      // Exactness is all that changes between the steps; the confirmed answer checked below must
      // be right in each of them.
      EXPECT_EQ(answer->exact, exact_expected) << step;
      EXPECT_TRUE(expected.isSubset(answer->slots)) << step;
      EXPECT_EQ(c.filter.evaluate_exact_bitmap(index, metadata_in(corpus)), expected) << step;
    }
  };
  // With no kinds known, n == 5 and n == 5.0 both get slots 0 and 1 as candidates.
  check(false, 0);
  // A fractional value needs no kind: no integer has that key.
  EXPECT_TRUE(F(F::Eq{"n", J("2.5")}).evaluate_bitmap(index)->exact);
  // Slot 0 indexed again: slot 1 still has no kind.
  index.remove(0);
  index.index_json(0, *corpus[0]);
  check(false, 1);
  // Both slots under the key known again; the other key's slot does not matter.
  corpus[1] = J(R"({"n":5.0, "x":1})");
  // The removal comes before indexing, as for any update; the corpus entry was replaced as well,
  // so that confirming reads the same metadata the index holds.
  index.remove(1);
  index.index_json(1, *corpus[1]);
  check(true, 2);

  // Reopening a database restores every kind from the records without re-indexing; slots the
  // field index does not hold under a numeric field are left alone.
  corpus.push_back(J(R"({"n":"five"})"));
  // The round trip loses the kinds once more, this time with slot 4 holding a string in the
  // numeric field n.
  MetadataIndex decoded = MetadataIndex::from_bytes(build_index(corpus).to_bytes());
  for (uint32_t slot = 0; slot < corpus.size(); ++slot) {
    // Passes each record's metadata again without removing anything first: this fills in kinds for
    // slots that are already indexed.
    decoded.note_number_kinds(slot, *corpus[slot]);
  }
  // Assigned to the variable that check refers to, so the call below tests the restored index.
  index = std::move(decoded);
  check(true, 3);
  // "five" is not a number, so noting the kinds must not list slot 4 among the integers of n.
  EXPECT_FALSE(index.numeric_index("n")->integer_slots().contains(4));
}

}  // namespace
}  // namespace lorq

namespace lorq {
namespace {

// Range leaves on one field inside an And are answered by one range look-up; the answer must
// equal per-record matching for every combination of sides, inclusiveness and ordering.
TEST(FilterIndexAnswers, TwoSidedRangesMatchPerRecordMatching) {
  MetadataIndex index;
  std::vector<Json> corpus;
  for (uint32_t slot = 0; slot < 200; ++slot) {
    // x mixes the kinds: slot 30 holds the float 3.0, slot 31 the integer 3 from whole-number
    // division, and slot 33 the float 3.3. Limits such as 3.0 therefore meet both kinds of number.
    // y runs from -100 to 99 and gives the And a second field to range over.
    Json meta = {{"x", slot % 3 == 0 ? Json(slot / 10.0) : Json(static_cast<uint64_t>(slot / 10))},
                 {"y", static_cast<int64_t>(slot) - 100}};
    index.index_json(slot, meta);
    corpus.push_back(meta);
  }
  using F = MetadataFilter;
  // Several limits on one side must combine to the tightest: x > 3, x <= 7 and x >= 4 leave 4 to 7
  // with both ends included. Limits that meet at 5 keep the seven slots holding the integer 5 when
  // both are inclusive and nothing when both are strict. The infinite limits admit all 200
  // records, and a NaN limit admits none. In the last filter y == -70 picks slot 30, where x is
  // 3.0.
  const std::vector<F> filters = {
      F::And{{F::Gte{"x", 3.0}, F::Lt{"x", 7.5}}},
      F::And{{F::Gt{"x", 3.0}, F::Lte{"x", 7.0}, F::Gte{"x", 4.0}}},
      F::And{{F::Lt{"x", 2.0}, F::Gt{"x", 5.0}}},  // empty: lower above upper
      F::And{{F::Gte{"x", 5.0}, F::Lte{"x", 5.0}}},
      F::And{{F::Gt{"x", 5.0}, F::Lt{"x", 5.0}}},
      F::And{{F::Gte{"x", 1.0}, F::Lt{"x", 9.0}, F::Gte{"y", -50.0}, F::Lt{"y", 0.0}}},
      F::And{{F::Gte{"x", -std::numeric_limits<double>::infinity()},
               F::Lt{"x", std::numeric_limits<double>::infinity()}}},
      F::And{{F::Gte{"x", 2.0}, F::Lt{"x", std::numeric_limits<double>::quiet_NaN()}}},
      F::And{{F::Gte{"x", 2.0}, F::Eq{"y", Json(int64_t{-70})}}},
  };
  for (size_t i = 0; i < filters.size(); ++i) {
    Roaring expected;
    for (uint32_t slot = 0; slot < corpus.size(); ++slot) {
      if (filters[i].matches(corpus[slot])) expected.add(slot);
    }
    const auto answer = filters[i].evaluate_bitmap(index);
    // An answer is required for every filter here, including the ones that match nothing: an
    // impossible range must give an empty set and not a miss.
    ASSERT_TRUE(answer) << i;
    Roaring got = answer->slots;
    // Either kind of answer is accepted. Candidates are narrowed with matches on the stored
    // metadata before the comparison, so a slot wrongly left out by the range look-up still shows
    // up as a difference.
    if (!answer->exact) {
      Roaring confirmed;
      for (uint32_t slot : got) {
        if (filters[i].matches(corpus[slot])) confirmed.add(slot);
      }
      got = confirmed;
    }
    EXPECT_EQ(got, expected) << "filter " << i;
  }
}

}  // namespace
}  // namespace lorq
