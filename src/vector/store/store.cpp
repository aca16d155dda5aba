// Construction and search entry points of VectorStore.
#include "vector/store/store.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <oneapi/tbb/parallel_for.h>

#include "text/text_index.h"
#include "util/error.h"
#include "util/thread_pool.h"

namespace lorq {

VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

// Reads settings_.quantization, so the flag has to be in place before the call; without it every
// dimension passes. With it, 65,535 is accepted and 65,536 throws.
void VectorStore::check_quantizable(size_t dimensions) const {
  if (settings_.quantization && dimensions > kSq8MaxDimensions) {
    throw StoreError("SQ8 quantization supports at most 65,535 dimensions, got " +
                     std::to_string(dimensions));
  }
}

// Unset options take their defaults here. A bad oversample or dimension throws before the store is
// returned, so a caller never receives a half-configured one.
VectorStore VectorStoreOptions::build() const {
  const float over = oversample.value_or(kDefaultOversample);
  if (!std::isfinite(over) || over <= 0.0f) {
    throw StoreError("oversample must be a positive finite number, got " + std::to_string(over));
  }
  VectorStore store;
  store.settings_.quantization = quantization;
  // Depends on the quantization flag assigned one line earlier; in the other order the check would
  // pass for any size.
  store.check_quantizable(dimensions);
  store.records_ = RecordStore(dimensions);
  store.settings_.m = m.value_or(kDefaultM);
  store.settings_.ef_construction = ef_construction.value_or(kDefaultEfConstruction);
  store.settings_.ef_search = ef_search.value_or(kDefaultEfSearch);
  store.settings_.metric = metric.value_or(Metric::L2);
  store.text_search_config_ = text_search_config;
  // Quantized stores rescore unless told otherwise. plan_search also requires quantization, so
  // asking for rescoring on an unquantized store has no effect.
  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = over;
  store.max_memory_bytes_ = max_memory_bytes;
  if (multi_vector) {
    if (quantization) throw StoreError("Multi-vector stores don't support quantization yet");
    // Documents are stored as their encodings, compared by inner product.
    store.muvera_encoder_ = make_muvera_encoder(dimensions, *multi_vector);
    store.multivec_storage_ = std::make_unique<muvera::MultiVecStorage>(dimensions);
    // Replaces the table made above: the dimensions given are those of one token, while a record
    // holds a whole encoding, whose width only the encoder knows. The caller's metric is
    // overridden for the same reason.
    store.records_ = RecordStore(static_cast<uint32_t>(store.muvera_encoder_->fde_dimension()));
    store.settings_.metric = Metric::InnerProduct;
    store.settings_.multi_vector = multi_vector_settings(*multi_vector, dimensions);
  }
  return store;
}

// A search runs in stages:
//   plan        check the query; settle ef and how many candidates to fetch
//   candidates  exhaustive, graph or scored slots, admitting only live (and, under a filter,
//               accepted) records
//   rescoring   quantized stores rescore the candidates with full-precision vectors
//   cut         the k nearest, within max_distance
//   results     IDs and metadata

VectorStore::SearchPlan VectorStore::plan_search(std::span<const float> query, size_t k,
                                                 size_t ef) const {
  if (muvera_encoder_) throw StoreError(kSingleQueryIntoMultiVector);
  validate_search_query(settings_.metric, query, records_.dimensions(), k);
  SearchPlan plan;
  plan.k = k;
  plan.rescore = settings_.quantization && rescore_;
  plan.fetch = k;
  if (plan.rescore) {
    // Quantized candidates are oversampled, then rescored.
    const float wanted = std::ceil(static_cast<float>(k) * oversample_);
    // Converting a float outside the range of size_t is undefined, so the extremes are settled
    // first: zero or NaN becomes 0 and huge products saturate at SIZE_MAX.
    const size_t c = !(wanted > 0.0f) ? 0
                     : wanted >= 1.8446744e19f ? SIZE_MAX
                                               : static_cast<size_t>(wanted);
    // An oversample below 1 must not fetch fewer than k. For k = 10, a factor of 1.25 gives 12.5,
    // rounded up to 13; a factor of 0.5 gives 5, raised to 10.
    plan.fetch = std::max(k, c);
  }
  // The walk's breadth must cover what is fetched: ef 100 with fetch 150 runs at 150.
  plan.ef = std::max(ef, plan.fetch);
  return plan;
}

std::vector<SlotHit> VectorStore::candidates(std::span<const float> query,
                                             const SearchPlan& plan) const {
  if (records_.is_empty()) return {};
  if (!segments_ || segments_->len() == 0) {
    return brute_force_search(records_, query, plan.fetch, settings_.metric);
  }
  std::vector<hnsw::SegmentSearchResult> hits;
  try {
    // With no tombstones the walk can skip the per-slot predicate.
    if (records_.deleted_count() == 0) {
      hits = segments_->search(query, plan.fetch, plan.ef);
    } else {
      // Tombstoned slots never enter the walk's results, so they cannot crowd out live ones.
      const auto live = [this](uint32_t slot) {
        return records_.is_live(slot) && records_.has_record(slot);
      };
      hits = segments_->search_with_filter(query, plan.fetch, plan.ef, live);
    }
  } catch (const hnsw::HNSWError& e) {
    throw StoreError(std::string("Segment search failed: ") + e.what());
  }
  std::vector<SlotHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.emplace_back(h.slot, h.distance);
  // A graph that reaches fewer live records than asked for (it may not hold them all) gives way
  // to an exhaustive scan.
  if (out.size() < std::min<size_t>(plan.fetch, records_.len())) {
    // With fetch 30 and 12 live records, 12 graph hits suffice and 11 lead here. Bounding by the
    // live count keeps small stores from scanning on each search.
    return brute_force_search(records_, query, plan.fetch, settings_.metric);
  }
  return out;
}

// Expects hits ordered nearest first, since truncation simply drops the tail.
void VectorStore::cut(std::vector<SlotHit>& hits, const SearchPlan& plan,
                      std::optional<float> max_distance) const {
  if (hits.size() > plan.k) hits.resize(plan.k);
  if (max_distance) {
    // NaN distances never pass the cut.
    const float limit = *max_distance;
    std::erase_if(hits, [limit](const SlotHit& h) { return !(h.second <= limit); });
  }
}

std::vector<SlotHit> VectorStore::knn_search(std::span<const float> query, size_t k) const {
  return knn_search_ef(query, k, settings_.ef_search);
}

// Returns slots rather than IDs, and applies neither a filter nor a distance limit.
std::vector<SlotHit> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                size_t ef) const {
  const SearchPlan plan = plan_search(query, k, ef);
  std::vector<SlotHit> hits = candidates(query, plan);
  if (plan.rescore) hits = rescore_results(records_, query, hits, k, settings_.metric);
  cut(hits, plan, std::nullopt);
  return hits;
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query, size_t k,
                                                           const SearchOptions& options) const {
  const SearchPlan plan = plan_search(query, k, options.ef.value_or(settings_.ef_search));
  std::vector<SlotHit> hits;
  if (options.filter) {
    // This branch goes straight to the cut; the rescoring call below serves unfiltered searches
    // only.
    hits = filtered_candidates(query, plan, *options.filter);
  } else {
    hits = candidates(query, plan);
    if (plan.rescore) hits = rescore_results(records_, query, hits, k, settings_.metric);
  }
  cut(hits, plan, options.max_distance);
  // Runs after the cut, so IDs and metadata are looked up for the surviving hits only.
  return slots_to_search_results(records_, hits);
}

std::vector<BatchSearchOutcome> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, size_t k, const SearchOptions& options) const {
  // Sized up front and never resized: each task writes only its own element, which needs no lock
  // and keeps outcomes in query order.
  std::vector<BatchSearchOutcome> outcomes(queries.size());
  run_in_pool([&] {
    tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
      try {
        outcomes[i].hits = search_with_options(queries[i], k, options);
      } catch (const std::exception& e) {
        // Caught inside the task, because an exception leaving the body would cancel the rest of
        // the parallel loop. A query of the wrong length thus fills its own error while its
        // neighbours keep their hits.
        outcomes[i].error = e.what();
      }
    });
  });
  return outcomes;
}

}  // namespace lorq
