/*
 * Drives a vector store through its public calls and compares error texts, counts and stored
 * values, then checks exhaustive search over a bare RecordStore against a plain sort of every
 * distance. Most store tests start from make_store, whose first argument is the dimension count; 0
 * leaves it open until the first accepted write. error_of runs a callable and hands back the
 * message of the error it raised, so one comparison covers both the refusal and its wording. Tests
 * share no state: each builds its own store or RecordStore.
 */
#include "vector/store/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "distance/ops.h"
#include "store_fixtures.h"
#include "util/error.h"

namespace lorq {
namespace {

using test_support::error_of;
using test_support::make_store;


// The refused writes aim at an ID that already exists, so a partial change would show in its
// vector or metadata. A replacement leaves a deleted slot behind (see IdsAndInfo), so a
// deleted_count of 0 shows that none of the three calls got that far.
TEST(VectorStore, SetValidatesBeforeChangingAnything) {
  auto store = make_store(0);
  store.set("a", std::vector<float>{1, 2, 3}, Json{{"v", 1}});
  EXPECT_EQ(error_of([&] { store.set("a", std::vector<float>{1, 2, 3, 4}, std::nullopt); }),
            "Vector dimension mismatch: store expects 3, got 4");
  EXPECT_EQ(error_of([&] { store.set("a", std::vector<float>{1, NAN, 3}, std::nullopt); }),
            "Vector contains invalid values (NaN or Infinity)");
  // The store already expects 3 dimensions, yet an empty vector is reported as having too few
  // rather than as a mismatch: the minimum is tested first.
  EXPECT_EQ(error_of([&] { store.set("a", std::vector<float>{}, std::nullopt); }),
            "Vector dimension must be at least 1, got 0");
  auto got = store.get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(got->second, (Json{{"v", 1}}));
  EXPECT_EQ(store.info().deleted_count, 0u);
}

TEST(VectorStore, CheckWritesReportsWhatTheSeriesOfSetsWouldAndChangesNothing) {
  auto store = make_store(0);
  const auto item = [](std::string id, std::vector<float> v) {
    return BatchItem{std::move(id), std::move(v), Json::object()};
  };
  store.check_writes(std::vector<BatchItem>{item("a", {1, 2}), item("b", {3, 4})});
  // The first item fixes the dimensions of a store that has none yet.
  EXPECT_EQ(error_of([&] {
              store.check_writes(std::vector<BatchItem>{item("a", {1, 2}), item("b", {3, 4, 5})});
            }),
            "Vector dimension mismatch: store expects 2, got 3");
  EXPECT_EQ(error_of([&] {
              store.check_writes(std::vector<BatchItem>{item("a", {1, 2}), item("b", {NAN, 4})});
            }),
            "Vector contains invalid values (NaN or Infinity)");
  // Neither the accepted batch nor the refused ones leave a trace: the 2 dimensions taken from the
  // first item hold only within the call.
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.dimensions(), 0u);
  store.set("a", std::vector<float>{1, 2, 3}, std::nullopt);
  EXPECT_EQ(error_of([&] { store.check_writes(std::vector<BatchItem>{item("b", {1, 2})}); }),
            "Vector dimension mismatch: store expects 3, got 2");
  // The vector fits the store, so only the ID can be refused. Its length is counted in bytes:
  // 70000 against a limit of 65536.
  const std::vector<BatchItem> long_id{item(std::string(70000, 'x'), {1, 2, 3})};
  EXPECT_EQ(error_of([&] { store.check_writes(long_id); }),
            "ID length 70000 bytes exceeds maximum 65536");
}

TEST(VectorStore, NonFiniteFirstVectorDoesNotFixDimensions) {
  auto store = make_store(0);
  // Were dimensions fixed before the values are checked, this one-component vector would set them
  // to 1 and the two-component write below would fail.
  EXPECT_FALSE(error_of([&] { store.set("a", std::vector<float>{INFINITY}, std::nullopt); }).empty());
  EXPECT_EQ(store.dimensions(), 0u);
  store.set("a", std::vector<float>{1, 2}, std::nullopt);
  EXPECT_EQ(store.dimensions(), 2u);
}

TEST(VectorStore, ValidationOrderOfSearch) {
  auto store = make_store(3, Metric::Cosine);
  store.set("a", std::vector<float>{1, 2, 3}, std::nullopt);
  // This query is both too short and not finite, so each message shows which check runs first: k,
  // then dimensions, then finite values, then the zero vector.
  const std::vector<float> nan_short{NAN, 1};
  EXPECT_EQ(error_of([&] { store.search_with_options(nan_short, 0); }),
            "Invalid search parameters: k=0. Requirement: k > 0");
  EXPECT_EQ(error_of([&] { store.search_with_options(nan_short, 1); }),
            "Query dimension mismatch: expected 3, got 2");
  EXPECT_EQ(error_of([&] { store.search_with_options(std::vector<float>{1, NAN, 1}, 1); }),
            "Query vector contains invalid values (NaN or Infinity)");
  // Negative zero counts as zero here. A zero vector has no direction, so cosine distance to it is
  // undefined.
  EXPECT_EQ(error_of([&] { store.search_with_options(std::vector<float>{0, -0.0f, 0}, 1); }),
            "Cannot search cosine index with zero vector query");
  // L2 accepts the zero query.
  auto l2 = make_store(3);
  l2.set("a", std::vector<float>{1, 2, 3}, std::nullopt);
  EXPECT_EQ(l2.search_with_options(std::vector<float>{0, 0, 0}, 1).size(), 1u);
}

TEST(VectorStore, GetAndItemsReportMissingMetadataDifferently) {
  auto store = make_store(1);
  store.set("a", std::vector<float>{1}, std::nullopt);
  // get turns missing metadata into an empty object, while items passes on null, which lets its
  // callers tell "none" from "{}".
  EXPECT_EQ(store.get("a")->second, Json::object());
  auto items = store.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::get<2>(items[0]).is_null());
  auto hits = store.search_with_options(std::vector<float>{1}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].metadata_or_empty(), Json::object());
}

TEST(VectorStore, HitsKeepTheMetadataTheyWereFoundWith) {
  // Hits share the stored metadata instead of copying it; a later write must replace the store's
  // document, never change the one a hit already holds.
  auto store = make_store(1);
  store.set("a", std::vector<float>{1}, Json{{"v", 1}});
  auto before = store.search_with_options(std::vector<float>{1}, 1);
  // Both ways of writing metadata are covered: update without a vector touches the metadata alone,
  // set replaces the whole record.
  store.update("a", std::nullopt, Json{{"v", 2}});
  store.set("a", std::vector<float>{1}, Json{{"v", 3}});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].metadata_or_empty(), (Json{{"v", 1}}));
  auto after = store.search_with_options(std::vector<float>{1}, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].metadata_or_empty(), (Json{{"v", 3}}));
  store.delete_batch(std::vector<std::string>{"a"});
  EXPECT_EQ(before[0].metadata_or_empty(), (Json{{"v", 1}}));
}

TEST(VectorStore, IdsAndInfo) {
  VectorStoreOptions options;
  options.set_dimensions(2).set_m(8).set_ef_search(50).set_metric(Metric::InnerProduct);
  auto store = options.build();
  store.set("x", std::vector<float>{1, 1}, std::nullopt);
  store.set("y", std::vector<float>{2, 2}, std::nullopt);
  // Replacing x takes a new slot and marks its old one deleted. With y deleted below, that makes
  // two deleted slots and one live vector.
  store.set("x", std::vector<float>{3, 3}, std::nullopt);
  // An unknown ID is skipped without an error, and the returned count covers only records really
  // removed.
  const std::vector<std::string> del{"y", "nope"};
  EXPECT_EQ(store.delete_batch(del), 1u);
  EXPECT_EQ(store.ids(), std::vector<std::string>{"x"});
  const auto info = store.info();
  EXPECT_EQ(info.vector_count, 1u);
  EXPECT_EQ(info.deleted_count, 2u);
  EXPECT_EQ(info.dimensions, 2u);
  EXPECT_EQ(info.metric, Metric::InnerProduct);
  // One live vector of 2 floats at 4 bytes each; the two deleted slots are not counted.
  EXPECT_EQ(info.vector_bytes, 8u);
  EXPECT_EQ(info.hnsw_m, 8u);
  // Not set in the options above, so this is the default, as is the segment capacity below.
  EXPECT_EQ(info.hnsw_ef_construction, 100u);
  EXPECT_EQ(info.hnsw_ef_search, 50u);
  EXPECT_EQ(info.segment_capacity, 100000u);
  store.set_ef_search(7);
  EXPECT_EQ(store.ef_search(), 7u);
}

TEST(VectorStore, RefusesBadOversample) {
  // NaN makes every ordered comparison false and infinity passes a test for "above zero", so both
  // need a check of their own. The setter accepts any value; build is what throws.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
    VectorStoreOptions options;
    options.set_oversample(bad);
    EXPECT_THROW(options.build(), StoreError) << bad;
  }
}

// Exhaustive search agrees with a straightforward sort of every distance, on both the selection
// path (n > 4k) and the full-sort path, with many exact ties.
class BruteForceOrder : public ::testing::TestWithParam<std::tuple<Metric, size_t>> {};

TEST_P(BruteForceOrder, MatchesFullSortByTotalOrderThenSlot) {
  const auto [metric, k] = GetParam();
  RecordStore rs(4);
  std::mt19937 gen(99);
  std::uniform_int_distribution<int> coord(-2, 2);  // small integers: many exact ties
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(4);
    for (auto& x : v) x = float(coord(gen));
    rs.set("r" + std::to_string(i), v, std::nullopt);
  }
  // Removes 43 of the 300 records (0, 7, ... 294), leaving 257 and gaps in the slot numbers, so a
  // slot can't be mistaken for a position among the live records.
  for (int i = 0; i < 300; i += 7) rs.remove("r" + std::to_string(i));
  const std::vector<float> query{1, 0, -1, 2};
  const float qn = std::sqrt(norm_squared(query.data(), 4));
  std::vector<SlotHit> all;
  rs.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    all.emplace_back(slot, compute_distance(metric, query, rec.vector.data(), qn));
  });
  // Stability keeps equal distances in the order for_each_live visited them, which is the tie
  // order expected from the search. Keys are compared instead of floats because an all-zero record
  // has a NaN cosine distance, and < on NaN is no valid sort order.
  std::stable_sort(all.begin(), all.end(), [](const SlotHit& a, const SlotHit& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  });
  all.resize(std::min(k, all.size()));
  const auto got = brute_force_search(rs, query, k, metric);
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, all[i].first) << "rank " << i;
    // Compared by key because NaN never equals itself as a float.
    EXPECT_EQ(total_order_key(got[i].second), total_order_key(all[i].second));
  }
}

// With 257 live records, k of 1, 10 and 64 give 4k of 4, 40 and 256, all below 257, and take the
// selection path. 100 and 1000 take the full sort, and 1000 also asks for more records than exist.
INSTANTIATE_TEST_SUITE_P(MetricsAndK, BruteForceOrder,
                         ::testing::Combine(::testing::Values(Metric::L2, Metric::Cosine,
                                                              Metric::InnerProduct),
                                            ::testing::Values(size_t{1}, size_t{10}, size_t{64},
                                                              size_t{100}, size_t{1000})));

TEST(BruteForce, CosineZeroVectorIsNaNAndSortsLast) {
  RecordStore rs(2);
  rs.set("zero", std::vector<float>{0, 0}, std::nullopt);
  // Pointing away from the query is the largest distance cosine can give, and this record has the
  // later slot, so it comes first only if NaN ranks behind every number.
  rs.set("opposite", std::vector<float>{-1, 0}, std::nullopt);
  const std::vector<float> q{1, 0};
  const auto hits = brute_force_search(rs, q, 2, Metric::Cosine);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 1u);
  EXPECT_TRUE(std::isnan(hits[1].second));
  // The sign matters: in the total order a negative NaN sorts before -infinity and would make the
  // zero vector the best hit.
  EXPECT_FALSE(std::signbit(hits[1].second));
}

TEST(BruteForce, TotalOrderKey) {
  // Listed in ascending key order. Comparing neighbours is enough since < is transitive. The keys
  // separate -0.0 from 0.0, which float comparison treats as equal.
  const float values[] = {-NAN, -INFINITY, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, INFINITY, NAN};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(total_order_key(values[i - 1]), total_order_key(values[i])) << i;
  }
}

}  // namespace
}  // namespace lorq
