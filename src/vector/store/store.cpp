// Construction and search entry points of VectorStore.
#include "vector/store/store.h"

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
  // Without a graph every search is exhaustive, so the search width does not apply.
  return brute_force_search(records_, query, k, distance_metric_);
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query, size_t k,
                                                           const SearchOptions& options) const {
  const size_t ef = std::max(options.ef.value_or(hnsw_ef_search_), k);
  const auto hits = knn_search_ef(query, k, ef);
  auto results = slots_to_search_results(records_, hits);
  if (options.max_distance) {
    const float limit = *options.max_distance;
    std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
  }
  return results;
}

}  // namespace lorq
