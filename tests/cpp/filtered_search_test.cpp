/*
 * Checks filtered nearest-neighbour search at three levels: a single HNSWIndex, a SegmentManager
 * and a whole VectorStore. The recall tests draw random queries, run the search under a filter,
 * and compare the hits with a brute-force ranking of the vectors that the same condition accepts.
 * Because graph search is approximate, they require a 0.9 share of the true neighbours over all
 * queries, while the filter, the hit count and the distance order must hold for every query. The
 * large data sets are function-local statics, built on first use and shared as const by the tests
 * that follow, and seeds are fixed so runs repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "vector/hnsw/index/index.h"
#include "vector/hnsw/segment_manager/segment_manager.h"

namespace lorq::hnsw {
namespace {

// Keeps a plain copy of each inserted vector beside the index, so the true answer can be computed
// without the graph.
struct Corpus {
  size_t d = 16;
  std::vector<std::vector<float>> vectors;
  // The 16 repeats the value of d by hand; change both together.
  HNSWIndex index = HNSWIndex::create(16, params(), Metric::L2);

  static HNSWParams params() {
    HNSWParams p;
    p.m = 8;
    p.ef_construction = 64;
    return p;
  }
  // Seeds from n, so each size gets its own repeatable data. Vectors go into both containers in
  // the same order, and the tests rely on position i in vectors being the id the index reports.
  explicit Corpus(size_t n) {
    std::mt19937 gen(static_cast<uint32_t>(n));
    std::normal_distribution<float> dist;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v(d);
      for (auto& x : v) x = dist(gen);
      vectors.push_back(v);
      index.insert(v);
    }
  }
  // Scans every accepted vector and ranks it by squared distance, which gives the same order as
  // the true distance without a root. Pairs compare by distance first, then by id, so ties go to
  // the lower id. With fewer than k accepted vectors the result is simply shorter.
  std::vector<uint32_t> exact(const std::vector<float>& q, size_t k, auto&& accept) const {
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t i = 0; i < vectors.size(); ++i) {
      if (accept(i)) all.emplace_back(l2_distance_squared(q.data(), vectors[i].data(), d), i);
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }
};

const Corpus& small_corpus() {
  static const Corpus corpus(500);
  return corpus;
}
const Corpus& large_corpus() {
  static const Corpus corpus(5000);
  return corpus;
}

struct FilterCase {
  const char* name;
  // 500 picks the small corpus; any other value picks the 5000-vector one.
  size_t n;
  uint32_t modulus;  // accept slots divisible by this; 0 accepts nothing
};

class FilteredSearch : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilteredSearch, ReturnsOnlyMatchingSlotsWithHighRecall) {
  const auto& param = GetParam();
  const Corpus& c = param.n == 500 ? small_corpus() : large_corpus();
  // The zero test must come first, since slot % 0 is undefined.
  const auto accept = [m = param.modulus](uint32_t slot) { return m != 0 && slot % m == 0; };
  std::mt19937 gen(77);
  std::normal_distribution<float> dist;
  double found = 0, wanted = 0;
  for (int qi = 0; qi < 20; ++qi) {
    std::vector<float> q(c.d);
    for (auto& x : q) x = dist(gen);
    const auto hits = c.index.search_with_filter(q, 10, 64, accept);
    const auto truth = c.exact(q, 10, accept);
    // Recall alone would not catch a short answer. In small_rare exactly 10 of the 500 slots (0,
    // 50, ... 450) match, so the search has to come back with as many hits as there are matches.
    ASSERT_EQ(hits.size(), truth.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_TRUE(accept(hits[i].id)) << hits[i].id;
      if (i > 0) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      found += std::count(truth.begin(), truth.end(), hits[i].id);
    }
    wanted += truth.size();
  }
  // The cases that accept nothing leave wanted at 0, and 0 / 0 would be NaN and fail the
  // comparison.
  if (wanted > 0) EXPECT_GE(found / wanted, 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Selectivities, FilteredSearch,
    ::testing::Values(FilterCase{"small_half", 500, 2}, FilterCase{"small_rare", 500, 50},
                      FilterCase{"small_none", 500, 0}, FilterCase{"large_half", 5000, 2},
                      FilterCase{"large_tenth", 5000, 10}, FilterCase{"large_rare", 5000, 400},
                      FilterCase{"large_none", 5000, 0}),
    [](const auto& info) { return info.param.name; });

TEST(FilteredSearch, SelectivityEstimateSamplesEvenly) {
  const auto& c = large_corpus();
  // 100 samples at node ids 0, 50, 100, ...: every second one is divisible by 4.
  EXPECT_FLOAT_EQ(c.index.estimate_selectivity([](uint32_t s) { return s % 4 == 0; }), 0.5f);
  // Of the sampled ids 0, 50, 100, ..., every tenth is a multiple of 500, hence 0.1.
  EXPECT_FLOAT_EQ(c.index.estimate_selectivity([](uint32_t s) { return s % 500 == 0; }), 0.1f);
  EXPECT_FLOAT_EQ(c.index.estimate_selectivity([](uint32_t) { return true; }), 1.0f);
  auto empty = HNSWIndex::create(4, Corpus::params(), Metric::L2);
  // With no nodes to sample the estimate is 1.0, even though this predicate rejects everything.
  EXPECT_FLOAT_EQ(empty.estimate_selectivity([](uint32_t) { return false; }), 1.0f);
}

TEST(FilteredSearch, KLargerThanMatchesReturnsAllMatchesNearestFirst) {
  const auto& c = large_corpus();
  // The matches are 3, 1003, 2003, 3003 and 4003, far fewer than the 50 asked for, so order can be
  // checked exactly.
  const auto accept = [](uint32_t s) { return s % 1000 == 3; };  // 5 matching nodes
  const std::vector<float> q(c.d, 0.1f);
  const auto hits = c.index.search_with_filter(q, 50, 64, accept);
  const auto truth = c.exact(q, 50, accept);
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, truth[i]);
}

// Slots start at 1000 and step by 3, so they never equal an insertion position (0 to 99). A
// predicate or a result working on such positions instead of slots would break the checks below.
TEST(FilteredSearch, SegmentPredicatesSeeStoreSlots) {
  SegmentConfig config(2);
  config.params = Corpus::params();
  config.segment_capacity = 30;
  SegmentManager manager(config);
  for (uint32_t i = 0; i < 100; ++i) {
    manager.insert_with_slot(std::vector<float>{float(i), 0.0f}, 1000 + 3 * i);
  }
  // 100 inserts at 30 per segment must have frozen at least three, so the search has to merge
  // results across segments.
  ASSERT_GE(manager.frozen_count(), 3u);
  const auto accept = [](uint32_t slot) { return slot % 2 == 0; };
  const auto hits = manager.search_with_filter(std::vector<float>{50.0f, 0.0f}, 6, 32, accept);
  ASSERT_EQ(hits.size(), 6u);
  for (const auto& h : hits) {
    EXPECT_GE(h.slot, 1000u);
    EXPECT_EQ(h.slot % 2, 0u);
    EXPECT_EQ((h.slot - 1000) % 3, 0u);
  }
  // Vector 50 equals the query, and its slot 1150 is even, so it passes the filter at distance
  // zero.
  EXPECT_EQ(hits[0].slot, 1000u + 3 * 50);
}

}  // namespace
}  // namespace lorq::hnsw

// ---------------------------------------------------------------------------------------------
// The store's filtered search: small index answers are scored slot by slot; when the answer is too
// large for that, the graph is searched under it (a bit per slot for an exact answer, per-record
// matching for candidates). Deleted records never come back, and k live matches are returned.

#include <cmath>
#include <string>

#include "vector/store/store.h"

namespace lorq {
namespace {

struct GraphCase {
  const char* name;
  MetadataFilter filter;
  uint32_t below;  // matching records are those of bucket 1 below this number
};

class StoreFilteredGraphSearch : public ::testing::TestWithParam<GraphCase> {};

constexpr uint32_t kStoreRecords = 24000;
constexpr size_t kStoreDims = 8;

// Record i has the id std::to_string(i) and its vector at vectors[i]; deleted records keep their
// entry here, so the numbering stays aligned.
struct FilteredStore {
  VectorStore store;
  std::vector<std::vector<float>> vectors;
};

// Built once for every case: 24,000 records, one in four in bucket 1, one in forty deleted.
const FilteredStore& filtered_store() {
  static const FilteredStore fixture = [] {
    VectorStoreOptions options;
    options.set_dimensions(kStoreDims).set_metric(Metric::L2).set_m(12).set_ef_construction(64);
    FilteredStore f{options.build(), {}};
    std::mt19937 gen(5);
    std::normal_distribution<float> dist;
    std::vector<BatchItem> items;
    for (uint32_t i = 0; i < kStoreRecords; ++i) {
      std::vector<float> v(kStoreDims);
      for (auto& x : v) x = dist(gen);
      f.vectors.push_back(v);
      // "big" values collide in the index (beyond 2^53), so its answer is only candidates.
      Json meta = {
          {"bucket", i % 4}, {"big", uint64_t{9007199254740992} + (i % 4 == 1 ? 1 : 0)}, {"i", i}};
      items.push_back({std::to_string(i), v, meta});
    }
    f.store.set_batch(std::move(items));
    std::vector<std::string> doomed;
    // 1, 41, 81, ... all lie in bucket 1, because 40 is a multiple of 4. Every deleted record
    // therefore matches the filters on its bucket, and would show up in the hits if deletion were
    // ignored.
    for (uint32_t i = 1; i < kStoreRecords; i += 40) doomed.push_back(std::to_string(i));
    f.store.delete_batch(doomed);
    return f;
  }();
  return fixture;
}

TEST_P(StoreFilteredGraphSearch, ReturnsLiveMatchesWithHighRecall) {
  const FilteredStore& f = filtered_store();
  const VectorStore& store = f.store;
  const auto& vectors = f.vectors;
  constexpr size_t kDims = kStoreDims;
  constexpr uint32_t kRecords = kStoreRecords;
  ASSERT_EQ(store.len(), kRecords - kRecords / 40);
  // Without a bound, 5,400 live matches: more than is scored slot by slot at ef 32.
  const uint32_t below = GetParam().below;
  // Restates filter and deletion as arithmetic on the record number, independent of the store. It
  // must stay in step with filtered_store() and with the filter of each case.
  const auto live_match = [below](uint32_t i) { return i % 4 == 1 && i % 40 != 1 && i < below; };
  std::mt19937 gen(6);
  std::normal_distribution<float> dist;

  const MetadataFilter& filter = GetParam().filter;
  double found = 0, wanted = 0;
  for (int qi = 0; qi < 20; ++qi) {
    std::vector<float> q(kDims);
    for (auto& x : q) x = dist(gen);
    SearchOptions search;
    search.set_ef(32);
    // The options hold a pointer, so the filter must outlive the search; the test parameter does.
    search.filter = &filter;
    const auto hits = store.search_with_options(q, 10, search);
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t i = 0; i < kRecords; ++i) {
      if (live_match(i)) all.emplace_back(l2_distance(q.data(), vectors[i].data(), kDims), i);
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(hits.size(), 10u);
    for (size_t r = 0; r < hits.size(); ++r) {
      const uint32_t id = static_cast<uint32_t>(std::stoul(hits[r].id));
      EXPECT_TRUE(live_match(id)) << id;
      EXPECT_FLOAT_EQ(hits[r].distance, l2_distance(q.data(), vectors[id].data(), kDims));
      if (r > 0) EXPECT_LE(hits[r - 1].distance, hits[r].distance);
      // Reading all[0] to all[9] needs at least ten live matches. The smallest case has 900: 1000
      // bucket 1 records below 4000, less 100 deleted.
      for (size_t t = 0; t < 10; ++t) found += all[t].second == id;
    }
    wanted += 10;
  }
  EXPECT_GE(found / wanted, 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StoreFilteredGraphSearch,
    ::testing::Values(GraphCase{"Exact", MetadataFilter::Eq{"bucket", Json(1)}, kStoreRecords},
                      GraphCase{"Candidates",
                                MetadataFilter::Eq{"big", Json(uint64_t{9007199254740993})},
                                kStoreRecords},
                      // 900 live matches: scored slot by slot.
                      GraphCase{"Scored",
                                MetadataFilter::And{{MetadataFilter::Eq{"bucket", Json(1)},
                                                     MetadataFilter::Lt{"i", 4000.0}}},
                                4000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq
