/*
 * Keeps a directed multigraph as numbers: names and types are interned, and an edge is stored as
 * two entries, one in its source's outgoing list and one in its target's incoming list, sharing
 * one metadata slot. Writes must therefore change both lists, the per-type count and the total
 * together, and may release an end only once its lists are up to date. Queries turn IDs into
 * numbers, scan the lists and build strings again only for results. Traversals share one
 * breadth-first walk whose visited marks live in per-thread scratch, and subgraph reads those
 * marks after the walk. Saving writes the outgoing lists, and loading replays them through
 * add_edge.
 */
#include "vector/store/edge_store.h"

#include <algorithm>
#include <string>
#include <utility>

#include "util/encoding.h"
#include "util/error.h"

namespace lorq {
namespace {

// The smallest encoded edge: three empty strings (one length byte each), the weight and the
// metadata tag.
constexpr size_t kMinEncodedEdge = 3 + 4 + 1;

// Per-thread scratch of the breadth-first walks: a visited set stamped with a walk number (so it
// is cleared by bumping the number, not by writing) and the queue. Reused by every walk on the
// thread, whatever store it walks.
struct WalkScratch {
  // Indexed by node number; a node is visited when its stamp equals the current epoch. Zero means
  // never visited, so epoch must not be 0 during a walk.
  std::vector<uint32_t> stamp;
  std::vector<std::pair<uint32_t, uint32_t>> queue;  // (node, depth)
  uint32_t epoch = 0;

  // Must run before any mark, because mark indexes stamp without a bounds check. Stamps left by
  // earlier walks, even of another store, hold older epochs and so read as unvisited.
  void begin(size_t nodes) {
    if (stamp.size() < nodes) stamp.resize(nodes, 0);
    // When the 32-bit counter wraps to 0, old stamps could match epochs about to be handed out
    // again, so the whole array is zeroed and counting restarts at 1.
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
    queue.clear();
  }
  // Marks `node` visited; false when it already was.
  bool mark(uint32_t node) {
    if (stamp[node] == epoch) return false;
    stamp[node] = epoch;
    return true;
  }
  // Stays meaningful after a walk ends, until the next begin on the same thread.
  bool visited(uint32_t node) const { return stamp[node] == epoch; }
};

// One object per thread, so a walk started from inside another walk's visit callback would clear
// the outer queue and change its epoch. Callbacks must not start walks.
WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

[[noreturn]] void decode_failure(const std::string& what) {
  throw StoreError("Failed to deserialize EdgeStore: " + what);
}

}  // namespace

std::optional<EdgeStore::NodeId> EdgeStore::find_node(std::string_view id) const {
  return node_index_.find(id, names_);
}

EdgeStore::NodeId EdgeStore::intern_node(std::string_view id) {
  // An ID that already has a number keeps it, so interning twice creates nothing.
  if (const auto found = node_index_.find(id, names_)) return *found;
  NodeId node;
  // Prefers a released number, whose lists are already empty. Otherwise nodes_ and names_ grow
  // together, which keeps a number valid as an index into both.
  if (!free_nodes_.empty()) {
    node = free_nodes_.back();
    free_nodes_.pop_back();
    names_[node] = std::string(id);
  } else {
    node = static_cast<NodeId>(nodes_.size());
    nodes_.emplace_back();
    names_.emplace_back(id);
  }
  // The name is in names_ by now, so the index is handed a table that already holds it.
  node_index_.insert(id, node, names_);
  return node;
}

// Safe to call for a node that still has edges or was released before; both cases return early.
// Callers need this because one peer can turn up several times in a removal.
void EdgeStore::maybe_release_node(NodeId node) {
  Node& n = nodes_[node];
  if (!n.out.empty() || !n.in.empty()) return;
  // A released node's name is empty, so the lookup finds nothing or a different node whose ID
  // really is empty. Without this test the number would enter free_nodes_ twice and later be given
  // to two IDs.
  if (node_index_.find(names_[node], names_) != node) return;  // released already
  // Swapping with a temporary gives the capacity back, which clear() would not do.
  std::vector<Adjacent>().swap(n.out);
  std::vector<Adjacent>().swap(n.in);
  // The name is the lookup key, so the index entry has to go before the string is emptied.
  node_index_.erase(names_[node], names_);
  std::string().swap(names_[node]);
  free_nodes_.push_back(node);
}

std::optional<EdgeStore::TypeId> EdgeStore::type_filter(
    const std::optional<std::string>& type) const {
  if (!type) return std::nullopt;
  const auto it = type_ids_.find(std::string_view(*type));
  // An unknown type has to give a value rather than nullopt, since callers read nullopt as "any
  // type" and would return every edge.
  return it == type_ids_.end() ? kNoType : it->second;
}

// Type numbers are never reused or dropped: when the last edge of a type goes, its count falls to
// 0 and its name stays. types_ and type_counts_ grow together, indexed by the same number.
EdgeStore::TypeId EdgeStore::intern_type(std::string_view type) {
  if (const auto it = type_ids_.find(type); it != type_ids_.end()) return it->second;
  const auto id = static_cast<TypeId>(types_.size());
  types_.emplace_back(type);
  type_counts_.push_back(0);
  type_ids_.emplace(types_.back(), id);
  return id;
}

// Takes ownership of the value and returns its slot. An edge without metadata uses no slot, just
// the kNoMetadata marker.
uint32_t EdgeStore::store_metadata(std::optional<nlohmann::json> metadata) {
  if (!metadata) return kNoMetadata;
  if (!free_metadata_.empty()) {
    const uint32_t slot = free_metadata_.back();
    free_metadata_.pop_back();
    metadata_[slot] = std::move(metadata);
    return slot;
  }
  metadata_.push_back(std::move(metadata));
  return static_cast<uint32_t>(metadata_.size() - 1);
}

// To be called once per edge, not once per entry: both entries name the same slot, and a second
// release would let two later edges share it.
void EdgeStore::release_metadata(uint32_t slot) {
  if (slot == kNoMetadata) return;
  // Frees the JSON value now; the slot itself remains for reuse, so other slot numbers do not
  // shift.
  metadata_[slot].reset();
  free_metadata_.push_back(slot);
}

// The first match is enough because a list holds at most one entry per peer and type. Removing b
// from [a, b, c, d] gives [a, d, c]. The cost is linear in the list's length.
bool EdgeStore::swap_remove(std::vector<Adjacent>& list, NodeId peer, TypeId type) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].peer == peer && list[i].type == type) {
      list[i] = list.back();
      list.pop_back();
      return true;
    }
  }
  return false;
}

// The bookkeeping half of a removal, run once per edge; the caller takes the two list entries out
// itself.
void EdgeStore::note_edge_removed(TypeId type, uint32_t metadata) {
  release_metadata(metadata);
  --type_counts_[type];
  if (edge_count_ > 0) --edge_count_;
}

// An entry knows only its peer, so the caller supplies both ends in the edge's own direction: for
// an incoming entry the peer is `from`. The metadata is copied, so the result does not depend on
// later writes.
Edge EdgeStore::edge_of(NodeId from, NodeId to, const Adjacent& entry) const {
  Edge edge;
  edge.from_id = names_[from];
  edge.to_id = names_[to];
  edge.edge_type = types_[entry.type];
  edge.weight = entry.weight;
  if (entry.metadata != kNoMetadata) edge.metadata = metadata_[entry.metadata];
  return edge;
}

bool EdgeStore::add_edge(Edge edge) {
  // Both ends are interned before any reference into nodes_ is taken, since interning can grow
  // that vector and move its elements.
  const NodeId from = intern_node(edge.from_id);
  const NodeId to = intern_node(edge.to_id);
  const TypeId type = intern_type(edge.edge_type);
  for (Adjacent& entry : nodes_[from].out) {
    if (entry.peer != to || entry.type != type) continue;
    // Replaced in place; the incoming entry shares the metadata slot and takes the weight.
    entry.weight = edge.weight;
    // Releasing first puts the old slot on top of the free list, so new metadata lands in the same
    // slot. If the new edge has none, the entry gets kNoMetadata, and the incoming entry must be
    // told so as well.
    release_metadata(entry.metadata);
    entry.metadata = store_metadata(std::move(edge.metadata));
    for (Adjacent& back : nodes_[to].in) {
      if (back.peer == from && back.type == type) {
        back.weight = entry.weight;
        back.metadata = entry.metadata;
        break;
      }
    }
    return false;
  }
  // The metadata is stored once, and the resulting slot number is copied into both entries.
  const Adjacent entry{to, type, edge.weight, store_metadata(std::move(edge.metadata))};
  nodes_[from].out.push_back(entry);
  nodes_[to].in.push_back(Adjacent{from, type, entry.weight, entry.metadata});
  ++type_counts_[type];
  ++edge_count_;
  return true;
}

// A triple repeated in the batch counts once and its last version wins: a to b of type x with
// weight 1, then with weight 2, returns 1 for an empty store and leaves weight 2.
size_t EdgeStore::add_edges(std::vector<Edge> edges) {
  size_t added = 0;
  for (Edge& edge : edges) added += add_edge(std::move(edge)) ? 1 : 0;
  return added;
}

bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id,
                            std::string_view type_id) {
  const auto from = find_node(from_id);
  const auto to = find_node(to_id);
  const auto type = type_ids_.find(type_id);
  // Lookups here do not intern, so asking to remove an unknown edge adds no node or type.
  if (!from || !to || type == type_ids_.end()) return false;
  std::vector<Adjacent>& out = nodes_[*from].out;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].peer != *to || out[i].type != type->second) continue;
    // Read before the swap below overwrites this entry.
    const uint32_t metadata = out[i].metadata;
    out[i] = out.back();
    out.pop_back();
    swap_remove(nodes_[*to].in, *from, type->second);
    note_edge_removed(type->second, metadata);
    // Release tests for empty lists, so it comes after both entries are gone.
    maybe_release_node(*from);
    if (*to != *from) maybe_release_node(*to);
    return true;
  }
  return false;
}

size_t EdgeStore::remove_all_for(std::string_view id) {
  const auto found = find_node(id);
  if (!found) return 0;
  // The edges are worked through by moving the node's lists into locals, so no list changes while
  // it is being iterated, and the peers are still known for the release pass at the end.
  const NodeId node = *found;
  size_t removed = 0;
  // Outgoing first: a self-loop's incoming entry goes with it, so it is counted once.
  std::vector<Adjacent> out = std::move(nodes_[node].out);
  nodes_[node].out.clear();
  for (const Adjacent& entry : out) {
    swap_remove(nodes_[entry.peer].in, node, entry.type);
    note_edge_removed(entry.type, entry.metadata);
    ++removed;
  }
  // Taken only after the outgoing pass, which has already removed self-loops from this list.
  std::vector<Adjacent> in = std::move(nodes_[node].in);
  nodes_[node].in.clear();
  for (const Adjacent& entry : in) {
    swap_remove(nodes_[entry.peer].out, node, entry.type);
    note_edge_removed(entry.type, entry.metadata);
    ++removed;
  }
  maybe_release_node(node);
  // Peers left without edges are no nodes any more either.
  for (const auto* list : {&out, &in}) {
    // A peer is listed once per edge. With a to b under types x and y, removing a returns 2 and
    // meets b twice: the first call releases it, the second returns early. No number is reassigned
    // in between.
    for (const Adjacent& entry : *list) {
      if (entry.peer != node) maybe_release_node(entry.peer);
    }
  }
  return removed;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view type_id) const {
  const auto from = find_node(from_id);
  const auto to = find_node(to_id);
  const auto type = type_ids_.find(type_id);
  if (!from || !to || type == type_ids_.end()) return std::nullopt;
  // Scans the source's outgoing list, so the cost grows with its out-degree, not with the target's
  // in-degree.
  for (const Adjacent& entry : nodes_[*from].out) {
    if (entry.peer == *to && entry.type == type->second) return edge_of(*from, *to, entry);
  }
  return std::nullopt;
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id,
                                          const std::optional<std::string>& type) const {
  return get_edges(id, EdgeDirection::Outgoing, type);
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id,
                                          const std::optional<std::string>& type) const {
  return get_edges(id, EdgeDirection::Incoming, type);
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       const std::optional<std::string>& type) const {
  std::vector<Edge> out;
  const auto node = find_node(id);
  if (!node) return out;
  const auto want = type_filter(type);
  const Node& n = nodes_[*node];
  if (direction != EdgeDirection::Incoming) {
    for (const Adjacent& entry : n.out) {
      if (!want || entry.type == *want) out.push_back(edge_of(*node, entry.peer, entry));
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    // Self-loops are skipped only for Both, where the outgoing pass has listed them. With Incoming
    // alone this is their only chance to appear.
    const bool skip_loops = direction == EdgeDirection::Both;
    for (const Adjacent& entry : n.in) {
      if (want && entry.type != *want) continue;
      if (skip_loops && entry.peer == *node) continue;
      out.push_back(edge_of(entry.peer, *node, entry));
    }
  }
  return out;
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              const std::optional<std::string>& type) const {
  std::vector<std::string> out;
  const auto node = find_node(id);
  if (!node) return out;
  const auto want = type_filter(type);
  const Node& n = nodes_[*node];
  // Unlike get_edges and node_degree, self-loops are not skipped for Both. With edges a to a and a
  // to b, the neighbors of a are a, b, a, while its degree is 2.
  auto collect = [&](const std::vector<Adjacent>& list) {
    for (const Adjacent& entry : list) {
      if (!want || entry.type == *want) out.push_back(names_[entry.peer]);
    }
  };
  if (direction != EdgeDirection::Incoming) collect(n.out);
  if (direction != EdgeDirection::Outgoing) collect(n.in);
  return out;
}

size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                              const std::optional<std::string>& type) const {
  const auto node = find_node(id);
  if (!node) return 0;
  const auto want = type_filter(type);
  const Node& n = nodes_[*node];
  size_t degree = 0;
  if (direction != EdgeDirection::Incoming) {
    for (const Adjacent& entry : n.out) degree += (!want || entry.type == *want) ? 1 : 0;
  }
  if (direction != EdgeDirection::Outgoing) {
    const bool skip_loops = direction == EdgeDirection::Both;
    for (const Adjacent& entry : n.in) {
      if ((!want || entry.type == *want) && !(skip_loops && entry.peer == *node)) ++degree;
    }
  }
  return degree;
}

// Breadth-first from `start`: every node first reached within max_depth steps is handed to
// visit(node, depth, reached_from, entry, outgoing) once, in discovery order; the walk stops when
// visit returns true. `start` counts as visited (even with max_depth 0).
template <typename Visit>
void EdgeStore::walk(NodeId start, EdgeDirection direction, size_t max_depth,
                     std::optional<TypeId> type, Visit&& visit) const {
  WalkScratch& s = walk_scratch();
  // Sized to nodes_, so every peer number is a valid stamp index.
  s.begin(nodes_.size());
  s.mark(start);
  // Comes after marking start, because subgraph relies on start being visited even at depth 0.
  if (max_depth == 0) return;
  s.queue.emplace_back(start, 0);
  // The queue is never popped; head moves along it while scan appends, so depths come out in
  // non-decreasing order.
  for (size_t head = 0; head < s.queue.size(); ++head) {
    // Copied, not referenced: appending to the queue in scan may reallocate it.
    const auto [node, depth] = s.queue[head];
    // Nodes at the limit are reported but not expanded.
    if (depth >= max_depth) continue;
    const Node& n = nodes_[node];
    auto scan = [&](const std::vector<Adjacent>& list, bool outgoing) {
      for (const Adjacent& entry : list) {
        if (type && entry.type != *type) continue;
        // Marking on discovery, not on expansion, gives each node its smallest depth and a single
        // visit. With a to b, b to c and a to c, c is reported once at depth 1.
        if (!s.mark(entry.peer)) continue;
        if (visit(entry.peer, depth + 1, node, entry, outgoing)) return true;
        s.queue.emplace_back(entry.peer, depth + 1);
      }
      return false;
    };
    // For Both, outgoing entries go first, so a peer joined to this node in both directions is
    // reported through the outgoing edge.
    if (direction != EdgeDirection::Incoming && scan(n.out, true)) return;
    if (direction != EdgeDirection::Outgoing && scan(n.in, false)) return;
  }
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, EdgeDirection direction,
                                             size_t max_depth,
                                             const std::optional<std::string>& type) const {
  std::vector<std::string> out;
  const auto node = find_node(start);
  if (!node) return out;
  walk(*node, direction, max_depth, type_filter(type),
       [&](NodeId reached, uint32_t, NodeId, const Adjacent&, bool) {
         out.push_back(names_[reached]);
         // Returning false keeps the walk going until the depth limit or the last reachable node.
         return false;
       });
  return out;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start, EdgeDirection direction,
                                                    size_t max_depth,
                                                    const std::optional<std::string>& type) const {
  std::vector<TraversalHit> out;
  const auto node = find_node(start);
  if (!node) return out;
  walk(*node, direction, max_depth, type_filter(type),
       [&](NodeId reached, uint32_t depth, NodeId from, const Adjacent& entry, bool outgoing) {
         // The edge is given as stored, not as walked: through an incoming entry the walk went
         // against the arrow, so the reached node is the source.
         out.push_back(TraversalHit{
             names_[reached], depth,
             outgoing ? edge_of(from, reached, entry) : edge_of(reached, from, entry)});
         return false;
       });
  return out;
}

Subgraph EdgeStore::subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                             const std::optional<std::string>& type) const {
  Subgraph out;
  const auto start = find_node(id);
  if (!start) {
    // An unknown ID still gives a subgraph holding just that ID and no edges.
    out.node_ids.emplace_back(id);
    return out;
  }
  const auto want = type_filter(type);
  // Seeded with start, which the walk marks but does not pass to visit.
  std::vector<NodeId> members{*start};
  walk(*start, direction, max_depth, want,
       [&](NodeId reached, uint32_t, NodeId, const Adjacent&, bool) {
         members.push_back(reached);
         return false;
       });
  // Every edge with both ends in the set is in the outgoing list of its source, which is in the
  // set: scanning those lists finds each edge exactly once.
  const WalkScratch& in_set = walk_scratch();
  // Membership comes from the stamps the walk just left, so no other walk may run on this thread
  // before this loop ends. Edges the walk did not follow count too: from a at depth 1, with a to
  // b, a to c and b to c, all three are returned.
  for (const NodeId node : members) {
    out.node_ids.push_back(names_[node]);
    for (const Adjacent& entry : nodes_[node].out) {
      if ((!want || entry.type == *want) && in_set.visited(entry.peer)) {
        out.edges.push_back(edge_of(node, entry.peer, entry));
      }
    }
  }
  return out;
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<std::string> out;
  for (size_t t = 0; t < types_.size(); ++t) {
    // Skips types whose edges have all been removed; the rest come in the order they were first
    // interned.
    if (type_counts_[t] > 0) out.push_back(types_[t]);
  }
  return out;
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string> out;
  for (size_t node = 0; node < nodes_.size(); ++node) {
    // Released numbers have two empty lists and are passed over. The order is by number, and since
    // numbers are reused it need not be the order of first use.
    if (!nodes_[node].out.empty() || !nodes_[node].in.empty()) out.push_back(names_[node]);
  }
  return out;
}

std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> out;
  // Exact, because an edge sits in one outgoing list only.
  out.reserve(edge_count_);
  for (size_t node = 0; node < nodes_.size(); ++node) {
    for (const Adjacent& entry : nodes_[node].out) {
      out.push_back(edge_of(static_cast<NodeId>(node), entry.peer, entry));
    }
  }
  return out;
}

std::vector<EdgeKey> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeKey> out;
  const auto found = find_node(id);
  if (!found) return out;
  const Node& n = nodes_[*found];
  for (const Adjacent& entry : n.out) {
    // Keys hold copies of the names, so they stay usable after the edges or the node are removed.
    out.push_back(EdgeKey{names_[*found], names_[entry.peer], types_[entry.type]});
  }
  for (const Adjacent& entry : n.in) {
    if (entry.peer == *found) continue;  // a self-loop, listed once above
    out.push_back(EdgeKey{names_[entry.peer], names_[*found], types_[entry.type]});
  }
  return out;
}

std::vector<uint8_t> EdgeStore::to_bytes() const {
  CompactWriter w;
  // The reader takes exactly this many records, so edge_count_ has to match the total length of
  // the outgoing lists.
  w.varint(edge_count_);
  // Node by node, each outgoing list in its order: loading the blob rebuilds those lists as
  // they were.
  for (size_t node = 0; node < nodes_.size(); ++node) {
    for (const Adjacent& entry : nodes_[node].out) {
      w.str(names_[node]);
      w.str(names_[entry.peer]);
      w.str(types_[entry.type]);
      w.f32(entry.weight);
      const bool has_metadata = entry.metadata != kNoMetadata;
      w.option_tag(has_metadata);
      // The record ends at the tag when there is no metadata; the reader likewise skips the text.
      if (!has_metadata) continue;
      std::string text;
      try {
        // dump() throws when a string in the JSON is not valid UTF-8; the error is passed on as a
        // StoreError.
        text = metadata_[entry.metadata]->dump();
      } catch (const nlohmann::json::exception& e) {
        throw StoreError(std::string("Failed to serialize edge metadata: ") + e.what());
      }
      w.str(text);
    }
  }
  return w.take();
}

EdgeStore EdgeStore::from_bytes(std::span<const uint8_t> bytes) {
  EdgeStore store;
  try {
    CompactReader in(bytes);
    // A record takes at least 3 + 4 + 1 = 8 bytes, so 80 remaining bytes can hold no more than 10
    // edges.
    const size_t count = in.count(kMinEncodedEdge);
    for (size_t i = 0; i < count; ++i) {
      Edge edge;
      edge.from_id = in.str();
      edge.to_id = in.str();
      edge.edge_type = in.str();
      edge.weight = in.f32();
      if (in.option_tag()) {
        const auto text = in.bytes();
        nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                      /*allow_exceptions=*/false);
        // With exceptions off, bad JSON comes back as a discarded value. The text null parses
        // fine, so such an edge keeps a JSON null, which differs from having no metadata.
        if (!parsed.is_discarded()) edge.metadata = std::move(parsed);
      }
      // Going through add_edge rebuilds both lists, the index and the counts, and a triple
      // repeated in the bytes collapses to its last version.
      store.add_edge(std::move(edge));
    }
    // Leftover bytes mean the count and the content disagree, so the whole load fails.
    if (!in.at_end()) {
      decode_failure(std::to_string(in.remaining()) + " bytes after the last edge");
    }
  } catch (const DecodeError& e) {
    // Reader errors are rethrown as StoreError; the partly filled store is local and is dropped.
    decode_failure(e.what());
  }
  return store;
}

}  // namespace lorq
