/*
 * Keeps HNSW nodes as fixed-size records in one block, each holding a neighbour count, level-0
 * ids, a vector or its SQ8 codes, a slot and a level; upper-level lists and per-node norms live
 * beside it. A storage is either built in memory, where a node is allocated before its fields are
 * set, or opened over a mapped file, whose records are checked once and then stay read-only. In
 * SQ8 mode, vectors wait as floats in a training buffer until parameters are trained, after which
 * they are encoded into the records and the buffer is dropped. Code that grows the block must
 * reload base_ afterwards.
 */
#include "vector/hnsw/node_storage/node_storage.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "distance/ops.h"

namespace lorq::hnsw {
namespace {

constexpr size_t kFirstCapacity = 64;
constexpr size_t kNodeAlign = 64;
// An SQ8 storage trains its parameters once this many vectors are buffered.
constexpr size_t kSq8TrainingVectors = 256;

// Tests by division because the product itself would wrap before it could be compared; the a != 0
// guard keeps that division defined.
size_t checked_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) {
    throw std::logic_error("Node storage layout overflow");
  }
  return a * b;
}

size_t checked_add(size_t a, size_t b) {
  if (b > std::numeric_limits<size_t>::max() - a) {
    throw std::logic_error("Node storage layout overflow");
  }
  return a + b;
}

}  // namespace

// Adds up the record front to back: a 4-byte count field, 2 x m ids of 4 bytes, the vector, then 5
// bytes for slot and level, rounded up to 64. For 128 dimensions and m = 16, the vector starts at
// 132. Full precision puts the metadata at 644 and needs 649 bytes, so node_size is 704; SQ8 puts
// it at 260 and needs 265, so node_size is 320.
NodeLayout NodeLayout::compute(size_t dimensions, size_t m, bool sq8) {
  NodeLayout layout;
  layout.neighbors_offset = 4;
  layout.vector_offset = checked_add(4, checked_mul(8, m));
  layout.metadata_offset =
      checked_add(layout.vector_offset, sq8 ? dimensions : checked_mul(4, dimensions));
  const size_t raw = checked_add(layout.metadata_offset, 5);
  layout.node_size = checked_add(raw, kNodeAlign - 1) / kNodeAlign * kNodeAlign;
  return layout;
}

NodeStorage::NodeStorage(size_t dimensions, size_t m, size_t max_level, bool sq8) {
  const NodeLayout layout = NodeLayout::compute(dimensions, m, sq8);
  node_size_ = layout.node_size;
  neighbors_offset_ = layout.neighbors_offset;
  vector_offset_ = layout.vector_offset;
  metadata_offset_ = layout.metadata_offset;
  dimensions_ = dimensions;
  max_neighbors_ = 2 * m;
  max_neighbors_upper_ = m;
  max_level_ = max_level;
  sq8_ = sq8;
}

// Takes ownership of the backing and throws runtime_error on the first inconsistency. It restores
// only what the records hold: norms_, code sums, SQ8 parameters and upper lists stay empty until
// deserialize_auxiliary fills them, and distance_sq8 returns nullopt until then.
NodeStorage NodeStorage::from_mapped(StorageBacking backing, size_t len, const NodeLayout& layout,
                                     size_t dimensions, size_t max_neighbors, size_t max_level,
                                     bool sq8) {
  const size_t map_len = backing.byte_len();
  // Dividing the map length avoids an overflow that len * node_size could hit with a damaged
  // header. A node_size of zero skips this check and is refused by the vector_offset check below,
  // which then holds for every offset.
  if (layout.node_size != 0 && len > map_len / layout.node_size) {
    throw std::runtime_error("Invalid segment: len=" + std::to_string(len) +
                             " * node_size=" + std::to_string(layout.node_size) +
                             " exceeds mmap.len()=" + std::to_string(map_len));
  }
  if (layout.node_size != 0 && layout.neighbors_offset >= layout.node_size) {
    throw std::runtime_error("Invalid segment: neighbors_offset " +
                             std::to_string(layout.neighbors_offset) + " >= node_size " +
                             std::to_string(layout.node_size));
  }
  if (layout.vector_offset >= layout.node_size) {
    throw std::runtime_error("Invalid segment: vector_offset " +
                             std::to_string(layout.vector_offset) + " >= node_size " +
                             std::to_string(layout.node_size));
  }
  // The record must also hold the neighbour list, the vector and the slot/level bytes, or reads of
  // a damaged file would run past the record.
  const size_t vector_bytes = sq8 ? dimensions : 4 * dimensions;
  // Gaps between fields are accepted, overlaps are not. With neighbors_offset 4 and max_neighbors
  // 32 the ids end at byte 132, so a vector_offset of 128 is refused.
  if (layout.neighbors_offset + 4 * max_neighbors > layout.vector_offset ||
      layout.vector_offset + vector_bytes > layout.metadata_offset ||
      layout.metadata_offset + 5 > layout.node_size) {
    throw std::runtime_error("Invalid segment: node layout does not fit node_size " +
                             std::to_string(layout.node_size));
  }
  // Floats and neighbour ids are read in place: every record field must keep its alignment.
  if (layout.neighbors_offset < 4 || layout.neighbors_offset % 4 != 0 ||
      layout.vector_offset % 4 != 0 || layout.node_size % 4 != 0 ||
      (len != 0 && reinterpret_cast<uintptr_t>(backing.data()) % 4 != 0)) {
    throw std::runtime_error("Invalid segment: misaligned node layout (node_size " +
                             std::to_string(layout.node_size) + ", neighbors_offset " +
                             std::to_string(layout.neighbors_offset) + ", vector_offset " +
                             std::to_string(layout.vector_offset) + ")");
  }
  // Besides keeping ids representable, this bound lets the 32-bit loop counters below reach len;
  // with a larger len they would wrap to zero and never finish.
  if (len > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error("Invalid segment: node count " + std::to_string(len) +
                             " exceeds the node id range");
  }
  NodeStorage s;
  s.backing_ = std::move(backing);
  s.base_ = s.backing_.data();
  s.len_ = len;
  s.node_size_ = layout.node_size;
  s.neighbors_offset_ = layout.neighbors_offset;
  s.vector_offset_ = layout.vector_offset;
  s.metadata_offset_ = layout.metadata_offset;
  s.dimensions_ = dimensions;
  s.max_neighbors_ = max_neighbors;
  // Level 0 allows twice as many neighbours as the upper levels, so halving recovers the m that
  // the constructor receives directly.
  s.max_neighbors_upper_ = max_neighbors / 2;
  s.max_level_ = max_level;
  s.sq8_ = sq8;
  // One pass over the records: the searches trust every count, neighbour id and level, so a
  // damaged file is refused here rather than read out of bounds later.
  const size_t top_level = max_level == 0 ? 0 : max_level - 1;
  for (uint32_t id = 0; id < len; ++id) {
    const uint8_t* p = s.node_ptr(id);
    uint16_t count;
    std::memcpy(&count, p, sizeof count);
    if (count > max_neighbors) {
      throw std::runtime_error("Invalid segment: level-0 neighbour count " + std::to_string(count) +
                               " of node " + std::to_string(id) + " exceeds " +
                               std::to_string(max_neighbors));
    }
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t n;
      std::memcpy(&n, p + layout.neighbors_offset + 4 * size_t{i}, sizeof n);
      if (n >= len) {
        throw std::runtime_error("Invalid segment: neighbour id " + std::to_string(n) +
                                 " of node " + std::to_string(id) + " beyond node count " +
                                 std::to_string(len));
      }
    }
    const uint8_t level = p[layout.metadata_offset + 4];
    // Levels count from zero: max_level 4 admits 0 to 3, while max_level 0 and 1 both admit only
    // level 0.
    if (level > top_level) {
      throw std::runtime_error("Invalid segment: level " + std::to_string(level) + " of node " +
                               std::to_string(id) + " exceeds max_level " +
                               std::to_string(max_level));
    }
  }
  // These norms are not stored in the file, so they are recomputed from the mapped floats with the
  // same norm_squared call that set_vector uses.
  if (!sq8) {
    s.dot_norms_.resize(len);
    for (uint32_t id = 0; id < len; ++id) {
      s.dot_norms_[id] = norm_squared(s.vector_ptr(id), dimensions);
    }
  }
  return s;
}

void NodeStorage::check_id(uint32_t id) const {
  if (id >= len_) {
    throw std::logic_error("Node ID " + std::to_string(id) + " out of bounds (len=" +
                           std::to_string(len_) + ")");
  }
}

// Every record write in this file goes through here, which is what enforces the id range and the
// read-only rule for mapped storage. Don't keep the pointer across reserve or allocate_node, since
// growing may move the block.
uint8_t* NodeStorage::mutable_node(uint32_t id) {
  check_id(id);
  if (backing_.is_mapped()) throw std::logic_error("Cannot mutate mmap-backed storage");
  return backing_.mutable_data() + static_cast<size_t>(id) * node_size_;
}

// Raises capacity without adding nodes, doubling from the current capacity or from 64. Asking for
// 1000 on empty storage goes 64, 128, 256, 512, 1024.
void NodeStorage::reserve(size_t nodes) {
  if (backing_.is_mapped()) throw std::logic_error("Cannot grow mmap-backed storage");
  const size_t capacity = backing_.capacity_nodes();
  if (nodes <= capacity) return;
  size_t next = capacity == 0 ? kFirstCapacity : capacity;
  while (next < nodes) next = checked_mul(next, 2);
  // The product is discarded; the call is here to throw on a byte size that overflows before the
  // backing is touched.
  checked_mul(next, node_size_);
  backing_.grow(next, node_size_, len_);
  base_ = backing_.data();
}

// Hands out ids in sequence, the new id being the old len_. Nothing is written into the record
// here, so the caller must set its neighbours, vector, slot and level.
uint32_t NodeStorage::allocate_node() {
  if (backing_.is_mapped()) throw std::logic_error("Cannot grow mmap-backed storage");
  if (len_ >= std::numeric_limits<uint32_t>::max()) {
    throw std::logic_error("Node storage layout overflow");
  }
  // Equality is enough, because len_ rises by one at a time and reserve only ever raises the
  // capacity.
  if (len_ == backing_.capacity_nodes()) {
    const size_t next = len_ == 0 ? kFirstCapacity : checked_mul(len_, 2);
    checked_mul(next, node_size_);
    backing_.grow(next, node_size_, len_);
    base_ = backing_.data();
  }
  return static_cast<uint32_t>(len_++);
}

// Level L needs L lists, with level 1 at index 0. Existing lists are kept and never cut, so
// repeating the call with a lower level changes nothing. The level byte in the record is separate
// and needs set_level.
void NodeStorage::allocate_upper_levels(uint32_t id, size_t level) {
  check_id(id);
  if (backing_.is_mapped()) throw std::logic_error("Cannot mutate mmap-backed storage");
  auto& lists = upper_neighbors_[id];
  if (lists.size() < level) lists.resize(level);
}

void NodeStorage::set_slot(uint32_t id, uint32_t slot) {
  // Copied bytewise because the offset need not be a multiple of four in SQ8 mode: with m = 16 and
  // 127 dimensions it is 132 + 127 = 259.
  std::memcpy(mutable_node(id) + metadata_offset_, &slot, sizeof slot);
}

uint32_t NodeStorage::slot(uint32_t id) const {
  check_id(id);
  uint32_t slot;
  std::memcpy(&slot, node_ptr(id) + metadata_offset_, sizeof slot);
  return slot;
}

void NodeStorage::set_level(uint32_t id, uint8_t level) {
  mutable_node(id)[metadata_offset_ + 4] = level;
}

uint8_t NodeStorage::level(uint32_t id) const {
  check_id(id);
  return node_ptr(id)[metadata_offset_ + 4];
}

// Takes one of three paths: encode at once when SQ8 is trained, buffer the floats when it is not,
// or copy them into the record in full precision. The id must already be allocated.
void NodeStorage::set_vector(uint32_t id, std::span<const float> vector) {
  uint8_t* node = mutable_node(id);
  if (vector.size() != dimensions_) throw std::runtime_error("Vector dimension mismatch");
  if (sq8_) {
    if (sq8_trained_) {
      if (!sq8_params_) throw std::runtime_error("SQ8 params missing despite trained flag");
      encode_node(id, vector);
      return;
    }
    // Node ids arrive in order, so node i's floats start at i x d; a node written again (or out
    // of order) is placed where it belongs.
    const size_t start = static_cast<size_t>(id) * dimensions_;
    // Skipped nodes get zero rows: with 4 dimensions, writing node 2 first grows the buffer to 12
    // floats, and rows 0 and 1 stay zero until they are written.
    if (training_buffer_.size() < start + dimensions_) {
      training_buffer_.resize(start + dimensions_, 0.0f);
    }
    std::copy(vector.begin(), vector.end(), training_buffer_.begin() + start);
    // The codes stay zero until training encodes them; meanwhile the buffer is the only place
    // holding this vector.
    std::memset(node + vector_offset_, 0, dimensions_);
    // The threshold counts buffer rows, so with ids in order the write of node 255 triggers
    // training. If training throws, the buffer is kept and the next write tries again.
    if (dimensions_ != 0 && training_buffer_.size() / dimensions_ >= kSq8TrainingVectors) {
      train_quantization();
    }
    return;
  }
  std::memcpy(node + vector_offset_, vector.data(), vector.size() * sizeof(float));
  float sum = 0.0f;
  for (float x : vector) sum = sum + x * x;
  // Two squared norms are kept: norms_ is what serialize_auxiliary writes out, while dot_norms_
  // stays in memory and is rebuilt by from_mapped.
  if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  norms_[id] = sum;
  if (dot_norms_.size() <= id) dot_norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  dot_norms_[id] = norm_squared(vector.data(), vector.size());
}

// Requires sq8_params_ to be set. The codes must be written first, since the norm and sum are
// taken from them rather than from the input floats, and so describe the rounded vector that
// distances actually see. sq8_terms_ repeats both values per node and must be updated together
// with them.
void NodeStorage::encode_node(uint32_t id, std::span<const float> vector) {
  uint8_t* codes = mutable_node(id) + vector_offset_;
  sq8_params_->quantize_into(vector, codes);
  const std::span<const uint8_t> written(codes, dimensions_);
  if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  if (sq8_sums_.size() <= id) sq8_sums_.resize(static_cast<size_t>(id) + 1, 0);
  norms_[id] = sq8_params_->dequantized_norm_squared(written);
  sq8_sums_[id] = code_sum(written);
  if (sq8_terms_.size() <= id) sq8_terms_.resize(static_cast<size_t>(id) + 1, Sq8Terms{0.0f, 0});
  sq8_terms_[id] = {norms_[id], sq8_sums_[id]};
}

void NodeStorage::train_quantization() {
  if (!sq8_) throw std::logic_error("train_quantization() only available in SQ8 mode");
  if (backing_.is_mapped()) throw std::logic_error("Cannot mutate mmap-backed storage");
  const size_t count = dimensions_ == 0 ? 0 : training_buffer_.size() / dimensions_;
  try {
    sq8_params_ = ScalarParams::train(
        std::span<const float>(training_buffer_.data(), count * dimensions_), count, dimensions_);
  } catch (const std::invalid_argument& e) {
    // std::invalid_argument derives from logic_error, so without this conversion it would slip
    // past the runtime_error handler in flush_sq8_training. The parameters and the trained flag
    // are still unchanged at this point.
    throw std::runtime_error(e.what());
  }
  sq8_trained_ = true;
  // The buffer index is the node id, and the limit of len_ keeps encode_node within allocated
  // nodes.
  const size_t encoded = std::min(count, len_);
  for (size_t i = 0; i < encoded; ++i) {
    encode_node(static_cast<uint32_t>(i),
                std::span<const float>(training_buffer_.data() + i * dimensions_, dimensions_));
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<float>().swap(training_buffer_);
}

// Trains on whatever is buffered, for sets that end below the 256-vector threshold. It does
// nothing in full precision, once trained, or with an empty buffer, so repeated calls are
// harmless.
void NodeStorage::flush_sq8_training() {
  if (!sq8_ || sq8_trained_ || training_buffer_.empty()) return;
  try {
    train_quantization();
  } catch (const std::runtime_error&) {
    // Left untrained: distances keep using the buffered floats.
  }
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

// Using the wrong mode throws, but a node that cannot be scored yet, because parameters, norm or
// code sum are absent or the id is out of range, yields nullopt for the caller to handle.
std::optional<float> NodeStorage::distance_sq8(const QueryPrep& prep, uint32_t id) const {
  if (!sq8_) throw std::logic_error("quantized_vector() only available in SQ8 mode");
  if (!sq8_params_ || !sq8_trained_ || id >= len_ || id >= norms_.size() ||
      id >= sq8_sums_.size()) {
    return std::nullopt;
  }
  const size_t n = std::min(prep.quantized.size(), dimensions_);
  // The prepared product takes the stored code sum, which covers all dimensions_ codes, so it is
  // used only for a full-length query; otherwise the plain product runs over the first n codes.
  const uint32_t dot = n == dimensions_ && prep.shifted.size() == n
                           ? prepared_dot_product(prep, codes_ptr(id), sq8_sums_[id], n)
                           : int_dot_product(prep.quantized.data(), codes_ptr(id), n);
  return sq8_params_->distance(prep, norms_[id], sq8_sums_[id], dot);
}

std::span<const uint8_t> NodeStorage::quantized_vector(uint32_t id) const {
  check_id(id);
  if (!sq8_) throw std::logic_error("quantized_vector() only available in SQ8 mode");
  return {codes_ptr(id), dimensions_};
}

// The span points into the record rather than owning a copy, so fetch it again after reserve or
// allocate_node.
std::span<const float> NodeStorage::vector(uint32_t id) const {
  check_id(id);
  if (sq8_) throw std::logic_error("vector() is only available in full-precision mode");
  return {vector_ptr(id), dimensions_};
}

// Reads the floats from wherever they currently are: the record in full precision, the training
// buffer before SQ8 training, or the decoded codes after it, which are approximate. An untrained
// node whose row lies beyond the buffer gives nullopt.
std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t id) const {
  check_id(id);
  if (!sq8_) {
    const float* v = vector_ptr(id);
    return std::vector<float>(v, v + dimensions_);
  }
  if (!sq8_trained_) {
    const size_t start = static_cast<size_t>(id) * dimensions_;
    if (training_buffer_.size() < start + dimensions_) return std::nullopt;
    return std::vector<float>(training_buffer_.begin() + start,
                              training_buffer_.begin() + start + dimensions_);
  }
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->dequantize(std::span<const uint8_t>(codes_ptr(id), dimensions_));
}

std::span<const uint32_t> NodeStorage::neighbors(uint32_t id) const {
  check_id(id);
  return neighbors_unchecked(id);
}

std::span<const uint32_t> NodeStorage::neighbors_at_level(uint32_t id, size_t level) const {
  if (level == 0) return neighbors(id);
  check_id(id);
  auto it = upper_neighbors_.find(id);
  // A node without that many levels is a normal case and gives an empty list; only an id out of
  // range throws.
  if (it == upper_neighbors_.end() || it->second.size() < level) return {};
  return it->second[level - 1];
}

// Replaces the whole list. Ids past the new count are left in the record as stale bytes, so the
// count decides what is valid. Pass only ids of existing nodes, because from_mapped refuses a
// record that refers beyond the node count.
void NodeStorage::set_neighbors(uint32_t id, std::span<const uint32_t> ids) {
  uint8_t* node = mutable_node(id);
  if (ids.size() > max_neighbors_) {
    throw std::logic_error("Too many neighbors: " + std::to_string(ids.size()) + " > " +
                           std::to_string(max_neighbors_));
  }
  const auto count = static_cast<uint16_t>(ids.size());
  std::memcpy(node, &count, sizeof count);
  if (!ids.empty()) std::memcpy(node + neighbors_offset_, ids.data(), ids.size() * 4);
}

void NodeStorage::set_neighbors_at_level(uint32_t id, size_t level,
                                         std::span<const uint32_t> ids) {
  if (level == 0) return set_neighbors(id, ids);
  // Must come before the indexing below: it rejects bad ids and mapped storage and makes the list
  // exist. Setting level 3 on a fresh node also creates empty lists for levels 1 and 2. Keep ids
  // within max_neighbors_upper_, the limit deserialize_auxiliary enforces on reading.
  allocate_upper_levels(id, level);
  upper_neighbors_[id][level - 1].assign(ids.begin(), ids.end());
}

// An estimate built from element counts rather than vector capacities; for mapped storage it
// includes the full length of the mapping.
size_t NodeStorage::memory_usage() const {
  size_t total = backing_.byte_len();
  for (const auto& [id, lists] : upper_neighbors_) {
    for (const auto& list : lists) total += 24 + 4 * list.size();
  }
  total += 4 * (norms_.size() + sq8_sums_.size() + training_buffer_.size());
  total += sizeof(Sq8Terms) * sq8_terms_.size();
  return total;
}

}  // namespace lorq::hnsw
