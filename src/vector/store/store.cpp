// Construction and search entry points of VectorStore.
#include "vector/store/store.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"

namespace lorq {

VectorStore VectorStoreOptions::build() const {
  const float over = oversample.value_or(kDefaultOversample);
  if (!std::isfinite(over) || over <= 0.0f) {
    throw StoreError("oversample must be a positive finite number, got " + std::to_string(over));
  }
  VectorStore store;
  store.records_ = RecordStore(dimensions);
  store.hnsw_m_ = m.value_or(kDefaultM);
  store.hnsw_ef_construction_ = ef_construction.value_or(kDefaultEfConstruction);
  store.hnsw_ef_search_ = ef_search.value_or(kDefaultEfSearch);
  store.distance_metric_ = metric.value_or(Metric::L2);
  store.pending_quantization_ = quantization;
  store.text_search_config_ = text_search_config;
  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = over;
  store.max_memory_bytes_ = max_memory_bytes;
  return store;
}

std::vector<SlotHit> VectorStore::knn_search(std::span<const float> query, size_t k) const {
  return knn_search_ef(query, k, hnsw_ef_search_);
}

std::vector<SlotHit> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                size_t ef) const {
  validate_search_query(distance_metric_, query, records_.dimensions(), k);
  if (records_.is_empty()) return {};
  if (!segments_) return brute_force_search(records_, query, k, distance_metric_);
  return live_graph_candidates(query, k, ef);
}

std::vector<SlotHit> VectorStore::live_graph_candidates(std::span<const float> query, size_t k,
                                                        size_t ef) const {
  const size_t total = segments_->len();
  const size_t want = std::min<size_t>(k, records_.len());
  size_t fetch = std::min(k, std::max<size_t>(total, 1));
  std::vector<SlotHit> live;
  while (true) {
    std::vector<hnsw::SegmentSearchResult> hits;
    try {
      hits = segments_->search(query, fetch, std::max(ef, fetch));
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(std::string("Segment search failed: ") + e.what());
    }
    live.clear();
    for (const auto& h : hits) {
      if (records_.is_live(h.slot) && records_.has_record(h.slot)) {
        live.emplace_back(h.slot, h.distance);
      }
    }
    // Tombstoned slots among the nearest candidates must not shorten the result: widen the
    // candidate list until enough live hits remain or the graph has nothing more to give.
    if (live.size() >= want || hits.size() < fetch || fetch >= total) break;
    fetch = fetch > total / 2 ? total : fetch * 2;
  }
  if (live.size() < want) return brute_force_search(records_, query, k, distance_metric_);
  if (live.size() > k) live.resize(k);
  return live;
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query, size_t k,
                                                           const SearchOptions& options) const {
  const size_t ef = std::max(options.ef.value_or(hnsw_ef_search_), k);
  const auto hits = knn_search_ef(query, k, ef);
  auto results = slots_to_search_results(records_, hits);
  if (results.empty() && !records_.is_empty()) {
    const auto exact = brute_force_search(records_, query, k, distance_metric_);
    results = slots_to_search_results(records_, exact);
  }
  if (options.max_distance) {
    const float limit = *options.max_distance;
    std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
  }
  return results;
}

}  // namespace lorq
