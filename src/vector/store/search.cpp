#include "vector/store/search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distance/ops.h"
#include "util/error.h"

namespace lorq {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline float canonical(float d) { return d != d ? kNaN : d; }

// The reported distance for one record, with the metric fixed at compile time. Cosine reuses the
// record's stored squared norm, which is bit-identical to recomputing it.
template <Metric M>
inline float scan_distance(const float* query, size_t n, float query_norm, const float* v,
                           float v_norm_squared) {
  if constexpr (M == Metric::L2) {
    return std::sqrt(l2_distance_squared(query, v, n));
  } else if constexpr (M == Metric::Cosine) {
    const float d = dot_product(query, v, n);
    if (query_norm == 0.0f || v_norm_squared == 0.0f) return kNaN;
    return canonical(1.0f - d / (query_norm * std::sqrt(v_norm_squared)));
  } else {
    return canonical(-dot_product(query, v, n));
  }
}

struct KeyedHit {
  int32_t key;
  uint32_t slot;
  float distance;
};

inline bool keyed_less(const KeyedHit& a, const KeyedHit& b) {
  return a.key != b.key ? a.key < b.key : a.slot < b.slot;
}

template <Metric M>
std::vector<SlotHit> scan(const RecordStore& records, std::span<const float> query, size_t k) {
  const size_t n = records.len();
  const size_t dims = query.size();
  const float query_norm = std::sqrt(norm_squared(query.data(), dims));
  std::vector<SlotHit> out;

  if (k <= (n - 1) / 4) {
    // n > 4k: keep the k best in a bounded max-heap instead of materialising every distance.
    std::vector<KeyedHit> heap;
    heap.reserve(k);
    records.for_each_live([&](uint32_t slot, const RecordRef& rec) {
      const float d = scan_distance<M>(query.data(), dims, query_norm, rec.vector.data(),
                                       rec.norm_squared);
      const KeyedHit hit{total_order_key(d), slot, d};
      if (heap.size() < k) {
        heap.push_back(hit);
        std::push_heap(heap.begin(), heap.end(), keyed_less);
      } else if (keyed_less(hit, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), keyed_less);
        heap.back() = hit;
        std::push_heap(heap.begin(), heap.end(), keyed_less);
      }
    });
    std::sort_heap(heap.begin(), heap.end(), keyed_less);
    out.reserve(heap.size());
    for (const auto& h : heap) out.emplace_back(h.slot, h.distance);
    return out;
  }

  std::vector<KeyedHit> all;
  all.reserve(n);
  records.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    const float d =
        scan_distance<M>(query.data(), dims, query_norm, rec.vector.data(), rec.norm_squared);
    all.push_back({total_order_key(d), slot, d});
  });
  // Slots arrive in ascending order, so a stable sort on the key keeps ties in slot order.
  std::stable_sort(all.begin(), all.end(),
                   [](const KeyedHit& a, const KeyedHit& b) { return a.key < b.key; });
  const size_t keep = std::min(k, all.size());
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.emplace_back(all[i].slot, all[i].distance);
  return out;
}

}  // namespace

void validate_search_query(Metric metric, std::span<const float> query, uint32_t dimensions,
                           size_t k) {
  if (k == 0) throw StoreError("Invalid search parameters: k=0. Requirement: k > 0");
  if (query.size() != dimensions) {
    throw StoreError("Query dimension mismatch: expected " + std::to_string(dimensions) +
                     ", got " + std::to_string(query.size()));
  }
  for (float x : query) {
    if (!std::isfinite(x)) {
      throw StoreError("Query vector contains invalid values (NaN or Infinity)");
    }
  }
  if (metric == Metric::Cosine && norm_squared(query.data(), query.size()) == 0.0f) {
    throw StoreError("Cannot search cosine index with zero vector query");
  }
}

float compute_distance(Metric metric, std::span<const float> query, const float* vector,
                       float query_norm) {
  const size_t n = query.size();
  switch (metric) {
    case Metric::L2:
      return l2_distance(query.data(), vector, n);
    case Metric::Cosine:
      return canonical(cosine_distance_precomputed(query.data(), vector, n, query_norm));
    case Metric::InnerProduct:
      return canonical(-dot_product(query.data(), vector, n));
  }
  throw std::logic_error("unknown metric");
}

std::vector<SlotHit> brute_force_search(const RecordStore& records, std::span<const float> query,
                                        size_t k, Metric metric) {
  if (records.len() == 0 || k == 0) return {};
  switch (metric) {
    case Metric::L2:
      return scan<Metric::L2>(records, query, k);
    case Metric::Cosine:
      return scan<Metric::Cosine>(records, query, k);
    case Metric::InnerProduct:
      return scan<Metric::InnerProduct>(records, query, k);
  }
  throw std::logic_error("unknown metric");
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotHit> hits) {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const auto& [slot, distance] : hits) {
    auto rec = records.get_by_slot(slot);
    if (!rec) continue;
    const auto& meta = *rec->metadata;
    results.emplace_back(*rec->id, distance, meta ? *meta : Json::object());
  }
  return results;
}

}  // namespace lorq
