// The neighbour-selection heuristic shared by single inserts and parallel builds.
#pragma once

#include <algorithm>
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
//
// This form writes the selection into `out` (replacing its contents) and uses `discarded` as
// scratch space. When `compared` is given, compared[i] receives how many selected neighbours
// candidate i was compared with (they are out[0], out[1], ... in that order; a candidate discarded
// for its direction was kept out by the last of them); it stays 0 for candidates never judged.
// Returns how many leading entries of `out` were selected (the rest filled up the list).
template <typename DistanceBetween>
size_t select_neighbors_into(std::span<const std::pair<uint32_t, float>> candidates, size_t M,
                             const DistanceBetween& distance_between, std::vector<uint32_t>& out,
                             std::vector<uint32_t>& discarded,
                             std::vector<uint32_t>* compared = nullptr) {
  out.clear();
  if (compared) compared->assign(candidates.size(), 0);
  if (candidates.size() <= M) {
    for (const auto& [id, d] : candidates) out.push_back(id);
    return out.size();
  }
  discarded.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& [c, d_c] = candidates[i];
    if (out.size() >= M) {
      discarded.push_back(c);
      continue;
    }
    bool dominated = false;
    size_t n = 0;
    while (n < out.size() && !dominated) dominated = distance_between(c, out[n++]) < d_c;
    if (compared) (*compared)[i] = static_cast<uint32_t>(n);
    (dominated ? discarded : out).push_back(c);
  }
  const size_t kept = out.size();
  for (size_t i = 0; i < discarded.size() && out.size() < M; ++i) out.push_back(discarded[i]);
  return kept;
}

template <typename DistanceBetween>
std::vector<uint32_t> select_neighbors(std::span<const std::pair<uint32_t, float>> candidates,
                                       size_t M, const DistanceBetween& distance_between) {
  std::vector<uint32_t> selected;
  std::vector<uint32_t> discarded;
  selected.reserve(std::min(M, candidates.size()));
  select_neighbors_into(candidates, M, distance_between, selected, discarded);
  return selected;
}

}  // namespace lorq::hnsw
