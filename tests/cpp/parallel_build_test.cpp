/*
 * Checks a multi-threaded HNSW graph build, partly by comparing it with an index filled one vector
 * at a time. The tests feed seeded random vectors or small hand-made inputs to build_parallel,
 * then read the returned index through its storage, entry point and search results. Levels, slots
 * and generator state must match single inserts exactly, while the links are held to structural
 * bounds and to a recall floor.
 */
#include "vector/hnsw/index/parallel.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace lorq::hnsw {
namespace {

std::vector<std::vector<float>> random_vectors(size_t n, size_t d, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (auto& x : v) x = dist(gen);
  }
  return out;
}

// Fields other than these two keep the defaults of HNSWParams, so indexes built from equal
// arguments start from equal settings.
HNSWParams params(uint64_t m = 8, uint64_t ef = 48) {
  HNSWParams p;
  p.m = m;
  p.ef_construction = ef;
  return p;
}

TEST(ParallelBuild, LevelsMatchSingleInsertsAndGeneratorContinues) {
  const auto data = random_vectors(3000, 8, 1);
  auto built = build_parallel(8, params(), Metric::L2, false, data);
  auto sequential = HNSWIndex::create(8, params(), Metric::L2);
  // Inserting in data order makes node i stand for data[i] here too, which the comparison by ID
  // below relies on.
  for (const auto& v : data) sequential.insert(v);
  ASSERT_EQ(built.len(), sequential.len());
  for (uint32_t i = 0; i < built.len(); ++i) {
    ASSERT_EQ(built.storage().level(i), sequential.storage().level(i)) << i;
    EXPECT_EQ(built.storage().slot(i), i);
  }
  // Equal states mean that a later insert continues from the same point in the random sequence,
  // whichever way the index was filled.
  EXPECT_EQ(built.rng_state(), sequential.rng_state());
  // The entry point is the first node of the highest level, as with single inserts.
  EXPECT_EQ(built.entry_point(), sequential.entry_point());
}

TEST(ParallelBuild, SmallBuildsAreDeterministic) {
  const auto data = random_vectors(512, 12, 2);
  auto a = build_parallel(12, params(), Metric::Cosine, false, data);
  auto b = build_parallel(12, params(), Metric::Cosine, false, data);
  const auto ab = a.storage().node_bytes();
  const auto bb = b.storage().node_bytes();
  // The four-iterator form also compares lengths, so buffers of different size fail instead of
  // being read past their end.
  EXPECT_TRUE(std::equal(ab.begin(), ab.end(), bb.begin(), bb.end()));
  EXPECT_EQ(a.storage().upper_neighbors(), b.storage().upper_neighbors());
}

class ParallelBuildBounds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ParallelBuildBounds, EveryListRespectsItsBudget) {
  const uint64_t m = GetParam();
  const auto data = random_vectors(4000, 6, 3);  // low dimension: many near ties and hubs
  // The construction width never falls below m: budgets 2 and 16 use 32, and 48 uses 48.
  auto index = build_parallel(6, params(m, std::max<uint64_t>(m, 32)), Metric::L2, false, data);
  const auto& s = index.storage();
  for (uint32_t id = 0; id < s.len(); ++id) {
    for (size_t level = 0; level <= s.level(id); ++level) {
      const auto list = s.neighbors_at_level(id, level);
      ASSERT_LE(list.size(), index.params().m_for_level(level)) << id << "@" << level;
      std::set<uint32_t> unique(list.begin(), list.end());
      // A set drops repeats, so a list such as {4, 9, 4} would give 2 against 3 and fail.
      EXPECT_EQ(unique.size(), list.size());
      EXPECT_FALSE(unique.count(id));
      for (uint32_t n : list) EXPECT_LT(n, s.len());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SmallAndLargeM, ParallelBuildBounds, ::testing::Values(2, 16, 48));

TEST(ParallelBuild, WrongLengthOrValueAnywhereFailsTheWholeBuild) {
  auto data = random_vectors(700, 4, 4);
  data[650].resize(3);
  try {
    build_parallel(4, params(), Metric::L2, false, data);
    FAIL();
  } catch (const HNSWError& e) {
    EXPECT_EQ(e.kind(), HNSWError::Kind::DimensionMismatch);
    EXPECT_STREQ(e.what(), "Dimension mismatch: expected 4, got 3");
  }
  // The vector has length 4 again, leaving the infinite value as the only reason to refuse the
  // build.
  data[650] = {1, 2, std::numeric_limits<float>::infinity(), 4};
  EXPECT_THROW(build_parallel(4, params(), Metric::L2, false, data), HNSWError);
  EXPECT_THROW(build_parallel(4, params(), Metric::Cosine, true, {}), HNSWError);
}

TEST(ParallelBuild, EmptyInputGivesEmptyIndex) {
  auto index = build_parallel(4, params(), Metric::L2, false, {});
  EXPECT_EQ(index.len(), 0u);
  EXPECT_FALSE(index.entry_point());
  EXPECT_TRUE(index.search(std::vector<float>{1, 2, 3, 4}, 3, 10).empty());
}

TEST(ParallelBuild, RecallComparableToSingleInserts) {
  const size_t d = 32;
  const auto data = random_vectors(6000, d, 5);
  const auto queries = random_vectors(100, d, 6);
  auto index = build_parallel(d, params(12, 100), Metric::L2, false, data);
  double hit = 0;
  for (const auto& q : queries) {
    std::vector<Candidate> all;
    for (uint32_t i = 0; i < data.size(); ++i) {
      all.push_back({l2_distance_squared(q.data(), data[i].data(), d), i});
    }
    // Exact squared distances to the whole data set give the true neighbours; only the first ten
    // places need sorting.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<uint32_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(all[i].node_id);
    // At most 100 x 10 = 1,000 hits are possible, so the floor of 0.9 asks for 900.
    for (const auto& r : index.search(q, 10, 100)) hit += truth.count(r.id);
  }
  EXPECT_GE(hit / (10.0 * queries.size()), 0.9);
}

}  // namespace
}  // namespace lorq::hnsw
