// NumericIndex: the values of one numeric metadata field, kept as (key, slot) pairs sorted by key
// so that a range is two binary searches and one contiguous run of slots.
//
// Recent writes go to a small unsorted delta and removals of sorted pairs to a tombstone set; both
// are merged into the sorted arrays by the writer once they grow past a fraction of the index
// (`kMinPending` pairs, or 1/`kPendingDivisor` of the sorted pairs), so a look-up scans at most
// that many pending pairs and a write costs amortised O(kPendingDivisor).
//
// Keys are numbers by value: the integer 5 and the float 5.0 share the key 5.0, -0.0 is stored as
// +0.0, NaN is never stored. Which slots hold integers and which floats is tracked beside the keys
// for the values added since the index was created or decoded, so that equality filters can tell
// 5 from 5.0 without reading records.
//
// Not synchronised; look-ups are const and may run concurrently (scratch space is per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

namespace lorq {

// One end of a key range.
struct NumericBound {
  enum class Kind : uint8_t { Unbounded, Inclusive, Exclusive };
  Kind kind = Kind::Unbounded;
  double value = 0.0;

  static NumericBound unbounded() { return {}; }
  static NumericBound inclusive(double v) { return {Kind::Inclusive, v}; }
  static NumericBound exclusive(double v) { return {Kind::Exclusive, v}; }
};

// How a number was written in the record: JSON integers (signed or unsigned) and floats.
enum class NumberKind : uint8_t { Integer, Float };

class NumericIndex {
 public:
  static constexpr size_t kMinPending = 1024;
  static constexpr size_t kPendingDivisor = 32;

  // Sets the slot's value, replacing any value it had. A NaN key only removes the old value.
  void add(double key, uint32_t slot, NumberKind kind);
  // Removes the slot's value, if it has one.
  void remove(uint32_t slot);
  // Adds a decoded entry: every slot of `slots` holds `key`, kind unknown. Entries must come in
  // strictly ascending key order, before any add or remove; `key` must not be NaN.
  void append_entry(double key, const Roaring& slots);
  // Records how a slot's value was written, for slots decoded by `append_entry`. Ignored for a
  // slot that holds no value.
  void note_kind(uint32_t slot, NumberKind kind);

  // Number of slots holding a value, and of distinct keys among them.
  size_t value_count() const;
  size_t key_count() const;
  bool empty() const { return value_count() == 0; }
  // Pairs added or removed since the sorted arrays were last rebuilt.
  size_t pending_count() const { return delta_.size() + tombstone_count_; }

  // Slots whose key equals `value` (numerically, so 5 and 5.0 both match); empty for NaN.
  Roaring get_eq(double value) const;
  // Slots with min <= key <= max. Empty when a bound is NaN or min > max.
  Roaring get_range(double min, double max) const;
  // Slots whose key lies between the two bounds. Empty when a bound is NaN or the bounds leave no
  // key between them.
  Roaring union_range(NumericBound lower, NumericBound upper) const;

  // Slots known to hold an integer, resp. a float. Slots decoded by `append_entry` are in
  // neither until `note_kind` names their kind or they are added again.
  const Roaring& integer_slots() const { return integers_; }
  const Roaring& float_slots() const { return floats_; }

  // Every (key, slots) entry in ascending key order: the content of the byte form.
  std::vector<std::pair<double, Roaring>> entries() const;

  // Same entries; the known kinds and the layout (pending or merged) are not compared.
  bool operator==(const NumericIndex& other) const;

 private:
  // (key, slot) pairs of the whole index, ascending by key then slot.
  std::vector<std::pair<double, uint32_t>> merged_pairs() const;
  void merge_pending();
  void merge_if_due();
  // The live pairs [first, last) of the sorted arrays (`ascending`: their slots are in order) and
  // the pending pairs whose key the predicate accepts, as a bitmap.
  template <typename InRange>
  Roaring collect(size_t first, size_t last, bool ascending, InRange&& in_range) const;

  // Sorted part: keys_[i] is the key of slots_[i], ascending by (key, slot).
  std::vector<double> keys_;
  std::vector<uint32_t> slots_;
  // Slots with a live pair in the sorted part, and slots whose sorted pair was removed.
  Roaring sorted_slots_;
  Roaring tombstones_;
  size_t tombstone_count_ = 0;
  // Pending additions, unsorted, and their slots.
  std::vector<std::pair<double, uint32_t>> delta_;
  Roaring delta_slots_;
  Roaring integers_;
  Roaring floats_;
  // One past the largest slot ever stored: the extent of the per-thread scratch bitset.
  uint64_t slot_limit_ = 0;
};

}  // namespace lorq
