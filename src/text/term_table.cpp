/*
 * Maps distinct words to dense numbers. insert and find hash a word and let probe walk the slots
 * to its entry or the first empty one; the number there leads through the offsets to the word's
 * bytes. grow moves slots by their stored hashes, while renumber rebuilds them from the words it
 * keeps.
 */
#include "text/term_table.h"

#include <cstring>

#include "util/error.h"

namespace lorq::text {

uint32_t TermTable::hash_of(std::string_view word) {
  // 8 bytes at a time, each mixed in with a multiply and a shift, then a final mix.
  constexpr uint64_t kMultiplier = 0xbf58476d1ce4e5b9ULL;
  // The length seeds the hash because the tail below is padded with zeros: "a" and "a\0" would
  // otherwise hash alike.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ word.size();
  const char* p = word.data();
  size_t n = word.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * kMultiplier;
    h ^= h >> 31;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * kMultiplier;
    h ^= h >> 31;
  }
  h *= 0x94d049bb133111ebULL;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Needs a non-empty table with a free slot, since an empty slot is what ends the walk for an
// absent word.
size_t TermTable::probe(std::string_view word, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.number == kNone) return i;
    if (slot.hash == hash && this->word(slot.number) == word) return i;
  }
}

uint32_t TermTable::find(std::string_view word) const {
  if (slots_.empty()) return kNone;
  return slots_[probe(word, hash_of(word))].number;
}

uint32_t TermTable::insert(std::string_view word) {
  if (slots_.empty()) grow();
  const uint32_t hash = hash_of(word);
  size_t i = probe(word, hash);
  if (slots_[i].number != kNone) return slots_[i].number;
  if (size() >= kNone - 1) throw TextIndexError("The text index holds too many distinct words");
  // With 1024 slots, the 513th word gives 2 * 513 = 1026 and doubles the table; the slot found
  // before is then stale, so it is probed again.
  if (2 * (size() + 1) > slots_.size()) {
    grow();
    i = probe(word, hash);
  }
  const auto number = static_cast<uint32_t>(size());
  bytes_.insert(bytes_.end(), word.begin(), word.end());
  offsets_.push_back(bytes_.size());
  slots_[i] = {hash, number};
  return number;
}

void TermTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot{0, kNone});
  const size_t mask = slots_.size() - 1;
  // The words are distinct, so no bytes need comparing here.
  for (const Slot& slot : old) {
    if (slot.number == kNone) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].number != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void TermTable::renumber(const std::vector<uint32_t>& new_number) {
  std::vector<char> bytes;
  std::vector<size_t> offsets = {0};
  for (uint32_t old = 0; old < size(); ++old) {
    // Only kNone is tested; new numbers follow from position: {0, kNone, 1} keeps words 0 and 2,
    // and word 2 becomes 1.
    if (new_number[old] == kNone) continue;
    const std::string_view w = word(old);
    bytes.insert(bytes.end(), w.begin(), w.end());
    offsets.push_back(bytes.size());
  }
  bytes_ = std::move(bytes);
  offsets_ = std::move(offsets);
  // size() now counts the kept words: 1500 of them need 3000 slots, so 4096.
  size_t slots = 1024;
  while (slots < 2 * size()) slots *= 2;
  slots_.assign(slots, Slot{0, kNone});
  const size_t mask = slots_.size() - 1;
  for (uint32_t number = 0; number < size(); ++number) {
    const uint32_t hash = hash_of(word(number));
    size_t i = hash & mask;
    while (slots_[i].number != kNone) i = (i + 1) & mask;
    slots_[i] = {hash, number};
  }
}

}  // namespace lorq::text
