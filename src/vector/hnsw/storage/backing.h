// StorageBacking: the packed node region of a graph, either owned and growable (mutable
// segments) or a read-only view of mapped file bytes (frozen segments loaded from disk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorq::hnsw {

class StorageBacking {
 public:
  // An owned, empty region.
  StorageBacking() = default;
  // A read-only view of `len` bytes at `data`, kept alive by `keeper` (for example a mapping).
  static StorageBacking mapped(std::shared_ptr<const void> keeper, const uint8_t* data,
                               size_t len);

  StorageBacking(StorageBacking&&) noexcept = default;
  StorageBacking& operator=(StorageBacking&&) noexcept = default;

  bool is_mapped() const { return keeper_ != nullptr; }
  const uint8_t* data() const { return is_mapped() ? mapped_data_ : owned_.get(); }
  // Owned regions only; a mapped region is never written.
  uint8_t* mutable_data();
  // Owned: the capacity in nodes. Mapped: 0.
  size_t capacity_nodes() const { return capacity_nodes_; }
  // Bytes reserved: owned capacity x node size, or the mapped length.
  size_t byte_len() const { return byte_len_; }

  // Owned only: a new 64-byte-aligned, zero-filled region of `new_capacity` nodes holding a copy of
  // the first `used_nodes` records.
  void grow(size_t new_capacity, size_t node_size, size_t used_nodes);

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };

  std::unique_ptr<uint8_t[], AlignedFree> owned_;
  size_t capacity_nodes_ = 0;
  size_t byte_len_ = 0;
  std::shared_ptr<const void> keeper_;
  const uint8_t* mapped_data_ = nullptr;
};

}  // namespace lorq::hnsw
