// HNSWIndex: one hierarchical navigable small-world graph over the vectors of a segment.
//
// Nodes are numbered 0, 1, 2, ... in insertion order; each node stores a slot (the store's record
// number), which the index returns but never interprets. Distances inside the graph are comparison
// distances (squared for L2); the square root is taken only for returned hits.
//
// Insertion needs exclusive access. Any number of threads may search at once: each uses its own
// per-thread query buffers and the graph is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "types/metric.h"
#include "vector/hnsw/acorn.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index/link_cache.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/query_buffers.h"
#include "vector/hnsw/types.h"

namespace lorq::hnsw {

using NodeDistance = std::pair<uint32_t, float>;  // (node id, comparison distance)

// A query as a layer search sees it: the floats, their norm (for cosine) and, for searches with
// SQ8 distances, the query's codes.
struct LayerQuery {
  const float* vector;
  float norm;                      // sqrt(norm_squared(vector))
  const QueryPrep* prep = nullptr;  // SQ8 distances when set
};

class HNSWIndex {
 public:
  // Throws HNSWError InvalidParams for unusable parameters, or when quantization is asked of a
  // metric other than L2.
  static HNSWIndex create(size_t dimensions, const HNSWParams& params, Metric metric,
                          bool quantized = false);
  // An index over an existing storage (a loaded or bulk-built graph).
  static HNSWIndex from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                              const HNSWParams& params, Metric metric, uint64_t rng_state);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // Inserts one vector and returns its node id. The vector's length and values are checked before
  // the index changes.
  uint32_t insert(std::span<const float> vector);

  // The k nearest nodes (slot, reported distance), nearest first.
  std::vector<SearchResult> search(std::span<const float> query, size_t k, size_t ef) const;
  SearchValidation validate_search_params(std::span<const float> query, size_t k,
                                          size_t ef) const;

  // The k nearest nodes whose slot the predicate accepts. Small graphs over-fetch with an ordinary
  // search; larger ones walk layer 0 keeping ef accepted nodes, scoring every node reached when
  // the predicate accepts a fair share of them and only matching nodes when it is restrictive.
  std::vector<SearchResult> search_with_filter(std::span<const float> query, size_t k, size_t ef,
                                               const SlotPredicate& predicate) const;
  // Fraction of up to 100 evenly spaced nodes whose slot the predicate accepts (1 when empty).
  float estimate_selectivity(const SlotPredicate& predicate) const;

  // Best-first search of one level from the entry set, ascending by (distance, node id).
  std::vector<NodeDistance> search_layer(std::span<const float> query,
                                         std::span<const uint32_t> entry_points, size_t ef,
                                         size_t level) const;

  // Node i receives slots[i]. This is the last step before an index is frozen, so it also drops
  // the insertion cache (which further inserts would rebuild as they go).
  void remap_slots(std::span<const uint32_t> slots);
  // SQ8 storage still buffering trains on what it holds (a failure leaves it untrained). Called
  // whenever a graph becomes a frozen segment.
  void flush_sq8_training() { storage_.flush_sq8_training(); }

  // Neighbour selection: candidates are (id, distance to the vector being linked) in ascending
  // order; returns at most M ids that are diverse as well as near.
  std::vector<uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const NodeDistance> candidates, size_t M) const;
  // Shrinks an overfull list of ids, judged from `vector`.
  std::vector<uint32_t> select_neighbors_heuristic(std::span<const uint32_t> ids, size_t M,
                                                   std::span<const float> vector) const;
  // The same judged from a stored node (its vector), reusing cached norms.
  std::vector<uint32_t> select_neighbors_heuristic_for_node(std::span<const uint32_t> ids,
                                                            size_t M, uint32_t owner) const;

  size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.len() == 0; }
  size_t dimensions() const { return storage_.dimensions(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  Metric distance_function() const { return metric_; }
  const HNSWParams& params() const { return params_; }
  uint64_t rng_state() const { return rng_state_; }
  size_t memory_usage() const { return storage_.memory_usage() + link_cache_.memory_usage(); }
  const NodeStorage& storage() const { return storage_; }

  // The level the next insert would draw, advancing the generator.
  uint8_t random_level();

 private:
  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric)
      : storage_(std::move(storage)),
        params_(params),
        rng_state_(params.seed),
        metric_(metric),
        link_cache_(params.m_for_level(0), params.m_for_level(1)) {}

  float distance_cmp(std::span<const float> vector, uint32_t id) const;
  std::vector<uint32_t> select_sorted(std::vector<Candidate>& scored, size_t M) const;
  float distance_between_cmp(uint32_t a, uint32_t b) const;

  // One layer's best-first search for one distance kind, using the caller's buffers; the result
  // is written to buffers.results in ascending order. `collector` picks the neighbours to score
  // (every unvisited one, or for restrictive filters only matching ones), `admit` which scored
  // nodes may enter the ef results (see search.cpp).
  template <typename K, typename Collector, typename Admit>
  void search_layer_mono(const LayerQuery& query, std::span<const uint32_t> entry_points,
                         size_t ef, size_t level, QueryBuffers& buffers,
                         const Collector& collector, const Admit& admit) const;
  // Picks the distance: SQ8 codes when the query has a preparation, decoded codes (or buffered
  // floats before training) for other searches of SQ8 storage, else the metric's.
  template <typename Collector, typename Admit>
  void search_layer_with(const LayerQuery& query, std::span<const uint32_t> entry_points,
                         size_t ef, size_t level, QueryBuffers& buffers,
                         const Collector& collector, const Admit& admit) const;
  void search_layer_dispatch(const LayerQuery& query, std::span<const uint32_t> entry_points,
                             size_t ef, size_t level, QueryBuffers& buffers) const;
  // The query of a search: SQ8 storage with trained parameters prepares the query's codes in
  // the buffers.
  LayerQuery search_query(std::span<const float> query, QueryBuffers& buffers) const;
  // The comparison distance of one node as the layer search computes it.
  float node_distance(const LayerQuery& query, uint32_t id) const;
  // Greedy descent from the entry point through the upper layers (ef 1): leaves the layer-0
  // entry points in buffers.entry_points. Filters play no part here: the descent only finds
  // where the query lies, and a filtered step on the sparse upper layers may reach no match.
  void descend(const LayerQuery& query, QueryBuffers& buffers) const;
  // The k nearest of layer 0's ef results, as slots and reported distances.
  std::vector<SearchResult> take_results(const QueryBuffers& buffers, size_t k) const;
  // Exhaustive: the k nearest of all nodes whose slot the predicate accepts.
  std::vector<SearchResult> scan_matching(std::span<const float> query, size_t k,
                                          const SlotPredicate& predicate) const;
  std::vector<SearchResult> filter_hits(const std::vector<SearchResult>& hits,
                                        const SlotPredicate& predicate, size_t limit) const;
  // Links a new node at one level to the neighbours chosen from buffers.found, and each of them
  // back to it, pruning full lists.
  void link_level(uint32_t id, size_t level, QueryBuffers& buffers);
  // Records what the selection for a new list (buffers.chosen, `kept` of them selected for their
  // direction) learnt about its members.
  template <typename Word>
  void seed_link_cache(LinkCache::View<Word> record, const QueryBuffers& buffers, size_t kept);
  // The pruning of a full list `current` of `owner` with `id` added, the same as
  // select_neighbors_heuristic_for_node, judged with the link cache; writes the list.
  template <typename Word>
  void prune_with_cache(uint32_t owner, size_t level, uint32_t id,
                        std::span<const uint32_t> current);

  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  uint64_t rng_state_;
  Metric metric_;
  LinkCache link_cache_;  // insertion only; see link_cache.h
};

}  // namespace lorq::hnsw
