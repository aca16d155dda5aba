// LinkCache: what the neighbour heuristic has learnt about each neighbour list of a growing graph,
// so that a reverse link arriving at a full list is judged mostly from what earlier prunings of the
// same list already measured, instead of the heuristic's pairwise distances from scratch.
//
// A list of budget B (at most 64) keeps each member in a slot 0..B-1 with
//   dist[s]    the comparison distance from the list's owner to the member (valid when the slot is
//              in `measured`),
//   known[s]   bit t set when the relation of s to a member t ranked nearer the owner (by
//              distance, then id) has been measured, and then
//   rows[s]    bit t set when t is strictly closer to s than the owner is, i.e. t keeps s out of a
//              diverse selection whenever t is selected;
// and for the whole list
//   measured   the slots whose distance is filled in,
//   order      the measured slots by rank, nearest first,
//   selected   the slots the last pruning selected (the others were kept to fill the list), and
//   pruned     how list positions map to slots: 0 = position p is slot p (a list that was set and
//              appended to), 1 = the list is the last pruning's output, that is the selected slots
//              in rank order followed by the other slots in rank order.
// A record whose header is zero means "positions are slots, nothing measured", which is true of
// every list; so records are created on first use and the whole cache can be dropped at any time.
//
// The cache belongs to one index and is touched only by insertion (exclusive access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lorq::hnsw {

class LinkCache {
 public:
  LinkCache() = default;
  // Caching is off when the level-0 budget exceeds 64 (a row is one machine word).
  LinkCache(size_t level0_budget, size_t upper_budget);

  bool enabled() const { return word_bytes_ != 0; }
  // Rows are 64-bit when the level-0 budget exceeds 32, else 32-bit.
  bool wide() const { return word_bytes_ == 8; }

  // A typed view of one record; pointers stay valid until the next record() call.
  template <typename Word>
  struct View {
    Word* measured;
    Word* selected;
    uint8_t* pruned;
    uint8_t* order;
    float* dist;
    Word* known;
    Word* rows;
  };

  // The record of `node`'s list at `level`, created empty when absent.
  template <typename Word>
  View<Word> record(uint32_t node, size_t level) {
    uint8_t* base = raw_record(node, level);
    const size_t i = level == 0 ? 0 : 1;
    return {reinterpret_cast<Word*>(base),
            reinterpret_cast<Word*>(base + sizeof(Word)),
            base + 2 * sizeof(Word),
            base + order_offset_,
            reinterpret_cast<float*>(base + dist_offset_[i]),
            reinterpret_cast<Word*>(base + known_offset_[i]),
            reinterpret_cast<Word*>(base + known_offset_[i] + budget_[i] * sizeof(Word))};
  }
  // Drops every record.
  void clear();
  size_t memory_usage() const;

 private:
  uint8_t* raw_record(uint32_t node, size_t level);

  size_t word_bytes_ = 0;
  size_t order_offset_ = 0;
  size_t budget_[2] = {0, 0};
  size_t dist_offset_[2] = {0, 0};
  size_t known_offset_[2] = {0, 0};  // then rows
  size_t stride_[2] = {0, 0};
  std::vector<uint8_t> level0_;                        // record of node i at i * stride_[0]
  std::vector<uint8_t> upper_;                         // records of upper-level lists
  std::unordered_map<uint64_t, size_t> upper_offset_;  // (node << 8 | level) -> offset in upper_
};

}  // namespace lorq::hnsw
