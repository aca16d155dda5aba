// EdgeStore: list order under re-adds and swap-removes, self-loops, walks with depth limits,
// subgraphs, whole-store removal, the blob, and a randomized run against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "error_capture.h"
#include "util/encoding.h"
#include "vector/store/edge_store.h"
#include "vector/store/name_index.h"

namespace lorq {
namespace {

using test_support::error_of;
using Ids = std::vector<std::string>;
constexpr auto kOut = EdgeDirection::Outgoing;
constexpr auto kIn = EdgeDirection::Incoming;
constexpr auto kBoth = EdgeDirection::Both;
// An empty type filter: calls given kAny count edges of whatever type, while a string such as "x"
// restricts them to that type.
const std::optional<std::string> kAny;

// Builds an edge from the two IDs alone where the rest does not matter. Leaving metadata out gives
// nullopt, which is not the same as a JSON null passed explicitly; the blob test relies on the
// difference.
Edge e(std::string from, std::string to, std::string type = "t", float weight = 1.0f,
       std::optional<nlohmann::json> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// Adds the edges in the order given, so that order decides the neighbour lists the tests compare.
// A repeated triple would update the earlier edge instead of adding one, because the result of
// add_edge is ignored here.
EdgeStore store_of(const std::vector<Edge>& edges) {
  EdgeStore store;
  for (const Edge& edge : edges) store.add_edge(edge);
  return store;
}

// Reduces the outgoing edges of a node to target, type and weight, in list order, so one
// comparison checks contents and order together.
std::vector<std::tuple<std::string, std::string, float>> outgoing(const EdgeStore& s,
                                                                  const std::string& id) {
  std::vector<std::tuple<std::string, std::string, float>> out;
  for (const Edge& edge : s.get_edges(id, kOut, kAny)) {
    out.emplace_back(edge.to_id, edge.edge_type, edge.weight);
  }
  return out;
}

TEST(EdgeStore, ReAddingUpdatesInPlace) {
  EdgeStore s;
  // add_edge returns true when the triple of from, to and type is new, and false when it updates
  // an edge already held.
  EXPECT_TRUE(s.add_edge(e("a", "b", "t", 1.0f)));
  EXPECT_TRUE(s.add_edge(e("a", "c", "t")));
  EXPECT_FALSE(s.add_edge(e("a", "b", "t", 2.0f, nlohmann::json{{"k", 1}})));
  EXPECT_EQ(s.edge_count(), 2u);
  using Row = std::tuple<std::string, std::string, float>;
  // b stays ahead of c although it was written last: an update changes the weight from 1 to 2 and
  // leaves the position in the list alone.
  EXPECT_EQ(outgoing(s, "a"), (std::vector<Row>{{"b", "t", 2.0f}, {"c", "t", 1.0f}}));
  // Both entries of the edge changed.
  const auto in = s.get_edges("b", kIn, kAny);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], e("a", "b", "t", 2.0f, nlohmann::json{{"k", 1}}));
  // Another type is another edge; metadata can be taken away again.
  EXPECT_TRUE(s.add_edge(e("a", "b", "u")));
  // Re-adding without metadata replaces the earlier {"k":1} by nothing. The count stays at 3: a-b
  // of type t, a-c of type t, and a-b of type u.
  EXPECT_FALSE(s.add_edge(e("a", "b", "t", 3.0f)));
  EXPECT_EQ(s.edge_count(), 3u);
  // Compares the whole edge, so metadata left over from the earlier update would fail here.
  EXPECT_EQ(s.get_edge("a", "b", "t"), e("a", "b", "t", 3.0f));
  EXPECT_EQ(s.get_edge("b", "a", "t"), std::nullopt);
}

TEST(EdgeStore, RemovingMovesTheLastEntryIntoTheGap) {
  struct Case {
    std::string removed;
    Ids expected;
  };
  // The list starts as b, c, d, e. Removing b puts the last entry, e, into position 0 and gives e,
  // c, d; removing e, itself the last, just shortens the list. "zz" was never added, so the list
  // must stay as it was and the call must return false.
  for (const Case& c : std::vector<Case>{{"b", {"e", "c", "d"}},
                                         {"c", {"b", "e", "d"}},
                                         {"e", {"b", "c", "d"}},
                                         {"zz", {"b", "c", "d", "e"}}}) {
    // Each case needs a fresh store, since a removal reorders the list the next case would start
    // from.
    EdgeStore s = store_of({e("a", "b"), e("a", "c"), e("a", "d"), e("a", "e")});
    EXPECT_EQ(s.remove_edge("a", c.removed, "t"), c.removed != "zz");
    EXPECT_EQ(s.neighbors("a", kOut, kAny), c.expected) << c.removed;
    EXPECT_EQ(s.edge_count(), c.expected.size());
    // The edge must also leave the incoming list of its target. For "zz" this asks about an
    // unknown node, which has no neighbours rather than being an error.
    EXPECT_EQ(s.neighbors(c.removed, kIn, kAny), Ids{});
  }
  // Incoming lists swap-remove the same way.
  EdgeStore s = store_of({e("b", "x"), e("c", "x"), e("d", "x")});
  s.remove_edge("b", "x", "t");
  // The incoming list was b, c, d; d fills the place of b.
  EXPECT_EQ(s.neighbors("x", kIn, kAny), (Ids{"d", "c"}));
  EXPECT_FALSE(s.remove_edge("b", "x", "t"));
  EXPECT_FALSE(s.remove_edge("c", "x", "other"));
  // Sorted so that the check does not depend on the order in which node_ids lists the nodes.
  Ids nodes = s.node_ids();
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (Ids{"c", "d", "x"}));  // b lost its only edge
}

TEST(EdgeStore, SelfLoopsCountOnce) {
  // The edge a-a sits in both the outgoing and the incoming list of a, which is what makes
  // counting over both directions delicate.
  EdgeStore s = store_of({e("a", "a"), e("a", "b"), e("c", "a")});
  struct Case {
    EdgeDirection direction;
    Ids neighbors;
    size_t edges;
  };
  // With both directions, neighbors simply joins the outgoing a, b and the incoming a, c, so a
  // shows up twice. get_edges and node_degree report edges and must count the loop once: 2 + 2 - 1
  // = 3.
  for (const Case& c : std::vector<Case>{
           {kOut, {"a", "b"}, 2}, {kIn, {"a", "c"}, 2}, {kBoth, {"a", "b", "a", "c"}, 3}}) {
    EXPECT_EQ(s.neighbors("a", c.direction, kAny), c.neighbors);
    EXPECT_EQ(s.get_edges("a", c.direction, kAny).size(), c.edges);
    EXPECT_EQ(s.node_degree("a", c.direction, kAny), c.edges);
  }
  EXPECT_EQ(s.edges_involving("a").size(), 3u);
  // The return value counts removed edges, so the loop adds one to it and not two.
  EXPECT_EQ(s.remove_all_for("a"), 3u);
  EXPECT_EQ(s.edge_count(), 0u);
}

TEST(EdgeStore, TypeFiltersAndNeighboursWithoutDeDuplication) {
  EdgeStore s = store_of({e("a", "b", "x"), e("a", "b", "y"), e("b", "a", "x")});
  // One entry per edge: two outgoing edges of different types and one incoming edge all lead to b.
  EXPECT_EQ(s.neighbors("a", kBoth, kAny), (Ids{"b", "b", "b"}));
  EXPECT_EQ(s.neighbors("a", kBoth, std::string("x")), (Ids{"b", "b"}));
  EXPECT_EQ(s.neighbors("a", kOut, std::string("nope")), Ids{});
  EXPECT_EQ(s.node_degree("a", kOut, std::string("y")), 1u);
  EXPECT_EQ(s.neighbors("nobody", kBoth, kAny), Ids{});
  EXPECT_EQ(s.node_degree("nobody", kBoth, kAny), 0u);
  std::vector<std::string> types = s.edge_types();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (Ids{"x", "y"}));
  s.remove_edge("a", "b", "y");
  // A type disappears with its last edge. Only one edge had type y, while x is still held by two.
  EXPECT_EQ(s.edge_types(), Ids{"x"});
}

TEST(EdgeStore, PathsRespectDirectionAndDepth) {
  // a -> b -> c -> d, and a shortcut a -> x -> d of another type.
  const EdgeStore s =
      store_of({e("a", "b"), e("b", "c"), e("c", "d"), e("a", "x", "s"), e("x", "d", "s")});
  struct Case {
    std::string from, to;
    EdgeDirection direction;
    size_t depth;
    std::optional<std::string> type;
    // Lists both end nodes; nullopt means that no path exists within the depth limit.
    std::optional<Ids> path;
  };
  // Depth counts edges, so a to c fails at 1 and succeeds at 2. Without a type filter a to d takes
  // the two-edge shortcut over x; type "t" forces the three-edge way, which a limit of 2 then
  // rules out. A node reaches itself at depth 0, even one the store has never seen, such as q.
  const std::vector<Case> cases = {
      {"a", "c", kOut, 1, kAny, std::nullopt},
      {"a", "c", kOut, 2, kAny, Ids{"a", "b", "c"}},
      {"a", "d", kOut, 10, kAny, Ids{"a", "x", "d"}},
      {"a", "d", kOut, 10, "t", Ids{"a", "b", "c", "d"}},
      {"a", "d", kOut, 2, "t", std::nullopt},
      {"c", "a", kOut, 10, kAny, std::nullopt},
      {"c", "a", kIn, 10, kAny, Ids{"c", "b", "a"}},
      {"d", "b", kBoth, 2, kAny, Ids{"d", "c", "b"}},
      {"a", "a", kOut, 0, kAny, Ids{"a"}},
      {"q", "q", kOut, 5, kAny, Ids{"q"}},
      {"a", "b", kOut, 0, kAny, std::nullopt},
      {"a", "nowhere", kOut, 10, kAny, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to + " depth " + std::to_string(c.depth));
    EXPECT_EQ(s.shortest_path(c.from, c.to, c.direction, c.depth, c.type), c.path);
    EXPECT_EQ(s.has_path(c.from, c.to, c.direction, c.depth, c.type), c.path.has_value());
  }
}

// The path a plain breadth-first walk from `from` finds first (neighbours in list order).
std::optional<Ids> first_path_found(const EdgeStore& s, const std::string& from,
                                    const std::string& to, EdgeDirection direction, size_t depth,
                                    const std::optional<std::string>& type) {
  // Comes before any look at the store, so equal ends give a one-node path for unknown nodes and
  // for depth 0 too.
  if (from == to) return Ids{from};
  // Serves as the visited set as well: a node is in the map from the moment it is first reached.
  std::map<std::string, std::string> parent{{from, ""}};
  std::vector<std::pair<std::string, size_t>> queue{{from, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    // Takes a copy, because the emplace_back below may reallocate the queue while node and d are
    // still in use.
    const auto [node, d] = queue[head];
    // A node at the limit is not expanded, so a returned path has at most depth edges.
    if (d >= depth) continue;
    for (const std::string& next : s.neighbors(node, direction, type)) {
      // The first parent to reach a node keeps it. Among equally short paths this makes list order
      // decide, which is the tie rule the store has to reproduce.
      if (!parent.emplace(next, node).second) continue;
      if (next == to) {
        // Follows the parents back from the target, which yields the path in reverse.
        Ids path{to};
        while (path.back() != from) path.push_back(parent[path.back()]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.emplace_back(next, d + 1);
    }
  }
  return std::nullopt;
}

// The search from both ends must return exactly the path the one-sided walk finds first, ties
// included, on graphs with many equally short paths.
TEST(EdgeStore, PathsAreThoseAOneSidedWalkFindsFirst) {
  std::mt19937 rng(99);
  size_t found = 0;
  for (int graph = 0; graph < 60; ++graph) {
    EdgeStore s;
    // Between 5 and 44 nodes, with one to four times as many edges drawn. Repeated triples merge,
    // so a graph may end up with fewer.
    const size_t nodes = 5 + rng() % 40;
    const size_t edges = nodes * (1 + rng() % 4);
    for (size_t i = 0; i < edges; ++i) {
      s.add_edge(e("n" + std::to_string(rng() % nodes), "n" + std::to_string(rng() % nodes),
                   rng() % 3 ? "t" : "u"));
    }
    for (size_t i = 0; i < edges / 4; ++i) {  // some swap-removes reorder lists
      const auto all = s.all_edges();
      const Edge& gone = all[rng() % all.size()];
      s.remove_edge(gone.from_id, gone.to_id, gone.edge_type);
    }
    for (int query = 0; query < 40; ++query) {
      const std::string a = "n" + std::to_string(rng() % nodes);
      const std::string b = "n" + std::to_string(rng() % nodes);
      const EdgeDirection direction = std::array{kOut, kIn, kBoth}[rng() % 3];
      const size_t depth = rng() % 8;
      const std::optional<std::string> type =
          std::array<std::optional<std::string>, 3>{kAny, "t", "u"}[rng() % 3];
      // Walks the same store, so both searches see the same neighbour order and ties can be
      // compared exactly.
      const auto expected = first_path_found(s, a, b, direction, depth, type);
      ASSERT_EQ(s.shortest_path(a, b, direction, depth, type), expected)
          << "graph " << graph << " " << a << "->" << b << " depth " << depth;
      ASSERT_EQ(s.has_path(a, b, direction, depth, type), expected.has_value());
      // Counts paths with at least one node between the ends, since equal or adjacent ends would
      // say little about a search that meets in the middle.
      found += expected && expected->size() > 2 ? 1 : 0;
    }
  }
  EXPECT_GT(found, 200u);  // the graphs do have paths of several steps
}

TEST(EdgeStore, TraversalIsBreadthFirstInListOrder) {
  const EdgeStore s = store_of(
      {e("a", "b"), e("a", "c"), e("b", "d"), e("c", "d"), e("d", "a"), e("d", "e"), e("z", "a")});
  EXPECT_EQ(s.traverse("a", kOut, 0, kAny), Ids{});
  EXPECT_EQ(s.traverse("a", kOut, 1, kAny), (Ids{"b", "c"}));
  EXPECT_EQ(s.traverse("a", kOut, 2, kAny), (Ids{"b", "c", "d"}));
  // The walk returns to a through d, yet the start is not listed. d is reachable through both b
  // and c and appears once.
  EXPECT_EQ(s.traverse("a", kOut, 99, kAny), (Ids{"b", "c", "d", "e"}));
  EXPECT_EQ(s.traverse("a", kIn, 1, kAny), (Ids{"d", "z"}));
  // Outgoing neighbours b, c come before incoming d, z.
  EXPECT_EQ(s.traverse("a", kBoth, 1, kAny), (Ids{"b", "c", "d", "z"}));
  EXPECT_EQ(s.traverse("unknown", kBoth, 3, kAny), Ids{});

  // Each hit carries the edge it was reached by. That edge keeps its stored direction although the
  // walk goes against it: b is found at depth 2 through b-d.
  const auto hits = s.traverse_edges("a", kIn, 2, kAny);
  ASSERT_EQ(hits.size(), 4u);
  const std::vector<std::tuple<std::string, uint32_t, Edge>> expected = {
      {"d", 1, e("d", "a")}, {"z", 1, e("z", "a")}, {"b", 2, e("b", "d")}, {"c", 2, e("c", "d")}};
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(
        std::tie(hits[i].id, hits[i].depth, hits[i].edge),
        std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i])));
  }
}

TEST(EdgeStore, SubgraphListsEachEdgeOnce) {
  // Two-way links, a self-loop, a second type and an edge leaving the set.
  const EdgeStore s =
      store_of({e("a", "b"), e("b", "a"), e("b", "b"), e("a", "b", "u"), e("b", "c"), e("c", "d")});
  struct Case {
    size_t depth;
    EdgeDirection direction;
    std::optional<std::string> type;
    std::set<std::string> nodes;
    size_t edges;
  };
  // The edges are those with both ends among the reached nodes. At depth 1 these are a-b, b-a, b-b
  // and a-b of type u, which makes 4; type "t" drops the last one. Depth 2 reaches c and adds b-c,
  // while c-d stays out because d is not reached.
  for (const Case& c : std::vector<Case>{{0, kOut, kAny, {"a"}, 0},
                                         {1, kOut, kAny, {"a", "b"}, 4},
                                         {1, kOut, "t", {"a", "b"}, 3},
                                         {2, kOut, kAny, {"a", "b", "c"}, 5},
                                         {1, kIn, kAny, {"a", "b"}, 4}}) {
    const Subgraph sub = s.subgraph("a", c.depth, c.direction, c.type);
    EXPECT_EQ(std::set<std::string>(sub.node_ids.begin(), sub.node_ids.end()), c.nodes);
    // The set above hides repeated nodes; comparing the sizes reveals them.
    EXPECT_EQ(sub.node_ids.size(), c.nodes.size());
    std::set<std::tuple<std::string, std::string, std::string>> distinct;
    for (const Edge& edge : sub.edges) {
      distinct.emplace(edge.from_id, edge.to_id, edge.edge_type);
      EXPECT_TRUE(c.nodes.count(edge.from_id) && c.nodes.count(edge.to_id));
    }
    EXPECT_EQ(sub.edges.size(), c.edges) << "depth " << c.depth;
    EXPECT_EQ(distinct.size(), sub.edges.size());
  }
  const Subgraph lone = s.subgraph("stranger", 3, kBoth, kAny);
  // A start node without edges is still part of its own subgraph.
  EXPECT_EQ(lone.node_ids, Ids{"stranger"});
  EXPECT_TRUE(lone.edges.empty());
}

TEST(EdgeStore, RemoveAllForTakesEveryEdgeOfTheNode) {
  EdgeStore s = store_of({e("a", "b"), e("b", "c"), e("c", "b", "u"), e("x", "y")});
  const auto keys = s.edges_involving("b");
  // Outgoing edges of b come first, then incoming ones, each group in list order.
  EXPECT_EQ(keys, (std::vector<EdgeKey>{{"b", "c", "t"}, {"a", "b", "t"}, {"c", "b", "u"}}));
  EXPECT_EQ(s.remove_all_for("b"), 3u);
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(s.neighbors("a", kBoth, kAny), Ids{});
  EXPECT_EQ(s.neighbors("c", kBoth, kAny), Ids{});
  // b, and its peers that have no edge left, are no nodes any more.
  Ids nodes = s.node_ids();
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (Ids{"x", "y"}));
  // The freed number is reused by a new node without mixing the two up.
  s.add_edge(e("new", "a"));
  EXPECT_EQ(s.neighbors("a", kIn, kAny), Ids{"new"});
  EXPECT_EQ(s.get_edge("b", "c", "t"), std::nullopt);
  // Removing a node that is already gone reports 0 edges.
  EXPECT_EQ(s.remove_all_for("b"), 0u);
}

TEST(EdgeStore, BlobRoundTripsAndKeepsOutgoingOrder) {
  EdgeStore s = store_of({e("a", "b", "t", 0.5f, nlohmann::json{{"y", {1, 2}}}), e("a", "c"),
                          e("a", "d", "t", -1.0f, nlohmann::json(nullptr)), e("é", "é", "∂")});
  s.remove_edge("a", "b", "t");  // a's list is now d, c
  const EdgeStore back = EdgeStore::from_bytes(s.to_bytes());
  EXPECT_EQ(back.edge_count(), 3u);
  // Compares in list order: the blob has to carry d, c as the removal left them, not the order in
  // which the edges were added.
  EXPECT_EQ(back.get_edges("a", kOut, kAny), s.get_edges("a", kOut, kAny));
  // Metadata that is an explicit JSON null must come back as null and not as absent metadata.
  EXPECT_EQ(back.get_edge("a", "d", "t"), e("a", "d", "t", -1.0f, nlohmann::json(nullptr)));
  EXPECT_EQ(back.get_edge("é", "é", "∂"), e("é", "é", "∂"));
  EXPECT_EQ(EdgeStore::from_bytes(EdgeStore().to_bytes()).edge_count(), 0u);
}

TEST(EdgeStore, BlobMetadataThatIsNotJsonIsDropped) {
  // Writes one edge by hand: the edge count, then from, to and type, the weight, and a tag saying
  // that metadata text follows.
  CompactWriter w;
  w.varint(1);
  w.str("a");
  w.str("b");
  w.str("t");
  w.f32(2.0f);
  w.option_tag(true);
  w.str("{not json");
  const EdgeStore s = EdgeStore::from_bytes(w.take());
  // The edge survives with its weight of 2, and its metadata is absent.
  EXPECT_EQ(s.get_edge("a", "b", "t"), e("a", "b", "t", 2.0f));
}

TEST(EdgeStore, BadBlobsAreRefused) {
  // These are 12 bytes: the count 1, three strings of one length byte and one character, the
  // weight 1.0 as 00 00 80 3F, and a 0 tag for no metadata. The cases below damage this layout.
  const auto valid = store_of({e("a", "b")}).to_bytes();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> long_string = valid;
  long_string[1] = 0x7F;  // the first ID's length, past the end
  std::vector<uint8_t> trailing = valid;
  trailing.push_back(0);
  // FF FF FF 7F is a varint of four 7-bit groups, 2^28 - 1 = 268435455. A count of 2 is refused as
  // well: 11 bytes follow it, while two edges with empty strings would already take 16. Cutting
  // off the last byte removes the metadata tag.
  const std::vector<Case> cases = {
      {{0xFF, 0xFF, 0xFF, 0x7F}, "count 268435455 exceeds remaining data"},
      {{2, 1, 'a', 1, 'b', 1, 't', 0, 0, 0x80, 0x3F, 0}, "count 2 exceeds remaining data"},
      {long_string, "unexpected end of data"},
      {std::vector<uint8_t>(valid.begin(), valid.end() - 1), "unexpected end of data"},
      {trailing, "1 bytes after the last edge"},
      {{}, "unexpected end of data"},
  };
  for (const Case& c : cases) {
    // error_of returns an empty string when nothing is thrown, so a blob that is accepted fails
    // the comparison too.
    EXPECT_EQ(error_of([&] { (void)EdgeStore::from_bytes(c.bytes); }),
              "Failed to deserialize EdgeStore: " + c.message);
  }
}

// Inserts and erases (backward shifts across wrapped runs included) against a std::map.
TEST(NameIndex, MatchesAMapThroughInsertsAndErases) {
  std::mt19937 rng(7);
  // Holds the text of each number. The index is handed this table on every call, so the entry for
  // a number must be in place before insert is called.
  std::vector<std::string> names;
  std::map<std::string, uint32_t> model;
  NameIndex index;
  for (int step = 0; step < 20000; ++step) {
    // 20000 steps over 3000 names make most names come and go repeatedly. A missing name is
    // inserted; a present one is erased about half the time.
    const std::string name = "k" + std::to_string(rng() % 3000);
    const auto it = model.find(name);
    if (it == model.end()) {
      const auto number = static_cast<uint32_t>(names.size());
      names.push_back(name);
      index.insert(name, number, names);
      model.emplace(name, number);
    } else if (rng() % 2 == 0) {
      index.erase(name, names);
      // Cleared only after erase, which is given the table to find the entry. The position is not
      // reused: a name that returns gets a new number at the end.
      names[it->second].clear();
      model.erase(it);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(index.size(), model.size());
      // Probes every possible name, so entries that were lost and entries that outlived their
      // erase both show up.
      for (int k = 0; k < 3000; ++k) {
        const std::string probe = "k" + std::to_string(k);
        const auto want = model.find(probe);
        ASSERT_EQ(index.find(probe, names),
                  want == model.end() ? std::nullopt : std::optional<uint32_t>(want->second))
            << probe;
      }
    }
  }
}

// A plain model: the set of edges by triple, with weights.
using Triple = std::tuple<std::string, std::string, std::string>;
using Model = std::map<Triple, float>;

// Returns void because the ASSERT macros leave the function with a plain return.
void expect_matches(const EdgeStore& s, const Model& model, const Ids& names) {
  ASSERT_EQ(s.edge_count(), model.size());
  Model seen;
  for (const Edge& edge : s.all_edges())
    seen[{edge.from_id, edge.to_id, edge.edge_type}] = edge.weight;
  EXPECT_EQ(seen, model);
  for (const std::string& id : names) {
    // Multisets, because the model has no list order while neighbors repeats a node once per edge:
    // n0-n1 of types x and y gives n1 twice.
    std::multiset<std::string> out, in;
    for (const auto& [key, w] : model) {
      if (std::get<0>(key) == id) out.insert(std::get<1>(key));
      if (std::get<1>(key) == id) in.insert(std::get<0>(key));
    }
    const Ids got_out = s.neighbors(id, kOut, kAny);
    const Ids got_in = s.neighbors(id, kIn, kAny);
    EXPECT_EQ(std::multiset<std::string>(got_out.begin(), got_out.end()), out) << id;
    EXPECT_EQ(std::multiset<std::string>(got_in.begin(), got_in.end()), in) << id;
  }
}

TEST(EdgeStore, RandomOperationsMatchAPlainModel) {
  std::mt19937 rng(20261215);
  // Six nodes and two types allow only 6 * 6 * 2 = 72 different edges, so re-adds, self-loops and
  // removals of absent edges happen often.
  const Ids names = {"n0", "n1", "n2", "n3", "n4", "n5"};
  const Ids types = {"x", "y"};
  auto pick = [&](const Ids& from) { return from[rng() % from.size()]; };
  EdgeStore s;
  Model model;
  for (int step = 0; step < 3000; ++step) {
    const unsigned op = rng() % 10;
    const std::string a = pick(names), b = pick(names), t = pick(types);
    if (op < 6) {
      // Whole numbers up to 99 are exact as float, so weights can be compared with ==.
      const float w = static_cast<float>(rng() % 100);
      // The model is updated after this check, since the expected result depends on whether the
      // triple was there before.
      EXPECT_EQ(s.add_edge(e(a, b, t, w)), model.count({a, b, t}) == 0);
      model[{a, b, t}] = w;
    } else if (op < 9) {
      EXPECT_EQ(s.remove_edge(a, b, t), model.erase({a, b, t}) == 1);
    } else {
      std::erase_if(model, [&](const auto& kv) {
        return std::get<0>(kv.first) == a || std::get<1>(kv.first) == a;
      });
      s.remove_all_for(a);
    }
    if (step % 50 == 0) {
      expect_matches(s, model, names);
      // The decoded store is held to the same unordered comparison, so it does not test the order
      // of incoming lists.
      if (step % 500 == 0) expect_matches(EdgeStore::from_bytes(s.to_bytes()), model, names);
    }
  }
  // The last periodic check runs at step 2950; this one covers the steps after it.
  expect_matches(s, model, names);
}

}  // namespace
}  // namespace lorq
