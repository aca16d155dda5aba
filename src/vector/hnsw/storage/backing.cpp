/*
 * Manages the memory behind a graph's node records, which is either owned or a read-only view.
 * Owned memory grows by allocating a zeroed region, copying the used records and swapping it in,
 * so pointers taken earlier become invalid. Mapped memory refuses growth and mutable access by
 * throwing.
 */
#include "vector/hnsw/storage/backing.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace lorq::hnsw {

constexpr std::align_val_t kNodeAlignment{64};

void StorageBacking::AlignedFree::operator()(uint8_t* p) const {
  ::operator delete[](p, kNodeAlignment);
}

StorageBacking StorageBacking::mapped(std::shared_ptr<const void> keeper, const uint8_t* data,
                                      size_t len) {
  StorageBacking b;
  // is_mapped() tests keeper_, so a null keeper is replaced by a dummy object; otherwise the view
  // would count as owned.
  b.keeper_ = keeper ? std::move(keeper) : std::make_shared<int>(0);
  b.mapped_data_ = data;
  b.byte_len_ = len;
  return b;
}

uint8_t* StorageBacking::mutable_data() {
  if (is_mapped()) throw std::logic_error("Cannot mutate mmap-backed storage");
  return owned_.get();
}

void StorageBacking::grow(size_t new_capacity, size_t node_size, size_t used_nodes) {
  if (is_mapped()) throw std::logic_error("Cannot grow mmap-backed storage");
  if (node_size != 0 && new_capacity > std::numeric_limits<size_t>::max() / node_size) {
    throw std::logic_error("Node storage layout overflow");
  }
  const size_t bytes = new_capacity * node_size;
  auto* fresh = static_cast<uint8_t*>(::operator new[](bytes ? bytes : 64, kNodeAlignment));
  std::unique_ptr<uint8_t[], AlignedFree> region(fresh);
  std::memset(fresh, 0, bytes);
  if (used_nodes > 0) std::memcpy(fresh, owned_.get(), used_nodes * node_size);
  owned_ = std::move(region);
  capacity_nodes_ = new_capacity;
  byte_len_ = bytes;
}

}  // namespace lorq::hnsw
