// Insertion of one vector: level draw, greedy descent, linking with the neighbour heuristic and
// reverse links with pruning.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "distance/ops.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {

uint32_t HNSWIndex::insert(std::span<const float> vector) {
  if (vector.size() != dimensions()) throw HNSWError::dimension_mismatch(dimensions(), vector.size());
  for (float x : vector) {
    if (!std::isfinite(x)) throw HNSWError::invalid_vector();
  }

  const uint32_t id = storage_.allocate_node();
  const uint8_t level = random_level();
  try {
    storage_.set_vector(id, vector);
  } catch (const std::runtime_error& e) {
    throw HNSWError::storage(e.what());
  }
  storage_.set_slot(id, id);
  storage_.set_level(id, level);
  if (level > 0) storage_.allocate_upper_levels(id, level);

  if (!entry_point_) {
    entry_point_ = id;
    return id;
  }

  QueryBuffersLease lease;
  QueryBuffers& buf = *lease;
  const float query_norm = std::sqrt(norm_squared(vector.data(), vector.size()));
  const uint32_t ep = *entry_point_;
  const size_t ep_level = storage_.level(ep);

  std::vector<uint32_t> entries{ep};
  for (size_t lc = ep_level; lc > level; --lc) {
    search_layer_dispatch(vector.data(), query_norm, entries, 1, lc, buf);
    entries.clear();
    for (const auto& c : buf.results) entries.push_back(c.node_id);
  }

  std::vector<NodeDistance> found;
  for (size_t lc = level + 1; lc-- > 0;) {
    search_layer_dispatch(vector.data(), query_norm, entries, params_.ef_construction, lc, buf);
    found.clear();
    for (const auto& c : buf.results) found.emplace_back(c.node_id, c.distance);
    link_level(id, lc, found);
    entries.clear();
    for (const auto& [n, d] : found) entries.push_back(n);
  }

  if (storage_.level(*entry_point_) < level) entry_point_ = id;
  return id;
}

void HNSWIndex::link_level(uint32_t id, size_t level, std::span<const NodeDistance> found) {
  const size_t budget = params_.m_for_level(level);
  const std::vector<uint32_t> chosen = select_neighbors_heuristic_with_distances(found, budget);
  storage_.set_neighbors_at_level(id, level, chosen);

  std::vector<uint32_t> list;
  for (uint32_t other : chosen) {
    const auto current = storage_.neighbors_at_level(other, level);
    if (std::find(current.begin(), current.end(), id) != current.end()) continue;
    list.assign(current.begin(), current.end());
    list.push_back(id);
    if (list.size() > budget) list = select_neighbors_heuristic_for_node(list, budget, other);
    storage_.set_neighbors_at_level(other, level, list);
  }
}

}  // namespace lorq::hnsw
