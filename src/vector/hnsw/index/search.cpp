// Graph search: parameter validation, greedy descent and the best-first layer search.
#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "distance/ops.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {

SearchValidation HNSWIndex::validate_search_params(std::span<const float> query, size_t k,
                                                   size_t ef) const {
  if (k == 0 || ef < k) throw HNSWError::invalid_search_params(k, ef);
  if (query.size() != dimensions()) throw HNSWError::dimension_mismatch(dimensions(), query.size());
  if (!all_finite(query.data(), query.size())) throw HNSWError::invalid_vector();
  if (metric_ == Metric::Cosine && norm_squared(query.data(), query.size()) == 0.0f) {
    throw HNSWError::invalid_params("Cosine query vector must have non-zero norm");
  }
  if (storage_.len() == 0 || !entry_point_) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

namespace {

// At this estimated selectivity and above, layer 0 is searched by the accepting walk; below it,
// by the two-hop collector, which scores only matching nodes.
constexpr float kAcceptingWalkSelectivity = 0.03f;
// Indexes of at most this many nodes are searched by over-fetching: an ordinary search for more
// hits than needed, filtered. Larger ones walk the graph with the filter at every selectivity: at
// half the nodes accepted the walk costs about an unfiltered search at twice the ef, where the
// over-fetch needed an ef of 200 for the same recall (MNIST, 50%: 7,400 against 3,650 queries/s
// at recall@10 0.997).
constexpr size_t kOverFetchNodeLimit = 1000;
// The smallest ef of an over-fetching search.
constexpr size_t kOverFetchEfFloor = 200;

// Considers every unvisited neighbour.
struct StandardCollector {
  const NodeStorage& storage;

  void entries(std::span<const uint32_t> ids, size_t, VisitedList&,
               std::vector<uint32_t>& out) const {
    out.assign(ids.begin(), ids.end());
  }
  void expand(uint32_t node, size_t level, const VisitedList& visited,
              std::vector<uint32_t>& out) const {
    out.clear();
    const auto neighbors = level == 0 ? storage.neighbors_unchecked(node)
                                      : storage.neighbors_at_level(node, level);
    for (uint32_t n : neighbors) {
      if (!visited.is_visited_unchecked(n)) out.push_back(n);
    }
  }
};

// Considers only nodes whose slot matches, reaching them through rejected neighbours. Rejected
// nodes are never scored and never marked visited, except rejected entry points.
struct AcornCollector {
  const NodeStorage& storage;
  const SlotPredicate& predicate;
  size_t cap;

  void entries(std::span<const uint32_t> ids, size_t level, VisitedList& visited,
               std::vector<uint32_t>& out) const {
    out.clear();
    std::vector<uint32_t> reached;
    for (uint32_t id : ids) {
      if (visited.is_visited_unchecked(id)) continue;
      if (predicate(storage.slot_unchecked(id))) {
        out.push_back(id);
        continue;
      }
      visited.visit_unchecked(id);
      collect_matching_neighbors(storage, id, level, visited, predicate, cap, reached);
      out.insert(out.end(), reached.begin(), reached.end());
    }
  }
  void expand(uint32_t node, size_t level, VisitedList& visited, std::vector<uint32_t>& out) const {
    collect_matching_neighbors(storage, node, level, visited, predicate, cap, out);
  }
};

// Distance kinds of SQ8 storage, beside the metric kinds of full-precision storage: the prepared
// query's SQ8 distance to a node's codes, the float query's squared distance to the decoded codes,
// and (before training) to the buffered floats.
struct Sq8Codes {};
struct DecodedL2 {};
struct BufferedL2 {};

// Which scored nodes may enter the results. Every node reached is scored and followed either way;
// the walk stops once ef admitted nodes are nearer than every candidate left.
struct AdmitAll {
  bool operator()(uint32_t) const { return true; }
};

// For predicates that accept a fair share of the nodes: only accepted nodes enter the results. The
// walk visits about ef / selectivity nodes more than an unfiltered search, and reads no neighbour
// list of a node it did not score (the two-hop collector does, for each rejected neighbour).
struct AdmitAccepted {
  const NodeStorage& storage;
  const SlotPredicate& predicate;
  bool operator()(uint32_t id) const { return predicate(storage.slot_unchecked(id)); }
};

}  // namespace

template <typename K, typename Collector, typename Admit>
void HNSWIndex::search_layer_mono(const LayerQuery& q, std::span<const uint32_t> entry_points,
                                  size_t ef, size_t level, QueryBuffers& buf,
                                  const Collector& collector, const Admit& admit) const {
  const size_t dims = storage_.dimensions();
  const float* query = q.vector;
  const float query_norm = q.norm;
  auto& visited = buf.visited;
  auto& candidates = buf.candidates;
  auto& working = buf.working;
  auto& unvisited = buf.unvisited;
  visited.clear();
  visited.reserve(storage_.len());
  candidates.clear();
  working.clear();
  buf.results.clear();
  const auto nearer_on_top = std::greater<uint64_t>();  // min-heap of packed candidates

  auto packed_distance_of = [&](uint32_t id) {
    if constexpr (std::is_same_v<K, Sq8Codes>) {
      return pack_candidate(storage_.distance_sq8_unchecked(*q.prep, id), id);
    } else if constexpr (std::is_same_v<K, DecodedL2>) {
      return pack_candidate(storage_.l2_to_decoded_unchecked(query, id), id);
    } else if constexpr (std::is_same_v<K, BufferedL2>) {
      return pack_candidate(
          L2::distance_precomputed(query, storage_.buffered_vector_ptr(id), dims, query_norm), id);
    } else if constexpr (std::is_same_v<K, Cosine>) {
      const float dot = dot_product(query, storage_.vector_ptr(id), dims);
      return pack_candidate(cosine_from_parts(dot, query_norm, storage_.dot_norm_unchecked(id)),
                            id);
    } else {
      return pack_candidate(
          K::distance_precomputed(query, storage_.vector_ptr(id), dims, query_norm), id);
    }
  };

  collector.entries(entry_points, level, visited, unvisited);
  for (uint32_t id : unvisited) {
    if (!visited.visit_unchecked(id)) continue;
    const uint64_t c = packed_distance_of(id);
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    if (admit(id)) {
      working.push_back(c);
      std::push_heap(working.begin(), working.end());
    }
  }

  constexpr size_t kPrefetchAhead = 4;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer_on_top);
    const uint64_t current = candidates.back();
    candidates.pop_back();
    // Stop once the nearest unexpanded candidate is farther than the farthest of ef results. (An
    // unfiltered search with fewer than ef results holds every candidate among them, so it only
    // stops when the candidates run out.)
    if (working.size() >= ef && (working.front() >> 32) < (current >> 32)) break;

    collector.expand(static_cast<uint32_t>(current), level, visited, unvisited);
    for (size_t i = 0; i < std::min(kPrefetchAhead, unvisited.size()); ++i) {
      storage_.prefetch(unvisited[i]);
      if constexpr (std::is_same_v<K, Sq8Codes>) storage_.prefetch_sq8_terms(unvisited[i]);
    }
    for (size_t i = 0; i < unvisited.size(); ++i) {
      if (i + kPrefetchAhead < unvisited.size()) {
        storage_.prefetch(unvisited[i + kPrefetchAhead]);
        if constexpr (std::is_same_v<K, Sq8Codes>) {
          storage_.prefetch_sq8_terms(unvisited[i + kPrefetchAhead]);
        }
      }
      const uint32_t n = unvisited[i];
      if (!visited.visit_unchecked(n)) continue;
      const uint64_t c = packed_distance_of(n);
      if (working.size() >= ef && c >= working.front()) continue;
      candidates.push_back(c);
      std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
      if (!admit(n)) continue;
      working.push_back(c);
      std::push_heap(working.begin(), working.end());
      if (working.size() > ef) {
        std::pop_heap(working.begin(), working.end());
        working.pop_back();
      }
    }
  }

  std::sort(working.begin(), working.end());
  buf.results.reserve(working.size());
  for (uint64_t c : working) buf.results.push_back(unpack_candidate(c));
}

template <typename Collector, typename Admit>
void HNSWIndex::search_layer_with(const LayerQuery& q, std::span<const uint32_t> entry_points,
                                  size_t ef, size_t level, QueryBuffers& buffers,
                                  const Collector& collector, const Admit& admit) const {
  if (storage_.is_sq8()) {
    if (q.prep) {
      return search_layer_mono<Sq8Codes>(q, entry_points, ef, level, buffers, collector, admit);
    }
    if (storage_.sq8_params()) {
      return search_layer_mono<DecodedL2>(q, entry_points, ef, level, buffers, collector, admit);
    }
    if (storage_.training_buffer_len() < storage_.len() * storage_.dimensions()) {
      throw HNSWError::vector_not_found(static_cast<uint32_t>(
          storage_.training_buffer_len() / std::max<size_t>(storage_.dimensions(), 1)));
    }
    return search_layer_mono<BufferedL2>(q, entry_points, ef, level, buffers, collector, admit);
  }
  switch (metric_) {
    case Metric::L2:
      return search_layer_mono<L2>(q, entry_points, ef, level, buffers, collector, admit);
    case Metric::Cosine:
      return search_layer_mono<Cosine>(q, entry_points, ef, level, buffers, collector, admit);
    default:
      return search_layer_mono<NegDot>(q, entry_points, ef, level, buffers, collector, admit);
  }
}

void HNSWIndex::search_layer_dispatch(const LayerQuery& q, std::span<const uint32_t> entry_points,
                                      size_t ef, size_t level, QueryBuffers& buffers) const {
  search_layer_with(q, entry_points, ef, level, buffers, StandardCollector{storage_}, AdmitAll{});
}

LayerQuery HNSWIndex::search_query(std::span<const float> query, QueryBuffers& buffers) const {
  LayerQuery q{query.data(), std::sqrt(norm_squared(query.data(), query.size()))};
  if (storage_.is_sq8() && storage_.sq8_params()) {
    storage_.sq8_params()->prepare_query_into(query, buffers.prep);
    q.prep = &buffers.prep;
  }
  return q;
}

float HNSWIndex::node_distance(const LayerQuery& q, uint32_t id) const {
  const size_t dims = storage_.dimensions();
  if (storage_.is_sq8()) {
    if (q.prep) return storage_.distance_sq8_unchecked(*q.prep, id);
    if (storage_.sq8_params()) return storage_.l2_to_decoded_unchecked(q.vector, id);
    return l2_distance_squared(q.vector, storage_.buffered_vector_ptr(id), dims);
  }
  if (metric_ == Metric::Cosine) {
    return cosine_from_parts(dot_product(q.vector, storage_.vector_ptr(id), dims), q.norm,
                             storage_.dot_norm_unchecked(id));
  }
  return distance_for_comparison(metric_, q.vector, storage_.vector_ptr(id), dims);
}

std::vector<NodeDistance> HNSWIndex::search_layer(std::span<const float> query,
                                                  std::span<const uint32_t> entry_points,
                                                  size_t ef, size_t level) const {
  for (uint32_t id : entry_points) {
    if (id >= storage_.len()) throw HNSWError::node_not_found(id);
  }
  QueryBuffersLease lease;
  search_layer_dispatch(search_query(query, *lease), entry_points, ef, level, *lease);
  std::vector<NodeDistance> out;
  out.reserve(lease->results.size());
  for (const auto& c : lease->results) out.emplace_back(c.node_id, c.distance);
  return out;
}

void HNSWIndex::descend(const LayerQuery& q, QueryBuffers& buf) const {
  auto& entries = buf.entry_points;
  entries.assign(1, *entry_point_);
  for (size_t level = storage_.level(*entry_point_); level >= 1; --level) {
    search_layer_dispatch(q, entries, 1, level, buf);
    entries.clear();
    for (const auto& c : buf.results) entries.push_back(c.node_id);
  }
}

std::vector<SearchResult> HNSWIndex::take_results(const QueryBuffers& buf, size_t k) const {
  const size_t n = std::min(k, buf.results.size());
  std::vector<SearchResult> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = buf.results[i];
    out.push_back({storage_.slot(c.node_id), comparison_to_actual(metric_, c.distance)});
  }
  return out;
}

std::vector<SearchResult> HNSWIndex::search(std::span<const float> query, size_t k,
                                            size_t ef) const {
  if (validate_search_params(query, k, ef) == SearchValidation::Empty) return {};
  if (!entry_point_) throw HNSWError::empty_index();
  ef = std::max(ef, k);
  QueryBuffersLease lease;
  QueryBuffers& buf = *lease;
  const LayerQuery q = search_query(query, buf);
  descend(q, buf);
  search_layer_dispatch(q, buf.entry_points, ef, 0, buf);
  return take_results(buf, k);
}

}  // namespace lorq::hnsw

namespace lorq::hnsw {

float HNSWIndex::estimate_selectivity(const SlotPredicate& predicate) const {
  const size_t n = storage_.len();
  if (n == 0) return 1.0f;
  const size_t samples = std::min<size_t>(n, 100);
  const size_t step = std::max<size_t>(n / samples, 1);
  size_t accepted = 0;
  for (size_t i = 0; i < samples; ++i) {
    if (predicate(storage_.slot_unchecked(static_cast<uint32_t>(i * step)))) ++accepted;
  }
  return static_cast<float>(accepted) / static_cast<float>(samples);
}

std::vector<SearchResult> HNSWIndex::filter_hits(const std::vector<SearchResult>& hits,
                                                 const SlotPredicate& predicate,
                                                 size_t limit) const {
  std::vector<SearchResult> kept;
  for (const auto& h : hits) {
    if (kept.size() >= limit) break;
    if (predicate(h.id)) kept.push_back(h);
  }
  return kept;
}

std::vector<SearchResult> HNSWIndex::search_with_filter(std::span<const float> query, size_t k,
                                                        size_t ef,
                                                        const SlotPredicate& predicate) const {
  if (validate_search_params(query, k, ef) == SearchValidation::Empty) return {};
  const size_t n = storage_.len();
  const float p = estimate_selectivity(predicate);

  if (n <= kOverFetchNodeLimit) {
    // Over-fetch: an ordinary search for more hits than needed, filtered, widened until k match.
    const float wanted = std::ceil(static_cast<float>(k) / std::max(p, 0.01f));
    const size_t ten_k = k > SIZE_MAX / 10 ? SIZE_MAX : 10 * k;
    const size_t u = std::max(wanted >= 1.8446744e19f ? SIZE_MAX : static_cast<size_t>(wanted), ten_k);
    size_t fetch = std::min(n, u);
    const size_t ef_fetch = std::max({ef, fetch, std::min(n, kOverFetchEfFloor)});
    auto kept = filter_hits(search(query, fetch, ef_fetch), predicate, SIZE_MAX);
    if (u < n) {
      while (kept.size() < k) {
        const bool last = fetch >= n / 2 + (n % 2);  // doubling reaches n on this pass
        fetch = std::min(n, 2 * fetch);
        kept = filter_hits(search(query, fetch, fetch), predicate, SIZE_MAX);
        if (last) break;
      }
    }
    if (kept.size() > k) kept.resize(k);
    return kept;
  }

  // Graph-filter path: only matching nodes are scored.
  if (!entry_point_) throw HNSWError::empty_index();
  ef = std::max(ef, k);
  std::vector<SearchResult> out;
  {
    QueryBuffersLease lease;
    QueryBuffers& buf = *lease;
    const LayerQuery q = search_query(query, buf);
    descend(q, buf);  // the filter applies on layer 0 only
    const auto& entries = buf.entry_points;
    if (p >= kAcceptingWalkSelectivity) {
      search_layer_with(q, entries, ef, 0, buf, StandardCollector{storage_},
                        AdmitAccepted{storage_, predicate});
    } else {
      search_layer_with(q, entries, ef, 0, buf, AcornCollector{storage_, predicate, params_.m},
                        AdmitAll{});
    }
    out = take_results(buf, k);
  }
  if (out.size() < k) return scan_matching(query, k, predicate);
  return out;
}

std::vector<SearchResult> HNSWIndex::scan_matching(std::span<const float> query, size_t k,
                                                   const SlotPredicate& predicate) const {
  // Every matching node scored once: exact, and far cheaper than a graph search as wide as the
  // whole index, which is what the traversal would otherwise fall back to.
  const size_t n = storage_.len();
  QueryBuffersLease lease;
  const LayerQuery q = search_query(query, *lease);
  if (storage_.is_sq8() && !storage_.sq8_params() &&
      storage_.training_buffer_len() < n * storage_.dimensions()) {
    throw HNSWError::vector_not_found(0);
  }
  std::vector<uint64_t> best;  // packed candidates, max-heap of the k nearest
  for (uint32_t id = 0; id < n; ++id) {
    if (!predicate(storage_.slot_unchecked(id))) continue;
    const uint64_t c = pack_candidate(node_distance(q, id), id);
    if (best.size() < k) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end());
    } else if (c < best.front()) {
      std::pop_heap(best.begin(), best.end());
      best.back() = c;
      std::push_heap(best.begin(), best.end());
    }
  }
  std::sort(best.begin(), best.end());
  std::vector<SearchResult> out;
  out.reserve(best.size());
  for (uint64_t packed : best) {
    const Candidate c = unpack_candidate(packed);
    out.push_back({storage_.slot_unchecked(c.node_id), comparison_to_actual(metric_, c.distance)});
  }
  return out;
}

}  // namespace lorq::hnsw
