// Multi-vector documents: a document is a set of token embeddings. The store indexes each one by
// its fixed-dimensional encoding (vector/muvera/encoder.h) in the ordinary graph, under the inner
// product, and keeps its tokens in a MultiVecStorage entry of the same slot. A token query finds
// candidates by its own encoding and ranks them by exact MaxSim over their tokens; small stores
// are scored exhaustively.
#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "distance/ops.h"
#include "storage/records_snapshot.h"
#include "storage/wal_payload.h"
#include "util/error.h"
#include "vector/muvera/pooling.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

// Up to this many live records a reranked token query scores every document.
constexpr size_t kExhaustiveMultiLimit = 5000;
constexpr size_t kDefaultRerankFactor = 20;
// From this many documents on, a first load enters the graph in one parallel build.
constexpr size_t kParallelGraphBatch = 64;

// Multiplies, but stops at the largest size_t. Dividing first detects the overflow without causing
// it, and the test for a = 0 keeps the division valid. A wrapped product could look small and slip
// under a limit or shrink a candidate count.
size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

// The candidate width of a graph search for `wanted` results: wide encodings need a wider walk.
size_t search_width(size_t ef, size_t fde_dim, size_t wanted) {
  // For ef = 100, an encoding of 10,240 values and 10 wanted results, the width is max(100, 640,
  // 10) = 640.
  return std::max({ef, fde_dim / 16, wanted});
}

// Slots ordered by score, best first, under the IEEE total order; equal scores keep their input
// order. Keeps the first k.
std::vector<size_t> best_first(std::span<const float> scores, size_t k) {
  // Sorts positions instead of scores, so that callers can look up both the score and the slot of
  // each winner. Scores {0.2, 0.9, 0.9} with k = 2 give {1, 2}.
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(scores[a]) > total_order_key(scores[b]);
  });
  if (order.size() > k) order.resize(k);
  return order;
}

// Builds the error without throwing it; the callers throw. The rule behind it is that token entry
// n holds the tokens of record slot n.
StoreError slot_mismatch(size_t slot, size_t entry) {
  return StoreError("Internal error: slot mismatch RecordStore=" + std::to_string(slot) +
                    " MultiVecStorage=" + std::to_string(entry) +
                    ". This indicates a bug - please report it.");
}

}  // namespace

// Settings keep the token dimension next to the encoder parameters. multi_vector_config is the
// reverse mapping, so a parameter added to one must be added to the other or it is lost on the way
// back.
MultiVectorSettings multi_vector_settings(const muvera::MultiVectorConfig& config,
                                          size_t token_dim) {
  MultiVectorSettings s;
  s.repetitions = config.repetitions;
  s.partition_bits = config.partition_bits;
  s.seed = config.seed;
  s.token_dim = token_dim;
  s.d_proj = config.d_proj;
  s.pool_factor = config.pool_factor;
  s.max_tokens = config.max_tokens;
  return s;
}

// The token dimension has no place in the result: whoever rebuilds an encoder from settings must
// pass settings.token_dim separately.
muvera::MultiVectorConfig multi_vector_config(const MultiVectorSettings& settings) {
  muvera::MultiVectorConfig c;
  c.repetitions = settings.repetitions;
  c.partition_bits = settings.partition_bits;
  c.seed = settings.seed;
  c.d_proj = settings.d_proj;
  c.pool_factor = settings.pool_factor;
  c.max_tokens = settings.max_tokens;
  return c;
}

// Checks all sizes before the encoder is constructed, so an impossible configuration ends in a
// StoreError instead of a huge allocation.
std::unique_ptr<muvera::MuveraEncoder> make_muvera_encoder(size_t token_dim,
                                                           const muvera::MultiVectorConfig& config) {
  if (token_dim == 0) throw StoreError("Multi-vector stores need a token dimension of at least 1");
  if (token_dim > kMaxVectorValues) {
    throw StoreError("Token dimension " + std::to_string(token_dim) + " exceeds maximum " +
                     std::to_string(kMaxVectorValues));
  }
  // The encoding is repetitions x 2^partition_bits x (d_proj or token_dim) values: it must be a
  // vector the store can hold.
  const size_t proj = config.d_proj ? *config.d_proj : token_dim;
  // The bit count is tested first, so partitions() is not called for 32 bits or more. The products
  // saturate, so an enormous configuration still compares as too wide. As an example, 20
  // repetitions x 2^4 partitions x 128 dimensions make 40,960 values.
  const bool too_wide = config.partition_bits >= 32 ||
                        saturating_mul(saturating_mul(config.repetitions, config.partitions()),
                                       proj) > kMaxVectorValues;
  if (too_wide) {
    throw StoreError("Multi-vector encoding of repetitions " +
                     std::to_string(config.repetitions) + " x 2^" +
                     std::to_string(config.partition_bits) + " partitions x " +
                     std::to_string(proj) + " dimensions exceeds the maximum of " +
                     std::to_string(kMaxVectorValues) + " values");
  }
  // A zero factor makes the product 0, which passes the width test above, so it has to be refused
  // separately. Zero partition_bits is allowed, as 2^0 still leaves one partition.
  if (config.repetitions == 0 || proj == 0) {
    throw StoreError("Multi-vector encoding needs repetitions and d_proj of at least 1, got " +
                     std::to_string(config.repetitions) + " and " + std::to_string(proj));
  }
  return std::make_unique<muvera::MuveraEncoder>(token_dim, config);
}

VectorStore VectorStore::multi_vector_with(size_t token_dim,
                                           const muvera::MultiVectorConfig& config) {
  // The dimension is clamped before it is narrowed to 32 bits: 2^32 + 128 would otherwise wrap to
  // a plausible 128.
  return VectorStoreOptions{}
      .set_dimensions(static_cast<uint32_t>(std::min<size_t>(token_dim, UINT32_MAX)))
      .set_multi_vector(config)
      .build();
}

// A multi-vector store passes on its token dimension and encoder configuration, and `dimensions`
// is then ignored. No other setting of this store, such as its metric or quantization, is handed
// to the new one.
VectorStore VectorStore::empty_like(uint32_t dimensions) const {
  if (muvera_encoder_) {
    return multi_vector_with(muvera_encoder_->token_dimension(), muvera_encoder_->config());
  }
  return VectorStoreOptions{}.set_dimensions(dimensions).build();
}

// In a multi-vector store records_ holds encodings, whose length is not that of the vectors
// callers supply, so the token dimension is reported instead.
uint32_t VectorStore::user_dimensions() const {
  if (muvera_encoder_) return static_cast<uint32_t>(muvera_encoder_->token_dimension());
  return records_.dimensions();
}

// ---- writes ----

void VectorStore::check_token_alignment() const {
  if (!multivec_storage_) throw StoreError("MultiVecStorage not initialized");
  // The comparison uses slot_count(), not the number of live records, because slots of deleted
  // records keep their token entries until compaction.
  if (multivec_storage_->size() != records_.slot_count()) {
    throw slot_mismatch(records_.slot_count(), multivec_storage_->size());
  }
}

void VectorStore::add_tokens(uint32_t slot, std::span<const float> tokens) {
  if (!multivec_storage_) throw StoreError("MultiVecStorage not initialized");
  // The storage picks the entry number itself, so token sets must be added in the order slots are
  // assigned, one per slot: after entries 0 to 6, the next set must belong to slot 7.
  const uint32_t entry = multivec_storage_->add(tokens);
  if (entry != slot) throw slot_mismatch(slot, entry);
}

// Returns a copy, which stays valid when the storage changes later. An empty result stands both
// for a store without token storage and for a slot without tokens.
std::vector<float> VectorStore::tokens_of(uint32_t slot) const {
  if (!multivec_storage_) return {};
  const auto tokens = multivec_storage_->get_tokens(slot);
  if (!tokens) return {};
  return std::vector<float>(tokens->begin(), tokens->end());
}

void VectorStore::store(const std::string& id, std::span<const Vector> tokens,
                        std::optional<Json> metadata) {
  // A single document is a batch of one, so it gets the same checks, pooling, encoding and log
  // sync.
  std::vector<MultiVectorItem> items(1);
  items[0].id = id;
  items[0].tokens.assign(tokens.begin(), tokens.end());
  items[0].metadata = std::move(metadata);
  store_multi_internal(std::move(items));
}

// Works in two phases. Preparation can fail on any item without a trace in the store; writing can
// fail midway, and then the items already written remain. The items are taken by value because
// their metadata is moved into the records.
size_t VectorStore::store_multi_internal(std::vector<MultiVectorItem> items) {
  if (!muvera_encoder_) throw StoreError(kTokensIntoRegular);
  const size_t dim = muvera_encoder_->token_dimension();
  const muvera::MultiVectorConfig& config = muvera_encoder_->config();

  // Every item is checked, pooled and encoded before anything is written.
  struct Prepared {
    std::vector<float> tokens;
    std::vector<float> encoding;
    std::string meta_text;
  };
  // Sized once and never resized: prepared[i] belongs to items[i], and the write loop hands out
  // pointers into these elements.
  std::vector<Prepared> prepared(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const MultiVectorItem& item = items[i];
    Prepared& p = prepared[i];
    if (item.tokens.empty()) throw StoreError("Cannot store empty token set");
    p.tokens.reserve(item.tokens.size() * dim);
    for (size_t t = 0; t < item.tokens.size(); ++t) {
      const Vector& token = item.tokens[t];
      if (token.size() != dim) {
        throw StoreError("Token " + std::to_string(t) + " has dimension " +
                         std::to_string(token.size()) + " but expected " + std::to_string(dim));
      }
      check_finite(token);
      // Tokens are laid end to end, token t starting at t x dim, so the token count is later the
      // length divided by dim.
      p.tokens.insert(p.tokens.end(), token.begin(), token.end());
    }
    // Pooling comes before the count, so the limits below apply to what is really stored: a
    // document above max_tokens is accepted if pooling brings it down far enough.
    if (config.pool_factor) p.tokens = muvera::pool_tokens(p.tokens, dim, config.pool_factor);
    const size_t count = p.tokens.size() / dim;
    if (config.max_tokens && count > *config.max_tokens) {
      throw StoreError("Token count " + std::to_string(count) + " exceeds max_tokens " +
                       std::to_string(*config.max_tokens));
    }
    // Holds even when max_tokens is unset: 65,535 tokens pass and 65,536 are refused.
    if (count > std::numeric_limits<uint16_t>::max()) {
      throw StoreError("Token count overflow (>65K tokens per doc)");
    }
    if (p.tokens.size() > kWalMaxTokenValues) {
      throw StoreError("Document '" + item.id + "' has " + std::to_string(p.tokens.size()) +
                       " token values; at most " + std::to_string(kWalMaxTokenValues) +
                       " can be stored per document");
    }
    p.encoding = muvera_encoder_->encode_document(p.tokens);
    // Finite tokens can still sum to an infinite encoding.
    check_finite(p.encoding);
    p.meta_text = metadata_text(item.metadata);
    // The length checked is that of the encoding, since this is the vector the record holds. The
    // tokens have their own limit above.
    check_record_limits(item.id, p.encoding.size(), p.meta_text.size());
  }

  // A large first load goes into the graph in one parallel build once its records are stored:
  // every live record in a slot from `first` on is one of them. Later documents join the graph
  // one by one, which keeps it one graph (a batch build would add a segment that every search
  // must visit until a background merge joins them).
  const bool batch_graph = items.size() >= kParallelGraphBatch && records_.len() == 0 &&
                           (!segments_ || segments_->len() == 0);
  // Taken before the first write. It can be above 0 although no record is live, because deleted
  // records still occupy slots.
  const uint32_t first = records_.slot_count();
  // Reads the encodings back from records_ instead of `prepared`, so after a failure it covers
  // just the items that were stored. For ids a, b, a only b and the second a are still live and
  // enter the graph.
  const auto index_batch = [&] {
    std::vector<float> encodings;
    std::vector<uint32_t> slots;
    for (uint32_t slot = first; slot < records_.slot_count(); ++slot) {
      if (!records_.is_live(slot)) continue;  // replaced later in the same batch
      const auto rec = records_.get_by_slot(slot);
      if (!rec) continue;
      encodings.insert(encodings.end(), rec->vector.begin(), rec->vector.end());
      slots.push_back(slot);
    }
    if (!slots.empty()) index_new_slots(std::move(encodings), slots);
  };
  try {
    // Items are written in the order given, so the last one wins when an id occurs twice.
    for (size_t i = 0; i < items.size(); ++i) {
      RecordWrite write;
      // Syncing each record would cost one disk flush per document; the single sync after the loop
      // covers the whole batch.
      write.sync = false;
      write.meta_text = &prepared[i].meta_text;
      write.tokens = &prepared[i].tokens;
      // With a batch build pending, set_record must leave the graph alone, or the documents would
      // be added twice.
      write.defer_graph = batch_graph;
      set_record(items[i].id, prepared[i].encoding, std::move(items[i].metadata), write);
    }
    if (batch_graph) index_batch();
  } catch (...) {
    // The items written before the failure stay written, searchable and durable like any other.
    try {
      if (batch_graph) index_batch();
      if (storage_) storage_->wal().sync();
    } catch (...) {
    }
    // Rethrows the failure that ended the batch; errors from the clean-up above are swallowed so
    // that they cannot replace it.
    throw;
  }
  if (storage_) storage_->wal().sync();
  // Counts the items passed in, not the documents left: ids a, b, a return 3.
  return items.size();
}

// ---- queries ----

std::vector<float> VectorStore::checked_query_tokens(std::span<const Vector> tokens) const {
  // Needs a multi-vector store, as the encoder is dereferenced here; query_with_options tests for
  // it beforehand.
  const size_t dim = muvera_encoder_->token_dimension();
  std::vector<float> flat;
  flat.reserve(tokens.size() * dim);
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].size() != dim) {
      throw StoreError("Query token " + std::to_string(t) + " has dimension " +
                       std::to_string(tokens[t].size()) + " but expected " +
                       std::to_string(dim));
    }
    if (!all_finite(tokens[t].data(), tokens[t].size())) {
      throw StoreError("Query vector contains invalid values (NaN or Infinity)");
    }
    // Uses the same end-to-end layout as stored tokens, which the encoder and MaxSim scoring both
    // take.
    flat.insert(flat.end(), tokens[t].begin(), tokens[t].end());
  }
  return flat;
}

std::vector<SearchResult> VectorStore::query_with_options(std::span<const float> query, size_t k,
                                                          const SearchOptions& options) const {
  return search_with_options(query, k, options);
}

std::vector<SearchResult> VectorStore::query_with_options(std::span<const Vector> tokens, size_t k,
                                                          const SearchOptions& options) const {
  if (!muvera_encoder_) {
    throw StoreError(
        "Cannot query regular store with token embeddings. Pass single vector (&[f32] or "
        "Vec<f32>)");
  }
  if (tokens.empty()) throw StoreError("Cannot search with empty query tokens");
  // Unsupported options are refused instead of ignored, so a caller never mistakes unfiltered
  // results for filtered ones.
  if (options.filter) {
    throw StoreError("Metadata filters are not yet supported for multi-vector search");
  }
  if (options.max_distance) {
    throw StoreError("max_distance is not yet supported for multi-vector search");
  }
  const std::vector<float> flat = checked_query_tokens(tokens);
  if (k == 0) throw StoreError("Invalid search parameters: k=0. Requirement: k > 0");
  const size_t ef = options.ef.value_or(settings_.ef_search);
  switch (options.rerank.mode) {
    case Rerank::Mode::Off:
      return search_multi_approx_ef(flat, k, ef);
    case Rerank::Mode::On:
    case Rerank::Mode::Factor: {
      const size_t live = records_.len();
      // Small stores skip the graph and rank every live document by MaxSim, so ef and the factor
      // play no part. 5,000 records are still scanned; 5,001 go through the graph.
      if (live >= 1 && live <= kExhaustiveMultiLimit) return search_multi_bruteforce(flat, k);
      // Mode On with k = 10 asks for 10 x 20 = 200 candidates; mode Factor uses the caller's own
      // number.
      const size_t factor =
          options.rerank.mode == Rerank::Mode::On ? kDefaultRerankFactor : options.rerank.factor;
      return search_multi_rerank_ef(flat, k, factor, ef);
    }
  }
  return {};
}

// Turns a token query into an ordinary single-vector search over the encodings. Fetching as many
// hits as wanted leaves any surplus to the callers, which ask for more when they mean to rerank.
std::vector<SlotHit> VectorStore::encoding_candidates(std::span<const float> tokens, size_t wanted,
                                                      size_t ef) const {
  const std::vector<float> query = muvera_encoder_->encode_query(tokens);
  SearchPlan plan;
  plan.k = wanted;
  plan.fetch = wanted;
  plan.ef = search_width(ef, muvera_encoder_->fde_dimension(), wanted);
  return candidates(query, plan);
}

std::vector<SearchResult> VectorStore::search_multi_approx(std::span<const float> tokens,
                                                           size_t k) const {
  return search_multi_approx_ef(tokens, k, settings_.ef_search);
}

std::vector<SearchResult> VectorStore::search_multi_approx_ef(std::span<const float> tokens,
                                                              size_t k, size_t ef) const {
  if (!muvera_encoder_) {
    throw StoreError("Store not configured for multi-vector. Use VectorStore::multi_vector()");
  }
  // Dead slots never become candidates, so no result lacks a live record.
  const std::vector<SlotHit> hits = encoding_candidates(tokens, k, ef);
  // The order and distances come from the encodings alone; the stored tokens are not read, so they
  // only approximate MaxSim.
  return slots_to_search_results(records_, hits);
}

std::vector<SearchResult> VectorStore::search_multi_rerank(std::span<const float> tokens, size_t k,
                                                           size_t factor) const {
  return search_multi_rerank_ef(tokens, k, factor, settings_.ef_search);
}

std::vector<SearchResult> VectorStore::search_multi_rerank_ef(std::span<const float> tokens,
                                                              size_t k, size_t factor,
                                                              size_t ef) const {
  if (!muvera_encoder_) {
    throw StoreError("Store not configured for multi-vector. Use VectorStore::multi_vector()");
  }
  if (!multivec_storage_) throw StoreError("MultiVecStorage not initialized");
  if (factor == 0) throw StoreError("Rerank factor must be at least 1");
  // A document outside these candidates cannot be recovered by reranking, so a larger factor
  // trades time for recall. The product saturates, so a huge k does not wrap to a small request.
  const std::vector<SlotHit> hits = encoding_candidates(tokens, saturating_mul(k, factor), ef);
  std::vector<uint32_t> slots;
  slots.reserve(hits.size());
  for (const auto& hit : hits) {
    // MaxSim looks tokens up by slot, so a slot beyond the last token entry is dropped first.
    if (hit.first < multivec_storage_->size()) slots.push_back(hit.first);
  }
  const std::vector<float> scores = muvera::maxsim_batch(tokens, *multivec_storage_, slots);
  std::vector<SlotHit> ranked;
  // scores[i] belongs to slots[i], not to hits[i], because the loop above may have dropped hits.
  // MaxSim grows with similarity while a distance shrinks, hence the sign: a score of 3.5 is
  // reported as -3.5.
  for (const size_t i : best_first(scores, k)) ranked.emplace_back(slots[i], -scores[i]);
  return slots_to_search_results(records_, ranked);
}

// Exact counterpart of search_multi_rerank_ef: the candidates are all live slots, so neither the
// encoder nor the graph is used.
std::vector<SearchResult> VectorStore::search_multi_bruteforce(std::span<const float> tokens,
                                                               size_t k) const {
  if (!multivec_storage_) throw StoreError("MultiVecStorage not initialized");
  std::vector<uint32_t> slots;
  slots.reserve(records_.len());
  records_.for_each_live([&](uint32_t slot, const RecordRef&) {
    if (slot < multivec_storage_->size()) slots.push_back(slot);
  });
  // Without live documents there is nothing to score, and the answer is empty rather than an
  // error.
  if (slots.empty()) return {};
  const std::vector<float> scores = muvera::maxsim_batch_par(tokens, *multivec_storage_, slots);
  std::vector<SlotHit> ranked;
  // The score is negated as in the reranked search, so results from both paths compare alike when
  // a store grows past the exhaustive limit.
  for (const size_t i : best_first(scores, k)) ranked.emplace_back(slots[i], -scores[i]);
  return slots_to_search_results(records_, ranked);
}

}  // namespace lorq
