// The auxiliary section of a segment file: SQ8 state, per-node norms and code sums, and the
// upper-level neighbour lists.
//
//   u8 mode (0 full precision, 1 SQ8; 3 reads as full precision; 2 is refused)
//   u8 sq8_trained, u8 params present, [f32 scale, f32 offset]
//   u64 n, n x f32 norms
//   u64 n, n x i32 code sums
//   36 reserved bytes (zero): u8, u8, u64, u8, u8, u64 codes, u64 metadata, u64 originals lengths
//   u64 entries, then per entry: u32 node, u8 levels, per level: u16 count, count x u32 ids
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "util/bytes.h"
#include "vector/hnsw/node_storage/node_storage.h"

namespace lorq::hnsw {
namespace {

void check_cap(uint64_t value, const char* what) {
  if (value > kAuxiliaryLengthCap) {
    throw std::runtime_error(std::string(what) + " " + std::to_string(value) +
                             " exceeds safety cap");
  }
}

}  // namespace

std::vector<uint8_t> NodeStorage::serialize_auxiliary() const {
  ByteWriter w;
  w.put<uint8_t>(sq8_ ? 1 : 0);
  w.put<uint8_t>(sq8_trained_ ? 1 : 0);
  w.put<uint8_t>(sq8_params_ ? 1 : 0);
  if (sq8_params_) {
    w.put<float>(sq8_params_->scale);
    w.put<float>(sq8_params_->offset);
  }
  w.put<uint64_t>(norms_.size());
  w.put_bytes(norms_.data(), norms_.size() * sizeof(float));
  w.put<uint64_t>(sq8_sums_.size());
  w.put_bytes(sq8_sums_.data(), sq8_sums_.size() * sizeof(int32_t));
  w.put_zeros(36);
  // Sorted by node id so that equal graphs serialise to equal bytes.
  std::vector<uint32_t> ids;
  ids.reserve(upper_neighbors_.size());
  for (const auto& entry : upper_neighbors_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  w.put<uint64_t>(ids.size());
  for (uint32_t id : ids) {
    const auto& lists = upper_neighbors_.at(id);
    w.put<uint32_t>(id);
    w.put<uint8_t>(static_cast<uint8_t>(lists.size()));
    for (const auto& list : lists) {
      w.put<uint16_t>(static_cast<uint16_t>(list.size()));
      w.put_bytes(list.data(), list.size() * sizeof(uint32_t));
    }
  }
  return w.take();
}

void NodeStorage::deserialize_auxiliary(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  const auto mode = r.get<uint8_t>();
  if (mode > 3) throw std::runtime_error("Invalid storage mode: " + std::to_string(mode));
  if (mode == 2) throw std::runtime_error("PQ storage mode is no longer supported");
  const bool sq8 = mode == 1;
  const bool trained = r.get<uint8_t>() != 0;
  std::optional<ScalarParams> params;
  if (r.get<uint8_t>() != 0) {
    ScalarParams p;
    p.scale = r.get<float>();
    p.offset = r.get<float>();
    p.dimensions = static_cast<uint32_t>(dimensions_);
    params = p;
  }

  std::vector<float> norms;
  const auto norms_len = r.get<uint64_t>();
  check_cap(norms_len, "Norms length");
  r.get_array(norms, norms_len);

  std::vector<int32_t> sums;
  const auto sums_len = r.get<uint64_t>();
  check_cap(sums_len, "SQ8 sums length");
  r.get_array(sums, sums_len);

  // Reserved block, written as zeros by every current writer.
  r.skip(2);
  r.get<uint64_t>();
  r.skip(2);
  check_cap(r.get<uint64_t>(), "RaBitQ codes length");
  check_cap(r.get<uint64_t>(), "RaBitQ metadata length");
  check_cap(r.get<uint64_t>(), "RaBitQ originals length");

  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> upper;
  const auto entries = r.get<uint64_t>();
  // Each entry takes at least five bytes, which bounds the count by the bytes left.
  if (entries > r.remaining() / 5) r.require(entries * 5);
  upper.reserve(entries);
  for (uint64_t e = 0; e < entries; ++e) {
    const auto id = r.get<uint32_t>();
    const auto levels = r.get<uint8_t>();
    if (id >= len_) {
      throw std::runtime_error("Upper-level entry for node " + std::to_string(id) +
                               " beyond node count " + std::to_string(len_));
    }
    if (max_level_ != 0 && levels >= max_level_) {
      throw std::runtime_error("Upper-level entry for node " + std::to_string(id) + " has " +
                               std::to_string(levels) + " levels, max_level is " +
                               std::to_string(max_level_));
    }
    auto& lists = upper[id];
    lists.resize(levels);
    for (auto& list : lists) {
      const auto count = r.get<uint16_t>();
      if (count > max_neighbors_upper_) {
        throw std::runtime_error("Upper-level list of node " + std::to_string(id) + " holds " +
                                 std::to_string(count) + " ids, more than " +
                                 std::to_string(max_neighbors_upper_));
      }
      r.get_array(list, count);
      for (uint32_t n : list) {
        if (n >= len_) {
          throw std::runtime_error("Neighbour id " + std::to_string(n) + " of node " +
                                   std::to_string(id) + " beyond node count " +
                                   std::to_string(len_));
        }
      }
    }
  }

  // The node records were laid out for one mode; SQ8 searches trust every node's norm and code sum.
  if (len_ != 0 && sq8 != sq8_) {
    throw std::runtime_error(std::string("Storage mode ") + (sq8 ? "SQ8" : "full precision") +
                             " does not match the node records");
  }
  if (sq8 && len_ != 0) {
    if (!trained || !params) {
      throw std::runtime_error("SQ8 storage of " + std::to_string(len_) +
                               " nodes has no trained parameters");
    }
    if (!std::isfinite(params->scale) || !(params->scale > 0.0f) ||
        !std::isfinite(params->offset)) {
      throw std::runtime_error("Invalid SQ8 parameters: scale " + std::to_string(params->scale) +
                               ", offset " + std::to_string(params->offset));
    }
    if (norms.size() < len_ || sums.size() < len_) {
      throw std::runtime_error("SQ8 storage of " + std::to_string(len_) + " nodes has " +
                               std::to_string(norms.size()) + " norms and " +
                               std::to_string(sums.size()) + " code sums");
    }
  }

  sq8_ = sq8;
  sq8_trained_ = trained;
  sq8_params_ = params;
  norms_ = std::move(norms);
  sq8_sums_ = std::move(sums);
  sq8_terms_.clear();
  if (sq8) {
    const size_t terms = std::min(norms_.size(), sq8_sums_.size());
    sq8_terms_.reserve(terms);
    for (size_t i = 0; i < terms; ++i) sq8_terms_.push_back({norms_[i], sq8_sums_[i]});
  }
  upper_neighbors_ = std::move(upper);
}

}  // namespace lorq::hnsw
