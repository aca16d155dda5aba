/*
 * Maps names to numbers by walking from a hash's home slot to the match or the first empty slot.
 * Lookup, insertion and removal share that walk, which ends on a missing name only because
 * insertion grows the table beforehand and so keeps slots empty.
 */
#include "vector/store/name_index.h"

#include <functional>

namespace lorq {

uint32_t NameIndex::hash_of(std::string_view name) {
  const uint64_t h = std::hash<std::string_view>{}(name);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t NameIndex::probe(std::string_view name, uint32_t hash,
                        const std::vector<std::string>& names) const {
  // Wrapping by mask needs a power-of-two slot count, which grow() keeps.
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.number_plus_one == 0) return i;
    if (slot.hash == hash && names[slot.number_plus_one - 1] == name) return i;
  }
}

std::optional<uint32_t> NameIndex::find(std::string_view name,
                                        const std::vector<std::string>& names) const {
  // Before the first insert there are no slots to probe.
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(name, hash_of(name), names)];
  if (slot.number_plus_one == 0) return std::nullopt;
  return slot.number_plus_one - 1;
}

void NameIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.number_plus_one == 0) continue;
    // The stored hash gives the new home, so no name is read.
    size_t i = slot.hash & mask;
    while (slots_[i].number_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void NameIndex::insert(std::string_view name, uint32_t number,
                       const std::vector<std::string>& names) {
  // With 16 slots, the ninth name gives 18 > 16 and doubles the table before probing.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const uint32_t hash = hash_of(name);
  slots_[probe(name, hash, names)] = Slot{hash, number + 1};
  ++size_;
}

void NameIndex::erase(std::string_view name, const std::vector<std::string>& names) {
  if (size_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = probe(name, hash_of(name), names);
  if (slots_[hole].number_plus_one == 0) return;
  // Backward shift: later entries of the run move into the hole unless that would put them
  // before their home slot.
  for (size_t j = (hole + 1) & mask; slots_[j].number_plus_one != 0; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    // With hole 3 and j 5, home 2 gives 3 >= 2 and moves; home 4 gives 1 < 2 and stays, since a
    // probe starting at 4 would miss slot 3.
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --size_;
}

}  // namespace lorq
