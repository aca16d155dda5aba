// EdgeStore path queries: has_path and shortest_path.
//
// shortest_path answers what a breadth-first walk from `from` would find: the first path to `to`
// in discovery order, neighbours taken in list order. It gets there without walking everything
// within the path's length of `from`:
//   1. A breadth-first search grows from both ends, a whole level at a time, the smaller frontier
//      first, until the two meet: that gives the length d and each reached node's distance from
//      the end it was reached from.
//   2. The nodes on shortest paths (distance k from `from` and d - k from `to`) are collected
//      level by level, starting at a level both searches labelled and moving outwards along
//      edges between consecutive levels.
//   3. A breadth-first walk from `from` restricted to those nodes assigns the parents. It gives
//      every node on a shortest path the parent the full walk would give it: that parent is the
//      first node of the previous level, in the walk's order, that lists it, and such a node lies
//      on a shortest path itself; restricting the walk keeps the relative order of those nodes.
#include <algorithm>
#include <string>
#include <vector>

#include "vector/store/edge_store.h"

namespace lorq {
namespace {

EdgeDirection reverse(EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Outgoing:
      return EdgeDirection::Incoming;
    case EdgeDirection::Incoming:
      return EdgeDirection::Outgoing;
    case EdgeDirection::Both:
      break;
  }
  return EdgeDirection::Both;
}

// Node labels valid for one search: a label counts only when its stamp is the current one.
struct Labels {
  std::vector<uint32_t> stamp;
  std::vector<uint32_t> value;
  uint32_t epoch = 0;

  void begin(size_t nodes) {
    if (stamp.size() < nodes) {
      stamp.resize(nodes, 0);
      value.resize(nodes, 0);
    }
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
  }
  bool has(uint32_t node) const { return stamp[node] == epoch; }
  void set(uint32_t node, uint32_t v) {
    stamp[node] = epoch;
    value[node] = v;
  }
  // The label, or UINT32_MAX when there is none.
  uint32_t get(uint32_t node) const { return has(node) ? value[node] : UINT32_MAX; }
};

// One side of the search: distances from its end, and its nodes level by level.
struct Side {
  Labels distance;
  std::vector<uint32_t> order;       // nodes in the order reached
  std::vector<size_t> level_starts;  // order[level_starts[k]..level_starts[k + 1]) at distance k

  void begin(size_t nodes, uint32_t start) {
    distance.begin(nodes);
    order.assign(1, start);
    level_starts.assign({0, 1});
    distance.set(start, 0);
  }
  uint32_t radius() const { return static_cast<uint32_t>(level_starts.size() - 2); }
  size_t frontier_size() const { return order.size() - level_starts[level_starts.size() - 2]; }
};

struct PathScratch {
  Side forward, backward;
  Labels on_path;  // value: the distance from `from`
  std::vector<uint32_t> parent;
  std::vector<uint32_t> queue;
  std::vector<std::vector<uint32_t>> levels;  // the nodes of shortest paths, by distance
};

PathScratch& path_scratch() {
  thread_local PathScratch scratch;
  return scratch;
}

}  // namespace

std::optional<uint32_t> EdgeStore::path_length(NodeId from, NodeId to, EdgeDirection direction,
                                               size_t max_depth, std::optional<TypeId> type) const {
  PathScratch& s = path_scratch();
  s.forward.begin(nodes_.size(), from);
  s.backward.begin(nodes_.size(), to);
  if (from == to) return 0;
  const EdgeDirection back = reverse(direction);
  while (s.forward.radius() + s.backward.radius() < max_depth) {
    // Grow the smaller frontier by one level; a node the other side labelled is a meeting.
    const bool grow_forward = s.forward.frontier_size() <= s.backward.frontier_size();
    Side& side = grow_forward ? s.forward : s.backward;
    const Side& other = grow_forward ? s.backward : s.forward;
    const uint32_t level = side.radius() + 1;
    uint32_t best = UINT32_MAX;
    const size_t begin = side.level_starts[side.level_starts.size() - 2];
    const size_t end = side.order.size();
    for (size_t i = begin; i < end; ++i) {
      for_each_step(side.order[i], grow_forward ? direction : back, type, [&](NodeId peer) {
        if (side.distance.has(peer)) return;
        side.distance.set(peer, level);
        side.order.push_back(peer);
        const uint32_t there = other.distance.get(peer);
        if (there != UINT32_MAX) best = std::min(best, level + there);
      });
    }
    side.level_starts.push_back(side.order.size());
    if (best != UINT32_MAX) return best;  // within max_depth: the radii add up to at most it
    if (side.frontier_size() == 0) return std::nullopt;
  }
  return std::nullopt;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                         size_t max_depth, const std::optional<std::string>& type) const {
  if (from_id == to_id) return true;
  const auto from = find_node(from_id);
  const auto to = find_node(to_id);
  if (!from || !to) return false;
  return path_length(*from, *to, direction, max_depth, type_filter(type)).has_value();
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from_id, std::string_view to_id, EdgeDirection direction, size_t max_depth,
    const std::optional<std::string>& type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  const auto from = find_node(from_id);
  const auto to = find_node(to_id);
  if (!from || !to) return std::nullopt;
  const auto want = type_filter(type);
  const auto length = path_length(*from, *to, direction, max_depth, want);
  if (!length) return std::nullopt;
  const uint32_t d = *length;
  PathScratch& s = path_scratch();
  const Labels& ds = s.forward.distance;
  const Labels& dt = s.backward.distance;
  const EdgeDirection back = reverse(direction);

  // 2. The nodes of shortest paths, from a level both sides labelled outwards.
  const uint32_t pivot = std::min(s.forward.radius(), d);
  s.on_path.begin(nodes_.size());
  if (s.levels.size() < d + 1) s.levels.resize(d + 1);
  for (uint32_t k = 0; k <= d; ++k) s.levels[k].clear();
  for (size_t i = s.forward.level_starts[pivot]; i < s.forward.level_starts[pivot + 1]; ++i) {
    const NodeId node = s.forward.order[i];
    if (dt.get(node) == d - pivot) {
      s.on_path.set(node, pivot);
      s.levels[pivot].push_back(node);
    }
  }
  for (uint32_t k = pivot; k > 0; --k) {  // towards `from`: predecessors one level closer
    for (const NodeId node : s.levels[k]) {
      for_each_step(node, back, want, [&](NodeId peer) {
        if (ds.get(peer) == k - 1 && !s.on_path.has(peer)) {
          s.on_path.set(peer, k - 1);
          s.levels[k - 1].push_back(peer);
        }
      });
    }
  }
  for (uint32_t k = pivot; k < d; ++k) {  // towards `to`: successors one level further
    for (const NodeId node : s.levels[k]) {
      for_each_step(node, direction, want, [&](NodeId peer) {
        if (dt.get(peer) == d - k - 1 && !s.on_path.has(peer)) {
          s.on_path.set(peer, k + 1);
          s.levels[k + 1].push_back(peer);
        }
      });
    }
  }

  // 3. The breadth-first walk from `from` over those nodes, stopping when `to` is reached.
  if (s.parent.size() < nodes_.size()) s.parent.resize(nodes_.size());
  s.queue.assign(1, *from);
  bool found = false;
  Labels& reached = s.forward.distance;  // reused as the walk's visited set
  reached.begin(nodes_.size());
  reached.set(*from, 0);
  for (size_t head = 0; head < s.queue.size() && !found; ++head) {
    const NodeId node = s.queue[head];
    for_each_step(node, direction, want, [&](NodeId peer) {
      if (found || !s.on_path.has(peer) || reached.has(peer)) return;
      if (s.on_path.value[peer] != s.on_path.value[node] + 1) return;
      reached.set(peer, 0);
      s.parent[peer] = node;
      s.queue.push_back(peer);
      found = peer == *to;
    });
  }
  std::vector<std::string> path;
  for (NodeId node = *to; node != *from; node = s.parent[node]) path.push_back(names_[node]);
  path.push_back(names_[*from]);
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace lorq
