// Multi-vector documents in the store: exact MaxSim ranking (exhaustive and reranked), the
// approximate path, checks before any write, every single-vector write path refused, tokens
// logged and committed with their records, compaction, and damaged token segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "store_fixtures.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

using muvera::MultiVectorConfig;
using test_support::error_of;
using Tokens = std::vector<Vector>;

// Several expected messages below spell out 8 or 7, so they have to change along with this value.
constexpr size_t kDim = 8;

// A small encoding so that thousands of documents build quickly.
MultiVectorConfig small_config(uint64_t seed = 42) {
  // Gives encodings of 2 repetitions x 2^2 partitions x 4 dimensions, or 32 values.
  MultiVectorConfig c;
  c.repetitions = 2;
  c.partition_bits = 2;
  c.d_proj = 4;
  c.seed = seed;
  return c;
}

// Each call advances the caller's generator, so adding or reordering calls changes the data of
// everything after them in that test.
Tokens random_tokens(std::mt19937& rng, size_t count, size_t dim = kDim) {
  std::normal_distribution<float> normal;
  Tokens out(count, Vector(dim));
  for (auto& token : out) {
    for (float& v : token) v = normal(rng);
  }
  return out;
}

// MaxSim computed the plain way, in double.
double reference_maxsim(const Tokens& query, const Tokens& doc) {
  double total = 0.0;
  for (const auto& q : query) {
    // Starting from minus infinity rather than 0 keeps a negative best match negative, as happens
    // when no document token points the query token's way.
    double best = -std::numeric_limits<double>::infinity();
    for (const auto& d : doc) {
      double dot = 0.0;
      for (size_t i = 0; i < q.size(); ++i) dot += double(q[i]) * d[i];
      best = std::max(best, dot);
    }
    total += best;
  }
  return total;
}

std::vector<std::string> exact_top(const Tokens& query, const std::map<std::string, Tokens>& docs,
                                   size_t k) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& [id, doc] : docs) scored.emplace_back(reference_maxsim(query, doc), id);
  // Only scores are compared, so equal scores would come out in no set order. Random tokens make
  // such ties unlikely.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Lays the tokens end to end, the form that the encoder, the search_multi calls and stored_tokens
// work with.
std::vector<float> flat(const Tokens& tokens) {
  std::vector<float> out;
  for (const auto& t : tokens) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The stored tokens of a live ID.
std::vector<float> stored_tokens(const VectorStore& store, const std::string& id) {
  const auto slot = store.records().slot_of(id);
  // An unknown ID gives an empty list, as does a slot without tokens, so comparing with a real
  // document's tokens fails cleanly instead of reading a missing value.
  if (!slot) return {};
  const auto tokens = store.multivec_storage()->get_tokens(*slot);
  // The values are copied out, so the result can be held across later writes and compared with the
  // tokens after them.
  return tokens ? std::vector<float>(tokens->begin(), tokens->end()) : std::vector<float>{};
}

// Writes n documents in one batch and returns the same tokens by ID. The tests keep this map in
// step with their own later writes and deletes, and rank against it with exact_top.
std::map<std::string, Tokens> fill(VectorStore& store, std::mt19937& rng, size_t n,
                                   const std::string& prefix = "d") {
  std::map<std::string, Tokens> docs;
  std::vector<MultiVectorItem> items;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    // Token counts run from 1 to 5 and start over: d0 has one, d4 has five and d5 has one again.
    // Mixed lengths would expose a mistake in where one document's tokens end.
    docs[id] = random_tokens(rng, 1 + i % 5);
    items.push_back({id, docs[id], Json{{"i", i}}});
  }
  EXPECT_EQ(store.store_multi_internal(std::move(items)), n);
  return docs;
}

SearchOptions with_rerank(Rerank r) {
  SearchOptions options;
  options.rerank = r;
  return options;
}

TEST(StoreMultiVector, SmallStoresAreRankedByExactMaxSim) {
  VectorStore store = VectorStore::multi_vector_with(kDim, small_config());
  EXPECT_TRUE(store.is_multi_vector());
  // This is the length of one token. The records themselves hold encodings, whose length
  // dimensions() gives.
  EXPECT_EQ(store.user_dimensions(), kDim);
  std::mt19937 rng(1);
  // At 300 documents the store stays far below the 5,000 above which candidates come from the
  // graph, so every document is scored.
  const auto docs = fill(store, rng, 300);
  for (int q = 0; q < 5; ++q) {
    const Tokens query = random_tokens(rng, 3);
    const auto hits = store.query_with_options(query, 10, with_rerank(Rerank::on()));
    EXPECT_EQ(ids_of(hits), exact_top(query, docs, 10));
    for (const auto& hit : hits) {
      // Distances are negated MaxSim scores, which makes smaller better as with other metrics. The
      // tolerance covers the gap between float sums and the reference in double.
      EXPECT_NEAR(-hit.distance, reference_maxsim(query, docs.at(hit.id)), 1e-3);
    }
    // A factor does not matter while every document is scored.
    EXPECT_EQ(ids_of(store.query_with_options(query, 10, with_rerank(Rerank::with_factor(1)))),
              ids_of(hits));
  }
  // Metadata comes with the hits.
  const auto hit = store.query_with_options(docs.at("d7"), 1, with_rerank(Rerank::on()));
  ASSERT_EQ(hit.size(), 1u);
  // d7 is queried with its own tokens. Dot products do not make a document its own best match by
  // rule, so this first place rests on the seeded data.
  EXPECT_EQ(hit[0].metadata_or_empty(), (Json{{"i", 7}}));
}

TEST(StoreMultiVector, RerankOffReportsEncodingDistances) {
  VectorStore store = VectorStore::multi_vector_with(kDim, small_config());
  std::mt19937 rng(2);
  const auto docs = fill(store, rng, 50);
  const Tokens query = random_tokens(rng, 4);
  const auto hits = store.query_with_options(query, 5, with_rerank(Rerank::off()));
  ASSERT_EQ(hits.size(), 5u);
  // The expected distances are rebuilt with the store's own encoder, because another seed would
  // give different encodings.
  const auto& encoder = *store.muvera_encoder();
  const auto q = encoder.encode_query(flat(query));
  for (const auto& hit : hits) {
    // Queries and documents go through different encoding calls, so using encode_query on both
    // sides would not reproduce the distance.
    const auto d = encoder.encode_document(flat(docs.at(hit.id)));
    double dot = 0.0;
    for (size_t i = 0; i < q.size(); ++i) dot += double(q[i]) * d[i];
    EXPECT_NEAR(hit.distance, -dot, 1e-3);
  }
}

// Above 5,000 live records the graph's candidates are reranked: with as many candidates as
// documents the answer is exact; with the default factor it is what search_multi_rerank gives.
TEST(StoreMultiVector, LargeStoresRerankGraphCandidates) {
  VectorStore store = VectorStore::multi_vector_with(kDim, small_config());
  std::mt19937 rng(3);
  // One document more than 5,000, so a single delete later is enough to cross back.
  const auto docs = fill(store, rng, 5001);
  store.ensure_index_ready();
  const Tokens query = random_tokens(rng, 3);
  const std::vector<float> q = flat(query);
  // The default factor is expected to act as 20, so both calls must agree on the IDs. Changing
  // that default means changing the 20 here.
  EXPECT_EQ(ids_of(store.query_with_options(query, 10, with_rerank(Rerank::on()))),
            ids_of(store.search_multi_rerank(q, 10, 20)));
  EXPECT_EQ(ids_of(store.query_with_options(query, 10, with_rerank(Rerank::with_factor(3)))),
            ids_of(store.search_multi_rerank(q, 10, 3)));
  // The factor multiplies k: 10 x 501 asks for 5,010 candidates, more than the 5,001 documents. ef
  // is raised above that so the graph search can deliver them.
  SearchOptions wide = with_rerank(Rerank::with_factor(501));
  wide.ef = 6000;
  EXPECT_EQ(ids_of(store.query_with_options(query, 10, wide)), exact_top(query, docs, 10));
  // Scores every document without the graph, so it must agree with the reference at any size.
  EXPECT_EQ(ids_of(store.search_multi_bruteforce(q, 10)), exact_top(query, docs, 10));
  // Deleting one record takes the store back to exhaustive scoring, without it.
  const std::string best = exact_top(query, docs, 1)[0];
  const std::string del[] = {best};
  ASSERT_EQ(store.delete_batch(del), 1u);
  // The best hit is the one deleted, so a stale result would show at the top of the ranking.
  auto rest = docs;
  rest.erase(best);
  EXPECT_EQ(ids_of(store.query_with_options(query, 10, with_rerank(Rerank::on()))),
            exact_top(query, rest, 10));
  EXPECT_EQ(ids_of(store.query_with_options(query, 10, with_rerank(Rerank::off()))).size(), 10u);
}

TEST(StoreMultiVector, BadDocumentsChangeNothing) {
  MultiVectorConfig config = small_config();
  // Set low so that the five-token case is refused. The other cases stay within it and reach the
  // check they are meant for.
  config.max_tokens = 4;
  VectorStore store = VectorStore::multi_vector_with(kDim, config);
  std::mt19937 rng(4);
  const Tokens good = random_tokens(rng, 2);
  Tokens nan_token = random_tokens(rng, 2);
  // The bad value sits in the second token, so looking at the first one alone would miss it.
  nan_token[1][3] = std::nanf("");
  // Each value fits in a float, whose largest is about 3.4e38, but adding two of them already
  // gives infinity. Checking the input alone would let this document through.
  const Tokens huge(2, Vector(kDim, 3e38f));
  const struct {
    Tokens tokens;
    std::string message;
  } cases[] = {
      {{}, "Cannot store empty token set"},
      {{Vector(kDim), Vector(kDim - 1)}, "Token 1 has dimension 7 but expected 8"},
      {random_tokens(rng, 5), "Token count 5 exceeds max_tokens 4"},
      {nan_token, "Vector contains invalid values (NaN or Infinity)"},
      // Finite tokens whose encoding overflows.
      {huge, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const auto& c : cases) {
    // The bad document comes second: the first must not be written either.
    std::vector<MultiVectorItem> items = {{"ok", good, std::nullopt}, {"bad", c.tokens, std::nullopt}};
    EXPECT_EQ(error_of([&] { store.store_multi_internal(items); }), c.message);
    EXPECT_EQ(store.len(), 0u);
    // Token entries are counted apart from records, since a leftover entry would shift the match
    // between slots and tokens.
    EXPECT_EQ(store.multivec_storage()->size(), 0u);
  }
  // The same ID is accepted after all the refusals, which shows that they left no trace of it.
  store.store("ok", good, std::nullopt);
  EXPECT_EQ(stored_tokens(store, "ok"), flat(good));
}

TEST(StoreMultiVector, QueriesOfTheWrongShapeAreRefused) {
  VectorStore multi = VectorStore::multi_vector_with(kDim, small_config());
  VectorStore regular = test_support::make_store(kDim);
  std::mt19937 rng(5);
  fill(multi, rng, 3);
  const Tokens query = random_tokens(rng, 2);
  // The options hold only a pointer to the filter, so it has to outlive the queries that use them.
  const MetadataFilter filter = MetadataFilter::Eq{"i", 1};
  SearchOptions filtered;
  filtered.filter = &filter;
  SearchOptions bounded;
  bounded.max_distance = 1.0f;
  // The span's element type picks the overload: floats mean one vector, Vectors mean a set of
  // tokens. Spelling the spans out makes sure each case reaches the intended one.
  const struct {
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {[&] { multi.query_with_options(std::span<const float>(query[0]), 3, {}); },
       kSingleQueryIntoMultiVector},
      {[&] { multi.search_with_options(query[0], 3); }, kSingleQueryIntoMultiVector},
      {[&] { regular.query_with_options(std::span<const Vector>(query), 3, {}); },
       "Cannot query regular store with token embeddings. Pass single vector (&[f32] or "
       "Vec<f32>)"},
      {[&] { multi.query_with_options(std::span<const Vector>(), 3, {}); },
       "Cannot search with empty query tokens"},
      {[&] { multi.query_with_options(query, 3, filtered); },
       "Metadata filters are not yet supported for multi-vector search"},
      {[&] { multi.query_with_options(query, 3, bounded); },
       "max_distance is not yet supported for multi-vector search"},
      {[&] { multi.query_with_options(Tokens{Vector(kDim), Vector(3)}, 3, {}); },
       "Query token 1 has dimension 3 but expected 8"},
      {[&] { multi.search_multi_rerank(flat(query), 3, 0); }, "Rerank factor must be at least 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message);
}

TEST(StoreMultiVector, EncoderSettingsOutOfRangeAreRefused) {
  MultiVectorConfig wide = small_config();
  // 2^64 is one more than a 64-bit integer can hold, so the limit has to be checked without first
  // computing the partition count that way. The message shows the count as a power.
  wide.partition_bits = 64;
  MultiVectorConfig no_reps = small_config();
  no_reps.repetitions = 0;
  MultiVectorConfig big_proj = small_config();
  // One more than the token dimension, the smallest value that breaks the limit.
  big_proj.d_proj = 9;
  EXPECT_EQ(error_of([&] { VectorStore::multi_vector_with(kDim, wide); }),
            "Multi-vector encoding of repetitions 2 x 2^64 partitions x 4 dimensions exceeds the "
            "maximum of 1048576 values");
  EXPECT_EQ(error_of([&] { VectorStore::multi_vector_with(kDim, no_reps); }),
            "Multi-vector encoding needs repetitions and d_proj of at least 1, got 0 and 4");
  EXPECT_EQ(error_of([&] { VectorStore::multi_vector_with(kDim, big_proj); }),
            "d_proj (9) cannot exceed token_dim (8)");
  EXPECT_EQ(error_of([&] { VectorStore::multi_vector_with(0, small_config()); }),
            "Multi-vector stores need a token dimension of at least 1");
  // The settings can be combined freely while the options are put together. The refusal comes by
  // the time build() is done.
  EXPECT_EQ(error_of([&] {
              VectorStoreOptions{}.set_dimensions(kDim).set_multi_vector(small_config())
                  .set_quantization(true).build();
            }),
            "Multi-vector stores don't support quantization yet");
}

// Every way of creating a record slot without tokens is refused before anything changes, so
// no slot is ever left without its token entry.
TEST(StoreMultiVector, SingleVectorWritePathsAreRefused) {
  VectorStore store = VectorStore::multi_vector_with(kDim, small_config());
  std::mt19937 rng(6);
  fill(store, rng, 4);
  // Both stores have the same record dimension, so the merges below cannot be refused for a size
  // mismatch.
  VectorStore other = test_support::make_store(store.dimensions());
  // The right length for a record in this store and free of invalid values, so the only ground for
  // refusal is that no tokens come with it.
  const Vector encoding(store.dimensions(), 0.5f);
  other.set("o", encoding, std::nullopt);
  const std::vector<std::pair<uint32_t, float>> pairs = {{1, 1.0f}};
  const auto sparse = sparse::SparseVector::from_pairs(pairs);
  const std::string sparse_message = "Sparse vectors are not supported in multi-vector stores";
  const struct {
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {[&] { store.set("d0", encoding, std::nullopt); }, kSingleVectorIntoMultiVector},
      {[&] { store.set_batch({BatchItem{"n", encoding, std::nullopt, std::nullopt}}); },
       kSingleVectorIntoMultiVector},
      {[&] { store.write_items({BatchItem{"n", encoding, std::nullopt, std::string("t")}}); },
       kSingleVectorIntoMultiVector},
      {[&] { store.update("d1", std::span<const float>(encoding), std::nullopt); },
       kSingleVectorIntoMultiVector},
      {[&] { store.update_with_text("d1", encoding, std::nullopt, std::string("t")); },
       kSingleVectorIntoMultiVector},
      {[&] { store.set_sparse("n", sparse, std::nullopt); }, sparse_message},
      {[&] { store.set_hybrid_sparse("d2", encoding, sparse, std::nullopt); }, sparse_message},
      {[&] { store.merge_from_with_prefix(other, std::string("x")); },
       "Cannot merge multi-vector stores: their documents' token embeddings cannot be copied"},
      {[&] { other.merge_from_with_prefix(store, std::string("x")); },
       "Cannot merge multi-vector stores: their documents' token embeddings cannot be copied"},
      {[&] { other.store("t", random_tokens(rng, 1), std::nullopt); }, kTokensIntoRegular},
  };
  // The state is checked after every case, not once at the end, so a failure points to the call
  // that changed something.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.run), c.message);
    EXPECT_EQ(store.len(), 4u);
    // Compared with the number of slots, not of live records, because replaced and deleted slots
    // keep their token entries until compaction.
    EXPECT_EQ(store.multivec_storage()->size(), store.records().slot_count());
  }
  // The refused merge and the refused token document must leave the regular store with o alone.
  EXPECT_EQ(other.len(), 1u);
  // Metadata and text updates keep the document's tokens.
  const auto before = stored_tokens(store, "d1");
  // Neither this update nor the one below passes a vector, which is what makes them allowed here.
  store.update("d1", std::nullopt, Json{{"new", true}});
  store.enable_text_search();
  ASSERT_TRUE(store.update_with_text("d1", std::nullopt, Json::object(), std::string("hello")));
  EXPECT_EQ(stored_tokens(store, "d1"), before);
  EXPECT_EQ(store.multivec_storage()->size(), store.records().slot_count());
}

TEST(StoreMultiVector, CompactionKeepsTokensWithTheirRecords) {
  VectorStore store = VectorStore::multi_vector_with(kDim, small_config());
  std::mt19937 rng(7);
  auto docs = fill(store, rng, 40);
  // Replacements and deletes leave dead entries behind.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "d" + std::to_string(i);
    docs[id] = random_tokens(rng, 2);
    // Each replacement takes a new slot, so the old one stays behind with its old tokens.
    store.store(id, docs[id], std::nullopt);
  }
  std::vector<std::string> gone;
  for (int i = 10; i < 25; ++i) gone.push_back("d" + std::to_string(i));
  store.delete_batch(gone);
  for (const auto& id : gone) docs.erase(id);
  // Ten replaced slots and fifteen deleted ones make 25 to drop. The 25 documents that remain are
  // a separate count that happens to be equal.
  EXPECT_EQ(store.compact(), 25u);
  EXPECT_EQ(store.multivec_storage()->size(), docs.size());
  // Compaction renumbers slots, so tokens that were not moved along with their records would turn
  // up under the wrong ID.
  for (const auto& [id, tokens] : docs) EXPECT_EQ(stored_tokens(store, id), flat(tokens)) << id;
  const Tokens query = random_tokens(rng, 2);
  EXPECT_EQ(ids_of(store.query_with_options(query, 5, with_rerank(Rerank::on()))),
            exact_top(query, docs, 5));
}

class StoreMultiVectorDisk : public ::testing::Test {
 protected:
  // Given without an extension; the store's main file is this path with .lorq added, as the damage
  // test uses it.
  std::string path() const { return (dir_.path() / "mv").string(); }
  // No options are passed, so the dimension, the multi-vector mode and the encoder settings have
  // to come from disk.
  VectorStore open() const { return VectorStore::open(path()); }
  VectorStore create(uint64_t seed = 42) const {
    return VectorStore::open_with_options(
        path(), VectorStoreOptions{}.set_dimensions(kDim).set_multi_vector(small_config(seed)));
  }
  void expect_documents(const VectorStore& store, const std::map<std::string, Tokens>& docs) {
    EXPECT_TRUE(store.is_multi_vector());
    EXPECT_EQ(store.user_dimensions(), kDim);
    EXPECT_EQ(store.len(), docs.size());
    // Holds with dead slots as well, which is why it is compared with slot_count() and not with
    // the number of documents.
    EXPECT_EQ(store.multivec_storage()->size(), store.records().slot_count());
    for (const auto& [id, tokens] : docs) EXPECT_EQ(stored_tokens(store, id), flat(tokens)) << id;
  }
  test_support::ScratchDir dir_;
};

// Documents written since the last commit come back from the log with their tokens, and a
// database never flushed reopens as a multi-vector one with its encoder settings.
TEST_F(StoreMultiVectorDisk, LoggedDocumentsKeepTheirTokens) {
  std::mt19937 rng(8);
  std::map<std::string, Tokens> docs;
  {
    // A seed other than the default 42 of small_config, so settings that were lost and filled in
    // again would not pass for the stored ones.
    VectorStore store = create(/*seed=*/9);
    docs = fill(store, rng, 20);
    // d3 goes from four tokens to three, so replay has to restore the new length along with the
    // values.
    docs["d3"] = random_tokens(rng, 3);
    store.store("d3", docs["d3"], std::nullopt);
    // A metadata change carries no tokens, so replay must keep those d4 already has.
    store.update("d4", std::nullopt, Json{{"m", 1}});
    const std::string del[] = {"d5"};
    store.delete_batch(del);
    docs.erase("d5");
  }  // dropped without a flush: everything is in the log
  {
    VectorStore store = open();
    expect_documents(store, docs);
    EXPECT_EQ(store.muvera_encoder()->config(), small_config(9));
    // Equal settings are not enough, as stored documents only fit queries encoded with the same
    // hyperplanes. They are compared with an encoder built afresh from the seed.
    EXPECT_EQ(store.muvera_encoder()->hyperplanes(),
              muvera::MuveraEncoder(kDim, small_config(9)).hyperplanes());
    EXPECT_EQ(store.get("d4")->second, (Json{{"m", 1}}));
    // Writes go on after the replay, and a flush commits the tokens.
    docs["n"] = random_tokens(rng, 2);
    // Written after the replay but before the flush, so the commit has to cover replayed documents
    // and new ones together.
    store.store("n", docs["n"], std::nullopt);
    store.flush();
  }
  {
    VectorStore store = open();
    expect_documents(store, docs);
    const Tokens query = random_tokens(rng, 2);
    EXPECT_EQ(ids_of(store.query_with_options(query, 5, with_rerank(Rerank::on()))),
              exact_top(query, docs, 5));
    // Compaction, then a flush and a log on top of it.
    const std::string del[] = {"d0", "d1"};
    store.delete_batch(del);
    docs.erase("d0");
    docs.erase("d1");
    store.compact();
    store.flush();
    docs["m"] = random_tokens(rng, 4);
    // Left in the log on purpose: the last open has to put it on top of a file whose slots were
    // renumbered by compaction.
    store.store("m", docs["m"], std::nullopt);
  }
  expect_documents(open(), docs);
}

TEST_F(StoreMultiVectorDisk, ADifferentSeedGivesADifferentEncoder) {
  { VectorStore store = create(1); }
  const VectorStore reopened = open();
  EXPECT_EQ(reopened.muvera_encoder()->hyperplanes(),
            muvera::MuveraEncoder(kDim, small_config(1)).hyperplanes());
  // Without this second check, an encoder that ignored its seed would pass the first one.
  EXPECT_NE(reopened.muvera_encoder()->hyperplanes(),
            muvera::MuveraEncoder(kDim, small_config(2)).hyperplanes());
}

// A damaged token segment is reported at open, never read as empty storage.
TEST_F(StoreMultiVectorDisk, DamagedTokenSegmentIsReported) {
  std::mt19937 rng(10);
  {
    VectorStore store = create();
    fill(store, rng, 5);
    // Puts the tokens into the database file. Without it they would be in the log and there would
    // be no segment to damage.
    store.flush();
  }
  const std::string file = path() + ".lorq";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The test relies on offset 8197 falling inside the token segment, so a change to the file
    // layout may require a new offset. Opening for both reading and writing keeps the rest of the
    // file as it was.
    f.seekp(8192 + 5);
    const char byte = 0x5a;
    f.write(&byte, 1);
  }
  const std::string message = error_of([&] { open(); });
  // Looks for part of the text, so the message may say more around it. An open that succeeds gives
  // no such text and fails here too.
  EXPECT_NE(message.find("token segment does not match its checksum"), std::string::npos)
      << message;
}

}  // namespace
}  // namespace lorq
