// Edges of VectorStore: writes with their log entries, record deletion's share, and expand.
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

WalEntry insert_entry(const Edge& edge) {
  std::optional<std::string> text;
  if (edge.metadata) {
    try {
      text = edge.metadata->dump();
    } catch (const nlohmann::json::exception& e) {
      throw StoreError(std::string("Failed to serialize edge metadata: ") + e.what());
    }
  }
  return WalEntry::insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight,
                               text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Appends the entries and forces them to disk. On failure none of them stays in the log, so the
// edges the caller was refused do not come back at the next open either.
void log_all(Wal& wal, std::span<WalEntry> entries) {
  const Wal::Position before = wal.position();
  try {
    for (WalEntry& entry : entries) wal.append(entry);
    wal.sync();
  } catch (...) {
    try {
      wal.cut_back(before);
    } catch (const std::exception&) {
      // The first error is the one to report.
    }
    throw;
  }
}

}  // namespace

void VectorStore::enable_edges() {
  if (!edge_store_) edge_store_ = std::make_unique<EdgeStore>();
}

void VectorStore::add_edge(Edge edge) {
  if (storage_) {
    // Built (and so checked) before the store changes at all.
    WalEntry entry = insert_entry(edge);
    log_all(storage_->wal(), {&entry, 1});
  }
  enable_edges();
  edge_store_->add_edge(std::move(edge));
  maybe_checkpoint_wal();
}

size_t VectorStore::add_edges(std::vector<Edge> edges) {
  if (edges.empty()) return 0;
  if (storage_) {
    // Every entry is built before the first is appended: an edge the log refuses stops the whole
    // batch with nothing written.
    std::vector<WalEntry> entries;
    entries.reserve(edges.size());
    for (const Edge& edge : edges) entries.push_back(insert_entry(edge));
    log_all(storage_->wal(), entries);
  }
  enable_edges();
  const size_t added = edge_store_->add_edges(std::move(edges));
  maybe_checkpoint_wal();
  return added;
}

bool VectorStore::remove_edge(const std::string& from, const std::string& to,
                              const std::string& type) {
  if (!edge_store_ || !edge_store_->get_edge(from, to, type)) return false;
  // Logged first, like every edge write: a failed log write leaves the edge in place.
  if (storage_) {
    WalEntry entry = WalEntry::delete_edge(from, to, type);
    log_all(storage_->wal(), {&entry, 1});
  }
  edge_store_->remove_edge(from, to, type);
  maybe_checkpoint_wal();
  return true;
}

void VectorStore::remove_edges_of(const std::string& id, std::vector<EdgeKey>& removed) {
  if (!edge_store_) return;
  std::vector<EdgeKey> keys = edge_store_->edges_involving(id);
  edge_store_->remove_all_for(id);
  removed.insert(removed.end(), std::make_move_iterator(keys.begin()),
                 std::make_move_iterator(keys.end()));
}

std::vector<std::string> VectorStore::expand(const std::vector<std::string>& ids,
                                             EdgeDirection direction,
                                             const std::optional<std::string>& type) const {
  if (!edge_store_) return ids;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto note = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const std::string& id : ids) note(id);
  for (const std::string& id : ids) {
    for (const std::string& next : edge_store_->traverse(id, direction, 1, type)) note(next);
  }
  return out;
}

}  // namespace lorq
