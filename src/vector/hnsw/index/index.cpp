// HNSWIndex construction, the level generator, distance helpers and neighbour selection.
#include <algorithm>
#include <cmath>
#include <limits>

#include "distance/ops.h"
#include "vector/hnsw/heuristic.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {

HNSWIndex HNSWIndex::create(size_t dimensions, const HNSWParams& params, Metric metric,
                            bool quantized) {
  // Parameters are checked before the storage is built from them.
  if (auto problem = params.validate()) throw HNSWError::invalid_params(*problem);
  // The SQ8 branches of the distance helpers compute squared L2 whatever metric_ says, so another
  // metric would be ranked by the wrong distance.
  if (quantized && metric != Metric::L2) {
    throw HNSWError::invalid_params("SQ8 quantization only supports L2 distance function");
  }
  return HNSWIndex(NodeStorage(dimensions, params.m, params.max_level, quantized), params, metric);
}

HNSWIndex HNSWIndex::from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                                const HNSWParams& params, Metric metric, uint64_t rng_state) {
  // The constructor seeds the generator from params.seed and leaves the entry point empty; both
  // are then overwritten, so later inserts continue the saved level sequence instead of restarting
  // it. Unlike create, this does not validate the parameters.
  HNSWIndex index(std::move(storage), params, metric);
  index.entry_point_ = entry_point;
  index.rng_state_ = rng_state;
  return index;
}

uint8_t HNSWIndex::random_level() {
  // The state advances before the level is derived, so the same starting state always gives the
  // same sequence of levels.
  rng_state_ = next_level_state(rng_state_);
  return level_from_state(rng_state_, params_.ml, params_.max_level);
}

float HNSWIndex::distance_cmp(std::span<const float> vector, uint32_t id) const {
  if (storage_.is_sq8()) {
    if (const auto& params = storage_.sq8_params()) {
      // If the code distance yields no value, the float query is compared with the decoded vector
      // instead.
      if (const auto d = storage_.distance_sq8(params->prepare_query(vector), id)) return *d;
      return storage_.l2_to_decoded_unchecked(vector.data(), id);
    }
    // Without trained parameters there are no codes to compare, so the node is fetched as floats
    // and an absent one becomes an error.
    const auto v = storage_.get_dequantized(id);
    if (!v) throw HNSWError::vector_not_found(id);
    return canonical_distance(l2_distance_squared(vector.data(), v->data(), vector.size()));
  }
  return canonical_distance(distance_for_comparison(metric_, vector.data(),
                                                    storage_.vector_ptr(id), vector.size()));
}

float HNSWIndex::distance_between_cmp(uint32_t a, uint32_t b) const {
  const size_t dims = storage_.dimensions();
  if (storage_.is_sq8()) {
    if (const auto& params = storage_.sq8_params()) {
      // Node a's decoded vector encodes back to its own codes, so its SQ8 distance to node b
      // needs only the codes, norms and code sums both nodes already store.
      const auto& norms = storage_.norms();
      const auto& sums = storage_.sq8_sums();
      // Both ids are checked against both arrays before any codes are read; the error names a if
      // it is out of range, otherwise b.
      if (a >= norms.size() || b >= norms.size() || a >= sums.size() || b >= sums.size()) {
        throw HNSWError::vector_not_found(a >= norms.size() || a >= sums.size() ? a : b);
      }
      const uint32_t dot = int_dot_product(storage_.codes_ptr(a), storage_.codes_ptr(b), dims);
      return params->distance(norms[a], sums[a], norms[b], sums[b], dot);
    }
    // The buffer length counts floats, so dividing by the dimension gives whole vectors: 640
    // floats at 128 dimensions hold nodes 0 to 4. The max avoids dividing by zero.
    const size_t buffered = storage_.training_buffer_len() / std::max<size_t>(dims, 1);
    if (a >= buffered || b >= buffered) throw HNSWError::vector_not_found(a >= buffered ? a : b);
    return canonical_distance(
        l2_distance_squared(storage_.buffered_vector_ptr(a), storage_.buffered_vector_ptr(b), dims));
  }
  // distance_for_comparison with the metric's kernel called directly (the same operations), and
  // for cosine both squared norms taken from the cache.
  const float* va = storage_.vector_ptr(a);
  const float* vb = storage_.vector_ptr(b);
  switch (metric_) {
    case Metric::L2:
      return canonical_distance(l2_distance_squared(va, vb, dims));
    case Metric::InnerProduct:
      // Negated so that a larger product ranks as nearer: products 3 and 1 become -3 and -1.
      return canonical_distance(-dot_product(va, vb, dims));
    case Metric::Cosine:
      break;
  }
  const float dot = dot_product(va, vb, dims);
  const float na = storage_.dot_norm_unchecked(a);
  const float nb = storage_.dot_norm_unchecked(b);
  // A zero vector has no direction, and the division below would be 0/0.
  if (na == 0.0f || nb == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  // The cached norms are squared, hence the roots: dot 6 with norms 4 and 25 gives 1 - 6 / (2 * 5)
  // = 0.4.
  return canonical_distance(1.0f - dot / (std::sqrt(na) * std::sqrt(nb)));
}

void HNSWIndex::remap_slots(std::span<const uint32_t> slots) {
  // Surplus slots are ignored, and nodes beyond a short list keep the slot they had.
  const size_t n = std::min(slots.size(), storage_.len());
  for (size_t i = 0; i < n; ++i) storage_.set_slot(static_cast<uint32_t>(i), slots[i]);
  link_cache_.clear();
}

std::vector<uint32_t> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const NodeDistance> candidates, size_t M) const {
  return select_neighbors(candidates, M,
                          [this](uint32_t a, uint32_t b) { return distance_between_cmp(a, b); });
}

std::vector<uint32_t> HNSWIndex::select_neighbors_heuristic(std::span<const uint32_t> ids,
                                                            size_t M,
                                                            std::span<const float> vector) const {
  // A list that already fits comes back in its given order, with no distance computed.
  if (ids.size() <= M) return std::vector<uint32_t>(ids.begin(), ids.end());
  std::vector<Candidate> scored;
  scored.reserve(ids.size());
  for (uint32_t id : ids) scored.push_back({distance_cmp(vector, id), id});
  return select_sorted(scored, M);
}

std::vector<uint32_t> HNSWIndex::select_neighbors_heuristic_for_node(
    std::span<const uint32_t> ids, size_t M, uint32_t owner) const {
  // Pruning a full list passes M + 1 ids: with M = 16, 17 ids are scored from the owner and 16
  // come back, since discarded ones refill the list.
  if (ids.size() <= M) return std::vector<uint32_t>(ids.begin(), ids.end());
  std::vector<Candidate> scored;
  scored.reserve(ids.size());
  for (uint32_t id : ids) scored.push_back({distance_between_cmp(owner, id), id});
  return select_sorted(scored, M);
}

std::vector<uint32_t> HNSWIndex::select_sorted(std::vector<Candidate>& scored, size_t M) const {
  // The heuristic judges a candidate only against those selected before it, so unsorted input
  // would let a farther node keep out a nearer one.
  std::sort(scored.begin(), scored.end());
  std::vector<NodeDistance> pairs;
  pairs.reserve(scored.size());
  // Candidate puts the distance first, NodeDistance the id.
  for (const auto& c : scored) pairs.emplace_back(c.node_id, c.distance);
  return select_neighbors_heuristic_with_distances(pairs, M);
}

}  // namespace lorq::hnsw
