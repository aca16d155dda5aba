/*
 * Keeps graph adjacency lists in flat arrays of atomics, with one fixed-size block per node and
 * level, allocated once by the constructor. Level 0 is addressed directly by node, while upper
 * lists are packed together and found through a prefix sum of the node levels. Writers store ids
 * before releasing the count, and readers acquire the count before loading ids.
 */
#include "vector/hnsw/storage/neighbor_storage.h"

#include <stdexcept>

namespace lorq::hnsw {

NeighborStorage::NeighborStorage(const std::vector<uint8_t>& levels, size_t level0_capacity,
                                 size_t upper_capacity)
    : levels_(levels), level0_capacity_(level0_capacity), upper_capacity_(upper_capacity) {
  const size_t n = levels.size();
  level0_ids_ = std::make_unique<std::atomic<uint32_t>[]>(n * level0_capacity);
  level0_counts_ = std::make_unique<std::atomic<uint32_t>[]>(n);
  level0_locks_ = std::make_unique<SpinLock[]>(n);
  // Running sum of the levels: {2, 0, 1} gives offsets {0, 2, 2, 3} and three upper lists, so a
  // node at level 0 takes no upper space.
  upper_offset_.resize(n + 1);
  size_t lists = 0;
  for (size_t i = 0; i < n; ++i) {
    upper_offset_[i] = lists;
    lists += levels[i];
  }
  upper_offset_[n] = lists;
  upper_ids_ = std::make_unique<std::atomic<uint32_t>[]>(lists * upper_capacity);
  upper_counts_ = std::make_unique<std::atomic<uint32_t>[]>(lists);
  // One lock per node covers all its upper levels, so a thread holding it for level 1 must not
  // lock level 2 of the same node: SpinLock is not recursive.
  upper_locks_ = std::make_unique<SpinLock[]>(n);
  for (size_t i = 0; i < n; ++i) level0_counts_[i].store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < lists; ++i) upper_counts_[i].store(0, std::memory_order_relaxed);
}

std::atomic<uint32_t>* NeighborStorage::slots(uint32_t node, size_t level) const {
  if (level == 0) return &level0_ids_[static_cast<size_t>(node) * level0_capacity_];
  // Level 1 is the node's first upper list, hence the minus one. The level is not checked here, so
  // callers must ensure has_level first.
  return &upper_ids_[(upper_offset_[node] + level - 1) * upper_capacity_];
}

std::atomic<uint32_t>& NeighborStorage::count_ref(uint32_t node, size_t level) const {
  if (level == 0) return level0_counts_[node];
  return upper_counts_[upper_offset_[node] + level - 1];
}

void NeighborStorage::read(uint32_t node, size_t level, std::vector<uint32_t>& out) const {
  out.clear();
  if (!has_level(node, level)) return;
  const size_t n = std::min<size_t>(count(node, level), capacity(level));
  const std::atomic<uint32_t>* ids = slots(node, level);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = ids[i].load(std::memory_order_relaxed);
}

bool NeighborStorage::contains(uint32_t node, size_t level, uint32_t id) const {
  if (!has_level(node, level)) return false;
  const size_t n = std::min<size_t>(count(node, level), capacity(level));
  const std::atomic<uint32_t>* ids = slots(node, level);
  for (size_t i = 0; i < n; ++i) {
    if (ids[i].load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

void NeighborStorage::write_locked(uint32_t node, size_t level, const uint32_t* ids, size_t n) {
  // Checked before the first store, so a refused list leaves the old one intact.
  if (n > capacity(level)) throw std::logic_error("neighbour list beyond its capacity");
  std::atomic<uint32_t>* dst = slots(node, level);
  for (size_t i = 0; i < n; ++i) dst[i].store(ids[i], std::memory_order_relaxed);
  count_ref(node, level).store(static_cast<uint32_t>(n), std::memory_order_release);
}

bool NeighborStorage::append_locked(uint32_t node, size_t level, uint32_t id) {
  auto& count = count_ref(node, level);
  // Relaxed is enough because the caller's lock keeps other writers from changing the count.
  const uint32_t n = count.load(std::memory_order_relaxed);
  if (n >= capacity(level)) return false;
  slots(node, level)[n].store(id, std::memory_order_relaxed);
  count.store(n + 1, std::memory_order_release);
  return true;
}

}  // namespace lorq::hnsw
