// Sparse vectors in the store: records with only a sparse vector, sparse search against the exact
// dot product (with and without filters), the index kept in step with replacements, deletes and
// compaction, and dense-sparse fusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "store_fixtures.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

using sparse::SparseVector;
using test_support::error_of;
using test_support::make_store;

SparseVector sv(std::vector<std::pair<uint32_t, float>> pairs) {
  return SparseVector::from_pairs(pairs);
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST(StoreSparse, SearchNeedsTheIndexAndScoresByDotProduct) {
  VectorStore store = make_store(2);
  EXPECT_EQ(error_of([&] { store.sparse_search(sv({{1, 1.0f}}), 5); }),
            "Sparse index not enabled. Call enable_sparse() first");
  store.enable_sparse();
  EXPECT_TRUE(store.sparse_search(sv({{1, 1.0f}}), 5).empty());
  store.set_sparse("a", sv({{1, 2.0f}, {3, 1.0f}}), Json{{"kind", "x"}});
  const auto hits = store.sparse_search(sv({{1, 0.5f}, {3, 4.0f}}), 5);
  ASSERT_EQ(ids_of(hits), std::vector<std::string>{"a"});
  EXPECT_FLOAT_EQ(hits[0].distance, -5.0f);
  EXPECT_EQ(hits[0].metadata_or_empty(), (Json{{"kind", "x"}}));
  // The record has zeros for a dense vector, and the metadata; a second write replaces the
  // sparse vector.
  const auto got = store.get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, (Vector{0.0f, 0.0f}));
  store.set_sparse("a", sv({{7, 1.0f}}), std::nullopt);
  EXPECT_TRUE(store.sparse_search(sv({{1, 1.0f}}), 5).empty());
  EXPECT_EQ(ids_of(store.sparse_search(sv({{7, 1.0f}}), 5)), std::vector<std::string>{"a"});
}

// Records that only have a sparse vector never appear in dense results: exhaustive, graph (built
// by a rebuild), filtered, and after compaction. A dense write to the ID makes it a dense record
// that keeps its sparse vector.
TEST(StoreSparse, RecordsWithoutDenseVectorsStayOutOfDenseSearch) {
  VectorStore store = make_store(2);
  for (int i = 0; i < 150; ++i) {
    const std::string id = "s" + std::to_string(i);
    if (i % 3 == 0) {
      store.set_sparse(id, sv({{1, 1.0f}}), Json{{"g", i % 2}});
    } else {
      store.set(id, Vector{static_cast<float>(i), 1.0f}, Json{{"g", i % 2}});
    }
  }
  const auto check_dense = [&](const char* when) {
    // The origin is nearest to the zeros that stand in for missing vectors.
    for (const auto& hit : store.search_with_options(Vector{0.0f, 0.0f}, 150, {})) {
      const int i = std::stoi(hit.id.substr(1));
      EXPECT_NE(i % 3, 0) << when << " " << hit.id;
    }
    SearchOptions filtered;
    const MetadataFilter even = MetadataFilter::Eq{"g", 0};
    filtered.filter = &even;
    for (const auto& hit : store.search_with_options(Vector{0.0f, 0.0f}, 150, filtered)) {
      EXPECT_NE(std::stoi(hit.id.substr(1)) % 3, 0) << when << " filtered " << hit.id;
    }
    EXPECT_EQ(store.sparse_search(sv({{1, 1.0f}}), 200).size(), 50u) << when;
  };
  check_dense("exhaustive");
  store.rebuild_index();
  check_dense("graph");
  for (int i = 1; i < 150; i += 6) store.delete_batch(std::vector<std::string>{"s" + std::to_string(i)});
  store.compact();
  check_dense("compacted");
  store.set("s0", Vector{0.0f, 0.5f}, std::nullopt);
  EXPECT_EQ(store.search_with_options(Vector{0.0f, 0.5f}, 1, {})[0].id, "s0");
  const auto sparse_hits = store.sparse_search(sv({{1, 1.0f}}), 200);
  EXPECT_EQ(std::count_if(sparse_hits.begin(), sparse_hits.end(),
                          [](const SearchResult& h) { return h.id == "s0"; }),
            1);
}

// Random writes, replacements, deletes and a compaction against a model; every search equals the
// exact dot-product ranking of the model's live sparse vectors, filtered or not.
TEST(StoreSparse, SearchMatchesTheExactRankingThroughChanges) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
  VectorStore store = make_store(2);
  std::map<std::string, std::pair<std::map<uint32_t, float>, int>> model;  // sparse, group
  const auto random_sparse = [&] {
    std::vector<std::pair<uint32_t, float>> pairs;
    for (int j = 0; j < 1 + static_cast<int>(rng() % 5); ++j) pairs.emplace_back(rng() % 30, weight(rng));
    return pairs;
  };
  for (int step = 0; step < 600; ++step) {
    const std::string id = "r" + std::to_string(rng() % 120);
    const int group = static_cast<int>(rng() % 3);
    switch (rng() % 5) {
      case 0:
        store.delete_batch(std::vector<std::string>{id});
        model.erase(id);
        break;
      case 1:
        if (model.count(id)) {  // a dense rewrite keeps the sparse vector
          store.set(id, Vector{weight(rng), weight(rng)}, Json{{"g", group}});
          model[id].second = group;
        }
        break;
      default: {
        const SparseVector s = sv(random_sparse());
        if (rng() % 2) {
          store.set_sparse(id, s, Json{{"g", group}});
        } else {
          store.set_hybrid_sparse(id, Vector{weight(rng), weight(rng)}, s, Json{{"g", group}});
        }
        std::map<uint32_t, float> m;
        for (size_t j = 0; j < s.size(); ++j) m[s.indices()[j]] = s.values()[j];
        model[id] = {m, group};
      }
    }
    if (step == 400) store.compact();
    if (step % 50 != 49) continue;
    const SparseVector query = sv(random_sparse());
    for (const bool filtered : {false, true}) {
      const MetadataFilter group_one = MetadataFilter::Eq{"g", 1};
      std::vector<std::pair<float, std::string>> expected;
      for (const auto& [rid, entry] : model) {
        if (filtered && entry.second != 1) continue;
        float score = 0.0f;
        bool shares = false;
        for (size_t j = 0; j < query.size(); ++j) {
          if (auto it = entry.first.find(query.indices()[j]); it != entry.first.end()) {
            score += it->second * query.values()[j];
            shares = true;
          }
        }
        if (shares) expected.emplace_back(score, rid);
      }
      const auto hits = store.sparse_search(query, 1000, filtered ? &group_one : nullptr);
      ASSERT_EQ(hits.size(), expected.size()) << "step " << step;
      std::map<std::string, float> want;
      for (const auto& [score, rid] : expected) want[rid] = score;
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_TRUE(want.count(hits[i].id)) << hits[i].id;
        EXPECT_NEAR(-hits[i].distance, want[hits[i].id], 1e-5f) << hits[i].id;
        if (i > 0) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
  }
}

TEST(StoreSparse, HybridFusesByRankAndSkipsASideAtEitherEnd) {
  VectorStore store = make_store(2);
  // Without a sparse index, alpha 1 runs the dense side alone.
  store.set("a", Vector{1.0f, 0.0f}, std::nullopt);
  store.set("b", Vector{0.0f, 1.0f}, std::nullopt);
  EXPECT_EQ(ids_of(store.hybrid_sparse_search(Vector{1.0f, 0.0f}, sv({{1, 1.0f}}), 2, 1.0f)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of([&] { store.hybrid_sparse_search(Vector{1.0f, 0.0f}, sv({{1, 1.0f}}), 2, 0.5f); }),
            "Sparse index not enabled. Call enable_sparse() first");
  store.set_hybrid_sparse("a", Vector{1.0f, 0.0f}, sv({{1, 1.0f}}), std::nullopt);
  store.set_hybrid_sparse("b", Vector{0.0f, 1.0f}, sv({{1, 0.5f}}), std::nullopt);
  // "a" is first in both rankings.
  const auto fused = store.hybrid_sparse_search(Vector{1.0f, 0.0f}, sv({{1, 1.0f}}), 2, 0.5f);
  ASSERT_EQ(ids_of(fused), (std::vector<std::string>{"a", "b"}));
  EXPECT_NEAR(fused[0].distance, -(0.5f / 61 + 0.5f / 61), 1e-7f);
  // Alpha 0: the sparse ranking alone, whatever the dense query says.
  EXPECT_EQ(ids_of(store.hybrid_sparse_search(Vector{0.0f, 1.0f}, sv({{1, 1.0f}}), 2, 0.0f)),
            (std::vector<std::string>{"a", "b"}));
}

// Dropped without a flush is what a crash leaves: every acknowledged sparse write comes back from
// the log, over what the last flush committed; records without a dense vector stay out of dense
// search after reopening, and a flush keeps all of it in the database file.
TEST(StoreSparseOnDisk, SparseWritesSurviveReopeningWithAndWithoutAFlush) {
  test_support::ScratchDir scratch;
  const std::string path = (scratch.path() / "db").string();
  const auto check = [&](VectorStore& store, const char* when) {
    const auto hits = store.sparse_search(sv({{1, 1.0f}, {2, 1.0f}}), 10);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"late", "hybrid", "early"})) << when;
    for (const auto& hit : store.search_with_options(Vector{0.0f, 0.0f}, 10, {})) {
      EXPECT_TRUE(hit.id == "hybrid" || hit.id == "dense") << when << " " << hit.id;
    }
    EXPECT_EQ(store.get("early")->first, (Vector{0.0f, 0.0f})) << when;
  };
  {
    VectorStore store =
        VectorStore::open_with_options(path, VectorStoreOptions{}.set_dimensions(2));
    store.set_sparse("early", sv({{1, 1.0f}}), std::nullopt);
    store.set("dense", Vector{1.0f, 1.0f}, std::nullopt);
    store.set_sparse("gone", sv({{1, 9.0f}}), std::nullopt);
    store.flush();
    store.set_hybrid_sparse("hybrid", Vector{0.5f, 0.5f}, sv({{1, 2.0f}}), std::nullopt);
    store.set_sparse("late", sv({{2, 5.0f}}), Json{{"n", 1}});
    store.delete_batch(std::vector<std::string>{"gone"});
    check(store, "before");
  }
  {
    VectorStore store = VectorStore::open(path);
    ASSERT_TRUE(store.has_sparse());
    check(store, "replayed");
    store.rebuild_index();
    check(store, "rebuilt");
    store.flush();
  }
  VectorStore store = VectorStore::open(path);
  check(store, "flushed");
}

TEST(StoreSparseOnDisk, BlobsRoundTripAndDamagedTrailersAreRefused) {
  sparse::SparseIndex index;
  index.insert(3, sv({{1, 1.0f}, {9, -2.0f}}));
  index.insert(5, sv({{9, 0.5f}}));
  Roaring without_dense = Roaring::bitmapOf(1, 5);
  const std::vector<uint8_t> blob = encode_sparse_blob(index, without_dense);
  const SparseBlob back = decode_sparse_blob(blob);
  EXPECT_EQ(back.without_dense, without_dense);
  EXPECT_EQ(back.index.to_bytes(), index.to_bytes());
  // The index's encoding alone (no trailer) reads as an index with no such records.
  EXPECT_TRUE(decode_sparse_blob(index.to_bytes()).without_dense.isEmpty());
  std::vector<uint8_t> too_long = blob;
  too_long[too_long.size() - 8] = 0xFF;  // the bitmap's length, past the blob
  too_long[too_long.size() - 7] = 0xFF;
  EXPECT_TRUE(error_of([&] { decode_sparse_blob(too_long); })
                  .starts_with("Failed to deserialize SparseIndex: "));
  std::vector<uint8_t> cut = blob;
  cut.erase(cut.begin() + 1, cut.begin() + 3);
  EXPECT_TRUE(error_of([&] { decode_sparse_blob(cut); })
                  .starts_with("Failed to deserialize SparseIndex: "));
}

}  // namespace
}  // namespace lorq
