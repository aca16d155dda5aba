// Filtered graph search support: the slot predicate and the neighbour collector that reaches
// matching nodes through non-matching ones.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/query_buffers.h"

namespace lorq::hnsw {

// A non-owning reference to a callable bool(uint32_t slot). The callable must be pure, cheap and
// safe to call from several threads at once, and must outlive the reference.
class SlotPredicate {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SlotPredicate>>>
  SlotPredicate(const F& f)  // NOLINT: implicit on purpose, like a function reference
      : object_(&f), call_([](const void* o, uint32_t slot) {
          return static_cast<bool>((*static_cast<const F*>(o))(slot));
        }) {}

  bool operator()(uint32_t slot) const { return call_(object_, slot); }

 private:
  const void* object_;
  bool (*call_)(const void*, uint32_t);
};

// Appends to `out` the unvisited neighbours of `node` at `level` whose slot the predicate accepts;
// for a neighbour that is rejected, its own unvisited accepted neighbours are taken instead (one
// hop further). Stops once `out` holds `cap` ids. A rejected neighbour is marked visited once all
// of its own unvisited accepted neighbours are in `out`, so that later calls skip it: the caller is
// expected to visit everything put in `out`. Rejected nodes are never scored.
void collect_matching_neighbors(const NodeStorage& storage, uint32_t node, size_t level,
                                VisitedList& visited, const SlotPredicate& predicate, size_t cap,
                                std::vector<uint32_t>& out);

}  // namespace lorq::hnsw
