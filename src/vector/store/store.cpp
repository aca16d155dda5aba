// Construction and search entry points of VectorStore.
#include "vector/store/store.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <oneapi/tbb/parallel_for.h>

#include "util/error.h"
#include "util/thread_pool.h"

namespace lorq {

VectorStore::~VectorStore() = default;

VectorStore VectorStoreOptions::build() const {
  const float over = oversample.value_or(kDefaultOversample);
  if (!std::isfinite(over) || over <= 0.0f) {
    throw StoreError("oversample must be a positive finite number, got " + std::to_string(over));
  }
  VectorStore store;
  store.records_ = RecordStore(dimensions);
  store.settings_.m = m.value_or(kDefaultM);
  store.settings_.ef_construction = ef_construction.value_or(kDefaultEfConstruction);
  store.settings_.ef_search = ef_search.value_or(kDefaultEfSearch);
  store.settings_.metric = metric.value_or(Metric::L2);
  store.settings_.quantization = quantization;
  store.text_search_config_ = text_search_config;
  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = over;
  store.max_memory_bytes_ = max_memory_bytes;
  return store;
}

std::vector<SlotHit> VectorStore::knn_search(std::span<const float> query, size_t k) const {
  return knn_search_ef(query, k, settings_.ef_search);
}

std::vector<SlotHit> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                size_t ef) const {
  validate_search_query(settings_.metric, query, records_.dimensions(), k);
  if (records_.is_empty()) return {};
  // Quantized candidates are oversampled and rescored with full vectors.
  const bool rescoring = settings_.quantization && rescore_;
  size_t candidates = k;
  if (rescoring) {
    const float wanted = std::ceil(static_cast<float>(k) * oversample_);
    const size_t c = !(wanted > 0.0f) ? 0
                     : wanted >= 1.8446744e19f ? SIZE_MAX
                                               : static_cast<size_t>(wanted);
    candidates = std::max(k, c);
  }
  std::vector<SlotHit> hits =
      segments_ ? live_graph_candidates(query, candidates, std::max(ef, candidates))
                : brute_force_search(records_, query, candidates, settings_.metric);
  if (!rescoring) return hits;
  return rescore_results(records_, query, hits, k, settings_.metric);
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
  if (live.size() < want) return brute_force_search(records_, query, k, settings_.metric);
  if (live.size() > k) live.resize(k);
  return live;
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query, size_t k,
                                                           const SearchOptions& options) const {
  const size_t ef = std::max(options.ef.value_or(settings_.ef_search), k);
  std::vector<SearchResult> results;
  if (options.filter) {
    validate_search_query(settings_.metric, query, records_.dimensions(), k);
    results = knn_search_filtered_core(query, k, ef, *options.filter);
  } else {
    results = slots_to_search_results(records_, knn_search_ef(query, k, ef));
    if (results.empty() && !records_.is_empty()) {
      results = slots_to_search_results(records_,
                                        brute_force_search(records_, query, k, settings_.metric));
    }
  }
  if (options.max_distance) {
    // NaN distances never pass the cut.
    const float limit = *options.max_distance;
    std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
  }
  return results;
}

std::vector<BatchSearchOutcome> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, size_t k, const SearchOptions& options) const {
  std::vector<BatchSearchOutcome> outcomes(queries.size());
  run_in_pool([&] {
    tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
      try {
        outcomes[i].hits = search_with_options(queries[i], k, options);
      } catch (const std::exception& e) {
        outcomes[i].error = e.what();
      }
    });
  });
  return outcomes;
}

}  // namespace lorq
