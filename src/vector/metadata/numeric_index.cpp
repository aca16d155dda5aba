/*
 * Maintains an updatable mapping from numeric keys to slots and answers equality and range
 * look-ups as bitmaps. An add first removes the slot's old pair, then appends the new one to an
 * unsorted delta; removing a sorted pair leaves the arrays alone and records a tombstone. When
 * both together pass a threshold, merged_pairs produces one ordered list and merge_pending
 * installs it. Look-ups binary-search the sorted arrays, then collect drops tombstoned slots and
 * joins the matching delta pairs. Decoded entries must go in before other writes, because
 * append_entry extends the sorted arrays without searching for a position.
 */
#include "vector/metadata/numeric_index.h"

#include <algorithm>
#include <cmath>

#include "vector/metadata/bitmap_build.h"

namespace lorq {
namespace {

// Per-thread scratch for building bitmaps out of slot runs that are not in slot order.
struct Scratch {
  std::vector<uint32_t> slots;
  std::vector<uint64_t> words;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// A bitmap of `slots` (in any order unless `ascending`, which also means without repeats), all
// below `limit`. Large unordered runs are spread over a bitset, which costs a pass over limit / 64
// words (at most 8 per slot) instead of a sort.
Roaring bitmap_of(std::vector<uint32_t>& slots, uint64_t limit, std::vector<uint64_t>& words,
                  bool ascending) {
  if (slots.empty()) return Roaring();
  const size_t word_count = static_cast<size_t>((limit + 63) / 64);
  // With 1,000 unordered slots, a limit of 1,000,000 gives 15,625 words, over the cap of 8,000, so
  // the slots are sorted; a limit of 500,000 gives 7,813 words and the bitset is used.
  if (ascending || slots.size() < 256 || word_count > 8 * slots.size()) {
    if (!ascending) {
      std::sort(slots.begin(), slots.end());
      // Decoded bytes may list one slot under two keys.
      slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    }
    return bitmap_from_sorted(slots);
  }
  words.assign(word_count, 0);
  // Slot 70 sets bit 6 of word 1. A repeated slot sets the same bit again, so this path needs no
  // separate removal of duplicates.
  for (const uint32_t s : slots) words[s >> 6] |= uint64_t{1} << (s & 63);
  return bitmap_from_words(words);
}

bool pair_less(const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

void NumericIndex::add(double key, uint32_t slot, NumberKind kind) {
  // Runs before the NaN test, so a NaN key still leaves the slot without its old value and kind.
  remove(slot);
  if (std::isnan(key)) return;
  delta_.emplace_back(key == 0.0 ? 0.0 : key, slot);
  delta_slots_.add(slot);
  (kind == NumberKind::Integer ? integers_ : floats_).add(slot);
  // Widened before adding 1, so slot 4,294,967,295 gives 4,294,967,296 instead of wrapping to 0.
  slot_limit_ = std::max<uint64_t>(slot_limit_, uint64_t{slot} + 1);
  merge_if_due();
}

void NumericIndex::remove(uint32_t slot) {
  bool changed = false;
  // A slot that was tombstoned, added again to the delta and removed once more is no longer in
  // sorted_slots_, so tombstone_count_ does not count it twice.
  if (sorted_slots_.removeChecked(slot)) {
    tombstones_.add(slot);
    ++tombstone_count_;
    changed = true;
  }
  if (delta_slots_.removeChecked(slot)) {
    const auto it = std::find_if(delta_.begin(), delta_.end(),
                                 [slot](const auto& pair) { return pair.second == slot; });
    *it = delta_.back();
    delta_.pop_back();
  }
  integers_.remove(slot);
  floats_.remove(slot);
  // Dropping a delta pair shrinks the pending total; a new tombstone is what can push it over the
  // threshold.
  if (changed) merge_if_due();
}

void NumericIndex::append_entry(double key, const Roaring& slots) {
  const size_t at = slots_.size();
  slots_.resize(at + slots.cardinality());
  // The bitmap writes its slots in ascending order, so entries arriving by ascending key leave the
  // arrays ordered by (key, slot) without a sort.
  slots.toUint32Array(slots_.data() + at);
  keys_.resize(slots_.size(), key == 0.0 ? 0.0 : key);
  sorted_slots_ |= slots;
  if (!slots.isEmpty())
    slot_limit_ = std::max<uint64_t>(slot_limit_, uint64_t{slots.maximum()} + 1);
}

void NumericIndex::note_kind(uint32_t slot, NumberKind kind) {
  if (!sorted_slots_.contains(slot) && !delta_slots_.contains(slot)) return;
  (kind == NumberKind::Integer ? floats_ : integers_).remove(slot);
  (kind == NumberKind::Integer ? integers_ : floats_).add(slot);
}

void NumericIndex::merge_if_due() {
  // Up to 32,768 sorted pairs the limit is 1,024, so the 1,025th pending change merges; with
  // 320,000 pairs the limit is 10,000.
  if (delta_.size() + tombstone_count_ > std::max(kMinPending, keys_.size() / kPendingDivisor)) {
    merge_pending();
  }
}

std::vector<std::pair<double, uint32_t>> NumericIndex::merged_pairs() const {
  std::vector<std::pair<double, uint32_t>> delta = delta_;
  std::sort(delta.begin(), delta.end(), pair_less);
  std::vector<std::pair<double, uint32_t>> out;
  out.reserve(keys_.size() - std::min(keys_.size(), tombstone_count_) + delta.size());
  size_t d = 0;
  for (size_t i = 0; i < keys_.size(); ++i) {
    // The test is by slot, so if decoded entries put one slot under two keys, a single tombstone
    // drops both pairs.
    if (tombstone_count_ != 0 && tombstones_.contains(slots_[i])) continue;
    const std::pair<double, uint32_t> pair(keys_[i], slots_[i]);
    while (d < delta.size() && pair_less(delta[d], pair)) out.push_back(delta[d++]);
    out.push_back(pair);
  }
  out.insert(out.end(), delta.begin() + static_cast<ptrdiff_t>(d), delta.end());
  return out;
}

void NumericIndex::merge_pending() {
  // Must be built before anything below is cleared, since it reads the old arrays, the tombstones
  // and the delta.
  const auto pairs = merged_pairs();
  keys_.resize(pairs.size());
  slots_.resize(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    keys_[i] = pairs[i].first;
    slots_[i] = pairs[i].second;
  }
  // Tombstoned slots left sorted_slots_ when they were removed, so adding the delta's slots makes
  // the set match the new arrays.
  sorted_slots_ |= delta_slots_;
  delta_slots_ = Roaring();
  delta_.clear();
  tombstones_ = Roaring();
  tombstone_count_ = 0;
}

// Counts the bitmap rather than keys_, whose size still includes tombstoned pairs until the next
// merge.
size_t NumericIndex::value_count() const { return sorted_slots_.cardinality() + delta_.size(); }

size_t NumericIndex::key_count() const {
  const auto pairs = merged_pairs();
  size_t count = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first) ++count;
  }
  return count;
}

template <typename InRange>
Roaring NumericIndex::collect(size_t first, size_t last, bool ascending, InRange&& in_range) const {
  Scratch& s = scratch();
  s.slots.assign(slots_.begin() + static_cast<ptrdiff_t>(first),
                 slots_.begin() + static_cast<ptrdiff_t>(last));
  Roaring out = bitmap_of(s.slots, slot_limit_, s.words, ascending);
  // A tombstone hides only the sorted pair: the slot may hold a new value in the delta.
  if (tombstone_count_ != 0 && !out.isEmpty()) out -= tombstones_;
  if (!delta_.empty()) {
    s.slots.clear();
    for (const auto& [key, slot] : delta_) {
      if (in_range(key)) s.slots.push_back(slot);
    }
    if (!s.slots.empty()) out |= bitmap_of(s.slots, slot_limit_, s.words, false);
  }
  return out;
}

Roaring NumericIndex::get_eq(double value) const {
  if (std::isnan(value)) return Roaring();
  // For keys 1, 5, 5, 9 and value 5 this gives positions 1 to 3, the end excluded. A value of -0.0
  // finds the stored +0.0, as the two compare equal.
  const auto [lo, hi] = std::equal_range(keys_.begin(), keys_.end(), value);
  // Pairs of one key are in slot order.
  return collect(static_cast<size_t>(lo - keys_.begin()), static_cast<size_t>(hi - keys_.begin()),
                 true, [value](double key) { return key == value; });
}

Roaring NumericIndex::union_range(NumericBound lower, NumericBound upper) const {
  using Kind = NumericBound::Kind;
  // A NaN bound admits no number.
  if ((lower.kind != Kind::Unbounded && std::isnan(lower.value)) ||
      (upper.kind != Kind::Unbounded && std::isnan(upper.value))) {
    return Roaring();
  }
  if (lower.kind != Kind::Unbounded && upper.kind != Kind::Unbounded) {
    if (lower.value > upper.value) return Roaring();
    if (lower.value == upper.value &&
        (lower.kind == Kind::Exclusive || upper.kind == Kind::Exclusive)) {
      return Roaring();
    }
  }
  const auto begin = keys_.begin();
  auto first = begin;
  if (lower.kind == Kind::Inclusive) first = std::lower_bound(begin, keys_.end(), lower.value);
  if (lower.kind == Kind::Exclusive) first = std::upper_bound(begin, keys_.end(), lower.value);
  auto last = keys_.end();
  // Searching from `first` keeps `last` from falling before it. For keys 1, 3, 3, 7, exclusive 3
  // to inclusive 7 gives first 3 and last 4, which is the pair with key 7.
  if (upper.kind == Kind::Inclusive) last = std::upper_bound(first, keys_.end(), upper.value);
  if (upper.kind == Kind::Exclusive) last = std::lower_bound(first, keys_.end(), upper.value);
  // The delta is unsorted, so its keys are tested one by one and must follow the same inclusive
  // and exclusive rules as the searches above.
  const auto in_range = [lower, upper](double key) {
    if (lower.kind == Kind::Inclusive && !(key >= lower.value)) return false;
    if (lower.kind == Kind::Exclusive && !(key > lower.value)) return false;
    if (upper.kind == Kind::Inclusive && !(key <= upper.value)) return false;
    if (upper.kind == Kind::Exclusive && !(key < upper.value)) return false;
    return true;
  };
  // A range can span several keys, and slots are ordered only within one key, so the run cannot be
  // passed as ascending.
  return collect(static_cast<size_t>(first - begin), static_cast<size_t>(last - begin), false,
                 in_range);
}

Roaring NumericIndex::get_range(double min, double max) const {
  return union_range(NumericBound::inclusive(min), NumericBound::inclusive(max));
}

std::vector<std::pair<double, Roaring>> NumericIndex::entries() const {
  const auto pairs = merged_pairs();
  std::vector<std::pair<double, Roaring>> out;
  std::vector<uint32_t> run;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    run.clear();
    while (j < pairs.size() && pairs[j].first == pairs[i].first) run.push_back(pairs[j++].second);
    // merged_pairs breaks key ties by slot, which gives bitmap_from_sorted the ascending run it
    // needs.
    out.emplace_back(pairs[i].first, bitmap_from_sorted(run));
    i = j;
  }
  return out;
}

bool NumericIndex::operator==(const NumericIndex& other) const {
  // Merging both sides first makes an index with pending changes equal to one already merged; as
  // NaN is never stored, equal keys compare equal.
  return merged_pairs() == other.merged_pairs();
}

}  // namespace lorq
