#include "vector/hnsw/acorn.h"

#include <algorithm>

namespace lorq::hnsw {

void collect_matching_neighbors(const NodeStorage& storage, uint32_t node, size_t level,
                                VisitedList& visited, const SlotPredicate& predicate, size_t cap,
                                std::vector<uint32_t>& out) {
  out.clear();
  if (cap == 0) return;
  auto list_of = [&](uint32_t id) {
    return level == 0 ? storage.neighbors_unchecked(id) : storage.neighbors_at_level(id, level);
  };
  for (uint32_t n : list_of(node)) {
    if (visited.is_visited(n)) continue;
    if (predicate(storage.slot_unchecked(n))) {
      out.push_back(n);
      if (out.size() >= cap) return;
      continue;
    }
    bool complete = true;
    for (uint32_t x : list_of(n)) {
      if (visited.is_visited(x) || !predicate(storage.slot_unchecked(x))) continue;
      if (std::find(out.begin(), out.end(), x) != out.end()) continue;
      out.push_back(x);
      if (out.size() >= cap) {
        complete = false;
        break;
      }
    }
    // Every accepted neighbour of n is now in `out`, and so visited by the search before n is met
    // again: looking through n once more could add nothing.
    if (complete) visited.mark(n);
    if (out.size() >= cap) return;
  }
}

}  // namespace lorq::hnsw
