// TermTable: distinct words numbered densely from 0, in the order they were first added.
//
// Open addressing with linear probing over a power-of-two array of (hash, number) slots, at most
// half full; the words themselves sit end to end in one byte array. A lookup reads one slot (a
// second on a collision) and compares bytes only when the stored hash matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace lorq::text {

class TermTable {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The number of `word`, or kNone.
  uint32_t find(std::string_view word) const;
  // The number of `word`, numbered size() - 1 when new. Throws TextIndexError past 2^32 - 2
  // words.
  uint32_t insert(std::string_view word);

  size_t size() const { return offsets_.size() - 1; }
  std::string_view word(uint32_t number) const {
    return {bytes_.data() + offsets_[number], offsets_[number + 1] - offsets_[number]};
  }

  // Keeps the words whose new_number is not kNone, numbered by it: the kept words' new numbers
  // must be 0, 1, 2, ... in their old order.
  void renumber(const std::vector<uint32_t>& new_number);

 private:
  struct Slot {
    uint32_t hash;
    uint32_t number;  // kNone: empty
  };

  static uint32_t hash_of(std::string_view word);
  // The slot holding `word`, or the empty slot where it would go.
  size_t probe(std::string_view word, uint32_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  std::vector<char> bytes_;
  std::vector<size_t> offsets_ = {0};  // word n is bytes_[offsets_[n], offsets_[n + 1])
};

}  // namespace lorq::text
