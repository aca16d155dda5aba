/*
 * Checks the graph index from the bottom up: parameter rules and candidate order, then node
 * records and their serialized form, then insertion, then search. The storage tests drive
 * NodeStorage directly, while the later ones build an HNSWIndex through create and insert and
 * inspect the resulting graph through storage(). Expected failures pass through error_text, which
 * turns an exception into its message so that the exact wording can be compared. Random data comes
 * from generators with fixed seeds, so the order in which vectors and queries are drawn is part of
 * a test's input. Unless remap_slots is called, a hit's id is the insertion position, which lets
 * search results be compared with rankings over the plain input vectors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "util/bytes.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The distribution object is new on every call, so no deviate saved inside it carries over from
// one vector to the next. The result depends only on the generator's state and d, and the calls
// advance that state.
std::vector<float> random_vector(std::mt19937& gen, size_t d) {
  std::normal_distribution<float> dist;
  std::vector<float> v(d);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Runs fn and returns the message of the std::exception it throws, or an empty string when it
// returns normally. Comparing the result with an expected message therefore fails both on a wrong
// message and on a missing exception. Anything thrown that does not derive from std::exception
// passes through to the test framework.
template <typename Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Small budgets make the pruning of neighbour lists happen after few inserts: with m = 4 a node
// keeps at most 8 links at level 0 and 4 above it. The seed stays at its default, so two indexes
// built from these parameters draw the same sequence of levels.
HNSWParams small_params(uint64_t m = 4, uint64_t ef = 32) {
  HNSWParams p;
  p.m = m;
  p.ef_construction = ef;
  return p;
}

// ---------------------------------------------------------------- parameters, candidates, errors

TEST(HNSWParams, ValidationOrderAndLevelBudget) {
  // Several fields are invalid at once on purpose, because the check that comes first decides the
  // message. With m and ef_construction both 0, m is the one reported.
  HNSWParams p;
  p.m = 0;
  p.ef_construction = 0;
  EXPECT_EQ(p.validate(), "M must be greater than 0");
  p.m = 8;
  p.ef_construction = 7;
  EXPECT_EQ(p.validate(), "ef_construction must be >= M");
  p.ef_construction = 8;
  EXPECT_EQ(p.validate(), std::nullopt);
  p.ml = 0.0f;
  EXPECT_EQ(p.validate(), "ml must be greater than 0");
  // Two fields are changed together here, and the message about max_level is the one expected
  // despite the NaN in ml.
  p.ml = kNaN;
  p.max_level = 0;
  EXPECT_EQ(p.validate(), "max_level must be greater than 0");
  // Level 0 has twice the budget of the levels above it: with m = 8 that is 16 links at level 0
  // and 8 at level 3.
  EXPECT_EQ(p.m_for_level(0), 16u);
  EXPECT_EQ(p.m_for_level(3), 8u);
  EXPECT_EQ(error_text([] { HNSWIndex::create(4, HNSWParams{.m = 0}, Metric::L2); }),
            "Invalid parameters: M must be greater than 0");
  EXPECT_EQ(error_text([] { HNSWIndex::create(4, HNSWParams{}, Metric::Cosine, true); }),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");
}

// The candidate order has to be total, since sorting needs a consistent comparison and a raw NaN
// is neither less than, equal to nor greater than anything. NaN is placed even behind infinity,
// and its sign plays no part, which is why both kNaN and -kNaN appear.
TEST(Candidate, NaNSortsLastAndTiesBreakOnNodeId) {
  const Candidate a{1.0f, 5}, b{1.0f, 2}, inf{INFINITY, 9}, nan1{kNaN, 0}, nan2{-kNaN, 1};
  EXPECT_LT(b, a);
  EXPECT_LT(a, inf);
  EXPECT_LT(inf, nan1);
  EXPECT_LT(nan1, nan2);  // NaNs are equal as distances, so the node id decides
  EXPECT_EQ(Candidate({kNaN, 3}), Candidate({-kNaN, 3}));
}

// The texts are compared in full, so rewording a message in the error type needs a matching change
// here. The last check looks at kind() instead, which lets code tell errors apart without parsing
// the text.
TEST(HNSWError, Texts) {
  EXPECT_STREQ(HNSWError::dimension_mismatch(128, 64).what(),
               "Dimension mismatch: expected 128, got 64");
  EXPECT_STREQ(HNSWError::invalid_search_params(0, 10).what(),
               "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_STREQ(HNSWError::internal("x").what(),
               "Internal error: x. This is a bug, please report it.");
  EXPECT_STREQ(HNSWError::invalid_batch_size(0).what(),
               "Invalid batch size: 0. Must be > 0 and < max_elements");
  EXPECT_STREQ(HNSWError::invalid_level(9, 8).what(), "Invalid level: 9 exceeds max_levels 8");
  EXPECT_STREQ(HNSWError::empty_index().what(), "Index is empty (no entry point)");
  EXPECT_STREQ(HNSWError::storage("full").what(), "Storage error: full");
  EXPECT_EQ(HNSWError::vector_not_found(3).kind(), HNSWError::Kind::VectorNotFound);
}

// ---------------------------------------------------------------- node storage

TEST(NodeStorage, LayoutFigures) {
  // A record holds a 4-byte count, 2 * m neighbour ids of 4 bytes, the vector and 5 bytes of
  // metadata, rounded up to a multiple of 64. For m = 16 the vector starts at 4 + 4 * 32 = 132;
  // 128 floats take 512 bytes, so the metadata starts at 644, and 649 bytes round up to 704.
  const auto full = NodeLayout::compute(128, 16, false);
  EXPECT_EQ(full.node_size, 704u);
  EXPECT_EQ(full.vector_offset, 132u);
  EXPECT_EQ(full.metadata_offset, 644u);
  // With SQ8 a dimension takes one byte instead of four, so the metadata starts at 132 + 128 = 260
  // and the 265 bytes used round up to 320.
  const auto sq8 = NodeLayout::compute(128, 16, true);
  EXPECT_EQ(sq8.metadata_offset, 260u);
  EXPECT_EQ(sq8.node_size, 320u);
  // Exactly a multiple of 64 stays: 4 + 8*2 + 4*9 + 5 = 61 -> 64; 4 + 8 + 4*12 + 5 = 65 -> 128.
  EXPECT_EQ(NodeLayout::compute(9, 2, false).node_size, 64u);
  EXPECT_EQ(NodeLayout::compute(12, 1, false).node_size, 128u);
}

// Fills the first block of 64 nodes exactly, then allocates one more to force the storage to grow.
// Each field gets a value derived from the node id, so a record that was moved to the wrong place
// or only partly copied shows up in the checks after the growth.
TEST(NodeStorage, GrowthKeepsRecordsIntact) {
  NodeStorage s(3, 2, 8);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s.allocate_node(), i);
    s.set_vector(i, std::vector<float>{float(i), float(i) + 0.5f, -float(i)});
    s.set_slot(i, 1000 + i);
    s.set_level(i, uint8_t(i % 3));
    const std::vector<uint32_t> nbrs{i, i + 1, i + 2};
    s.set_neighbors(i, nbrs);
  }
  EXPECT_EQ(s.capacity(), 64u);
  EXPECT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s.vector(i)[1], float(i) + 0.5f);
    EXPECT_EQ(s.slot(i), 1000 + i);
    EXPECT_EQ(s.level(i), i % 3);
    ASSERT_EQ(s.neighbors(i).size(), 3u);
    EXPECT_EQ(s.neighbors(i)[2], i + 2);
  }
  // Node 64 was allocated but never given neighbours, so its list must read as empty even though
  // its record lies in freshly grown memory.
  EXPECT_TRUE(s.neighbors(64).empty());
  // Norms are kept as squared sums. Node 2 holds (2, 2.5, -2), which gives 4 + 6.25 + 4 = 14.25.
  EXPECT_EQ(s.norms()[2], 4.0f + 6.25f + 4.0f);

  // Reserving reaches the capacity that allocating one by one would, in one step, keeping records;
  // reserving less than the capacity changes nothing.
  s.reserve(300);
  // Capacity doubles from 64, so a request for 300 passes 128 and 256 and ends at 512. The length
  // stays at 65, because reserving creates no nodes.
  EXPECT_EQ(s.capacity(), 512u);
  EXPECT_EQ(s.len(), 65u);
  s.reserve(10);
  EXPECT_EQ(s.capacity(), 512u);
  EXPECT_EQ(s.slot(63), 1063u);
  EXPECT_EQ(s.neighbors(63)[0], 63u);
  NodeStorage fresh(3, 2, 8);
  fresh.reserve(1);
  EXPECT_EQ(fresh.capacity(), 64u);
}

// Reading a level above those allocated gives an empty list, while an id beyond the length, too
// many neighbours or a vector of the wrong size throws. Writing level 2 must also leave level 1 of
// the same node empty.
TEST(NodeStorage, UpperLevelsAndProgrammingErrors) {
  NodeStorage s(2, 2, 8);
  s.allocate_node();
  s.allocate_upper_levels(0, 2);
  EXPECT_TRUE(s.neighbors_at_level(0, 3).empty());
  const std::vector<uint32_t> one{0};
  s.set_neighbors_at_level(0, 2, one);
  EXPECT_EQ(s.neighbors_at_level(0, 2).size(), 1u);
  EXPECT_TRUE(s.neighbors_at_level(0, 1).empty());
  EXPECT_EQ(error_text([&] { s.slot(1); }), "Node ID 1 out of bounds (len=1)");
  // With m = 2 the level 0 list has room for 4 ids, so five is the smallest count that is refused.
  const std::vector<uint32_t> five{0, 0, 0, 0, 0};
  EXPECT_EQ(error_text([&] { s.set_neighbors(0, five); }), "Too many neighbors: 5 > 4");
  EXPECT_EQ(error_text([&] { s.set_vector(0, std::vector<float>{1}); }),
            "Vector dimension mismatch");
}

// Five nodes with three kinds of upper lists: node 1 has links at two levels, node 3 has a list
// that is present but empty, and the others have none. The round trip has to keep the difference
// between an empty list and a missing one.
NodeStorage storage_with_upper_lists() {
  NodeStorage s(2, 2, 8);
  for (int i = 0; i < 5; ++i) {
    const uint32_t id = s.allocate_node();
    s.set_vector(id, std::vector<float>{float(i), 1.0f});
  }
  s.set_neighbors_at_level(1, 1, std::vector<uint32_t>{0, 2});
  s.set_neighbors_at_level(1, 2, std::vector<uint32_t>{4});
  s.set_neighbors_at_level(3, 1, std::vector<uint32_t>{});
  return s;
}

// The auxiliary bytes hold the norms and the upper lists but not the node records, so the
// receiving storage allocates its five nodes before decoding. Serializing the decoded storage
// again must give identical bytes, which also requires the upper lists to be written in a
// repeatable order.
TEST(NodeStorage, AuxiliaryRoundTrip) {
  NodeStorage s = storage_with_upper_lists();
  const auto bytes = s.serialize_auxiliary();
  NodeStorage t(2, 2, 8);
  for (int i = 0; i < 5; ++i) t.allocate_node();
  t.deserialize_auxiliary(bytes);
  EXPECT_EQ(t.norms(), s.norms());
  EXPECT_EQ(t.upper_neighbors(), s.upper_neighbors());
  EXPECT_FALSE(t.is_sq8());
  EXPECT_EQ(t.serialize_auxiliary(), bytes);
}

TEST(NodeStorage, AuxiliaryRefusesBadBytes) {
  NodeStorage s = storage_with_upper_lists();
  const auto good = s.serialize_auxiliary();
  // Decodes into a new storage with five nodes every time, so a refused input cannot affect the
  // next case.
  auto decode = [&](std::vector<uint8_t> bytes) {
    NodeStorage t(2, 2, 8);
    for (int i = 0; i < 5; ++i) t.allocate_node();
    return error_text([&] { t.deserialize_auxiliary(bytes); });
  };
  // Overwrites width bytes of a good copy with the low bytes of value, which relies on a
  // little-endian machine when width is below 8. The other bytes stay valid, so the decoder
  // reaches the damaged field before it fails.
  auto with = [&](size_t offset, uint64_t value, size_t width) {
    auto b = good;
    std::memcpy(b.data() + offset, &value, width);
    return b;
  };
  EXPECT_EQ(decode(with(0, 2, 1)), "PQ storage mode is no longer supported");
  EXPECT_EQ(decode(with(0, 9, 1)), "Invalid storage mode: 9");
  EXPECT_EQ(decode(std::vector<uint8_t>(good.begin(), good.begin() + 5)),
            "Data too short: need 8 bytes at position 3, have 5");
  // Layout: 3 flag bytes, u64 norms count at 3.
  EXPECT_EQ(decode(with(3, 1'000'000'001, 8)), "Norms length 1000000001 exceeds safety cap");
  // One million is below the safety cap but needs far more bytes than the input has, so the length
  // check has to catch it. Only the start of the message is compared, since rfind with position 0
  // matches nothing but a prefix.
  EXPECT_EQ(decode(with(3, 1'000'000, 8)).rfind("Data too short", 0), 0u);
  // Offsets follow from the fields before them: 3 flag bytes, an 8-byte count and five 4-byte
  // norms put the SQ8 sums length at 31. That length is zero in the good bytes, so the next part
  // starts at 39.
  const size_t sums_at = 3 + 8 + 4 * 5;
  EXPECT_EQ(decode(with(sums_at, 2'000'000'000, 8)),
            "SQ8 sums length 2000000000 exceeds safety cap");
  const size_t reserved_at = sums_at + 8;
  EXPECT_EQ(decode(with(reserved_at + 12, 1'000'000'001, 8)),
            "RaBitQ codes length 1000000001 exceeds safety cap");
  EXPECT_EQ(decode(with(reserved_at + 20, 1'000'000'001, 8)),
            "RaBitQ metadata length 1000000001 exceeds safety cap");
  EXPECT_EQ(decode(with(reserved_at + 28, 1'000'000'001, 8)),
            "RaBitQ originals length 1000000001 exceeds safety cap");
  // An upper-level entry naming a node that does not exist.
  const size_t entries_at = reserved_at + 36;
  EXPECT_EQ(decode(with(entries_at + 8, 77, 4)), "Upper-level entry for node 77 beyond node count 5");
  // A count of 2^40 entries cannot be backed by the input, so decoding has to stop with an error
  // when the bytes run out.
  EXPECT_EQ(decode(with(entries_at, uint64_t(1) << 40, 8)).rfind("Data too short", 0), 0u);
}

// Rebuilds a storage over a copy of the node bytes and checks that it can be read but neither
// grown nor changed. The shared pointer is handed over with the raw address, so the buffer's owner
// travels with the backing.
TEST(NodeStorage, MappedStorageIsReadOnlyAndChecked) {
  NodeStorage s = storage_with_upper_lists();
  const auto bytes = s.node_bytes();
  auto keeper = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  const auto layout = s.layout();
  // A record here takes 4 + 16 + 8 + 5 = 33 bytes, rounded up to 64, so five nodes fill the 320
  // bytes exactly. Claiming six needs 384 and is refused before any record is read.
  auto mapped = NodeStorage::from_mapped(
      StorageBacking::mapped(keeper, keeper->data(), keeper->size()), 5, layout, 2, 4, 8, false);
  EXPECT_EQ(mapped.vector(3)[0], 3.0f);
  EXPECT_EQ(error_text([&] { mapped.allocate_node(); }), "Cannot grow mmap-backed storage");
  EXPECT_EQ(error_text([&] { mapped.set_slot(0, 1); }), "Cannot mutate mmap-backed storage");
  EXPECT_EQ(error_text([&] {
              NodeStorage::from_mapped(
                  StorageBacking::mapped(keeper, keeper->data(), keeper->size()), 6, layout, 2, 4,
                  8, false);
            }),
            "Invalid segment: len=6 * node_size=64 exceeds mmap.len()=320");
  auto bad = layout;
  bad.vector_offset = 64;
  EXPECT_EQ(error_text([&] {
              NodeStorage::from_mapped(
                  StorageBacking::mapped(keeper, keeper->data(), keeper->size()), 5, bad, 2, 4, 8,
                  false);
            }),
            "Invalid segment: vector_offset 64 >= node_size 64");
}

// ---------------------------------------------------------------- insertion

TEST(HNSWInsert, FirstNodesAndMutualLinks) {
  auto index = HNSWIndex::create(2, small_params(), Metric::L2);
  EXPECT_EQ(index.insert(std::vector<float>{0, 0}), 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  EXPECT_TRUE(index.storage().neighbors(0).empty());
  EXPECT_EQ(index.insert(std::vector<float>{1, 0}), 1u);
  EXPECT_EQ(std::vector<uint32_t>(index.storage().neighbors(1).begin(),
                                  index.storage().neighbors(1).end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(std::vector<uint32_t>(index.storage().neighbors(0).begin(),
                                  index.storage().neighbors(0).end()),
            std::vector<uint32_t>{1});
  EXPECT_EQ(index.storage().slot(1), 1u);
}

// Validation has to finish before insert changes anything. A check made after a node was allocated
// or a level drawn would leave a stray record or shift the levels of all later nodes.
TEST(HNSWInsert, InvalidVectorsLeaveIndexUnchanged) {
  auto index = HNSWIndex::create(3, small_params(), Metric::L2);
  index.insert(std::vector<float>{1, 2, 3});
  EXPECT_EQ(error_text([&] { index.insert(std::vector<float>{1, kNaN, 3}); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(error_text([&] { index.insert(std::vector<float>{1, INFINITY, 3}); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(error_text([&] { index.insert(std::vector<float>{1, 2}); }),
            "Dimension mismatch: expected 3, got 2");
  EXPECT_EQ(index.len(), 1u);
  // The level generator was not advanced either: the next insert draws what it would have.
  auto twin = HNSWIndex::create(3, small_params(), Metric::L2);
  twin.insert(std::vector<float>{1, 2, 3});
  EXPECT_EQ(index.rng_state(), twin.rng_state());
}

TEST(HNSWInsert, HeuristicPrefersDiverseNeighbours) {
  auto index = HNSWIndex::create(1, small_params(), Metric::L2);
  index.insert(std::vector<float>{0.0f});         // a
  index.insert(std::vector<float>{0.70710677f});  // b: squared distance 0.5 from a
  index.insert(std::vector<float>{2.0f});         // c: squared distance 4 from a
  // The distances are supplied by hand and stand for those to the point being linked. Node 1 is
  // dropped because it is nearer to the chosen node 0 (0.5) than to that point (2.0). Node 2
  // stays, since its distance of 4 to node 0 exceeds 3.0.
  const std::vector<NodeDistance> candidates{{0, 1.0f}, {1, 2.0f}, {2, 3.0f}};
  EXPECT_EQ(index.select_neighbors_heuristic_with_distances(candidates, 2),
            (std::vector<uint32_t>{0, 2}));
  // With room for all, every candidate is kept in order.
  EXPECT_EQ(index.select_neighbors_heuristic_with_distances(candidates, 3),
            (std::vector<uint32_t>{0, 1, 2}));
}

// Checks the rules that hold after any number of inserts: lists stay within their level's budget,
// contain no duplicates or self links and name existing nodes only, and the entry point sits on
// the highest level in use. The index must not be empty, since the entry point is dereferenced.
void expect_graph_invariants(const HNSWIndex& index) {
  const auto& s = index.storage();
  size_t max_level = 0;
  for (uint32_t id = 0; id < s.len(); ++id) {
    const size_t level = s.level(id);
    max_level = std::max(max_level, level);
    // Goes one level past the node's own, so that a list gained above that level is held to the
    // same rules.
    for (size_t lc = 0; lc <= level + 1; ++lc) {
      const auto list = s.neighbors_at_level(id, lc);
      EXPECT_LE(list.size(), index.params().m_for_level(lc)) << "node " << id << " level " << lc;
      std::set<uint32_t> unique(list.begin(), list.end());
      EXPECT_EQ(unique.size(), list.size()) << "duplicate in node " << id;
      EXPECT_FALSE(unique.count(id)) << "self link at node " << id;
      for (uint32_t n : list) EXPECT_LT(n, s.len());
    }
    auto it = s.upper_neighbors().find(id);
    const size_t upper_lists = it == s.upper_neighbors().end() ? 0 : it->second.size();
    // A former entry point also gains lists up to the level of the node that replaced it.
    EXPECT_GE(upper_lists, level) << "node " << id;
  }
  EXPECT_EQ(s.level(*index.entry_point()), max_level);
}

TEST(HNSWInsert, NeighbourBudgetsHoldWithSmallM) {
  // With m = 2 a node may keep 4 links at level 0 and 2 above, so nearly every insert overfills
  // some list and forces pruning. The rules are checked after 10 nodes and again after 2,000 more.
  auto index = HNSWIndex::create(8, small_params(2, 8), Metric::L2);
  std::mt19937 gen(5);
  for (int i = 0; i < 10; ++i) index.insert(random_vector(gen, 8));
  expect_graph_invariants(index);
  for (int i = 0; i < 2000; ++i) index.insert(random_vector(gen, 8));
  expect_graph_invariants(index);
}

TEST(HNSWInsert, HigherLevelNodeBecomesEntryPoint) {
  // Find a seed whose first draw is level 0 and whose second is higher.
  HNSWParams p = small_params();
  for (uint64_t seed = 1;; ++seed) {
    p.seed = seed;
    auto probe = HNSWIndex::create(2, p, Metric::L2);
    // The second draw happens only if the first gave level 0, which matches the order in which two
    // inserts would use the generator. The probe is then thrown away, and a new index with the
    // same seed repeats those draws from the start.
    if (probe.random_level() == 0 && probe.random_level() > 0) break;
  }
  auto index = HNSWIndex::create(2, p, Metric::L2);
  index.insert(std::vector<float>{0, 0});
  index.insert(std::vector<float>{1, 1});
  EXPECT_EQ(index.entry_point(), 1u);
  const size_t level = index.storage().level(1);
  ASSERT_GT(level, 0u);
  // Node 0 was drawn at level 0 but must still gain lists up to the new node's level, so that the
  // two are linked both ways on every layer.
  for (size_t lc = 1; lc <= level; ++lc) {
    EXPECT_EQ(std::vector<uint32_t>(index.storage().neighbors_at_level(0, lc).begin(),
                                    index.storage().neighbors_at_level(0, lc).end()),
              std::vector<uint32_t>{1});
    EXPECT_EQ(std::vector<uint32_t>(index.storage().neighbors_at_level(1, lc).begin(),
                                    index.storage().neighbors_at_level(1, lc).end()),
              std::vector<uint32_t>{0});
  }
}

// With the default m = 16 a node reaches the next level with probability 1/16, so exactly level 1
// has probability 1/16 * 15/16 = 15/256 and level 2 has 15/4096. Of 160,000 draws about 9,375 and
// 586 are expected; the tolerances allow 800 and 160 either way.
TEST(HNSWInsert, LevelDistributionFollowsMultiplier) {
  auto index = HNSWIndex::create(1, HNSWParams{}, Metric::L2);
  std::vector<size_t> counts(9, 0);
  for (int i = 0; i < 160000; ++i) ++counts[index.random_level()];
  EXPECT_NEAR(counts[1] / 160000.0, 15.0 / 256.0, 0.005);
  EXPECT_NEAR(counts[2] / 160000.0, 15.0 / 4096.0, 0.001);
  EXPECT_EQ(counts[8], 0u);
}

// Compares raw node bytes rather than decoded fields, so padding or unused neighbour slots left
// uninitialised would also make the two builds differ. The four-iterator form of std::equal
// returns false when the lengths differ.
TEST(HNSWInsert, SameSeedAndInputsGiveIdenticalGraphs) {
  std::mt19937 gen(11);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 600; ++i) data.push_back(random_vector(gen, 16));
  auto build = [&] {
    auto index = HNSWIndex::create(16, small_params(6, 40), Metric::Cosine);
    for (const auto& v : data) index.insert(v);
    return index;
  };
  const auto a = build();
  const auto b = build();
  ASSERT_EQ(a.len(), b.len());
  const auto ab = a.storage().node_bytes();
  const auto bb = b.storage().node_bytes();
  EXPECT_TRUE(std::equal(ab.begin(), ab.end(), bb.begin(), bb.end()));
  EXPECT_EQ(a.storage().upper_neighbors(), b.storage().upper_neighbors());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.storage().serialize_auxiliary(), b.storage().serialize_auxiliary());
}

// Search reports a node's slot, not its internal id, and the new slots are given in node order.
// Node 2 holds 2.0, the value nearest to 2.1, so slot 90 comes first and slot 70, at value 0,
// last.
TEST(HNSWInsert, RemapSlots) {
  auto index = HNSWIndex::create(1, small_params(), Metric::L2);
  for (int i = 0; i < 3; ++i) index.insert(std::vector<float>{float(i)});
  index.remap_slots(std::vector<uint32_t>{70, 80, 90});
  auto hits = index.search(std::vector<float>{2.1f}, 3, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 90u);
  EXPECT_EQ(hits[2].id, 70u);
}

// ---------------------------------------------------------------- search

TEST(HNSWSearch, ValidationOrderAndMessages) {
  auto index = HNSWIndex::create(128, HNSWParams{}, Metric::Cosine);
  const std::vector<float> q64(64, 1.0f), zeros(128, 0.0f);
  std::vector<float> with_nan(128, 1.0f);
  with_nan[5] = kNaN;
  EXPECT_EQ(error_text([&] { index.search(q64, 0, 10); }),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_EQ(error_text([&] { index.validate_search_params(q64, 10, 5); }),
            "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k");
  EXPECT_EQ(error_text([&] { index.search(q64, 1, 10); }),
            "Dimension mismatch: expected 128, got 64");
  EXPECT_EQ(error_text([&] { index.search(with_nan, 1, 10); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(error_text([&] { index.search(zeros, 1, 10); }),
            "Invalid parameters: Cosine query vector must have non-zero norm");
  const std::vector<float> ones(128, 1.0f);
  EXPECT_EQ(index.validate_search_params(ones, 1, 1), SearchValidation::Empty);
  EXPECT_TRUE(index.search(ones, 5, 10).empty());
}

// Asking for 10 results from three nodes returns the three there are. The graph compares squared
// distances, and the root is taken only for the reported value, so node 2 shows 5 rather than 25.
TEST(HNSWSearch, SmallIndexReturnsAllNearestFirstWithEuclideanDistances) {
  auto index = HNSWIndex::create(2, small_params(), Metric::L2);
  index.insert(std::vector<float>{2, 0});
  index.insert(std::vector<float>{0, 0});
  index.insert(std::vector<float>{5, 0});
  const auto hits = index.search(std::vector<float>{0, 0}, 10, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].id, 0u);
  EXPECT_EQ(hits[1].distance, 2.0f);  // squared distance 4 inside the graph
  EXPECT_EQ(hits[2].distance, 5.0f);
}

// Ranks by the same comparison distance the graph uses. Distances are made canonical and sorted as
// Candidate objects, so NaN from zero vectors goes to the end and ties go to the lower id. k must
// not exceed the number of vectors, because the copy loop does not check it.
std::vector<uint32_t> exact_top(const std::vector<std::vector<float>>& data,
                                const std::vector<float>& q, size_t k, Metric metric) {
  std::vector<Candidate> all;
  for (uint32_t i = 0; i < data.size(); ++i) {
    all.push_back({canonical_distance(
                       distance_for_comparison(metric, q.data(), data[i].data(), q.size())),
                   i});
  }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].node_id);
  return out;
}

TEST(HNSWSearch, VisitedGenerationWrapAroundKeepsResults) {
  auto index = HNSWIndex::create(8, small_params(8, 64), Metric::L2);
  std::mt19937 gen(3);
  for (int i = 0; i < 500; ++i) index.insert(random_vector(gen, 8));
  const auto q = random_vector(gen, 8);
  const auto baseline = index.search(q, 10, 50);
  {
    // The inner scope gives the lease back before the searches start, because they are meant to
    // pick up these same buffers. Setting the counter just below its maximum makes it wrap within
    // the three rounds.
    QueryBuffersLease lease;
    lease->visited.set_generation_for_test(UINT32_MAX - 1);
  }
  for (int round = 0; round < 3; ++round) {
    const auto hits = index.search(q, 10, 50);
    ASSERT_EQ(hits.size(), baseline.size());
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, baseline[i].id);
  }
  QueryBuffersLease lease;
  EXPECT_LT(lease->visited.generation(), 100u);  // wrapped and restarted from 1
}

// A node counts as visited when its stamp equals the current generation. Node 3 is stamped in an
// early generation and node 7 in the last one before the wrap. Once the counter restarts at 1, an
// old low stamp could match again, so the wrap has to zero the stamps.
TEST(VisitedList, WrapZeroesStamps) {
  VisitedList v;
  v.clear();
  v.mark(3);
  v.set_generation_for_test(UINT32_MAX);
  v.mark(7);
  v.clear();
  EXPECT_EQ(v.generation(), 1u);
  EXPECT_FALSE(v.is_visited(3));
  EXPECT_FALSE(v.is_visited(7));
  // Marking a node beyond the current size grows the list, and index 20 needs at least 21 entries.
  v.mark(20);
  EXPECT_TRUE(v.is_visited(20));
  EXPECT_GE(v.size(), 21u);
}

TEST(HNSWSearch, CosineZeroVectorsDoNotBlockTheSearch) {
  // Zero vectors have NaN distance to everything under cosine. Insert them first so that one is
  // the entry point and they sit in every early neighbourhood.
  std::mt19937 gen(21);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 20; ++i) data.emplace_back(16, 0.0f);
  for (int i = 0; i < 800; ++i) data.push_back(random_vector(gen, 16));
  HNSWParams p = small_params(8, 64);
  auto index = HNSWIndex::create(16, p, Metric::Cosine);
  for (const auto& v : data) index.insert(v);
  double found = 0, wanted = 0;
  for (int qi = 0; qi < 30; ++qi) {
    const auto q = random_vector(gen, 16);
    const auto hits = index.search(q, 10, 64);
    ASSERT_EQ(hits.size(), 10u);
    const auto truth = exact_top(data, q, 10, Metric::Cosine);
    for (const auto& h : hits) {
      EXPECT_FALSE(std::isnan(h.distance)) << "a zero vector outranked a real neighbour";
      // The ids in truth are unique, so count adds 1 for a correct hit and 0 otherwise. Over 30
      // queries of 10 results the limit of 0.9 means at least 270 of 300.
      found += std::count(truth.begin(), truth.end(), h.id);
    }
    wanted += 10;
  }
  EXPECT_GE(found / wanted, 0.9);
}

}  // namespace
}  // namespace lorq::hnsw

namespace lorq::hnsw {
namespace {

// Search may take vector norms from storage instead of computing them again, and this must not
// change the result by even one bit. Comparing bit patterns is stricter than comparing floats,
// since it also tells 0.0 from -0.0.
TEST(HNSWSearch, CachedNormsGiveTheSameBitsAsRecomputedDistances) {
  std::mt19937 gen(8);
  std::vector<std::vector<float>> data;
  auto index = HNSWIndex::create(24, small_params(6, 40), Metric::Cosine);
  for (int i = 0; i < 300; ++i) {
    data.push_back(random_vector(gen, 24));
    index.insert(data.back());
  }
  const auto q = random_vector(gen, 24);
  for (const auto& hit : index.search(q, 20, 64)) {
    const float expected = cosine_distance(q.data(), data[hit.id].data(), 24);
    EXPECT_EQ(std::bit_cast<uint32_t>(hit.distance), std::bit_cast<uint32_t>(expected));
  }
}

}  // namespace
}  // namespace lorq::hnsw
