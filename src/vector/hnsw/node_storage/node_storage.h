// NodeStorage: everything a graph knows about its nodes.
//
// One fixed-size record per node in a packed, 64-byte-aligned region (all integers little-endian):
//
//   offset 0                 u16  level-0 neighbour count
//   offset 2                 u16  zero
//   offset 4                 u32 x 2m  level-0 neighbour ids (entries past the count are stale)
//   vector_offset = 4 + 8m   d x f32 (full precision) or d x u8 (SQ8 codes)
//   metadata_offset          u32  the node's slot
//   metadata_offset + 4      u8   the node's level
//   ... zero up to node_size = metadata_offset + 5 rounded up to a multiple of 64
//
// Upper-level lists (needed by about one node in sixteen) live in a side map: entry k of a node
// holds its neighbours at level k + 1.
//
// No internal locking: a mutable segment's storage changes only under the store's exclusive lock;
// a mapped storage is never written and may be read by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "compression/scalar.h"
#include "vector/hnsw/storage/backing.h"

namespace lorq::hnsw {

// Caps applied when decoding the auxiliary section.
inline constexpr uint64_t kAuxiliaryLengthCap = 1'000'000'000;

struct NodeLayout {
  size_t node_size = 0;
  size_t neighbors_offset = 4;
  size_t vector_offset = 0;
  size_t metadata_offset = 0;

  static NodeLayout compute(size_t dimensions, size_t m, bool sq8);
};

class NodeStorage {
 public:
  // Owned and empty: full precision, or SQ8 (one code byte per dimension; untrained until 256
  // vectors arrive or the graph is frozen).
  NodeStorage(size_t dimensions, size_t m, size_t max_level, bool sq8 = false);

  // A read-only storage over `len` node records of a mapped segment file. Throws
  // std::runtime_error with the "Invalid segment: ..." messages when the figures do not fit: the
  // layout must hold the neighbour list, vector and slot/level bytes with their alignment, and
  // every record is checked once (level-0 count <= max_neighbors, neighbour ids < len, level <
  // max_level), which reads the whole region.
  static NodeStorage from_mapped(StorageBacking backing, size_t len, const NodeLayout& layout,
                                 size_t dimensions, size_t max_neighbors, size_t max_level,
                                 bool sq8);

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;

  // --- allocation ---
  uint32_t allocate_node();
  // Grows the capacity at once to what allocating up to `nodes` nodes one by one would reach
  // (doubling from 64), so that a table of known size is copied once instead of at every doubling.
  void reserve(size_t nodes);
  void allocate_upper_levels(uint32_t id, size_t level);

  // --- node fields (id < len(), else a programming error) ---
  void set_slot(uint32_t id, uint32_t slot);
  uint32_t slot(uint32_t id) const;
  void set_level(uint32_t id, uint8_t level);
  uint8_t level(uint32_t id) const;
  // Throws std::runtime_error "Vector dimension mismatch" for a wrong length. SQ8 before training:
  // the vector is buffered (its codes stay zero) and the 256th buffered vector trains the
  // parameters, whose failure is thrown as std::runtime_error; after training: it is encoded.
  void set_vector(uint32_t id, std::span<const float> vector);
  // Full precision only.
  std::span<const float> vector(uint32_t id) const;
  // Full precision: a copy; SQ8: the buffered floats before training, the decoded codes after.
  std::optional<std::vector<float>> get_dequantized(uint32_t id) const;

  // --- SQ8 ---
  // The node's d code bytes (SQ8 only).
  std::span<const uint8_t> quantized_vector(uint32_t id) const;
  // Trains the parameters on the buffered vectors and encodes every buffered node; throws
  // std::runtime_error with the training message (the storage then stays untrained).
  void train_quantization();
  // Trains whatever is buffered, ignoring a failure: called when a graph is frozen.
  void flush_sq8_training();
  // Present once the parameters are trained.
  std::optional<QueryPrep> prepare_query(std::span<const float> query) const;
  // The approximate squared Euclidean distance of a prepared query to node id; nothing before
  // training or for a node without a stored norm and code sum.
  std::optional<float> distance_sq8(const QueryPrep& prep, uint32_t id) const;
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  const std::vector<int32_t>& sq8_sums() const { return sq8_sums_; }
  size_t training_buffer_len() const { return training_buffer_.size(); }

  std::span<const uint32_t> neighbors(uint32_t id) const;
  std::span<const uint32_t> neighbors_at_level(uint32_t id, size_t level) const;
  void set_neighbors(uint32_t id, std::span<const uint32_t> ids);
  void set_neighbors_at_level(uint32_t id, size_t level, std::span<const uint32_t> ids);

  void prefetch(uint32_t id) const {
    const uint8_t* p = node_ptr(id);
    __builtin_prefetch(p);
    __builtin_prefetch(p + vector_offset_);
    __builtin_prefetch(p + vector_offset_ + 64);
  }
  // SQ8, trained: the node's norm and code sum, read by distance_sq8_unchecked.
  void prefetch_sq8_terms(uint32_t id) const { __builtin_prefetch(sq8_terms_.data() + id); }

  // --- unchecked access for the search loops ---
  const uint8_t* node_ptr(uint32_t id) const { return base_ + id * node_size_; }
  const float* vector_ptr(uint32_t id) const {
    return reinterpret_cast<const float*>(node_ptr(id) + vector_offset_);
  }
  uint32_t slot_unchecked(uint32_t id) const {
    uint32_t slot;
    __builtin_memcpy(&slot, node_ptr(id) + metadata_offset_, sizeof slot);
    return slot;
  }
  // dot_product(v, v) of the stored vector (full precision), cached for cosine distances.
  float dot_norm_unchecked(uint32_t id) const { return dot_norms_[id]; }
  // SQ8, trained: the node's codes, and the prepared query's distance to it (the node has a norm
  // and a code sum).
  const uint8_t* codes_ptr(uint32_t id) const { return node_ptr(id) + vector_offset_; }
  float distance_sq8_unchecked(const QueryPrep& prep, uint32_t id) const {
    const Sq8Terms terms = sq8_terms_[id];
    return sq8_params_->distance(
        prep, terms.norm, terms.sum,
        prepared_dot_product(prep, codes_ptr(id), terms.sum, dimensions_));
  }
  // SQ8, trained: squared Euclidean distance from a float vector to the node's decoded codes.
  float l2_to_decoded_unchecked(const float* vector, uint32_t id) const {
    return l2_squared_to_codes(vector, codes_ptr(id), dimensions_, sq8_params_->scale,
                               sq8_params_->offset);
  }
  // SQ8, untrained: the node's buffered floats.
  const float* buffered_vector_ptr(uint32_t id) const {
    return training_buffer_.data() + static_cast<size_t>(id) * dimensions_;
  }
  std::span<const uint32_t> neighbors_unchecked(uint32_t id) const {
    const uint8_t* p = node_ptr(id);
    uint16_t count;
    __builtin_memcpy(&count, p, sizeof count);
    const size_t n = count < max_neighbors_ ? count : max_neighbors_;
    return {reinterpret_cast<const uint32_t*>(p + neighbors_offset_), n};
  }

  // --- figures ---
  size_t len() const { return len_; }
  size_t dimensions() const { return dimensions_; }
  size_t max_neighbors() const { return max_neighbors_; }
  size_t max_neighbors_upper() const { return max_neighbors_upper_; }
  size_t max_level() const { return max_level_; }
  bool is_sq8() const { return sq8_; }
  bool is_sq8_trained() const { return sq8_trained_; }
  bool is_mapped() const { return backing_.is_mapped(); }
  NodeLayout layout() const {
    return {node_size_, neighbors_offset_, vector_offset_, metadata_offset_};
  }
  size_t capacity() const { return backing_.capacity_nodes(); }
  const std::vector<float>& norms() const { return norms_; }
  const std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>>& upper_neighbors() const {
    return upper_neighbors_;
  }
  size_t memory_usage() const;
  // The packed node records, len() x node_size bytes.
  std::span<const uint8_t> node_bytes() const { return {base_, len_ * node_size_}; }

  // --- auxiliary section of a segment file ---
  std::vector<uint8_t> serialize_auxiliary() const;
  // Throws std::runtime_error with the decoder's message. Upper-level entries must name nodes
  // below len(), hold fewer than max_level() levels of at most max_neighbors_upper() ids each, and
  // name only nodes below len().
  void deserialize_auxiliary(std::span<const uint8_t> bytes);

 private:
  NodeStorage() = default;

  void check_id(uint32_t id) const;
  uint8_t* mutable_node(uint32_t id);
  // Writes a node's codes, norm of the decoded vector and code sum (trained SQ8).
  void encode_node(uint32_t id, std::span<const float> vector);

  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;
  std::vector<float> dot_norms_;  // not persisted: recomputed from the vectors
  std::vector<int32_t> sq8_sums_;
  // norms_[i] and sq8_sums_[i] side by side, so that a search reads one cache line per node for
  // both; not persisted: rebuilt from the two lists.
  struct Sq8Terms {
    float norm;
    int32_t sum;
  };
  std::vector<Sq8Terms> sq8_terms_;
  std::vector<float> training_buffer_;
  StorageBacking backing_;
  const uint8_t* base_ = nullptr;  // backing_.data(), cached for the hot path
  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> upper_neighbors_;
  size_t len_ = 0;
  size_t node_size_ = 0;
  size_t neighbors_offset_ = 4;
  size_t vector_offset_ = 0;
  size_t metadata_offset_ = 0;
  size_t dimensions_ = 0;
  size_t max_neighbors_ = 0;
  size_t max_neighbors_upper_ = 0;
  size_t max_level_ = 0;
  bool sq8_ = false;
  bool sq8_trained_ = false;
};

}  // namespace lorq::hnsw
