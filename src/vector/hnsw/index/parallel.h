// ParallelBuilder: builds a whole graph from many vectors on the worker pool.
//
// Levels are drawn first, exactly as the same number of single inserts would draw them; the first
// 512 nodes are linked one after another on the calling thread (so the result for up to 512
// vectors depends only on the input and the seed), the rest in parallel with per-node locks, while
// searches ignore nodes that are not yet completely inserted. Overfull lists are pruned once at the
// end, in parallel, and the tables are converted into an ordinary HNSWIndex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "distance/ops.h"
#include "types/metric.h"
#include "vector/hnsw/index/index.h"
#include "vector/hnsw/storage/neighbor_storage.h"
#include "vector/hnsw/types.h"

namespace lorq::hnsw {

class ParallelBuilder {
 public:
  static constexpr size_t kSequentialPrefix = 512;
  static constexpr uint32_t kNoEntryPoint = UINT32_MAX;

  // Vectors are checked by the caller; `vectors` holds n x dimensions floats.
  // With `use_quantization` the finished graph keeps SQ8 codes; distances while building are
  // always those of the float vectors.
  ParallelBuilder(size_t dimensions, const HNSWParams& params, Metric metric,
                  std::vector<float> vectors, bool use_quantization = false);

  HNSWIndex build();

  const std::vector<uint8_t>& levels() const { return levels_; }

 private:
  struct Scratch;

  void allocate_all_nodes();
  void insert_node(uint32_t id, bool use_ready_filter, Scratch& scratch);
  template <typename K>
  void search_layer(const float* query, float query_norm, std::span<const uint32_t> entries,
                    size_t ef, size_t level, bool use_ready_filter, Scratch& scratch) const;
  void search_layer_dispatch(const float* query, float query_norm,
                             std::span<const uint32_t> entries, size_t ef, size_t level,
                             bool use_ready_filter, Scratch& scratch) const;
  std::vector<uint32_t> select_with_distances(std::span<const NodeDistance> candidates,
                                              size_t M) const;
  std::vector<uint32_t> select_for(uint32_t owner, std::span<const uint32_t> ids, size_t M) const;
  void connect(uint32_t other, size_t level, uint32_t id);
  void maybe_update_entry_point(uint32_t id);
  void prune_all_overflows();
  HNSWIndex into_index();

  const float* vec(uint32_t id) const { return vectors_.data() + static_cast<size_t>(id) * dims_; }
  float distance_between(uint32_t a, uint32_t b) const {
    if (metric_ == Metric::Cosine) {
      // cosine_distance(a, b) with both squared norms from the cache: the same bits.
      const float dot = dot_product(vec(a), vec(b), dims_);
      if (norm_sq_[a] == 0.0f || norm_sq_[b] == 0.0f) return std::numeric_limits<float>::quiet_NaN();
      return canonical_distance(1.0f - dot / (norms_[a] * norms_[b]));
    }
    return canonical_distance(distance_for_comparison(metric_, vec(a), vec(b), dims_));
  }

  size_t dims_;
  bool quantize_ = false;
  std::vector<float> vectors_;
  std::vector<float> norms_;    // sqrt(dot(v, v)), for cosine queries
  std::vector<float> norm_sq_;  // dot(v, v)
  std::vector<uint8_t> levels_;
  std::unique_ptr<NeighborStorage> neighbors_;
  AtomicBitVec ready_;
  AtomicBitVec needs_pruning_;
  std::atomic<uint32_t> entry_point_{kNoEntryPoint};
  HNSWParams params_;
  Metric metric_;
  std::atomic<uint64_t> rng_state_;
};

// Builds a graph over `vectors` (each of `dimensions` floats). Node i holds vectors[i] and its slot
// is i. Throws HNSWError for bad parameters, a wrong length (DimensionMismatch) or a non-finite
// value (InvalidVector) before anything is built.
HNSWIndex build_parallel(size_t dimensions, const HNSWParams& params, Metric metric,
                         bool use_quantization, std::span<const std::vector<float>> vectors);
// The same over n x dimensions contiguous floats.
HNSWIndex build_parallel_flat(size_t dimensions, const HNSWParams& params, Metric metric,
                              bool use_quantization, std::vector<float> flat);

}  // namespace lorq::hnsw
