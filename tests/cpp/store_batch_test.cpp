/*
 * Checks how a vector store takes writes in groups and updates, and what is left behind when a
 * write is refused. Each test builds its own store through make_store, feeds it records and then
 * reads back slots, IDs, vectors, metadata or search hits. Refused writes are captured as message
 * text by error_of, followed by reads that show the earlier state still stands. Slot numbers
 * matter here because a new vector takes a new slot, while a metadata change does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "store_fixtures.h"
#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

using test_support::error_of;
using test_support::make_store;


// The metadata repeats the record's own ID, so a hit carrying another record's metadata would show
// up in a comparison.
std::vector<BatchItem> items(std::initializer_list<std::pair<const char*, Vector>> list) {
  std::vector<BatchItem> out;
  for (const auto& [id, v] : list) out.push_back({id, v, Json{{"id", id}}});
  return out;
}

TEST(SetBatch, ReplacementsFirstThenNewRecords) {
  auto store = make_store(2);
  store.set_batch(items({{"a", {0, 0}}, {"b", {1, 1}}}));
  ASSERT_TRUE(store.segments());
  const auto slots =
      store.set_batch(items({{"x", {2, 2}}, {"a", {3, 3}}, {"y", {4, 4}}, {"b", {5, 5}}, {"z", {6, 6}}}));
  // The slots come back in write order, not input order. Slots 0 and 1 hold the first a and b, so
  // the replacements a and b take 2 and 3, then x, y and z take 4, 5 and 6.
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(store.records().slot_of("a"), 2u);
  EXPECT_EQ(store.records().slot_of("x"), 4u);
  EXPECT_EQ(store.len(), 5u);
  EXPECT_EQ(store.segments()->frozen_count(), 1u);  // one frozen segment for the new records
  // x and y are equally far from {3, 3}, so only the first hit can be checked by ID.
  const auto hits = store.search_with_options(std::vector<float>{3, 3}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[0].metadata_or_empty(), (Json{{"id", "a"}}));
}

TEST(SetBatch, FirstBatchFixesDimensionsAndChecksEverythingFirst) {
  auto store = make_store(0);
  EXPECT_EQ(error_of([&] { store.set_batch(items({{"a", {1, 2, 3, 4, 5, 6, 7, 8}},
                                                  {"b", {1, 2, 3, 4, 5, 6, 7}}})); }),
            "Vector dimension mismatch: expected 8, got 7");
  EXPECT_EQ(store.len(), 0u);  // nothing written
  // The refused batch must not fix the dimension at 8, or the two-value batches below would fail
  // for the wrong reason.
  EXPECT_EQ(store.dimensions(), 0u);
  EXPECT_EQ(error_of([&] { store.set_batch(items({{"a", {1, 2}}, {"b", {1, NAN}}})); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(store.len(), 0u);
  store.set_batch(items({{"a", {1, 2}}, {"b", {3, 4}}}));
  EXPECT_EQ(store.dimensions(), 2u);

  auto fixed = make_store(4);
  EXPECT_EQ(error_of([&] { fixed.set_batch(items({{"a", {1, 2, 3}}})); }),
            "Vector dimension mismatch: store expects 4, got 3");
}

TEST(SetBatch, WithSegmentsAWrongNewVectorFailsBeforeAnyWrite) {
  auto store = make_store(4);
  store.set("old", std::vector<float>{1, 1, 1, 1}, std::nullopt);
  // The 2 in the message counts new records only: old is a replacement, so n0, n1 and n2 are 0, 1
  // and 2, although n2 is fourth in the batch.
  EXPECT_EQ(error_of([&] {
              store.set_batch(items({{"old", {2, 2, 2, 2}}, {"n0", {0, 0, 0, 0}},
                                     {"n1", {0, 0, 0, 1}}, {"n2", {0, 0, 0, 0, 5}}}));
            }),
            "Vector 2 dimension mismatch: expected 4, got 5");
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get("old")->first, (Vector{1, 1, 1, 1}));
  EXPECT_EQ(error_of([&] { store.set_batch(items({{"old", {2, 2}}})); }),
            "Vector dimension mismatch: expected 4, got 2");
}

TEST(SetBatch, DuplicateNewIdsKeepTheLastOccurrence) {
  auto store = make_store(1);
  const auto slots = store.set_batch(items({{"d", {1}}, {"d", {2}}, {"e", {3}}}));
  // Three items give three slots, yet only two records stay live because the second d supersedes
  // the first.
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.get("d")->first, Vector{2});
  const auto hits = store.search_with_options(std::vector<float>{1}, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "d");
  // The distance is measured from 1 to the later vector 2. A hit on the first d would give 0.
  EXPECT_EQ(hits[0].distance, 1.0f);
}

TEST(Update, MetadataOnlyKeepsTheSlotVectorMovesIt) {
  auto store = make_store(1);
  store.set_batch(items({{"a", {1}}, {"b", {2}}}));
  store.update("a", std::nullopt, Json{{"v", 2}});
  EXPECT_EQ(store.records().slot_of("a"), 0u);
  EXPECT_EQ(store.get("a")->second, (Json{{"v", 2}}));
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"a", "b"}));

  const std::vector<float> moved{5};
  store.update("a", std::span<const float>(moved), std::nullopt);
  // The new vector moved a to a slot behind b, which the order of ids() shows.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store.get("a")->second, (Json{{"v", 2}}));  // metadata carried over
  EXPECT_EQ(store.search_with_options(std::vector<float>{5}, 1)[0].id, "a");

  EXPECT_EQ(error_of([&] { store.update("zz", std::nullopt, Json::object()); }),
            "Vector with ID 'zz' not found");
  const std::vector<std::string> del{"b"};
  store.delete_batch(del);
  EXPECT_EQ(error_of([&] { store.update("b", std::nullopt, Json::object()); }),
            "Vector with ID 'b' not found");
  const std::vector<float> bad{NAN};
  EXPECT_EQ(error_of([&] { store.update("a", std::span<const float>(bad), std::nullopt); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(store.get("a")->first, Vector{5});
}

// The parameter says whether items carry text, so both ways of writing have to meet the same
// all-or-nothing rule.
class WriteItems : public ::testing::TestWithParam<bool> {};

TEST_P(WriteItems, WritesEveryItemOrNone) {
  const bool has_text = GetParam();
  auto store = make_store(2);
  auto bad = items({{"a", {1, 2}}, {"b", {1, NAN}}});
  if (has_text) {
    for (auto& item : bad) item.text = "words";
  }
  EXPECT_EQ(error_of([&] { store.write_items(std::move(bad)); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(store.len(), 0u);  // checked before anything is written
  auto good = items({{"a", {1, 2}}, {"b", {3, 4}}});
  // Text on one item out of two is enough to turn text search on for the store.
  if (has_text) good[1].text = "words";
  EXPECT_FALSE(store.has_text_search());  // a refused batch switches nothing on
  EXPECT_EQ(store.write_items(std::move(good)), 2u);
  EXPECT_EQ(store.len(), 2u);
  // Text given to write_items does not appear in the metadata, unlike the text given to
  // update_with_text below.
  EXPECT_EQ(store.get("b")->second, (Json{{"id", "b"}}));
  EXPECT_EQ(store.has_text_search(), has_text);
}

INSTANTIATE_TEST_SUITE_P(TextOrNot, WriteItems, ::testing::Bool());

TEST(UpdateWithText, KeepsWhatIsNotGivenAndSetsTheText) {
  auto store = make_store(2);
  store.set_batch(items({{"a", {1, 2}}}));
  // An unknown ID gives false here, where update raises an error.
  EXPECT_FALSE(store.update_with_text("zz", std::nullopt, std::nullopt, "x"));
  EXPECT_TRUE(store.update_with_text("a", Vector{3, 4}, std::nullopt, "words"));
  EXPECT_EQ(store.get("a")->first, (Vector{3, 4}));
  EXPECT_EQ(store.get("a")->second, (Json{{"id", "a"}, {"text", "words"}}));
  EXPECT_TRUE(store.update_with_text("a", std::nullopt, Json{{"k", 1}}, std::nullopt));
  // Given metadata replaces the old object whole, so both the id key and the text key are gone.
  EXPECT_EQ(store.get("a")->second, (Json{{"k", 1}}));
}

}  // namespace
}  // namespace lorq
