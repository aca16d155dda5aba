// Sparse vectors and their inverted index: building vectors from pairs, keeping postings and
// vectors in step through inserts, removals, slot moves and compaction, exact dot-product top k
// with its tie rule, and the byte encoding with its refusals.
#include "vector/sparse/sparse_index.h"

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error_capture.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lorq::sparse {
namespace {

using test_support::error_of;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<uint32_t, float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

SparseVector vector_of(const Pairs& pairs) { return SparseVector::from_pairs(pairs); }

// ---- SparseVector ----

struct FromPairsCase {
  const char* name;
  Pairs input;
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

TEST(SparseVector, FromPairsSortsAndKeepsTheFirstOccurrence) {
  const FromPairsCase cases[] = {
      {"sorted, first occurrence wins", {{5, 0.1f}, {2, 0.4f}, {5, 0.9f}}, {2, 5}, {0.4f, 0.1f}},
      {"runs of three", {{7, 1}, {7, 2}, {1, 3}, {7, 4}, {1, 5}}, {1, 7}, {3, 1}},
      {"zero weights stay", {{9, 0.0f}, {3, 0.0f}, {4, -2.5f}}, {3, 4, 9}, {0.0f, -2.5f, 0.0f}},
      {"whole dimension range", {{UINT32_MAX, 1}, {0, 2}}, {0, UINT32_MAX}, {2, 1}},
      // Duplicates are resolved before the weights are checked.
      {"dropped duplicate is not checked", {{4, 1}, {4, kNaN}}, {4}, {1}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseVector v = vector_of(c.input);
    EXPECT_EQ(v.indices(), c.indices);
    EXPECT_EQ(v.values(), c.values);
    EXPECT_EQ(v.size(), c.indices.size());
  }
}

TEST(SparseVector, NonFiniteWeightsAreRefused) {
  const std::pair<Pairs, std::string> cases[] = {
      {{{1, 1.0f}, {2, kNaN}}, "sparse vector weights must be finite, found NaN"},
      {{{1, kInf}}, "sparse vector weights must be finite, found inf"},
      {{{1, -kInf}}, "sparse vector weights must be finite, found -inf"},
      // The first in dimension order, not in input order.
      {{{9, kNaN}, {3, -kInf}}, "sparse vector weights must be finite, found -inf"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of<SparseError>([&] { vector_of(input); }), message);
  }
}

Roaring bitmap_of(const std::vector<uint32_t>& slots) {
  Roaring r;
  for (const uint32_t slot : slots) r.add(slot);
  return r;
}

// Hits as (slot, score bits) in slot order: what a top k must hold when the order of equal
// scores is left open.
std::vector<std::pair<uint32_t, uint32_t>> as_set(const std::vector<SparseHit>& hits) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const SparseHit& hit : hits) out.emplace_back(hit.slot, std::bit_cast<uint32_t>(hit.score));
  std::sort(out.begin(), out.end());
  return out;
}

// `actual` is `expected` up to the order of equal scores, and runs best first.
void expect_same_top_k(const std::vector<SparseHit>& actual,
                       const std::vector<SparseHit>& expected) {
  EXPECT_EQ(as_set(actual), as_set(expected));
  for (size_t i = 1; i < actual.size(); ++i) {
    EXPECT_TRUE(std::is_gteq(std::strong_order(actual[i - 1].score, actual[i].score)))
        << "rank " << i << ": " << actual[i - 1].score << " before " << actual[i].score;
  }
}

// ---- top k ----

struct TopKCase {
  const char* name;
  std::unordered_map<uint32_t, float> scores;
  size_t k;
  std::vector<SparseHit> expected;
};

TEST(SparseTopK, KeepsTheBestWithLargerSlotsWinningTies) {
  const TopKCase cases[] = {
      {"k = 0", {{1, 1.0f}}, 0, {}},
      {"fewer than k", {{1, 1.0f}, {2, 3.0f}}, 5, {{2, 3.0f}, {1, 1.0f}}},
      {"tie at the cut", {{3, 1}, {7, 1}, {5, 1}, {1, 2}}, 2, {{1, 2}, {7, 1}}},
      {"negative and zero", {{1, -1}, {2, 0}, {3, -0.5f}}, 2, {{2, 0}, {3, -0.5f}}},
      {"total order: +0 above -0", {{1, 0.0f}, {2, -0.0f}}, 1, {{1, 0.0f}}},
      {"total order: NaN above inf", {{1, kNaN}, {2, kInf}, {3, 5}}, 2, {{1, kNaN}, {2, kInf}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_top_k(top_k_from_scores(c.scores, c.k), c.expected);
  }
}

// ---- search on hand-made indexes ----

struct SearchCase {
  const char* name;
  std::vector<std::pair<uint32_t, Pairs>> stored;
  Pairs query;
  size_t k;
  std::optional<std::vector<uint32_t>> allowed;
  std::vector<SparseHit> expected;
};

TEST(SparseIndexSearch, Cases) {
  const std::vector<std::pair<uint32_t, Pairs>> ties = {
      {1, {{0, 3}}}, {2, {{0, 1}}}, {9, {{0, 1}}}, {5, {{0, 1}}}};
  const SearchCase cases[] = {
      {"k = 0", {{1, {{0, 1}}}}, {{0, 1}}, 0, {}, {}},
      {"no shared dimension", {{1, {{0, 1}}}, {2, {{5, 2}}}}, {{3, 1}, {7, 1}}, 10, {}, {}},
      {"empty query", {{1, {{0, 1}}}}, {}, 10, {}, {}},
      {"empty index", {}, {{0, 1}}, 10, {}, {}},
      {"dot product over shared dimensions",
       {{1, {{1, 2}, {2, 3}}}, {2, {{2, 1}, {5, 4}}}, {3, {{8, 1}}}},
       {{2, 2}, {5, 0.5f}, {6, 9}},
       10,
       {},
       {{1, 6}, {2, 4}}},
      {"tie at the cut keeps the larger slot", ties, {{0, 1}}, 2, {}, {{1, 3}, {9, 1}}},
      {"all tied slots fit", ties, {{0, 1}}, 3, {}, {{1, 3}, {9, 1}, {5, 1}}},
      {"filtered tie", ties, {{0, 1}}, 2, std::vector<uint32_t>{1, 2, 5}, {{1, 3}, {5, 1}}},
      {"filter with slots not stored", ties, {{0, 2}}, 10, std::vector<uint32_t>{2, 100}, {{2, 2}}},
      {"filter refusing all", ties, {{0, 1}}, 10, std::vector<uint32_t>{}, {}},
      {"zero-weight dimension scores 0",
       {{4, {{7, 0}}}, {6, {{7, -1}}}, {8, {{3, 1}}}},
       {{7, 2}},
       10,
       {},
       {{4, 0}, {6, -2}}},
      {"zero query weight scores 0", {{4, {{7, 5}}}}, {{7, 0}, {9, 1}}, 10, {}, {{4, 0}}},
      {"zero score beats a negative one",
       {{4, {{7, 0}}}, {6, {{7, -1}}}},
       {{7, 1}},
       1,
       {},
       {{4, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseIndex index;
    for (const auto& [slot, pairs] : c.stored) index.insert(slot, vector_of(pairs));
    const SparseVector query = vector_of(c.query);
    const auto hits = c.allowed ? index.search_with_bitmap(query, c.k, bitmap_of(*c.allowed))
                                : index.search(query, c.k);
    expect_same_top_k(hits, c.expected);
  }
}

// Slots far apart take the scoring path that does not index an array by slot; it must rank alike.
TEST(SparseIndexSearch, DistantSlots) {
  SparseIndex index;
  const uint32_t far = UINT32_MAX;
  index.insert(far, vector_of({{0, 1}, {1, 1}}));
  index.insert(3, vector_of({{0, 2}}));
  index.insert(far - 5, vector_of({{1, 0}}));
  index.insert(70000, vector_of({{0, 2}}));
  const SparseVector query = vector_of({{0, 1}, {1, 1}});
  expect_same_top_k(index.search(query, 2), {{far, 2}, {70000, 2}});
  expect_same_top_k(index.search(query, 10), {{70000, 2}, {3, 2}, {far, 2}, {far - 5, 0}});
  expect_same_top_k(index.search_with_bitmap(query, 10, bitmap_of({far, far - 5})),
                    {{far, 2}, {far - 5, 0}});
}

// A blob written by hand: posting lists, vectors and the stored count, in any order.
struct BlobList {
  uint32_t dimension;
  Pairs elements;
};
struct BlobVector {
  uint32_t slot;
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

Bytes blob(const std::vector<BlobList>& lists, const std::vector<BlobVector>& vectors,
           std::optional<uint64_t> len = std::nullopt) {
  CompactWriter out;
  out.varint(lists.size());
  for (const auto& list : lists) {
    out.varint(list.dimension);
    out.varint(list.elements.size());
    for (const auto& [slot, weight] : list.elements) {
      out.varint(slot);
      out.f32(weight);
    }
  }
  out.varint(vectors.size());
  for (const auto& vector : vectors) {
    out.varint(vector.slot);
    out.varint(vector.indices.size());
    for (const uint32_t index : vector.indices) out.varint(index);
    out.varint(vector.values.size());
    for (const float value : vector.values) out.f32(value);
  }
  out.varint(len.value_or(vectors.size()));
  return out.take();
}

// ---- consistency against a model ----

using Model = std::map<uint32_t, std::map<uint32_t, float>>;

SparseVector model_vector(const std::map<uint32_t, float>& pairs) {
  return vector_of(Pairs(pairs.begin(), pairs.end()));
}

// Every stored vector sharing a query dimension, scored by summing in query order as float, cut
// to k by the ranking (score, then larger slot).
std::vector<SparseHit> exact_top_k(const Model& model, const SparseVector& query, size_t k,
                                   const Roaring* allowed) {
  std::vector<SparseHit> all;
  for (const auto& [slot, weights] : model) {
    if (allowed && !allowed->contains(slot)) continue;
    bool shares = false;
    float score = 0.0f;
    for (size_t i = 0; i < query.size(); ++i) {
      const auto it = weights.find(query.indices()[i]);
      if (it == weights.end()) continue;
      shares = true;
      score += it->second * query.values()[i];
    }
    if (shares) all.push_back({slot, score});
  }
  std::sort(all.begin(), all.end(), [](const SparseHit& a, const SparseHit& b) {
    return a.score != b.score ? a.score > b.score : a.slot > b.slot;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

SparseIndex index_of(const Model& model) {
  SparseIndex index;
  for (const auto& [slot, weights] : model) index.insert(slot, model_vector(weights));
  return index;
}

constexpr uint32_t kModelSlots = 48;
constexpr uint32_t kModelDimensions = 20;
// Few distinct weights, so that equal scores and zero scores are common.
constexpr float kModelWeights[] = {-1.5f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f};

// Random operations on slots first_slot .. first_slot + kModelSlots - 1. A stray slot is one
// whose decoded posting (in a dimension no query names) belongs to no stored vector; compaction
// always keeps it.
class ModelRun {
 public:
  ModelRun(uint32_t seed, uint32_t first_slot, std::optional<uint32_t> stray_slot)
      : rng_(seed), first_slot_(first_slot), stray_slot_(stray_slot) {}

  std::optional<uint32_t> stray_slot() const { return stray_slot_; }

  std::map<uint32_t, float> random_weights(size_t max_size) {
    std::map<uint32_t, float> weights;
    const size_t n = pick(max_size + 1);
    // An occasional dimension no stored vector has.
    for (size_t i = 0; i < n; ++i) weights[pick(kModelDimensions + 2)] = random_weight();
    return weights;
  }

  void step(SparseIndex& index, Model& model) {
    const size_t op = pick(20);
    if (op < 9) {
      const uint32_t slot = random_slot();
      const auto weights = random_weights(6);
      index.insert(slot, model_vector(weights));
      model[slot] = weights;
    } else if (op < 14) {
      const uint32_t slot = random_slot();
      index.remove(slot);
      model.erase(slot);
    } else if (op < 19) {
      const uint32_t old_slot = random_slot();
      uint32_t new_slot = random_slot();
      while (new_slot != old_slot && model.contains(new_slot)) new_slot = random_slot();
      index.remap_slot(old_slot, new_slot);
      if (const auto it = model.find(old_slot); it != model.end()) {
        auto weights = it->second;
        model.erase(it);
        model[new_slot] = weights;
      }
    } else {
      // Keep about two thirds of the slots, renumbered by a shuffle; some mapped slots hold no
      // vector.
      std::vector<uint32_t> targets(kModelSlots);
      for (uint32_t i = 0; i < kModelSlots; ++i) targets[i] = first_slot_ + i;
      std::shuffle(targets.begin(), targets.end(), rng_);
      std::unordered_map<uint32_t, uint32_t> new_slot_of;
      Model compacted;
      for (uint32_t i = 0; i < kModelSlots; ++i) {
        const uint32_t slot = first_slot_ + i;
        if (pick(3) == 0 && slot != stray_slot_) continue;
        new_slot_of[slot] = targets[i];
        if (const auto it = model.find(slot); it != model.end()) compacted[targets[i]] = it->second;
      }
      index.compact(new_slot_of);
      model = std::move(compacted);
      if (stray_slot_) stray_slot_ = new_slot_of.at(*stray_slot_);
    }
  }

  Roaring random_bitmap() {
    Roaring allowed;
    for (uint32_t i = 0; i < kModelSlots; ++i) {
      if (pick(2)) allowed.add(first_slot_ + i);
    }
    return allowed;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint32_t random_slot() { return first_slot_ + static_cast<uint32_t>(pick(kModelSlots)); }
  float random_weight() { return kModelWeights[pick(std::size(kModelWeights))]; }

  std::mt19937 rng_;
  uint32_t first_slot_;
  std::optional<uint32_t> stray_slot_;
};

void expect_matches_model(const SparseIndex& index, const Model& model, uint32_t first_slot) {
  ASSERT_EQ(index.len(), model.size());
  for (uint32_t slot = first_slot; slot < first_slot + kModelSlots; ++slot) {
    const auto it = model.find(slot);
    const SparseVector* stored = index.get(slot);
    ASSERT_EQ(stored != nullptr, it != model.end()) << "slot " << slot;
    if (stored) EXPECT_EQ(*stored, model_vector(it->second)) << "slot " << slot;
  }
}

void expect_searches_match_model(const SparseIndex& index, const Model& model, ModelRun& run) {
  for (int q = 0; q < 4; ++q) {
    const SparseVector query = model_vector(run.random_weights(5));
    const Roaring allowed = run.random_bitmap();
    for (const size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{100}}) {
      SCOPED_TRACE("query " + std::to_string(q) + " k " + std::to_string(k));
      expect_same_top_k(index.search(query, k), exact_top_k(model, query, k, nullptr));
      expect_same_top_k(index.search_with_bitmap(query, k, allowed),
                        exact_top_k(model, query, k, &allowed));
    }
  }
}

constexpr uint32_t kStrayDimension = 1000;

TEST(SparseIndexModel, RandomOperationsKeepPostingsAndVectorsInStep) {
  struct Run {
    uint32_t seed;
    uint32_t first_slot;
    bool stray;
  };
  // Low slots are scored in an array indexed by slot, slots near the top of the range in a map.
  // With a stray posting, lists and vectors disagree and slots are found by scanning the lists.
  const Run runs[] = {
      {1, 0, false},
      {2, 0, false},
      {3, 0, true},
      {4, UINT32_MAX - 100, false},
      {5, UINT32_MAX - 100, true},
  };
  for (const auto& [seed, first_slot, stray] : runs) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::optional<uint32_t> stray_slot;
    if (stray) stray_slot = first_slot + 5;
    ModelRun run(seed, first_slot, stray_slot);
    SparseIndex index =
        stray ? SparseIndex::from_bytes(blob({{kStrayDimension, {{first_slot + 5, 0.25f}}}}, {}))
              : SparseIndex();
    Model model;
    for (int i = 0; i < 400; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      run.step(index, model);
      expect_matches_model(index, model, first_slot);
      if (i % 4 == 0) expect_searches_match_model(index, model, run);
      if (HasFatalFailure()) return;
    }
    if (run.stray_slot()) {
      // The stray posting followed compaction and nothing else touched it.
      std::vector<SparseHit> expected;
      if (!model.empty()) expected.push_back({*run.stray_slot(), 0.25f});
      expect_same_top_k(index.search(vector_of({{kStrayDimension, 1}}), 10), expected);
      continue;
    }
    // The postings hold exactly the model's pairs, with no list left empty: the encoding, which
    // writes every list, equals that of an index built from the model alone.
    EXPECT_EQ(index.to_bytes(), index_of(model).to_bytes());
    const SparseIndex decoded = SparseIndex::from_bytes(index.to_bytes());
    expect_matches_model(decoded, model, first_slot);
    expect_searches_match_model(decoded, model, run);
  }
}

TEST(SparseIndexModel, ReplacingAndRemovingDropPostings) {
  SparseIndex index;
  index.insert(3, vector_of({{1, 1}, {2, 1}}));
  index.insert(3, vector_of({{2, 5}, {3, 1}}));
  index.insert(4, vector_of({{7, 2}, {3, 1}}));
  EXPECT_TRUE(index.search(vector_of({{1, 1}}), 10).empty());
  expect_same_top_k(index.search(vector_of({{2, 1}}), 10), {{3, 5}});
  // Slot 4 held the only weight on dimension 7: its list goes with it.
  index.remove(4);
  index.remove(4);
  index.remove(99);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.to_bytes(), index_of({{3, {{2, 5}, {3, 1}}}}).to_bytes());
}

TEST(SparseIndexModel, MisuseOfSlotMovesIsRefusedBeforeAnyChange) {
  SparseIndex index;
  index.insert(1, vector_of({{0, 1}}));
  index.insert(2, vector_of({{0, 2}}));
  const Bytes before = index.to_bytes();
  EXPECT_THROW(index.remap_slot(1, 2), std::logic_error);
  EXPECT_THROW(index.compact({{1, 5}, {2, 5}}), std::logic_error);
  EXPECT_EQ(index.to_bytes(), before);
}

// ---- encoding ----

TEST(SparseIndexEncoding, Layout) {
  SparseIndex index;
  index.insert(300, vector_of({{2, 0.5f}, {1, -1.0f}}));
  index.insert(3, vector_of({{2, 2.0f}}));
  const Bytes expected = {
      2,                                               // posting lists
      1,    1,    0xAC, 0x02, 0x00, 0x00, 0x80, 0xBF,  // dimension 1: slot 300, -1.0
      2,    2,    3,    0x00, 0x00, 0x00, 0x40,        // dimension 2: slot 3, 2.0,
      0xAC, 0x02, 0x00, 0x00, 0x00, 0x3F,              //   slot 300, 0.5
      2,                                               // vectors
      3,    1,    2,    1,    0x00, 0x00, 0x00, 0x40,  // slot 3: [2], [2.0]
      0xAC, 0x02, 2,    1,    2,    2,    0x00, 0x00,
      0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F,  // slot 300
      2,                                   // len
  };
  EXPECT_EQ(index.to_bytes(), expected);
  EXPECT_EQ(SparseIndex().to_bytes(), (Bytes{0, 0, 0}));
}

TEST(SparseIndexEncoding, DecodesAnyOrderAndTrustsNoStoredCount) {
  // Descending dimensions and slots, a wrong stored count and trailing bytes.
  Bytes bytes = blob({{5, {{9, 1.0f}, {2, 3.0f}}}, {1, {{9, 2.0f}}}},
                     {{9, {1, 5}, {2.0f, 1.0f}}, {2, {5}, {3.0f}}}, 77);
  bytes.insert(bytes.end(), {0xFF, 0xFF});
  const SparseIndex index = SparseIndex::from_bytes(bytes);
  EXPECT_EQ(index.len(), 2u);
  ASSERT_NE(index.get(9), nullptr);
  EXPECT_EQ(*index.get(9), vector_of({{1, 2.0f}, {5, 1.0f}}));
  const SparseVector query = vector_of({{1, 1}, {5, 1}});
  expect_same_top_k(index.search(query, 10), {{9, 3}, {2, 3}});
  // Re-encoded in the canonical order, as an index built by inserts would be.
  SparseIndex inserted;
  inserted.insert(2, vector_of({{5, 3}}));
  inserted.insert(9, vector_of({{1, 2}, {5, 1}}));
  EXPECT_EQ(index.to_bytes(), inserted.to_bytes());
}

// The posting lists are taken as decoded, not matched against the vectors: with no vector
// stored nothing is found, and a later insert and remove of the same slot treat its stray
// posting like its own.
TEST(SparseIndexEncoding, PostingsAreTakenAsDecoded) {
  SparseIndex index = SparseIndex::from_bytes(blob({{4, {{7, 1.0f}}}}, {}));
  const SparseVector query = vector_of({{4, 1}});
  EXPECT_EQ(index.len(), 0u);
  EXPECT_TRUE(index.search(query, 10).empty());
  index.insert(7, vector_of({{4, 2}}));
  expect_same_top_k(index.search(query, 10), {{7, 3}});
  index.remove(7);
  EXPECT_EQ(index.to_bytes(), SparseIndex().to_bytes());
}

struct CorruptBlob {
  const char* name;
  Bytes bytes;
  std::string message;
};

TEST(SparseIndexEncoding, CorruptBlobsAreRefused) {
  const std::vector<BlobList> postings = {{4, {{7, 1.0f}}}};
  Bytes truncated = blob(postings, {{7, {4}, {1.0f}}});
  truncated.pop_back();
  Bytes bad_vector_then_truncated = blob(postings, {{7, {4, 4}, {1, 1}}});
  bad_vector_then_truncated.pop_back();
  const CorruptBlob cases[] = {
      {"repeated index", blob(postings, {{7, {4, 4}, {1, 1}}}),
       "Corrupted SparseIndex: vector at slot 7 has unsorted indices"},
      {"descending indices", blob(postings, {{7, {5, 4}, {1, 1}}}),
       "Corrupted SparseIndex: vector at slot 7 has unsorted indices"},
      {"mismatched lengths", blob(postings, {{7, {4, 5}, {1}}}),
       "Corrupted SparseIndex: vector at slot 7 has mismatched lengths"},
      {"NaN weight", blob(postings, {{7, {4}, {kNaN}}}),
       "Corrupted SparseIndex: vector at slot 7 has non-finite weight"},
      {"infinite weight", blob(postings, {{7, {4}, {-kInf}}}),
       "Corrupted SparseIndex: vector at slot 7 has non-finite weight"},
      {"first bad vector in the blob", blob(postings, {{9, {1}, {}}, {2, {3, 3}, {1, 1}}}),
       "Corrupted SparseIndex: vector at slot 9 has mismatched lengths"},
      {"slot twice in a posting list", blob({{4, {{7, 1.0f}, {3, 1.0f}, {7, 2.0f}}}}, {}),
       "Corrupted SparseIndex: posting list of dimension 4 names a slot twice"},
      {"dimension twice", blob({{4, {{7, 1.0f}}}, {4, {{8, 1.0f}}}}, {}),
       "Corrupted SparseIndex: dimension 4 has two posting lists"},
      {"non-finite posting weight", blob({{4, {{7, kInf}}}}, {}),
       "Corrupted SparseIndex: posting list of dimension 4 has non-finite weight"},
      {"slot with two vectors", blob(postings, {{7, {4}, {1}}, {7, {4}, {1}}}),
       "Corrupted SparseIndex: slot 7 has two vectors"},
      {"bad vector reported before bad postings", blob({{4, {{7, kNaN}}}}, {{7, {4, 4}, {1, 1}}}),
       "Corrupted SparseIndex: vector at slot 7 has unsorted indices"},
      {"truncated", truncated, "SparseIndex deserialize: unexpected end of data"},
      {"undecodable data reported first", bad_vector_then_truncated,
       "SparseIndex deserialize: unexpected end of data"},
      {"six-byte varint",
       {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "SparseIndex deserialize: varint overflows u32"},
      {"fifth varint byte above 15",
       {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},
       "SparseIndex deserialize: varint overflows u32"},
      {"count beyond the data",
       {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0},
       "SparseIndex deserialize: count 4294967295 exceeds remaining data"},
      {"empty", {}, "SparseIndex deserialize: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<SparseError>([&] { SparseIndex::from_bytes(c.bytes); }), c.message);
  }
}

}  // namespace
}  // namespace lorq::sparse

namespace lorq::sparse {
namespace {

// Slots spread over an array-scored range: a query on a rare dimension reaches few slots and
// marks the ones it touches, one on a common dimension reaches most of them and sweeps. Both
// rank exactly, with and without a filter.
TEST(SparseIndexSearch, FewAndManyReachedSlotsRankAlike) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
  Model model;
  for (uint32_t i = 0; i < 3000; ++i) {
    std::map<uint32_t, float> pairs = {{0, weight(rng)}};  // dimension 0: common to all
    pairs[1 + rng() % 2000] = weight(rng);                 // rare dimensions
    if (rng() % 3 == 0) pairs[0] = 0.0f;                   // zero products still count
    model[i * 20] = pairs;
  }
  const SparseIndex index = index_of(model);
  Roaring allowed;
  for (uint32_t slot = 0; slot < 60000; slot += 60) allowed.add(slot);
  for (const Pairs& query : {Pairs{{0, 1.0f}}, Pairs{{0, 0.5f}, {7, 2.0f}}, Pairs{{7, 1.0f}},
                             Pairs{{7, 1.0f}, {1999, -1.0f}, {4000, 1.0f}}}) {
    const SparseVector q = vector_of(query);
    for (const size_t k : {size_t{1}, size_t{10}, size_t{5000}}) {
      expect_same_top_k(index.search(q, k), exact_top_k(model, q, k, nullptr));
      expect_same_top_k(index.search_with_bitmap(q, k, allowed),
                        exact_top_k(model, q, k, &allowed));
    }
  }
}

}  // namespace
}  // namespace lorq::sparse
