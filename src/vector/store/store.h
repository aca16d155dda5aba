// VectorStore: the facade that owns every piece of state of one database.
//
// Not internally synchronised. The owner guards it with a reader-writer lock: the const methods may
// run concurrently with each other; every non-const method needs exclusive access.
//
// Errors are reported by throwing StoreError with a message that is part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/file.h"
#include "text/fusion.h"
#include "text/text_index.h"
#include "types/metric.h"
#include "vector/filter/filter.h"
#include "vector/hnsw/segment_manager/segment_manager.h"
#include "vector/metadata/metadata_index.h"
#include "vector/muvera/encoder.h"
#include "vector/muvera/storage.h"
#include "vector/sparse/sparse_index.h"
#include "vector/store/options.h"
#include "vector/store/record_store.h"
#include "vector/store/search.h"

namespace lorq {

using Vector = std::vector<float>;

struct BatchItem {
  std::string id;
  Vector vector;
  std::optional<Json> metadata;
  // A text for the text index (callers also put it in the metadata under "text").
  std::optional<std::string> text;
};

// A text or hybrid search hit: its fused or BM25 score (larger is better) and, for hybrid hits,
// the ID's BM25 score and vector distance in the two rankings that were fused.
struct ScoredResult {
  std::string id;
  float score = 0.0f;
  MetadataPtr metadata;  // null when the record has none or {}
  std::optional<float> keyword_score;
  std::optional<float> semantic_score;
};

struct HybridOptions {
  std::optional<float> alpha;     // weight of the vector ranking, in [0, 1]; default 0.5
  std::optional<uint32_t> rrf_k;  // rank offset, at least 1; default 60
  const MetadataFilter* filter = nullptr;  // not owned
};

// The empty object that stands in for a record stored without metadata.
const Json& default_metadata();

// How a multi-vector search ranks its candidates: by their encodings alone (Off), or by exact
// MaxSim over their tokens (On: k x 20 candidates; Factor: k x factor).
struct Rerank {
  enum class Mode { Off, On, Factor };
  Mode mode = Mode::Off;
  size_t factor = 0;

  static Rerank off() { return {}; }
  static Rerank on() { return {Mode::On, 0}; }
  static Rerank with_factor(size_t n) { return {Mode::Factor, n}; }
};

struct SearchOptions {
  std::optional<size_t> ef;
  std::optional<float> max_distance;
  // Not owned: the caller keeps the filter alive for the duration of the search.
  const MetadataFilter* filter = nullptr;
  // Read by multi-vector searches only.
  Rerank rerank;

  SearchOptions& set_ef(size_t v) { ef = v; return *this; }
  SearchOptions& set_max_distance(float v) { max_distance = v; return *this; }
  SearchOptions& set_filter(const MetadataFilter* f) { filter = f; return *this; }
  SearchOptions& set_rerank(Rerank r) { rerank = r; return *this; }
};

// One multi-vector document: its token embeddings, each of the store's token dimension.
struct MultiVectorItem {
  std::string id;
  std::vector<Vector> tokens;
  std::optional<Json> metadata;
};

// The messages of a write or query of the wrong kind for the store.
inline constexpr const char* kSingleVectorIntoMultiVector =
    "Cannot store a single vector in a multi-vector store. Pass token embeddings (a list of "
    "token vectors) for each document";
inline constexpr const char* kSingleQueryIntoMultiVector =
    "Cannot query multi-vector store with single vector. Pass token embeddings (&[&[f32]] or "
    "Vec<Vec<f32>>)";
inline constexpr const char* kTokensIntoRegular =
    "Cannot store token embeddings in regular store. Pass single vector (&[f32] or Vec<f32>), or "
    "create multi-vector store with VectorStore::multi_vector()";

// The outcome of one query of a batch: hits, or the error message of that query.
struct BatchSearchOutcome {
  std::vector<SearchResult> hits;
  std::optional<std::string> error;
};

struct StoreInfo {
  uint64_t vector_count = 0;
  uint64_t deleted_count = 0;
  uint32_t dimensions = 0;
  Metric metric = Metric::L2;
  uint64_t frozen_segment_count = 0;
  uint64_t mutable_segment_vectors = 0;
  uint64_t vector_bytes = 0;
  uint64_t graph_bytes = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t wal_entries = 0;
  bool is_persistent = false;
  size_t hnsw_m = 0;
  size_t hnsw_ef_construction = 0;
  size_t hnsw_ef_search = 0;
  bool quantization = false;
  size_t segment_capacity = 0;
};

// The rows a commit of `records` writes: IDs, slots, tombstones, metadata and the vectors (read
// from `records` while the commit runs).
void fill_commit_rows(const RecordStore& records, CommitRequest& request);

// What the database file keeps of the sparse side: the sparse index and the records that have no
// dense vector.
struct SparseBlob {
  sparse::SparseIndex index;
  Roaring without_dense;
};
std::vector<uint8_t> encode_sparse_blob(const sparse::SparseIndex& index,
                                        const Roaring& without_dense);
// Throws StoreError "Failed to deserialize SparseIndex: {}" with the decoder's message.
SparseBlob decode_sparse_blob(std::span<const uint8_t> bytes);

// What a single-record write brings besides the record (VectorStore::set_record).
struct RecordWrite {
  const std::string* text = nullptr;
  bool sync = true;
  const std::string* meta_text = nullptr;
  const sparse::SparseVector* sparse = nullptr;
  bool without_dense = false;
  // A multi-vector document's tokens (rows of the token dimension, checked): required exactly
  // on multi-vector stores, stored and logged with the record.
  const std::vector<float>* tokens = nullptr;
  // The caller puts the record into the graph itself (with others, in one parallel build).
  bool defer_graph = false;
};

// A multi-vector store's encoder parameters as the database file keeps them, and back.
MultiVectorSettings multi_vector_settings(const muvera::MultiVectorConfig& config,
                                          size_t token_dim);
muvera::MultiVectorConfig multi_vector_config(const MultiVectorSettings& settings);
// The encoder of a multi-vector store. Throws StoreError for a token dimension of 0 or above the
// vector limit, an encoding wider than the vector limit or without values, and the encoder's own
// errors.
std::unique_ptr<muvera::MuveraEncoder> make_muvera_encoder(size_t token_dim,
                                                           const muvera::MultiVectorConfig& config);

class VectorStore {
 public:
  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  ~VectorStore();

  // --- persistence ---
  // Opens the database at `path`, recovering it from its files, or creates an empty one when its
  // database file does not exist. Options other than dimensions (when the stored dimension is
  // still unknown), ef_search, rescore, oversample and max_memory_bytes apply to new databases
  // only.
  static VectorStore open(const std::string& path);
  static VectorStore open_with_options(const std::string& path, const VectorStoreOptions& options);
  static VectorStore open_with_dimensions(const std::string& path, uint32_t dimensions);
  // Saves everything in one commit: graph segments, raw vectors and a new database file.
  void flush();
  // Commits what the write-ahead log holds (records and raw vectors; the graph segments only when
  // slots were renumbered since they were saved), then empties the log.
  void checkpoint_wal();
  // Whether a flush would commit anything: record or setting changes, log entries, or graph
  // segments the committed state does not hold. Always false for in-memory stores.
  bool has_uncommitted_changes() const;
  bool is_persistent() const { return storage_ != nullptr; }

  // --- multi-vector documents (multivec_ops.cpp) ---
  // An in-memory store of multi-vector documents with tokens of `token_dim` values: each
  // document is found by its fixed-dimensional encoding (inner product graph) and ranked by
  // MaxSim over its tokens. Throws the encoder's errors.
  static VectorStore multi_vector_with(size_t token_dim, const muvera::MultiVectorConfig& config);
  bool is_multi_vector() const { return muvera_encoder_ != nullptr; }
  // An empty in-memory store of the same kind: multi-vector with the same encoder, or of
  // `dimensions`.
  VectorStore empty_like(uint32_t dimensions) const;
  const muvera::MuveraEncoder* muvera_encoder() const { return muvera_encoder_.get(); }
  const muvera::MultiVecStorage* multivec_storage() const { return multivec_storage_.get(); }
  // The token dimension of a multi-vector store; else the vector dimension.
  uint32_t user_dimensions() const;
  // Stores one document: store_multi_internal with the one item.
  void store(const std::string& id, std::span<const Vector> tokens, std::optional<Json> metadata);
  // Stores documents in order and returns how many. Every item is checked first (token count,
  // token lengths and values, pooling and max_tokens, size limits): a bad one changes nothing.
  // Each record is then stored (and logged, with its tokens) together with its token entry; the
  // log is forced to disk once, at the end.
  size_t store_multi_internal(std::vector<MultiVectorItem> items);
  // A token query: the k best documents, reranked as `options.rerank` says (exhaustively by
  // MaxSim when at most 5,000 records are live). Filters and max_distance are refused.
  std::vector<SearchResult> query_with_options(std::span<const Vector> tokens, size_t k,
                                               const SearchOptions& options) const;
  // A single-vector query: refused by a multi-vector store, else search_with_options.
  std::vector<SearchResult> query_with_options(std::span<const float> query, size_t k,
                                               const SearchOptions& options) const;
  // The three ways of answering a token query (`tokens`: rows of the token dimension, checked).
  // Reranked and exhaustive hits carry -MaxSim as their distance, approximate ones the encoding
  // distance.
  std::vector<SearchResult> search_multi_rerank(std::span<const float> tokens, size_t k,
                                                size_t factor) const;
  std::vector<SearchResult> search_multi_bruteforce(std::span<const float> tokens,
                                                    size_t k) const;
  std::vector<SearchResult> search_multi_approx(std::span<const float> tokens, size_t k) const;

  // --- sparse vectors (sparse_ops.cpp) ---
  // Creates the (empty) sparse index unless there is one.
  void enable_sparse();
  bool has_sparse() const { return sparse_index_ != nullptr; }
  // Gives `id` the sparse vector and the metadata. A live record keeps its slot and dense vector;
  // a new ID becomes a record without a dense vector (zeros stand in for it; no dense search
  // finds it). On a persistent store the write is logged and forced to disk first, with the
  // sparse vector: a failure changes nothing.
  void set_sparse(const std::string& id, const sparse::SparseVector& sparse,
                  std::optional<Json> metadata);
  // set() with a sparse vector stored (and logged) together with the record.
  void set_hybrid_sparse(const std::string& id, std::span<const float> vector,
                         const sparse::SparseVector& sparse, std::optional<Json> metadata);
  // The k records whose sparse vectors have the largest dot product with `query`, best first;
  // `distance` is the negated dot product. With a filter only matching records count.
  std::vector<SearchResult> sparse_search(const sparse::SparseVector& query, size_t k,
                                          const MetadataFilter* filter = nullptr) const;
  // A dense search and a sparse search of 4k each, fused by reciprocal rank (rrf_k 60): alpha
  // weighs the dense ranking, 1 - alpha the sparse one; either side is skipped at its end of the
  // range. `distance` is the negated fused score.
  std::vector<SearchResult> hybrid_sparse_search(std::span<const float> dense_query,
                                                 const sparse::SparseVector& sparse_query,
                                                 size_t k, float alpha,
                                                 const MetadataFilter* filter = nullptr) const;

  // --- text search (text_search.cpp) ---
  // Opens the text index unless one is open (a different budget is then ignored): in memory, or
  // the database's text file. Budget: `config`, else the store's configured one, else 50 MB.
  void enable_text_search(std::optional<TextSearchConfig> config = std::nullopt);
  bool has_text_search() const { return text_index_ != nullptr; }
  // Text index writes that the next text search publishes (and the next flush commits).
  bool has_pending_text() const { return text_index_ && text_index_->has_pending(); }
  // Commits the text index alone (buffered writes, and a background transaction's): they are
  // durable already through the log, which keeps them until the database is committed.
  void commit_text_index();
  // Makes buffered text index writes searchable for the next text search, committing them in
  // the background when they are many (see text::TextIndex::publish).
  void publish_text_index();
  // set() that also makes `text` the ID's document in the text index (searchable after the next
  // flush), and logs the text with the record. The text is indexed only once the record is
  // stored. Throws "Text search not enabled. Call enable_text_search() first." without an index.
  uint32_t set_with_text(const std::string& id, std::span<const float> vector,
                         const std::string& text, std::optional<Json> metadata);
  // The best k records for a keyword query by BM25, as of the last flush; records that no longer
  // exist are left out.
  std::vector<ScoredResult> search_text(std::string_view query, size_t k) const;
  // A vector ranking and a BM25 ranking fused by weighted reciprocal rank (text/fusion.h), each
  // over-fetched (2k, or 4k with a filter, which both sides then obey).
  std::vector<ScoredResult> search_hybrid(std::span<const float> query, std::string_view text,
                                          size_t k, const HybridOptions& options) const;

  // --- maintenance ---
  // Removes tombstoned slots: live records are renumbered densely, the field index and the graph
  // are rebuilt. Returns the number of tombstones removed.
  size_t compact();
  // Compacts when there are tombstones, then merges every graph segment into one. Returns the
  // number of vectors merged (0 when there was nothing to merge).
  size_t optimize();
  // Copies the live records of `other` (IDs prefixed with `prefix`) that this store does not hold
  // yet, then rebuilds the graph. Returns the number copied.
  size_t merge_from_with_prefix(const VectorStore& other, const std::optional<std::string>& prefix);
  float tombstone_ratio() const { return records_.tombstone_ratio(); }
  const LorqFile* storage() const { return storage_.get(); }

  // --- writes ---
  // Inserts or replaces one record and returns its slot. The vector's length and values are checked
  // before anything changes.
  uint32_t set(const std::string& id, std::span<const float> vector, std::optional<Json> metadata);
  // Throws what a series of set() calls for these records, in order, would throw for their input
  // (vector length and values, size limits), without changing anything: a caller that writes
  // records one by one checks them all first, so that a bad one cannot stop the series halfway.
  // Returns each item's metadata as the log writes it, so that the writes need not serialise it
  // again.
  std::vector<std::string> check_writes(std::span<const BatchItem> items) const;
  // Quantized stores hold at most 65,535 dimensions (the integer distance's limit): throws
  // StoreError beyond.
  void check_quantizable(size_t dimensions) const;
  // Inserts or replaces many records: replacements one by one into the mutable segment, new
  // records through one parallel graph build. Returns the slots of the replacements, then those of
  // the new records, each in input order. Every vector is checked before anything is written.
  std::vector<uint32_t> set_batch(std::vector<BatchItem> items);
  // Writes the items of one set() call and returns how many: through set_batch, or, when any item
  // has text, one record at a time, each logged like a single write, after check_writes has
  // checked them all (a bad item leaves the store unchanged). The log is forced to disk once, at
  // the end: every item is durable when the call returns.
  size_t write_items(std::vector<BatchItem> items);
  // Changes a live record's vector and/or metadata. Metadata alone keeps the record's slot.
  void update(const std::string& id, std::optional<std::span<const float>> vector,
              std::optional<Json> metadata);
  // update() with text: without it, exactly update(). With it, the record's vector and metadata
  // (each the given one, else the current one) are written again by set(), with the text as the
  // metadata's "text" when the metadata is an object; returns false, changing nothing, when no
  // live record has the ID.
  bool update_with_text(const std::string& id, std::optional<Vector> vector,
                        std::optional<Json> metadata, const std::optional<std::string>& text);
  // Deletes the live records among `ids`; returns how many were deleted.
  size_t delete_batch(std::span<const std::string> ids);
  // Deletes every live record stored with metadata that matches; returns how many.
  size_t delete_by_filter(const MetadataFilter& filter);
  void set_ef_search(size_t ef) { settings_.ef_search = ef; }

  // --- reads ---
  // (vector copy, metadata or {}) of a live record.
  std::optional<std::pair<Vector, Json>> get(std::string_view id) const;
  bool contains(std::string_view id) const { return records_.get(id).has_value(); }
  std::vector<std::string> ids() const;
  // (id, vector, metadata) of every live record in slot order; metadata is null when absent.
  std::vector<std::tuple<std::string, Vector, Json>> items() const;
  size_t len() const { return records_.len(); }
  // Live records stored with metadata that matches (records without metadata never count).
  size_t count_by_filter(const MetadataFilter& filter) const;
  const MetadataIndex& metadata_index() const { return metadata_index_; }
  bool is_empty() const { return records_.is_empty(); }
  uint32_t dimensions() const { return records_.dimensions(); }
  Metric metric() const { return settings_.metric; }
  size_t ef_search() const { return settings_.ef_search; }
  StoreInfo info() const;
  const RecordStore& records() const { return records_; }

  // --- graph index ---
  // The configuration of every segment manager this store creates.
  hnsw::SegmentConfig segment_config() const;
  // True when no graph exists while more than 100 live records do.
  bool needs_index_rebuild() const;
  // Builds the graph when needs_index_rebuild() says so.
  void ensure_index_ready();
  // Replaces the graph by one built in parallel over every live record.
  void rebuild_index();
  const hnsw::SegmentManager* segments() const { return segments_.get(); }

  // --- search ---
  std::vector<SlotHit> knn_search(std::span<const float> query, size_t k) const;
  std::vector<SlotHit> knn_search_ef(std::span<const float> query, size_t k, size_t ef) const;
  std::vector<SearchResult> search_with_options(std::span<const float> query, size_t k,
                                                const SearchOptions& options = {}) const;
  // Filtered search: the field index answers the filter as a slot set where it can, records are
  // matched one by one otherwise, and the graph is searched under that predicate with an
  // exhaustive fallback. Every hit satisfies the filter.
  std::vector<SearchResult> knn_search_filtered_core(std::span<const float> query, size_t k,
                                                     size_t ef,
                                                     const MetadataFilter& filter) const;
  // Answers every query on the worker pool; one query's failure does not stop the others.
  std::vector<BatchSearchOutcome> search_batch_with_filter(std::span<const Vector> queries, size_t k,
                                                           const SearchOptions& options) const;

 private:
  friend struct VectorStoreOptions;
  VectorStore() = default;

  // Throws unless the vector's length fits the store and every value is finite.
  void check_vector(std::span<const float> vector) const;
  // Throws kSingleVectorIntoMultiVector on a multi-vector store: single-vector writes would leave
  // a slot without its token entry.
  void refuse_if_multi_vector() const;
  void refuse_sparse_if_multi_vector() const;
  // Throws the slot mismatch error unless every record slot has its token entry.
  void check_token_alignment() const;
  // Appends slot's token entry (slot must be the next entry's index).
  void add_tokens(uint32_t slot, std::span<const float> tokens);
  // A copy of slot's tokens (empty when it has none).
  std::vector<float> tokens_of(uint32_t slot) const;
  // The flat, checked tokens of a query.
  std::vector<float> checked_query_tokens(std::span<const Vector> tokens) const;
  // The `wanted` live records whose encodings are nearest the query tokens' encoding.
  std::vector<SlotHit> encoding_candidates(std::span<const float> tokens, size_t wanted,
                                           size_t ef) const;
  std::vector<SearchResult> search_multi_approx_ef(std::span<const float> tokens, size_t k,
                                                   size_t ef) const;
  std::vector<SearchResult> search_multi_rerank_ef(std::span<const float> tokens, size_t k,
                                                   size_t factor, size_t ef) const;
  // Fixes the dimensions on the first write and creates the segment manager, built over the live
  // records when there are any.
  void ensure_segments(std::span<const float> first_vector);
  void check_memory_pressure();
  // The stages of a search (store.cpp).
  struct SearchPlan {
    size_t k = 0;
    size_t ef = 0;
    size_t fetch = 0;  // candidates to fetch: k, or k x oversample when rescoring
    bool rescore = false;
  };
  SearchPlan plan_search(std::span<const float> query, size_t k, size_t ef) const;
  // The plan's candidates among live records, nearest first: exhaustive without a graph, else a
  // graph walk that admits only live records (an exhaustive scan when it reaches too few).
  std::vector<SlotHit> candidates(std::span<const float> query, const SearchPlan& plan) const;
  // The same under a filter: the field index's answer scored exactly when small, else a graph
  // walk admitting live, accepted records, else an exhaustive scan (filtered.cpp).
  std::vector<SlotHit> filtered_candidates(std::span<const float> query, const SearchPlan& plan,
                                           const MetadataFilter& filter) const;
  // Keeps the k nearest within max_distance.
  void cut(std::vector<SlotHit>& hits, const SearchPlan& plan,
           std::optional<float> max_distance) const;

  // Puts records just stored in `slots` (their vectors end to end in `flat`) into the graph in
  // one parallel build: the first graph (an empty one is replaced), or a frozen segment of its
  // own. Without a graph, records stored before them are indexed too.
  void index_new_slots(std::vector<float> flat, std::span<const uint32_t> slots);
  // Keeps the field index in step when a record's metadata moves from old_slot (if any) to slot.
  void reindex_metadata(std::optional<uint32_t> old_slot, uint32_t slot);

  // Installs a new segment manager in place of the current one. Its segment ids and generation
  // continue above the old manager's, so that segment files of the old one can never be taken
  // for the new one's, and the database file stops naming the old generation.
  void install_segments(hnsw::SegmentManager manager);
  void flush_internal(bool skip_segments);
  // Drops the graph (searches run exhaustively until it is rebuilt).
  void drop_segments();
  // Single-record write logging. append_insert adds the record's insert entry to the log without
  // forcing it to disk; maybe_checkpoint_wal checkpoints a long log.
  void append_insert(const std::string& id, std::span<const float> vector,
                     const std::string& meta, const WalInsertExtras& extras = {});
  // set() and set_with_text(): the record, its log entry (with the text, if any), the text index
  // and the graph, in that order.
  // With `sync` false the log entry is appended but not forced to disk: the caller forces the log
  // once for a whole series of writes before it returns. `meta_text`, when given, is `metadata`
  // as metadata_text() writes it. `without_dense`: the record has no dense vector (`vector` is
  // zeros standing in for one): marked so, kept out of the graph and logged so. `tokens`: see
  // RecordWrite.
  uint32_t set_record(const std::string& id, std::span<const float> vector,
                      std::optional<Json> metadata, const RecordWrite& write = {});
  // Opens the text index of a database being opened when it has one, the options ask for one, or
  // the log replayed texts; then applies the replayed text writes.
  void open_text_index(const std::optional<TextSearchConfig>& config);

  void maybe_checkpoint_wal();
  // Recovery of a persistent store, step by step (persistence.cpp).
  struct Recovery;
  static VectorStore recover(std::unique_ptr<LorqFile> file);
  // The record table as committed (raw vectors checked against the database file).
  static void load_records(Recovery& r);
  // The committed sparse index and the records without a dense vector, when the file has them.
  static void load_sparse(Recovery& r);
  // A multi-vector database's encoder and committed token entries.
  static void load_multivec(Recovery& r);
  // Every logged write since the last commit, applied over it.
  static void replay_log(Recovery& r);
  // The saved field index when nothing changed since it was written, else one built anew.
  void restore_field_index(Recovery& r);
  // The saved graph when it can be loaded and fits, with the records written since inserted;
  // otherwise a graph built over every live record.
  void reconcile_graph(Recovery& r);
  std::optional<hnsw::SegmentManager> load_saved_graph(Recovery& r) const;

  RecordStore records_;
  std::unique_ptr<hnsw::SegmentManager> segments_;
  MetadataIndex metadata_index_;
  DatabaseSettings settings_;
  std::optional<TextSearchConfig> text_search_config_;
  std::unique_ptr<text::TextIndex> text_index_;
  std::unique_ptr<sparse::SparseIndex> sparse_index_;
  // Both present exactly in multi-vector stores; entry i of the storage belongs to slot i.
  std::unique_ptr<muvera::MuveraEncoder> muvera_encoder_;
  std::unique_ptr<muvera::MultiVecStorage> multivec_storage_;
  // Text writes replayed from the log at open (ID, text or nullopt for a deletion), in log order,
  // for the text index once it is open.
  std::vector<std::pair<std::string, std::optional<std::string>>> replayed_text_;
  std::optional<size_t> segment_capacity_;
  bool rescore_ = false;
  float oversample_ = kDefaultOversample;
  std::optional<size_t> max_memory_bytes_;
  float auto_compact_threshold_ = 0.25f;
  std::unique_ptr<LorqFile> storage_;
  // Set when slots were renumbered (or the files are of the earlier format): the next commit
  // writes new raw vector and segment files.
  bool needs_full_rewrite_ = false;
};

}  // namespace lorq
