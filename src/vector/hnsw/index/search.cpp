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
  for (float x : query) {
    if (!std::isfinite(x)) throw HNSWError::invalid_vector();
  }
  if (metric_ == Metric::Cosine && norm_squared(query.data(), query.size()) == 0.0f) {
    throw HNSWError::invalid_params("Cosine query vector must have non-zero norm");
  }
  if (storage_.len() == 0 || !entry_point_) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

template <typename K>
void HNSWIndex::search_layer_mono(const float* query, float query_norm,
                                  std::span<const uint32_t> entry_points, size_t ef, size_t level,
                                  QueryBuffers& buf) const {
  const size_t dims = storage_.dimensions();
  auto& visited = buf.visited;
  auto& candidates = buf.candidates;
  auto& working = buf.working;
  auto& unvisited = buf.unvisited;
  visited.clear();
  visited.reserve(storage_.len());
  candidates.clear();
  working.clear();
  unvisited.clear();
  buf.results.clear();
  const auto nearer_on_top = std::greater<uint64_t>();  // min-heap of packed candidates

  auto packed_distance_of = [&](uint32_t id) {
    if constexpr (std::is_same_v<K, Cosine>) {
      const float dot = dot_product(query, storage_.vector_ptr(id), dims);
      return pack_candidate(cosine_from_parts(dot, query_norm, storage_.dot_norm_unchecked(id)),
                            id);
    } else {
      return pack_candidate(
          K::distance_precomputed(query, storage_.vector_ptr(id), dims, query_norm), id);
    }
  };

  for (uint32_t id : entry_points) {
    if (visited.visit_unchecked(id)) unvisited.push_back(id);
  }
  for (uint32_t id : unvisited) {
    const uint64_t c = packed_distance_of(id);
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    working.push_back(c);
    std::push_heap(working.begin(), working.end());
  }

  constexpr size_t kPrefetchAhead = 4;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer_on_top);
    const uint64_t current = candidates.back();
    candidates.pop_back();
    // Stop once the nearest unexpanded candidate is farther than the farthest result.
    if ((working.front() >> 32) < (current >> 32)) break;

    const auto current_id = static_cast<uint32_t>(current);
    unvisited.clear();
    const std::span<const uint32_t> neighbors =
        level == 0 ? storage_.neighbors_unchecked(current_id)
                   : storage_.neighbors_at_level(current_id, level);
    for (uint32_t n : neighbors) {
      if (!visited.is_visited_unchecked(n)) unvisited.push_back(n);
    }
    for (size_t i = 0; i < std::min(kPrefetchAhead, unvisited.size()); ++i) {
      storage_.prefetch(unvisited[i]);
    }
    for (size_t i = 0; i < unvisited.size(); ++i) {
      if (i + kPrefetchAhead < unvisited.size()) storage_.prefetch(unvisited[i + kPrefetchAhead]);
      const uint32_t n = unvisited[i];
      if (!visited.visit_unchecked(n)) continue;
      const uint64_t c = packed_distance_of(n);
      if (working.size() < ef || c < working.front()) {
        candidates.push_back(c);
        std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
        working.push_back(c);
        std::push_heap(working.begin(), working.end());
        if (working.size() > ef) {
          std::pop_heap(working.begin(), working.end());
          working.pop_back();
        }
      }
    }
  }

  std::sort(working.begin(), working.end());
  buf.results.reserve(working.size());
  for (uint64_t c : working) buf.results.push_back(unpack_candidate(c));
}

void HNSWIndex::search_layer_dispatch(const float* query, float query_norm,
                                      std::span<const uint32_t> entry_points, size_t ef,
                                      size_t level, QueryBuffers& buffers) const {
  switch (metric_) {
    case Metric::L2:
      return search_layer_mono<L2>(query, query_norm, entry_points, ef, level, buffers);
    case Metric::Cosine:
      return search_layer_mono<Cosine>(query, query_norm, entry_points, ef, level, buffers);
    default:
      return search_layer_mono<NegDot>(query, query_norm, entry_points, ef, level, buffers);
  }
}

std::vector<NodeDistance> HNSWIndex::search_layer(std::span<const float> query,
                                                  std::span<const uint32_t> entry_points,
                                                  size_t ef, size_t level) const {
  for (uint32_t id : entry_points) {
    if (id >= storage_.len()) throw HNSWError::node_not_found(id);
  }
  QueryBuffersLease lease;
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  search_layer_dispatch(query.data(), query_norm, entry_points, ef, level, *lease);
  std::vector<NodeDistance> out;
  out.reserve(lease->results.size());
  for (const auto& c : lease->results) out.emplace_back(c.node_id, c.distance);
  return out;
}

std::vector<SearchResult> HNSWIndex::search(std::span<const float> query, size_t k,
                                            size_t ef) const {
  if (validate_search_params(query, k, ef) == SearchValidation::Empty) return {};
  if (!entry_point_) throw HNSWError::empty_index();
  ef = std::max(ef, k);
  QueryBuffersLease lease;
  QueryBuffers& buf = *lease;
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));

  auto& entries = buf.entry_points;
  entries.assign(1, *entry_point_);
  for (size_t level = storage_.level(*entry_point_); level >= 1; --level) {
    search_layer_dispatch(query.data(), query_norm, entries, 1, level, buf);
    entries.clear();
    for (const auto& c : buf.results) entries.push_back(c.node_id);
  }
  search_layer_dispatch(query.data(), query_norm, entries, ef, 0, buf);

  const size_t n = std::min(k, buf.results.size());
  std::vector<SearchResult> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = buf.results[i];
    out.push_back({storage_.slot(c.node_id), comparison_to_actual(metric_, c.distance)});
  }
  return out;
}

}  // namespace lorq::hnsw
