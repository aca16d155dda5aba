#include "vector/store/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "distance/ops.h"
#include "util/error.h"

namespace lorq {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline float canonical(float d) { return d != d ? kNaN : d; }

// Slots whose distances are computed by one batch-kernel call.
constexpr uint32_t kScanBlock = 1024;

// The reported distance of one record from its raw kernel result (l2 squared for L2, the dot
// product otherwise), with the metric fixed at compile time. Cosine reuses the record's stored
// squared norm, which is bit-identical to recomputing it.
template <Metric M>
inline float finish_distance(float raw, float query_norm, float v_norm_squared) {
  if constexpr (M == Metric::L2) {
    return std::sqrt(raw);
  } else if constexpr (M == Metric::Cosine) {
    if (query_norm == 0.0f || v_norm_squared == 0.0f) return kNaN;
    return canonical(1.0f - raw / (query_norm * std::sqrt(v_norm_squared)));
  } else {
    return canonical(-raw);
  }
}

// finish_distance over a block, in place; `norms` (the records' squared norms) is read for
// Cosine only. The vector path performs the same IEEE operations in the same order.
template <Metric M>
void finish_block(float* dist, const float* norms, size_t count, float query_norm) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 nan = _mm_set1_ps(kNaN);
  // d != d ? NaN : d
  const auto canonical4 = [nan](__m128 d) {
    const __m128 unordered = _mm_cmpunord_ps(d, d);
    return _mm_or_ps(_mm_andnot_ps(unordered, d), _mm_and_ps(unordered, nan));
  };
  for (; i + 4 <= count; i += 4) {
    const __m128 raw = _mm_loadu_ps(dist + i);
    __m128 d;
    if constexpr (M == Metric::L2) {
      d = _mm_sqrt_ps(raw);
    } else if constexpr (M == Metric::Cosine) {
      const __m128 ns = _mm_loadu_ps(norms + i);
      const __m128 quotient =
          _mm_div_ps(raw, _mm_mul_ps(_mm_set1_ps(query_norm), _mm_sqrt_ps(ns)));
      d = canonical4(_mm_sub_ps(_mm_set1_ps(1.0f), quotient));
      __m128 zero_norm = _mm_cmpeq_ps(ns, _mm_setzero_ps());
      if (query_norm == 0.0f) zero_norm = _mm_castsi128_ps(_mm_set1_epi32(-1));
      d = _mm_or_ps(_mm_andnot_ps(zero_norm, d), _mm_and_ps(zero_norm, nan));
    } else {
      d = canonical4(_mm_xor_ps(raw, _mm_set1_ps(-0.0f)));
    }
    _mm_storeu_ps(dist + i, d);
  }
#endif
  for (; i < count; ++i) {
    dist[i] = finish_distance<M>(dist[i], query_norm, M == Metric::Cosine ? norms[i] : 0.0f);
  }
}

// The query copied to 64-byte-aligned storage owned by the calling thread: the kernels load it
// once per row, and loads that straddle cache lines cost about twice as much.
const float* aligned_query(std::span<const float> query) {
  struct Buffer {
    float* data = nullptr;
    size_t capacity = 0;
    ~Buffer() {
      if (data) ::operator delete[](data, std::align_val_t{64});
    }
  };
  thread_local Buffer buffer;
  if (query.empty()) return query.data();
  if (buffer.capacity < query.size()) {
    const size_t capacity = (query.size() + 15) / 16 * 16;
    float* data =
        static_cast<float*>(::operator new[](capacity * sizeof(float), std::align_val_t{64}));
    if (buffer.data) ::operator delete[](buffer.data, std::align_val_t{64});
    buffer.data = data;
    buffer.capacity = capacity;
  }
  std::memcpy(buffer.data, query.data(), query.size() * sizeof(float));
  return buffer.data;
}

// Calls sink(first_slot, distances, count) for runs of live slots, in ascending slot order:
// distances[i] belongs to slot first_slot + i. Walks the vector chunks;
// each run of consecutive live slots inside one chunk (contiguous in memory, at most kScanBlock
// long) goes through one batch-kernel call. Tombstoned slots, slots without a record and records
// without a dense vector are never read.
template <Metric M, typename Sink>
void scan_live(const RecordStore& records, const float* query, size_t dims, float query_norm,
               Sink&& sink) {
  const uint32_t slots = records.slot_count();
  constexpr uint32_t kChunkSlots = RecordStore::vector_chunk_slots();
  auto dead = records.deleted().begin();
  const auto dead_end = records.deleted().end();
  float dist[kScanBlock];
  float norms[kScanBlock];
  uint32_t slot = 0;
  while (slot < slots) {
    while (dead != dead_end && *dead < slot) ++dead;
    const uint32_t next_dead = dead != dead_end ? *dead : std::numeric_limits<uint32_t>::max();
    if (next_dead == slot || !records.has_dense_vector(slot)) {
      ++slot;
      continue;
    }
    const uint32_t chunk_end = std::min(slots, (slot / kChunkSlots + 1) * kChunkSlots);
    const uint32_t limit = std::min({chunk_end, slot + kScanBlock, next_dead});
    uint32_t end = slot + 1;
    while (end < limit && records.has_dense_vector(end)) ++end;
    const uint32_t count = end - slot;

    const float* base = records.vector_at(slot);
    if constexpr (M == Metric::L2) {
      l2_distance_squared_batch(query, base, dims, count, dims, dist);
    } else {
      dot_product_batch(query, base, dims, count, dims, dist);
    }
    if constexpr (M == Metric::Cosine) {
      for (uint32_t i = 0; i < count; ++i) norms[i] = records.norm_squared_at(slot + i);
    }
    finish_block<M>(dist, norms, count, query_norm);
    sink(slot, static_cast<const float*>(dist), count);
    slot = end;
  }
}

// The first index in [i, count) whose distance has a total-order key below `bound`, or count.
// Most distances of a scan lose against the k-th best, so they are tested four at a time.
inline uint32_t skip_keys_at_least(const float* dist, uint32_t i, uint32_t count, int32_t bound) {
#if defined(__SSE2__)
  const __m128i bound4 = _mm_set1_epi32(bound);
  for (; i + 4 <= count; i += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dist + i));
    // total_order_key, lane-wise
    const __m128i keys = _mm_xor_si128(bits, _mm_srli_epi32(_mm_srai_epi32(bits, 31), 1));
    if (_mm_movemask_epi8(_mm_cmplt_epi32(keys, bound4)) != 0) break;
  }
#endif
  for (; i < count && total_order_key(dist[i]) >= bound; ++i) {
  }
  return i;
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
std::vector<SlotHit> scan(const RecordStore& records, std::span<const float> query_in, size_t k) {
  const size_t n = records.len();
  const size_t dims = query_in.size();
  const float* query = aligned_query(query_in);
  const float query_norm = std::sqrt(norm_squared(query, dims));
  std::vector<SlotHit> out;

  if (k <= (n - 1) / 4) {
    // n > 4k: keep the k best in a bounded max-heap instead of materialising every distance.
    std::vector<KeyedHit> heap;
    heap.reserve(k);
    scan_live<M>(records, query, dims, query_norm,
                 [&](uint32_t first, const float* dist, uint32_t count) {
                   uint32_t i = 0;
                   for (; i < count && heap.size() < k; ++i) {
                     heap.push_back({total_order_key(dist[i]), first + i, dist[i]});
                     std::push_heap(heap.begin(), heap.end(), keyed_less);
                   }
                   // The heap is full. Every slot in it is smaller than the ones still to come,
                   // so a hit beats the worst kept one exactly when its key is smaller.
                   int32_t worst = heap.front().key;
                   for (; (i = skip_keys_at_least(dist, i, count, worst)) < count; ++i) {
                     std::pop_heap(heap.begin(), heap.end(), keyed_less);
                     heap.back() = {total_order_key(dist[i]), first + i, dist[i]};
                     std::push_heap(heap.begin(), heap.end(), keyed_less);
                     worst = heap.front().key;
                   }
                 });
    std::sort_heap(heap.begin(), heap.end(), keyed_less);
    out.reserve(heap.size());
    for (const auto& h : heap) out.emplace_back(h.slot, h.distance);
    return out;
  }

  std::vector<KeyedHit> all;
  all.reserve(n);
  scan_live<M>(records, query, dims, query_norm,
               [&](uint32_t first, const float* dist, uint32_t count) {
                 for (uint32_t i = 0; i < count; ++i) {
                   all.push_back({total_order_key(dist[i]), first + i, dist[i]});
                 }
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
  if (!all_finite(query.data(), query.size())) {
    throw StoreError("Query vector contains invalid values (NaN or Infinity)");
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

std::vector<SlotHit> rescore_results(const RecordStore& records, std::span<const float> query,
                                     std::span<const SlotHit> hits, size_t k, Metric metric) {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotHit> out;
  out.reserve(hits.size());
  // The rows are scattered: each is fetched a few hits ahead of its use.
  constexpr size_t kAhead = 4;
  const auto fetch = [&](size_t i) {
    const uint32_t slot = hits[i].first;
    if (records.has_record(slot)) records.prefetch_vector(slot);
  };
  for (size_t i = 0; i < std::min(kAhead, hits.size()); ++i) fetch(i);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i + kAhead < hits.size()) fetch(i + kAhead);
    const uint32_t slot = hits[i].first;
    if (!records.is_live(slot) || !records.has_record(slot)) continue;
    out.emplace_back(slot, compute_distance(metric, query, records.vector_at(slot), query_norm));
  }
  std::stable_sort(out.begin(), out.end(), [](const SlotHit& a, const SlotHit& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  });
  if (out.size() > k) out.resize(k);
  return out;
}

const Json& SearchResult::metadata_or_empty() const {
  static const Json kEmpty = Json::object();
  return metadata ? *metadata : kEmpty;
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotHit> hits) {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const auto& [slot, distance] : hits) {
    auto rec = records.get_by_slot(slot);
    if (!rec) continue;
    // An empty document is reported as absent (both read as {}): the result then needs no
    // reference to it, and its conversion later reads no record memory.
    const MetadataPtr& meta = *rec->metadata;
    results.emplace_back(*rec->id, distance, is_empty_metadata(meta) ? nullptr : meta);
  }
  return results;
}

}  // namespace lorq
