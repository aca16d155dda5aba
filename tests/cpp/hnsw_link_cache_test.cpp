// Reverse links judged with the insertion link cache must give exactly the lists that the plain
// heuristic (select_neighbors_heuristic_for_node, which measures everything afresh) gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector/hnsw/heuristic.h"
#include "vector/hnsw/index/index.h"
#include "vector/hnsw/index/link_cache.h"

namespace lorq::hnsw {
namespace {

// The lists of a graph at one moment: a copy of the node records (level 0) and of the upper lists.
struct Snapshot {
  std::vector<uint8_t> records;
  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> upper;
  NodeLayout layout;

  explicit Snapshot(const NodeStorage& s)
      : records(s.node_bytes().begin(), s.node_bytes().end()),
        upper(s.upper_neighbors()),
        layout(s.layout()) {}

  std::span<const uint32_t> list(uint32_t id, size_t level) const {
    if (level == 0) {
      const uint8_t* p = records.data() + id * layout.node_size;
      uint16_t count;
      std::memcpy(&count, p, sizeof count);
      return {reinterpret_cast<const uint32_t*>(p + layout.neighbors_offset), count};
    }
    auto it = upper.find(id);
    if (it == upper.end() || it->second.size() < level) return {};
    return it->second[level - 1];
  }
};

// Every list changed by inserting node `id` changed as the reference linking says: a chosen
// neighbour without room keeps the plain heuristic's pick of its list plus `id`, one with room
// gains `id` at the end, and no other list changes.
void expect_reference_links(const HNSWIndex& index, const Snapshot& before, uint32_t id,
                            const std::string& where) {
  const auto& s = index.storage();
  for (size_t level = 0; level <= s.level(*index.entry_point()); ++level) {
    const auto chosen = s.neighbors_at_level(id, level);
    const size_t budget = index.params().m_for_level(level);
    for (uint32_t other = 0; other < id; ++other) {
      const auto old_list = before.list(other, level);
      const auto new_list = s.neighbors_at_level(other, level);
      const bool linked = std::find(chosen.begin(), chosen.end(), other) != chosen.end() &&
                          std::find(old_list.begin(), old_list.end(), id) == old_list.end();
      if (!linked) {
        ASSERT_TRUE(std::equal(old_list.begin(), old_list.end(), new_list.begin(), new_list.end()))
            << where << ": node " << other << " level " << level << " changed by " << id;
        continue;
      }
      std::vector<uint32_t> expected(old_list.begin(), old_list.end());
      expected.push_back(id);
      if (expected.size() > budget) {
        expected = index.select_neighbors_heuristic_for_node(expected, budget, other);
      }
      ASSERT_EQ(std::vector<uint32_t>(new_list.begin(), new_list.end()), expected)
          << where << ": node " << other << " level " << level << " after inserting " << id;
    }
  }
}

struct Case {
  const char* name;
  Metric metric;
  uint64_t m;
  size_t dims;
  size_t n;
  bool integer_grid;    // small integer coordinates: many exact ties
  size_t zero_vectors;  // leading all-zero vectors: NaN cosine distances
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LinkCacheMatchesHeuristic : public ::testing::TestWithParam<Case> {};

TEST_P(LinkCacheMatchesHeuristic, EveryReverseLinkAsThePlainHeuristic) {
  const Case& c = GetParam();
  HNSWParams params;
  params.m = c.m;
  params.ef_construction = std::max<uint64_t>(2 * c.m, 24);
  auto index = HNSWIndex::create(c.dims, params, c.metric);
  std::mt19937 gen(static_cast<uint32_t>(c.m * 131 + c.dims));
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> grid(-2, 2);
  for (uint32_t i = 0; i < c.n; ++i) {
    std::vector<float> v(c.dims, 0.0f);
    if (i >= c.zero_vectors) {
      for (auto& x : v) x = c.integer_grid ? static_cast<float>(grid(gen)) : normal(gen);
    }
    if (i == c.n / 2) {
      // Dropping the cache midway (as freezing does) must not change what later inserts build:
      // lists pruned before are then judged from scratch.
      std::vector<uint32_t> identity(index.len());
      for (uint32_t k = 0; k < identity.size(); ++k) identity[k] = k;
      index.remap_slots(identity);
    }
    const Snapshot before(index.storage());
    ASSERT_EQ(index.insert(v), i);
    expect_reference_links(index, before, i, c.name);
    if (testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BudgetsMetricsAndTies, LinkCacheMatchesHeuristic,
    ::testing::Values(
        // m = 1: budgets of 2 and 1; m = 16: 32-bit rows full; m = 24 and 32: 64-bit rows (32 is
        // a full word); m = 40: beyond the cache, the plain heuristic throughout.
        Case{"L2 m1 grid", Metric::L2, 1, 3, 300, true, 0},
        Case{"L2 m3 gaussian", Metric::L2, 3, 4, 500, false, 0},
        Case{"L2 m16 grid", Metric::L2, 16, 5, 700, true, 0},
        Case{"Cosine m6 zeros", Metric::Cosine, 6, 6, 500, false, 12},
        Case{"InnerProduct m8 grid", Metric::InnerProduct, 8, 3, 500, true, 0},
        Case{"L2 m24 gaussian", Metric::L2, 24, 8, 600, false, 0},
        Case{"Cosine m32 grid", Metric::Cosine, 32, 4, 600, true, 3},
        Case{"L2 m40 gaussian", Metric::L2, 40, 8, 300, false, 0}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(LinkCache, EnabledUpToOneWordPerRow) {
  struct Row {
    size_t level0;
    size_t upper;
    bool enabled;
    bool wide;
  };
  for (const Row& r :
       {Row{2, 1, true, false}, Row{32, 16, true, false}, Row{34, 17, true, true},
        Row{64, 32, true, true}, Row{66, 33, false, false}, Row{0, 0, false, false}}) {
    const LinkCache cache(r.level0, r.upper);
    EXPECT_EQ(cache.enabled(), r.enabled) << r.level0;
    EXPECT_EQ(cache.wide(), r.wide) << r.level0;
  }
}

TEST(LinkCache, RecordsStartEmptyAndKeepTheirContentsAsTheCacheGrows) {
  LinkCache cache(32, 16);
  auto rec = cache.record<uint32_t>(5, 0);
  EXPECT_EQ(*rec.measured, 0u);
  EXPECT_EQ(*rec.pruned, 0u);
  *rec.measured = 7;
  *rec.selected = 3;
  *rec.pruned = 1;
  rec.dist[2] = 1.5f;
  rec.rows[31] = 0x80000001u;
  auto upper = cache.record<uint32_t>(5, 2);
  EXPECT_EQ(*upper.measured, 0u) << "each level has its own record";
  upper.order[15] = 9;
  // Records of far higher nodes and more upper lists move the storage.
  EXPECT_EQ(*cache.record<uint32_t>(100000, 0).measured, 0u);
  for (uint32_t node = 0; node < 2000; ++node) *cache.record<uint32_t>(node, 1).pruned = 1;
  const auto again = cache.record<uint32_t>(5, 0);
  EXPECT_EQ(*again.measured, 7u);
  EXPECT_EQ(*again.selected, 3u);
  EXPECT_EQ(again.dist[2], 1.5f);
  EXPECT_EQ(again.rows[31], 0x80000001u);
  EXPECT_EQ(cache.record<uint32_t>(5, 2).order[15], 9);
  EXPECT_EQ(*cache.record<uint32_t>(6, 0).measured, 0u);
  cache.clear();
  EXPECT_EQ(cache.memory_usage(), 0u);
  EXPECT_EQ(*cache.record<uint32_t>(5, 0).measured, 0u);
}

TEST(LinkCache, IndexReportsItsMemoryUntilSlotsAreRemapped) {
  auto index = HNSWIndex::create(4, HNSWParams{}, Metric::L2);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> v(4);
    for (auto& x : v) x = normal(gen);
    index.insert(v);
  }
  EXPECT_GT(index.memory_usage(), index.storage().memory_usage());
  std::vector<uint32_t> identity(index.len());
  for (uint32_t k = 0; k < identity.size(); ++k) identity[k] = k;
  index.remap_slots(identity);
  EXPECT_EQ(index.memory_usage(), index.storage().memory_usage());
}

TEST(SelectNeighbors, ReportsComparisonsAndSelectedCount) {
  // On a line: 0 at 0, 1 at 1, 2 at 1.2, 3 at -3; distances between them are squared gaps.
  const float pos[] = {0.0f, 1.0f, 1.2f, -3.0f};
  auto between = [&](uint32_t a, uint32_t b) { return (pos[a] - pos[b]) * (pos[a] - pos[b]); };
  // Linking a vector at 0.6: 1 (0.16), 0 (0.36), 2 (0.36), 3 (12.96).
  const std::vector<std::pair<uint32_t, float>> candidates{
      {1, 0.16f}, {0, 0.36f}, {2, 0.36f}, {3, 12.96f}};
  std::vector<uint32_t> out, discarded, compared;
  const size_t kept =
      select_neighbors_into(std::span(candidates), 3, between, out, discarded, &compared);
  // 0 is farther from 1 (1) than from the vector: selected after one comparison. 2 is kept out
  // by 1 (0.04 < 0.36) after one. 3 is compared with 1 (16) and then kept out by 0 (9 < 12.96).
  // 2, the first discarded, fills the list.
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(compared, (std::vector<uint32_t>{0, 1, 1, 2}));

  const size_t kept4 =
      select_neighbors_into(std::span(candidates), 4, between, out, discarded, &compared);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 2, 3}));  // every candidate fits: none judged
  EXPECT_EQ(kept4, 4u);
  EXPECT_EQ(compared, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(select_neighbors(std::span(candidates), 3, between), (std::vector<uint32_t>{1, 0, 2}));
}

}  // namespace
}  // namespace lorq::hnsw
