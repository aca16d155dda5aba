// NameIndex: the number of each interned name, as an open-addressing hash table over a flat array
// (linear probing, at most half full, backward-shift deletion). The names themselves live in the
// owner's array, indexed by number; a slot keeps only the name's hash and its number, so a lookup
// touches one cache line of the table and the one name it compares. Used by the edge store, whose
// writes look up two names per edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorq {

class NameIndex {
 public:
  // `names` is the owner's array: names[number] is the name of that number.
  std::optional<uint32_t> find(std::string_view name, const std::vector<std::string>& names) const;
  // Adds a name that is not in the index yet.
  void insert(std::string_view name, uint32_t number, const std::vector<std::string>& names);
  // Removes a name that is in the index (names[number] must still hold it).
  void erase(std::string_view name, const std::vector<std::string>& names);
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number_plus_one = 0;  // 0: empty
  };
  static uint32_t hash_of(std::string_view name);
  // The slot holding `name`, or the empty slot where it would go.
  size_t probe(std::string_view name, uint32_t hash, const std::vector<std::string>& names) const;
  void grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace lorq
