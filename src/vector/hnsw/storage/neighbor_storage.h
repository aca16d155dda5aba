// Concurrent neighbour tables used while a graph is built in parallel.
//
// Readers load counts and ids without locking (a reader may see a list mid-change, which only
// affects which candidates that search finds); writers hold the node's lock for the level while
// they write ids and the count. Level-0 lists have room for many more ids than their target size so
// that concurrent reverse links rarely force an immediate prune; overfull lists are pruned once at
// the end of the build.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace lorq::hnsw {

class AtomicBitVec {
 public:
  explicit AtomicBitVec(size_t capacity = 0)
      : words_(std::make_unique<std::atomic<uint64_t>[]>((capacity + 63) / 64)),
        capacity_(capacity) {
    for (size_t i = 0; i < (capacity + 63) / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
  }
  void set(size_t i) { words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release); }
  bool is_set(size_t i) const {
    return i < capacity_ &&
           (words_[i / 64].load(std::memory_order_acquire) >> (i % 64) & 1) != 0;
  }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t capacity_;
};

// A one-byte lock for the per-node lists: uncontended in the common case, held only while a few
// dozen ids are written.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

class NeighborStorage {
 public:
  // levels[i] is node i's level; level-0 lists hold up to level0_capacity ids, upper lists up to
  // upper_capacity.
  NeighborStorage(const std::vector<uint8_t>& levels, size_t level0_capacity,
                  size_t upper_capacity);

  size_t capacity(size_t level) const { return level == 0 ? level0_capacity_ : upper_capacity_; }
  // Whether the node has a list at this level.
  bool has_level(uint32_t node, size_t level) const {
    return level == 0 || level <= levels_[node];
  }
  SpinLock& lock(uint32_t node, size_t level) {
    return level == 0 ? level0_locks_[node] : upper_locks_[node];
  }

  // Lock-free snapshot of a list into `out` (which grows as needed).
  void read(uint32_t node, size_t level, std::vector<uint32_t>& out) const;
  // A cache hint for the list the next expansion will read.
  void prefetch(uint32_t node, size_t level) const {
    if (!has_level(node, level)) return;
    __builtin_prefetch(&count_ref(node, level));
    __builtin_prefetch(slots(node, level));
  }
  bool contains(uint32_t node, size_t level, uint32_t id) const;
  uint32_t count(uint32_t node, size_t level) const {
    return count_ref(node, level).load(std::memory_order_acquire);
  }

  // The caller holds lock(node, level). `ids` must fit the capacity.
  void write_locked(uint32_t node, size_t level, const uint32_t* ids, size_t n);
  // The caller holds lock(node, level). Returns false when the list is full.
  bool append_locked(uint32_t node, size_t level, uint32_t id);

 private:
  std::atomic<uint32_t>* slots(uint32_t node, size_t level) const;
  std::atomic<uint32_t>& count_ref(uint32_t node, size_t level) const;

  std::vector<uint8_t> levels_;
  size_t level0_capacity_;
  size_t upper_capacity_;
  std::unique_ptr<std::atomic<uint32_t>[]> level0_ids_;
  std::unique_ptr<std::atomic<uint32_t>[]> level0_counts_;
  std::unique_ptr<SpinLock[]> level0_locks_;
  // Upper levels: node i's lists start at upper_offset_[i] (in lists); list k holds level k + 1.
  std::vector<size_t> upper_offset_;
  std::unique_ptr<std::atomic<uint32_t>[]> upper_ids_;
  std::unique_ptr<std::atomic<uint32_t>[]> upper_counts_;
  std::unique_ptr<SpinLock[]> upper_locks_;
};

}  // namespace lorq::hnsw
