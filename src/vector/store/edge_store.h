// EdgeStore: typed, weighted, directed edges between record IDs, with neighbourhood, traversal and
// path queries.
//
// An edge is identified by (from, to, type); at most one edge exists per triple. The ends are plain
// strings: they need not be records. IDs and types are interned to dense numbers, and every node
// keeps two adjacency lists (its outgoing edges, its incoming edges) of fixed-size entries, so a
// walk moves from number to number without hashing a string per step.
//
// Observable order: a node's lists keep insertion order; re-adding an edge updates it in place;
// removing one moves the list's last entry into its place. A self-loop has one entry in each of
// its node's lists and counts as one edge.
//
// Not synchronised: writers need exclusive access; const queries may run concurrently (each thread
// walks with its own reusable scratch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/store/name_index.h"

namespace lorq {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<nlohmann::json> metadata;

  bool operator==(const Edge&) const = default;
};

// A node reached by a walk: its depth (1 for direct neighbours) and the edge it was reached by.
struct TraversalHit {
  std::string id;
  uint32_t depth = 0;
  Edge edge;
};

struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

// (from, to, type) of an edge: what a delete-edge log entry carries.
struct EdgeKey {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  bool operator==(const EdgeKey&) const = default;
};

class EdgeStore {
 public:
  // --- writes ---
  // Inserts the edge, or replaces the weight and metadata of the edge with its triple (keeping
  // its place in both lists). Returns true when the edge is new.
  bool add_edge(Edge edge);
  // add_edge for each, in order; returns how many were new.
  size_t add_edges(std::vector<Edge> edges);
  // Removes the edge (swap-remove in both lists); false when there is none.
  bool remove_edge(std::string_view from, std::string_view to, std::string_view type);
  // Removes every edge touching `id`; returns how many went.
  size_t remove_all_for(std::string_view id);

  // --- lookups ---
  std::optional<Edge> get_edge(std::string_view from, std::string_view to,
                               std::string_view type) const;
  std::vector<Edge> get_outgoing(std::string_view id, const std::optional<std::string>& type) const;
  std::vector<Edge> get_incoming(std::string_view id, const std::optional<std::string>& type) const;
  // Both: outgoing then incoming edges, incoming self-loops left out (a self-loop comes once).
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              const std::optional<std::string>& type) const;
  // Peers in list order; Both lists outgoing peers then incoming peers, with no de-duplication.
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     const std::optional<std::string>& type) const;
  // The number of (type-filtered) entries; Both counts a self-loop once.
  size_t node_degree(std::string_view id, EdgeDirection direction,
                     const std::optional<std::string>& type) const;

  // --- walks (breadth-first, neighbours in list order) ---
  // Every node within max_depth steps of `start`, start excluded, in discovery order.
  std::vector<std::string> traverse(std::string_view start, EdgeDirection direction,
                                    size_t max_depth, const std::optional<std::string>& type) const;
  std::vector<TraversalHit> traverse_edges(std::string_view start, EdgeDirection direction,
                                           size_t max_depth,
                                           const std::optional<std::string>& type) const;
  // True when from == to, else whether `to` is reachable within max_depth steps.
  bool has_path(std::string_view from, std::string_view to, EdgeDirection direction,
                size_t max_depth, const std::optional<std::string>& type) const;
  // One of the shortest paths by edge count, from and to included; [from] when from == to.
  std::optional<std::vector<std::string>> shortest_path(
      std::string_view from, std::string_view to, EdgeDirection direction, size_t max_depth,
      const std::optional<std::string>& type) const;
  // `id` with its traverse() nodes, and every edge of the type with both ends among them, once.
  Subgraph subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                    const std::optional<std::string>& type) const;

  // --- whole store ---
  std::vector<std::string> edge_types() const;
  // IDs that are an end of at least one edge. (An ID whose last edge went is no node: the answer
  // is the same before and after a reopen, which rebuilds the store from its edges.)
  std::vector<std::string> node_ids() const;
  std::vector<Edge> all_edges() const;
  // Every edge touching `id`: its outgoing edges, then its incoming ones without self-loops.
  std::vector<EdgeKey> edges_involving(std::string_view id) const;
  size_t edge_count() const { return edge_count_; }

  // The compact encoding: a varint edge count, then per edge from, to and type (varint length
  // and UTF-8 bytes), the weight (f32 little-endian) and the metadata as an optional JSON text.
  // Throws StoreError "Failed to serialize edge metadata: {}".
  std::vector<uint8_t> to_bytes() const;
  // Throws StoreError "Failed to deserialize EdgeStore: {}"; counts and lengths are checked
  // against the bytes remaining before anything is allocated. Metadata that is not JSON is
  // dropped (the edge loads without it).
  static EdgeStore from_bytes(std::span<const uint8_t> bytes);

 private:
  using NodeId = uint32_t;
  using TypeId = uint32_t;
  static constexpr uint32_t kNoMetadata = UINT32_MAX;

  // One adjacency entry: the other end, the type, the weight and the edge's metadata (a slot of
  // metadata_, shared by the edge's two entries).
  struct Adjacent {
    NodeId peer;
    TypeId type;
    float weight;
    uint32_t metadata;
  };
  // A node exists while it has an edge; its number is then reused.
  struct Node {
    std::vector<Adjacent> out;
    std::vector<Adjacent> in;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Interned = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

  std::optional<NodeId> find_node(std::string_view id) const;
  NodeId intern_node(std::string_view id);
  // The type to filter by: nullopt for "any"; kNoType when no edge has it (nothing matches).
  static constexpr TypeId kNoType = UINT32_MAX;
  std::optional<TypeId> type_filter(const std::optional<std::string>& type) const;
  TypeId intern_type(std::string_view type);
  uint32_t store_metadata(std::optional<nlohmann::json> metadata);
  void release_metadata(uint32_t slot);
  // Removes the entry for (peer, type) from `list` by swapping the last entry into its place.
  static bool swap_remove(std::vector<Adjacent>& list, NodeId peer, TypeId type);
  void note_edge_removed(TypeId type, uint32_t metadata);
  // Returns `node`'s number to the free list once it has no edge left.
  void maybe_release_node(NodeId node);
  Edge edge_of(NodeId from, NodeId to, const Adjacent& entry) const;

  // The walk behind traverse, traverse_edges and subgraph; defined in the source.
  template <typename Visit>
  void walk(NodeId start, EdgeDirection direction, size_t max_depth, std::optional<TypeId> type,
            Visit&& visit) const;

  // Calls step(peer, entry) for every (type-filtered) entry a walk in `direction` follows from
  // `node`: outgoing entries, then incoming ones, in list order.
  template <typename Step>
  void for_each_step(NodeId node, EdgeDirection direction, std::optional<TypeId> type,
                     Step&& step) const {
    const Node& n = nodes_[node];
    if (direction != EdgeDirection::Incoming) {
      for (const Adjacent& entry : n.out) {
        if (!type || entry.type == *type) step(entry.peer);
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      for (const Adjacent& entry : n.in) {
        if (!type || entry.type == *type) step(entry.peer);
      }
    }
  }
  // The length of a shortest path within max_depth steps (edge_paths.cpp), from a search that
  // grows from both ends; it leaves both searches' distances in the thread's scratch.
  std::optional<uint32_t> path_length(NodeId from, NodeId to, EdgeDirection direction,
                                      size_t max_depth, std::optional<TypeId> type) const;

  std::vector<Node> nodes_;
  std::vector<std::string> names_;  // by NodeId
  NameIndex node_index_;            // name -> NodeId of every node
  std::vector<NodeId> free_nodes_;
  std::vector<std::string> types_;   // by TypeId
  std::vector<size_t> type_counts_;  // edges per TypeId
  Interned type_ids_;
  std::vector<std::optional<nlohmann::json>> metadata_;
  std::vector<uint32_t> free_metadata_;
  size_t edge_count_ = 0;
};

}  // namespace lorq
