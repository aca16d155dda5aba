/*
 * Computes the byte layout of fixed-size records once per budget, then hands out zero-filled ones
 * on demand: level 0 indexes a dense array by node, while upper levels go through a hash map into
 * an append-only buffer.
 */
#include "vector/hnsw/index/link_cache.h"

namespace lorq::hnsw {
namespace {

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

LinkCache::LinkCache(size_t level0_budget, size_t upper_budget) {
  if (level0_budget == 0 || level0_budget > 64 || upper_budget > level0_budget) return;
  word_bytes_ = level0_budget > 32 ? 8 : 4;
  order_offset_ = 2 * word_bytes_ + 1;
  budget_[0] = level0_budget;
  budget_[1] = upper_budget;
  // A budget of 32 uses 4-byte words: order at 9, dist at 44, known at 172, stride 428. The stride
  // is a multiple of the word size, so consecutive records stay aligned.
  for (size_t i = 0; i < 2; ++i) {
    dist_offset_[i] = round_up(order_offset_ + budget_[i], 4);
    known_offset_[i] = round_up(dist_offset_[i] + 4 * budget_[i], word_bytes_);
    stride_[i] = known_offset_[i] + 2 * word_bytes_ * budget_[i];
  }
}

uint8_t* LinkCache::raw_record(uint32_t node, size_t level) {
  if (level == 0) {
    const size_t offset = static_cast<size_t>(node) * stride_[0];
    // resize grows the capacity geometrically, so one node at a time stays cheap.
    if (level0_.size() < offset + stride_[0]) level0_.resize(offset + stride_[0], 0);
    return level0_.data() + offset;
  }
  const uint64_t key = static_cast<uint64_t>(node) << 8 | level;
  auto [it, inserted] = upper_offset_.try_emplace(key, upper_.size());
  // Growth may move the buffer, so the map holds offsets, not pointers.
  if (inserted) upper_.resize(upper_.size() + stride_[1], 0);
  return upper_.data() + it->second;
}

void LinkCache::clear() {
  std::vector<uint8_t>().swap(level0_);
  std::vector<uint8_t>().swap(upper_);
  std::unordered_map<uint64_t, size_t>().swap(upper_offset_);
}

size_t LinkCache::memory_usage() const {
  return level0_.capacity() + upper_.capacity() + upper_offset_.size() * 32;
}

}  // namespace lorq::hnsw
