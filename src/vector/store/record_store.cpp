/*
 * Keeps one row per slot across parallel arrays (ID, metadata, state bits, squared norm) plus a
 * row in a chunked vector slab. An append goes through claim_slot, which does the allocating, and
 * then push_row, which fills the row and must not throw. Tombstones are recorded twice, in the
 * deleted_ bitmap and as a cleared kLive bit, so code changing one must change the other. The ID
 * map, the live count and the set of changed slots are updated by the callers around those two
 * steps.
 */
#include "vector/store/record_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "distance/ops.h"
#include "util/error.h"

namespace lorq {
namespace {

// Geometric growth done up front, so that the push_backs after it cannot throw.
template <typename T>
void reserve_one_more(std::vector<T>& v) {
  // Capacity goes 0, 16, 32, 64 and so on, which keeps appends amortised constant.
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
}

}  // namespace

const MetadataPtr& empty_object_metadata() {
  static const MetadataPtr empty = std::make_shared<const Json>(Json::object());
  return empty;
}

RecordStore::RecordStore(uint32_t dimensions) : dimensions_(dimensions) {}

void RecordStore::set_dimensions(uint32_t dimensions) {
  // Row addresses are computed from dimensions_, so a new width would misplace the rows already
  // written. Setting the same value again is accepted.
  if (!ids_.empty() && dimensions != dimensions_) {
    throw std::logic_error("RecordStore::set_dimensions on a non-empty table");
  }
  dimensions_ = dimensions;
}

void RecordStore::ensure_chunk_for(uint32_t slot) {
  // Slots 0 to 1023 give chunk 0, and slot 1024 gives chunk 1.
  const size_t chunk = slot >> kChunkShift;
  while (chunks_.size() <= chunk) {
    // At least one float so that a zero-dimension table still has distinct chunk pointers.
    const size_t floats = std::max<size_t>(1, static_cast<size_t>(kChunkSlots) * dimensions_);
    chunks_.emplace_back(
        static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t{64})));
  }
}

void RecordStore::check_length(std::span<const float> vector) const {
  if (vector.size() != dimensions_) {
    throw StoreError("Vector dimension mismatch: expected " + std::to_string(dimensions_) +
                     ", got " + std::to_string(vector.size()));
  }
}

uint32_t RecordStore::claim_slot() {
  // The highest slot handed out is UINT32_MAX - 1, so a real slot never equals kNoSlot.
  if (ids_.size() >= std::numeric_limits<uint32_t>::max()) {
    throw StoreError("Record table is full: no slot numbers left (compact the database)");
  }
  const auto slot = static_cast<uint32_t>(ids_.size());
  // These steps may throw, but none changes the array sizes, so the same slot number is claimed
  // next time.
  ensure_chunk_for(slot);
  reserve_one_more(ids_);
  reserve_one_more(metadata_);
  reserve_one_more(state_);
  reserve_one_more(norms_);
  return slot;
}

void RecordStore::push_row(uint32_t slot, std::string id, std::span<const float> vector,
                           MetadataPtr metadata, bool present) noexcept {
  // With 3 dimensions, slot 1025 is row 1 of chunk 1 and starts 3 floats in. The cast makes the
  // multiplication 64-bit.
  float* dst = chunks_[slot >> kChunkShift].get() +
               static_cast<size_t>(slot & (kChunkSlots - 1)) * dimensions_;
  if (vector.empty()) {
    std::fill(dst, dst + dimensions_, 0.0f);
  } else {
    // Copies the whole span with no bound check, so callers must have matched its length to
    // dimensions_.
    std::memcpy(dst, vector.data(), vector.size() * sizeof(float));
  }
  norms_.push_back(norm_squared(dst, dimensions_));
  ids_.push_back(std::move(id));
  metadata_.push_back(std::move(metadata));
  // The live bit is read from deleted_, so a caller adding a tombstone must do so before this
  // call. A live record gets 3, a restored tombstone 1 and a hole 0.
  state_.push_back(static_cast<uint8_t>((present ? kPresent : 0) |
                                        (deleted_.contains(slot) ? 0 : kLive)));
}

uint32_t RecordStore::set(std::string id, std::span<const float> vector,
                          std::optional<Json> metadata) {
  return set(std::move(id), vector, make_metadata(std::move(metadata)));
}

uint32_t RecordStore::set(std::string id, std::span<const float> vector, MetadataPtr metadata) {
  if (dimensions_ == 0) {
    if (!ids_.empty()) throw std::logic_error("RecordStore holds slots without dimensions");
    dimensions_ = static_cast<uint32_t>(vector.size());
  } else {
    check_length(vector);
  }
  // Everything that can throw comes before the first change.
  const uint32_t slot = claim_slot();
  // The key is a copy of the ID, because the original is moved into the row further down.
  auto [it, inserted] = id_to_slot_.try_emplace(id, slot);
  if (!inserted) {
    const uint32_t old_slot = it->second;
    if (!deleted_.contains(old_slot)) {
      deleted_.add(old_slot);
      state_[old_slot] &= static_cast<uint8_t>(~kLive);
      // The replaced slot changed state too, so it is reported as dirty along with the new one.
      dirty_slots_.add(old_slot);
      --live_count_;
    }
    it->second = slot;
  }
  push_row(slot, std::move(id), vector, std::move(metadata), /*present=*/true);
  ++live_count_;
  dirty_slots_.add(slot);
  return slot;
}

uint32_t RecordStore::append_restored(std::string id, std::span<const float> vector,
                                      std::optional<Json> metadata, bool deleted) {
  check_length(vector);
  MetadataPtr shared = make_metadata(std::move(metadata));
  const uint32_t slot = claim_slot();
  if (deleted) {
    deleted_.add(slot);
  } else {
    id_to_slot_.insert_or_assign(id, slot);
    ++live_count_;
  }
  push_row(slot, std::move(id), vector, std::move(shared), /*present=*/true);
  return slot;
}

uint32_t RecordStore::append_hole() {
  const uint32_t slot = claim_slot();
  deleted_.add(slot);
  // Writing a full row, even for a hole, keeps the arrays the same length, so later slots keep
  // their numbers.
  push_row(slot, std::string(), {}, nullptr, /*present=*/false);
  return slot;
}

// Copies the live rows into a fresh table and then takes it over. With slots 0 and 2 live and 1
// tombstoned, the result is {0, kNoSlot, 1}.
std::vector<uint32_t> RecordStore::compact() {
  RecordStore fresh(dimensions_);
  std::vector<uint32_t> map(ids_.size(), kNoSlot);
  fresh.ids_.reserve(live_count_);
  fresh.metadata_.reserve(live_count_);
  fresh.state_.reserve(live_count_);
  fresh.norms_.reserve(live_count_);
  for_each_live([&](uint32_t slot, const RecordRef& rec) {
    map[slot] = fresh.append_restored(*rec.id, rec.vector, std::nullopt, /*deleted=*/false);
    // The row was appended with null metadata; moving the shared pointer in avoids copying the
    // document.
    fresh.metadata_.back() = std::move(metadata_[slot]);
    // push_row never sets kNoDense, so without this the zero row would become visible to dense
    // searches.
    fresh.state_.back() |= static_cast<uint8_t>(state_[slot] & kNoDense);
  });
  if (!fresh.ids_.empty()) fresh.dirty_slots_.addRange(0, fresh.ids_.size());
  *this = std::move(fresh);
  return map;
}

void RecordStore::mark_without_dense(uint32_t slot) {
  if (!has_record(slot)) throw StoreError("Slot " + std::to_string(slot) + " not found");
  state_[slot] |= kNoDense;
}

Roaring RecordStore::live_without_dense() const {
  Roaring out;
  for (uint32_t slot = 0; slot < slot_count(); ++slot) {
    // The exact match on 7 leaves out tombstoned records, whose value is 5.
    if (state_[slot] == (kPresent | kLive | kNoDense)) out.add(slot);
  }
  return out;
}

float RecordStore::tombstone_ratio() const {
  if (ids_.empty()) return 0.0f;
  return static_cast<float>(deleted_.cardinality()) / static_cast<float>(ids_.size());
}

std::optional<RecordRef> RecordStore::record_at(uint32_t slot) const {
  if (!has_record(slot)) return std::nullopt;
  // The ID and metadata pointers refer to vector elements, so an append that reallocates those
  // arrays invalidates them, unlike the vector span.
  return RecordRef{&ids_[slot], std::span<const float>(vector_at(slot), dimensions_),
                   &metadata_[slot], norms_[slot]};
}

bool RecordStore::remove(std::string_view id) {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return false;
  const uint32_t slot = it->second;
  if (deleted_.contains(slot)) return false;
  deleted_.add(slot);
  state_[slot] &= static_cast<uint8_t>(~kLive);
  dirty_slots_.add(slot);
  if (live_count_ > 0) --live_count_;
  // The row itself stays, so record_at still returns it although the ID no longer leads there.
  id_to_slot_.erase(it);
  return true;
}

std::optional<uint32_t> RecordStore::slot_of(std::string_view id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end() || deleted_.contains(it->second)) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> RecordStore::mapped_slot(std::string_view id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return it->second;
}

std::optional<RecordRef> RecordStore::get_by_slot(uint32_t slot) const {
  if (!is_live(slot) || !has_record(slot)) return std::nullopt;
  return RecordRef{&ids_[slot], std::span<const float>(vector_at(slot), dimensions_),
                   &metadata_[slot], norms_[slot]};
}

std::optional<RecordRef> RecordStore::get(std::string_view id) const {
  auto slot = slot_of(id);
  if (!slot) return std::nullopt;
  return get_by_slot(*slot);
}

Roaring RecordStore::take_dirty_slots() {
  Roaring taken;
  std::swap(taken, dirty_slots_);
  return taken;
}

// A union, so slots that became dirty since take_dirty_slots are kept.
void RecordStore::restore_dirty_slots(const Roaring& bitmap) { dirty_slots_ |= bitmap; }

void RecordStore::update_metadata(uint32_t slot, std::optional<Json> metadata) {
  if (!has_record(slot)) {
    throw StoreError("Slot " + std::to_string(slot) + " not found");
  }
  // Readers holding the previous pointer keep the old document alive and unchanged.
  metadata_[slot] = make_metadata(std::move(metadata));
  dirty_slots_.add(slot);
}

}  // namespace lorq
