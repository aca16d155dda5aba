// The neighbour-selection heuristic shared by single inserts and parallel builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lorq::hnsw {

// Candidates are (id, distance to the vector being linked) in ascending order. A candidate is
// kept when no neighbour selected before it is strictly closer to it than the vector being linked
// (so the neighbours point in different directions); candidates discarded that way fill up the
// list in order when fewer than M were kept. A comparison involving NaN is false, so a NaN
// distance never discards a candidate.
template <typename DistanceBetween>
std::vector<uint32_t> select_neighbors(std::span<const std::pair<uint32_t, float>> candidates,
                                       size_t M, const DistanceBetween& distance_between) {
  std::vector<uint32_t> selected;
  if (candidates.size() <= M) {
    selected.reserve(candidates.size());
    for (const auto& [id, d] : candidates) selected.push_back(id);
    return selected;
  }
  selected.reserve(M);
  std::vector<uint32_t> discarded;
  for (const auto& [c, d_c] : candidates) {
    if (selected.size() >= M) {
      discarded.push_back(c);
      continue;
    }
    bool dominated = false;
    for (uint32_t s : selected) {
      if (distance_between(c, s) < d_c) {
        dominated = true;
        break;
      }
    }
    (dominated ? discarded : selected).push_back(c);
  }
  for (size_t i = 0; i < discarded.size() && selected.size() < M; ++i) {
    selected.push_back(discarded[i]);
  }
  return selected;
}

}  // namespace lorq::hnsw
