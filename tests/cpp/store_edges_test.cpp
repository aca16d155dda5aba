// Edges in the store: log entries and their order, reopening from the log and from the database
// file, record deletion, compaction, and failed log writes that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_dir.h"
#include "store_fixtures.h"
#include "util/file_io.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

using test_support::error_of;
using test_support::make_store;
using test_support::ScratchDir;
using Ids = std::vector<std::string>;
// An empty edge type for neighbors and expand, with which the tests expect edges of type t to be
// followed.
const std::optional<std::string> kAny;

Edge e(std::string from, std::string to, std::string type = "t", float weight = 1.0f) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::nullopt};
}

// The path is the same for every call on one directory, so a second open finds what the first
// store left on disk.
VectorStore open_store(const ScratchDir& dir) {
  return VectorStore::open_with_options((dir / "db").string(),
                                        VectorStoreOptions{}.set_dimensions(2));
}

// (type, from, to, edge type or "") of every log entry, in order.
std::vector<std::string> log_of(const VectorStore& store) {
  std::vector<std::string> out;
  // Only entries after the last checkpoint are listed, so a test can checkpoint or flush first to
  // see just the writes that follow.
  for (const WalEntry& entry : store.storage()->wal().entries_after_checkpoint()) {
    switch (entry.header.entry_type) {
      case WalEntryType::InsertEdge: {
        const auto d = parse_wal_insert_edge(entry.data);
        // An edge from a to b of type t becomes "+edge a>b:t", which lets a whole log be compared
        // as a list of strings. The weight is left out.
        out.push_back("+edge " + d.from_id + ">" + d.to_id + ":" + d.edge_type);
        break;
      }
      case WalEntryType::DeleteEdge: {
        const auto d = parse_wal_delete_edge(entry.data);
        out.push_back("-edge " + d.from_id + ">" + d.to_id + ":" + d.edge_type);
        break;
      }
      case WalEntryType::DeleteNode:
        out.push_back("-node " + parse_wal_delete(entry.data).id);
        break;
      // Any other entry type is parsed as a node insert, so a test that logs a further kind needs
      // its own case here.
      default:
        out.push_back("+node " + parse_wal_insert(entry.data).id);
    }
  }
  return out;
}

std::vector<Edge> sorted_edges(const VectorStore& store) {
  // A store may have no edge store at all, which counts as having no edges.
  if (!store.edge_store()) return {};
  std::vector<Edge> all = store.edge_store()->all_edges();
  std::sort(all.begin(), all.end(), [](const Edge& a, const Edge& b) {
    // Adding an edge with the same endpoints and type overwrites the old one, so these three
    // fields are enough to give a fixed order.
    return std::tie(a.from_id, a.to_id, a.edge_type) < std::tie(b.from_id, b.to_id, b.edge_type);
  });
  return all;
}

TEST(StoreEdges, WritesAreLoggedAndReplayedInOrder) {
  ScratchDir dir;
  std::vector<Edge> expected;
  {
    VectorStore store = open_store(dir);
    EXPECT_EQ(store.add_edges({}), 0u);
    EXPECT_FALSE(store.has_edges());
    store.add_edge(e("a", "b"));
    // The count covers new edges only: a>b:t already exists and just gets weight 2, so three edges
    // give 2.
    EXPECT_EQ(store.add_edges({e("b", "c"), e("a", "b", "t", 2.0f), e("c", "a", "u")}), 2u);
    EXPECT_TRUE(store.remove_edge("b", "c", "t"));
    EXPECT_FALSE(store.remove_edge("b", "c", "t"));
    store.add_edge(e("b", "c", "t", 5.0f));  // removed, then added again
    store.add_edge(e("x", "y"));
    EXPECT_TRUE(store.remove_edge("x", "y", "t"));  // added, then removed
    // The overwrite of a>b is logged as a second insert, while the failed removal of b>c leaves no
    // entry. Replay has to follow this order: b>c must survive its removal and x>y must not come
    // back.
    EXPECT_EQ(log_of(store), (Ids{"+edge a>b:t", "+edge b>c:t", "+edge a>b:t", "+edge c>a:u",
                                  "-edge b>c:t", "+edge b>c:t", "+edge x>y:t", "-edge x>y:t"}));
    expected = sorted_edges(store);
    ASSERT_EQ(expected.size(), 3u);
  }  // not flushed: only the log has the edges
  {
    VectorStore store = open_store(dir);
    EXPECT_EQ(sorted_edges(store), expected);
    EXPECT_EQ(store.edge_store()->get_edge("a", "b", "t")->weight, 2.0f);
    // Committed to the database file, then more log on top of it.
    store.flush();
    EXPECT_TRUE(log_of(store).empty());
    // These entries have to be applied over the committed edges: a>b goes from weight 2 to 7, and
    // c>a disappears although the file holds it.
    store.remove_edge("a", "b", "t");
    store.add_edge(e("a", "b", "t", 7.0f));
    store.remove_edge("c", "a", "u");
  }
  VectorStore store = open_store(dir);
  ASSERT_EQ(store.edge_count(), 2u);
  EXPECT_EQ(store.edge_store()->get_edge("a", "b", "t")->weight, 7.0f);
  EXPECT_EQ(store.edge_store()->get_edge("c", "a", "u"), std::nullopt);
}

TEST(StoreEdges, DeletingRecordsLogsTheirEdgesFirst) {
  ScratchDir dir;
  VectorStore store = open_store(dir);
  for (const char* id : {"a", "b", "c"})
    store.set(id, std::vector<float>{1.0f, 2.0f}, std::nullopt);
  store.add_edges({e("a", "b"), e("b", "c"), e("b", "b"), e("c", "a"), e("free", "b", "u")});
  // Clears the sets and edge inserts out of the listing, so the log below holds the deletion
  // alone.
  store.checkpoint_wal();
  EXPECT_EQ(store.delete_batch(Ids{"b", "nobody"}), 1u);
  // Edges leaving b come first, then those arriving, and the node entry is last. The loop b>b
  // belongs to both groups but is logged once.
  EXPECT_EQ(log_of(store),
            (Ids{"-edge b>c:t", "-edge b>b:t", "-edge a>b:t", "-edge free>b:u", "-node b"}));
  EXPECT_EQ(store.edge_count(), 1u);
  // The one edge left is c>a, so a reaches c only because incoming edges are followed too.
  EXPECT_EQ(store.edge_store()->neighbors("a", EdgeDirection::Both, kAny), Ids{"c"});
  // Deleting a record without edges, or an ID that is not a record, touches no edge.
  store.delete_batch(Ids{"free"});
  EXPECT_EQ(store.edge_count(), 1u);
  // Taken before the store is moved into a local that ends at once, which closes it so the reopen
  // reads from disk.
  const std::vector<Edge> before = sorted_edges(store);
  { VectorStore closed = std::move(store); }
  EXPECT_EQ(sorted_edges(open_store(dir)), before);
}

TEST(StoreEdges, CompactionKeepsEdgesBetweenIdsThatAreNotRecords) {
  VectorStore store = make_store(2);
  for (int i = 0; i < 8; ++i) {
    store.set("r" + std::to_string(i), std::vector<float>{float(i), 1.0f}, std::nullopt);
  }
  store.add_edges(
      {e("r0", "r1"), e("r1", "r2"), e("doc", "chunk"), e("r0", "paper"), e("r7", "r0")});
  store.delete_batch(Ids{"r2", "r3", "r4", "r5", "r6", "r7"});
  // Deleting r2 and r7 takes r1>r2 and r7>r0 with them. doc, chunk and paper were never records,
  // and their edges stay.
  EXPECT_EQ(store.edge_count(), 3u);
  EXPECT_EQ(store.compact(), 6u);
  EXPECT_EQ(sorted_edges(store),
            (std::vector<Edge>{e("doc", "chunk"), e("r0", "paper"), e("r0", "r1")}));
  // Replacing a record keeps its edges too.
  store.set("r1", std::vector<float>{9.0f, 9.0f}, std::nullopt);
  EXPECT_EQ(store.edge_count(), 3u);
}

TEST(StoreEdges, AutomaticCompactionAtFlushKeepsEdges) {
  ScratchDir dir;
  {
    VectorStore store = open_store(dir);
    for (int i = 0; i < 10; ++i) {
      store.set("r" + std::to_string(i), std::vector<float>{float(i), 1.0f}, std::nullopt);
    }
    store.add_edges({e("x", "y"), e("r9", "z")});
    Ids doomed;
    // Six of ten slots become tombstones, well over the quarter that triggers compaction. r9 stays
    // live and keeps its edge to z.
    for (int i = 0; i < 6; ++i) doomed.push_back("r" + std::to_string(i));
    store.delete_batch(doomed);
    store.flush();  // more than a quarter of the slots are tombstones: compacts first
    EXPECT_EQ(store.info().deleted_count, 0u);
  }
  VectorStore store = open_store(dir);
  EXPECT_EQ(sorted_edges(store), (std::vector<Edge>{e("r9", "z"), e("x", "y")}));
}

TEST(StoreEdges, FailedLogWritesChangeNothing) {
  namespace faults = file_io::faults;
  ScratchDir dir;
  VectorStore store = open_store(dir);
  store.add_edge(e("a", "b"));
  struct Case {
    const char* name;
    std::function<void()> write;
    uint64_t log_operations;  // its appends and the sync after them
  };
  // An append per edge plus one sync gives 2 operations for a single edge and 3 for a batch of
  // two. A wrong count would leave an operation untested or arm a fault that is not reached.
  const std::vector<Case> cases = {
      {"add_edge", [&] { store.add_edge(e("a", "c")); }, 2},
      {"add_edges", [&] { store.add_edges({e("a", "c"), e("c", "d")}); }, 3},
      {"remove_edge", [&] { store.remove_edge("a", "b", "t"); }, 2},
  };
  for (const Case& c : cases) {
    // Fails a different operation on each round, the last one being the sync, where the appends
    // before it have already gone through.
    for (uint64_t nth = 1; nth <= c.log_operations; ++nth) {
      faults::arm(nth, faults::Action::Fail);
      EXPECT_NE(error_of([&] { c.write(); }), "") << c.name << " fault " << nth;
      // Disarmed before the next round. The cases share one store, so each also relies on the
      // previous failure having left only a>b.
      faults::disarm();
      EXPECT_EQ(sorted_edges(store), std::vector<Edge>{e("a", "b")}) << c.name;
    }
  }
  // A string the log cannot hold stops the batch before anything is written.
  const std::string huge(70000, 'x');
  // The valid edge comes first, so this also shows that lengths are checked for the whole batch
  // before the first append.
  EXPECT_EQ(error_of([&] { store.add_edges({e("a", "c"), e(huge, "b")}); }),
            "String ID length 70000 exceeds maximum 65536");
  EXPECT_EQ(store.edge_count(), 1u);
  // Nothing of a refused write is in the log: a reopen finds the same edges.
  EXPECT_EQ(log_of(store), Ids{"+edge a>b:t"});
  { VectorStore closed = std::move(store); }
  EXPECT_EQ(sorted_edges(open_store(dir)), std::vector<Edge>{e("a", "b")});
}

TEST(StoreEdges, ExpandWithAndWithoutEdges) {
  VectorStore store = make_store(2);
  // Without edges the seeds come back as given, duplicates included. Once edges exist, the result
  // holds each ID once.
  EXPECT_EQ(store.expand(Ids{"x", "x"}, EdgeDirection::Outgoing, kAny), (Ids{"x", "x"}));
  store.add_edges({e("x", "y"), e("z", "x"), e("y", "w")});
  Ids got = store.expand(Ids{"x", "x"}, EdgeDirection::Both, kAny);
  std::sort(got.begin(), got.end());
  // y is reached by the outgoing edge and z by the incoming one. w is two steps away and is not
  // included.
  EXPECT_EQ(got, (Ids{"x", "y", "z"}));
}

}  // namespace
}  // namespace lorq
