// Quantized stores: SQ8 graphs whose candidates are rescored with the full vectors, so that every
// search path reports exact distances; the setting survives reopening and crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "distance/ops.h"
#include "scratch_dir.h"
#include "store_fixtures.h"
#include "vector/filter/filter.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

// Shared by the generated vectors and quantized_options(), so they have to agree. The
// dimension-limit test sets its own sizes instead.
constexpr uint32_t kDims = 32;

// n vectors around 20 centres (centres ~ N(0, 1), points = centre + 0.3 N(0, 1)).
std::vector<Vector> clustered(size_t n, uint32_t seed) {
  // One seeded generator drives the centres, the choice of centre and the noise, so adding or
  // reordering a draw changes all data after it, and with it the measured recall.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<Vector> centres(20, Vector(kDims));
  for (auto& c : centres) {
    for (auto& x : c) x = normal(gen);
  }
  std::vector<Vector> out(n, Vector(kDims));
  for (auto& v : out) {
    // The modulus has to match the number of centres above; a larger one would index past the end.
    const auto& c = centres[gen() % 20];
    for (uint32_t j = 0; j < kDims; ++j) v[j] = c[j] + 0.3f * normal(gen);
  }
  return out;
}

// The last `count` vectors, removed from `vectors`: queries from the same mixture.
std::vector<Vector> split_queries(std::vector<Vector>& vectors, size_t count) {
  // Copied before the resize drops them. `count` must not exceed vectors.size(), or the range
  // would start before begin(). With 3040 vectors and a count of 40, records 0 to 2999 remain to
  // be stored.
  std::vector<Vector> queries(vectors.end() - static_cast<ptrdiff_t>(count), vectors.end());
  vectors.resize(vectors.size() - count);
  return queries;
}

// Ties a record to its position in the vectors: expect_exact turns positions back into IDs this
// way, so vectors[i] has to be written under id_of(i).
std::string id_of(size_t i) { return "r" + std::to_string(i); }

VectorStoreOptions quantized_options() {
  VectorStoreOptions options;
  options.set_dimensions(kDims).set_quantization(true);
  return options;
}

// Writes records one by one; record i has metadata {"i": i}.
void write_singly(VectorStore& store, const std::vector<Vector>& vectors) {
  for (size_t i = 0; i < vectors.size(); ++i) {
    store.set(id_of(i), vectors[i], Json{{"i", i}});
  }
}

// False when there is no graph at all, so a store without segments cannot pass as quantized. The
// mutable segment only has to use SQ8 storage, while each frozen one must also be trained.
bool graph_is_quantized(const VectorStore& store) {
  const auto* segments = store.segments();
  if (!segments) return false;
  if (!segments->mutable_segment().index().storage().is_sq8()) return false;
  for (const auto& frozen : segments->frozen()) {
    if (!frozen->index().storage().is_sq8_trained()) return false;
  }
  return segments->config().quantization;
}

// Every hit's distance is the exact Euclidean distance of its stored vector, nearest first, and
// the hits cover most of the exact top k.
void expect_exact(const VectorStore& store, const std::vector<Vector>& vectors,
                  const Vector& query, const std::vector<SearchResult>& hits, size_t k,
                  double* recall, const std::function<bool(size_t)>& accept = {}) {
  // Exact ranking by brute force over the accepted vectors. Pairs sort by distance, then by
  // position, so ties go to the lower index. `accept` must let at least one vector through,
  // because the recall divides by the size of the truth set.
  std::vector<std::pair<float, size_t>> all;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!accept || accept(i)) all.emplace_back(l2_distance(query, vectors[i]), i);
  }
  std::sort(all.begin(), all.end());
  std::set<std::string> truth;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) truth.insert(id_of(all[i].second));
  // A failed ASSERT leaves only this helper: the caller's loop goes on, and this query adds
  // nothing to its recall sum.
  ASSERT_EQ(hits.size(), std::min(k, all.size()));
  size_t found = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto stored = store.get(hits[i].id);
    ASSERT_TRUE(stored);
    // Compared without tolerance on purpose: the hit must carry the result of l2_distance on the
    // full vector, and a distance computed from SQ8 codes would generally differ.
    EXPECT_EQ(hits[i].distance, l2_distance(query, stored->first)) << hits[i].id;
    if (i > 0) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    // Adds 1 for a hit in the true top k, else 0. With 9 of 10 found, the query adds 0.9 to the
    // sum, which callers divide by the number of queries.
    found += truth.count(hits[i].id);
  }
  *recall += static_cast<double>(found) / static_cast<double>(truth.size());
}

TEST(QuantizedStore, EverySearchPathReportsExactDistances) {
  auto vectors = clustered(3040, 1);
  const auto queries = split_queries(vectors, 40);
  VectorStore store = quantized_options().build();
  write_singly(store, vectors);
  // Guards the rest of the test: on an unquantized graph the distances would be exact anyway and
  // the checks would prove nothing about rescoring.
  ASSERT_TRUE(graph_is_quantized(store));
  EXPECT_TRUE(store.info().quantization);

  // Answered by the field index and scored exhaustively, and matched record by record during
  // the graph search.
  const MetadataFilter first_half = MetadataFilter::Lt{"i", 1500.0};
  const MetadataFilter not_seven = MetadataFilter::Ne{"i", 7.0};
  SearchOptions filtered, graph_filtered;
  // The options hold a pointer, so the filter objects have to outlive every search that uses them.
  filtered.filter = &first_half;
  graph_filtered.filter = &not_seven;
  const auto batch = store.search_batch_with_filter(queries, 10, SearchOptions{});
  const auto batch_filtered = store.search_batch_with_filter(queries, 10, filtered);
  double unfiltered_recall = 0, filtered_recall = 0, graph_filtered_recall = 0, batch_recall = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    expect_exact(store, vectors, queries[q], store.search_with_options(queries[q], 10), 10,
                 &unfiltered_recall);
    expect_exact(store, vectors, queries[q], store.search_with_options(queries[q], 10, filtered),
                 10, &filtered_recall, [](size_t i) { return i < 1500; });
    expect_exact(store, vectors, queries[q],
                 store.search_with_options(queries[q], 10, graph_filtered), 10,
                 &graph_filtered_recall, [](size_t i) { return i != 7; });
    // Batch results line up with the queries by index, and each carries its own error, which is
    // checked before its hits are used.
    ASSERT_FALSE(batch[q].error);
    expect_exact(store, vectors, queries[q], batch[q].hits, 10, &batch_recall);
    ASSERT_FALSE(batch_filtered[q].error);
    EXPECT_EQ(batch_filtered[q].hits.size(), 10u);
  }
  // Over 40 queries with 10 true neighbours each, 0.95 means at least 380 of the 400 were found.
  EXPECT_GE(unfiltered_recall / queries.size(), 0.95);
  EXPECT_GE(filtered_recall / queries.size(), 0.95);
  EXPECT_GE(graph_filtered_recall / queries.size(), 0.95);
  EXPECT_GE(batch_recall / queries.size(), 0.95);
}

// A filter every record passes, checked during the graph search, gives the unfiltered answer:
// both are rescored alike.
TEST(QuantizedStore, FilteredAndUnfilteredSearchesAgree) {
  auto vectors = clustered(2510, 3);
  const auto queries = split_queries(vectors, 10);
  VectorStore store = quantized_options().build();
  write_singly(store, vectors);
  // The stored values of "i" start at 0, so none equals -1 and every record passes.
  const MetadataFilter everyone = MetadataFilter::Ne{"i", -1.0};
  SearchOptions filtered;
  filtered.filter = &everyone;
  for (const auto& query : queries) {
    const auto plain = store.search_with_options(query, 10);
    const auto with_filter = store.search_with_options(query, 10, filtered);
    ASSERT_EQ(plain.size(), with_filter.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(plain[i].id, with_filter[i].id);
      EXPECT_EQ(plain[i].distance, with_filter[i].distance);
    }
  }
}

TEST(QuantizedStore, WithoutRescoringTheGraphDistancesAreReported) {
  auto vectors = clustered(1010, 5);
  const auto queries = split_queries(vectors, 10);
  VectorStore store = quantized_options().set_rescore(false).build();
  write_singly(store, vectors);
  size_t approximate = 0;
  for (const auto& query : queries) {
    for (const auto& hit : store.search_with_options(query, 10)) {
      const auto stored = store.get(hit.id);
      // The comparison binds tighter than +=, so each hit whose distance differs from the exact
      // one adds 1.
      approximate += hit.distance != l2_distance(query, stored->first);
    }
  }
  // One differing hit is enough, since an approximate distance may happen to equal the exact one.
  EXPECT_GT(approximate, 0u);
}

TEST(QuantizedStore, OnlyEuclideanStoresOfAtMost65535DimensionsQuantize) {
  VectorStoreOptions wide;
  wide.set_dimensions(65'536).set_quantization(true);
  // With the dimensions set up front, the limit is already enforced by build(). The cosine store
  // below builds without error and is refused only at its first write, when the segment manager is
  // created.
  EXPECT_EQ(error_of([&] { wide.build(); }),
            "SQ8 quantization supports at most 65,535 dimensions, got 65536");
  VectorStoreOptions cosine;
  cosine.set_dimensions(4).set_quantization(true).set_metric(Metric::Cosine);
  VectorStore store = cosine.build();
  EXPECT_EQ(error_of([&] { store.set("a", Vector{1, 2, 3, 4}, std::nullopt); }),
            "Failed to create segment manager: Invalid parameters: SQ8 quantization only "
            "supports L2 distance function");

  // Dimensions fixed by the first write: a write that would fix too many is refused whole.
  VectorStoreOptions open_ended;
  open_ended.set_quantization(true);
  VectorStore unknown = open_ended.build();
  const Vector huge(65'536, 1.0f);
  EXPECT_EQ(error_of([&] { unknown.set("a", huge, std::nullopt); }),
            "SQ8 quantization supports at most 65,535 dimensions, got 65536");
  std::vector<BatchItem> items{{"a", huge, std::nullopt}};
  EXPECT_EQ(error_of([&] { unknown.set_batch(items); }),
            "SQ8 quantization supports at most 65,535 dimensions, got 65536");
  // Neither refused write may leave a record or fix the dimensions; had 65,536 stuck, the write
  // below would not fit.
  EXPECT_EQ(unknown.len(), 0u);
  EXPECT_EQ(unknown.dimensions(), 0u);
  // The largest accepted size, one below the refused one.
  unknown.set("b", Vector(65'535, 0.5f), std::nullopt);
  EXPECT_EQ(unknown.dimensions(), 65'535u);
}

class QuantizedStoreOnDisk : public ::testing::Test {
 protected:
  // Recall is summed over the queries and averaged at the end, so `queries` must not be empty.
  void expect_quantized_and_exact(const VectorStore& store, const std::vector<Vector>& vectors,
                                  const std::vector<Vector>& queries) {
    EXPECT_TRUE(store.info().quantization);
    EXPECT_TRUE(graph_is_quantized(store));
    EXPECT_EQ(store.len(), vectors.size());
    double recall = 0;
    for (const auto& query : queries) {
      expect_exact(store, vectors, query, store.search_with_options(query, 10), 10, &recall);
    }
    EXPECT_GE(recall / queries.size(), 0.95);
  }

  // Declaration order matters: members are initialized top to bottom, and dir_ and path_ are
  // derived from scratch_.
  test_support::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::string path_ = (dir_ / "db").string();
};

// A store dropped without flush() is what a crash leaves: single writes in the log only.
TEST_F(QuantizedStoreOnDisk, ReopensQuantizedAfterACrashAndAfterAFlush) {
  auto vectors = clustered(1220, 7);
  const auto queries = split_queries(vectors, 20);
  {
    // The inner scopes destroy each store before the next open, which would otherwise find the
    // database locked.
    VectorStore store = VectorStore::open_with_options(path_, quantized_options());
    write_singly(store, vectors);
  }
  {
    // Opened without options, so the quantization setting can only come from what is on disk.
    VectorStore store = VectorStore::open(path_);
    expect_quantized_and_exact(store, vectors, queries);
    store.flush();
  }
  VectorStore store = VectorStore::open(path_);
  const auto& files = store.storage()->manifest().files;
  ASSERT_TRUE(files && files->segments);
  // A plain text match on the saved segments description, so it depends on the exact spacing
  // around the colon.
  EXPECT_NE(files->segments->find("\"quantization_mode\": \"sq8\""), std::string::npos)
      << *files->segments;
  ASSERT_NE(store.segments(), nullptr);
  // front() below needs at least one frozen segment. The flushed graph has to come back as trained
  // SQ8 storage that is mapped, not rebuilt into a mutable segment.
  ASSERT_FALSE(store.segments()->frozen().empty());
  const auto& loaded = store.segments()->frozen().front()->index().storage();
  EXPECT_TRUE(loaded.is_sq8() && loaded.is_sq8_trained() && loaded.is_mapped());
  expect_quantized_and_exact(store, vectors, queries);
}

}  // namespace
}  // namespace lorq
