// RecordStore: the slot-indexed record table of one database.
//
// Slots are dense 32-bit record numbers, only ever appended; replacing an ID gives it a new slot and
// tombstones the old one, whose record stays in place until compaction. Vectors live in a chunked
// slab indexed by slot (chunks never move, so views stay valid while the table grows), next to the
// squared norm of each vector, which cosine scans reuse.
//
// Not synchronised: the owning store is guarded by a reader-writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>

namespace lorq {

using Json = nlohmann::json;

// A record's metadata, shared and immutable: readers (search results in particular) keep a
// reference instead of copying the document, and a write replaces the pointer, never the document
// behind it. Null when the record has no metadata.
using MetadataPtr = std::shared_ptr<const Json>;

// The one shared empty object: most records written without metadata of their own hold {}, and
// they all point here instead of holding an allocation each.
const MetadataPtr& empty_object_metadata();

inline MetadataPtr make_metadata(std::optional<Json> metadata) {
  if (!metadata) return nullptr;
  if (metadata->is_object() && metadata->empty()) return empty_object_metadata();
  return std::make_shared<const Json>(std::move(*metadata));
}

// One stored record as seen by readers. `vector` points into the table.
struct RecordRef {
  const std::string* id = nullptr;
  std::span<const float> vector;
  const MetadataPtr* metadata = nullptr;
  float norm_squared = 0.0f;
};

// Transparent hash so that lookups by string_view do not allocate.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class RecordStore {
 public:
  explicit RecordStore(uint32_t dimensions = 0);

  RecordStore(RecordStore&&) noexcept = default;
  RecordStore& operator=(RecordStore&&) noexcept = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Inserts or replaces. Throws StoreError "Vector dimension mismatch: expected {}, got {}" before
  // changing anything when the length differs from known dimensions. Returns the new slot.
  uint32_t set(std::string id, std::span<const float> vector, std::optional<Json> metadata);
  uint32_t set(std::string id, std::span<const float> vector, MetadataPtr metadata);
  // Tombstones a live ID; false when the ID is unknown or already deleted.
  bool remove(std::string_view id);

  // --- rebuilding a table from stored state, slot by slot in ascending order ---
  // Appends a record at the next slot: live (mapped by its ID) or a tombstone. The vector must
  // have the table's dimensions. Not marked dirty.
  uint32_t append_restored(std::string id, std::span<const float> vector,
                           std::optional<Json> metadata, bool deleted);
  // Appends a slot that holds no record (a hole); it counts as a tombstone.
  uint32_t append_hole();

  // Drops tombstones and holes: live records move to slots 0 .. len() - 1 in their previous
  // order, and every slot becomes dirty. Returns the new slot of each old slot (kNoSlot for the
  // dropped ones).
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  std::vector<uint32_t> compact();
  // Tombstones (holes included) per slot; 0 for an empty table.
  float tombstone_ratio() const;

  std::optional<RecordRef> get(std::string_view id) const;
  std::optional<RecordRef> get_by_slot(uint32_t slot) const;
  // The record a slot holds, tombstoned or not; absent for holes and slots beyond the table.
  std::optional<RecordRef> record_at(uint32_t slot) const;
  // The slot a live ID occupies.
  std::optional<uint32_t> slot_of(std::string_view id) const;
  // The slot an ID is mapped to, live or not.
  std::optional<uint32_t> mapped_slot(std::string_view id) const;
  bool is_live(uint32_t slot) const {
    return slot < state_.size() && (state_[slot] & kLive) != 0;
  }

  uint32_t len() const { return live_count_; }
  bool is_empty() const { return live_count_ == 0; }
  uint32_t slot_count() const { return static_cast<uint32_t>(ids_.size()); }
  uint64_t deleted_count() const { return deleted_.cardinality(); }
  uint32_t dimensions() const { return dimensions_; }
  void set_dimensions(uint32_t dimensions);

  const Roaring& deleted() const { return deleted_; }
  const Roaring& dirty_slots() const { return dirty_slots_; }
  Roaring take_dirty_slots();
  void restore_dirty_slots(const Roaring& bitmap);

  // Replaces a record's metadata in place and marks it dirty; throws "Slot {} not found" for a slot
  // beyond the table or without a record. Does not look at tombstones.
  void update_metadata(uint32_t slot, std::optional<Json> metadata);

  // Calls fn(slot, RecordRef) for every live slot in ascending slot order.
  template <typename Fn>
  void for_each_live(Fn&& fn) const;

  // Raw per-slot access for scans; valid only for slots holding a record.
  const float* vector_at(uint32_t slot) const;
  float norm_squared_at(uint32_t slot) const;
  // Asks the processor to start loading a slot's vector (a hint; no effect on results).
  void prefetch_vector(uint32_t slot) const {
    const char* row = reinterpret_cast<const char*>(vector_at(slot));
    const size_t bytes = size_t{dimensions_} * sizeof(float);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
  }
  bool has_record(uint32_t slot) const {
    return slot < state_.size() && (state_[slot] & kPresent) != 0;
  }
  // Records written with no dense vector (only a sparse one): their row holds zeros, which are
  // no vector. They are records like any other (get, filters, iteration), but no dense search,
  // exhaustive or graph, may find them, and no graph may hold them.
  void mark_without_dense(uint32_t slot);
  bool has_dense_vector(uint32_t slot) const {
    return slot < state_.size() && (state_[slot] & (kPresent | kNoDense)) == kPresent;
  }
  // The live slots without a dense vector.
  Roaring live_without_dense() const;
  // Calls fn(slot, RecordRef) for every live slot with a dense vector, ascending.
  template <typename Fn>
  void for_each_dense(Fn&& fn) const;
  // Vectors are stored in chunks of this many slots: within one chunk, the vector of slot s + 1
  // starts dimensions() floats after that of slot s, and every chunk starts 64-byte aligned.
  static constexpr uint32_t vector_chunk_slots() { return kChunkSlots; }

 private:
  static constexpr uint32_t kChunkShift = 10;  // 1024 slots per vector chunk
  static constexpr uint32_t kChunkSlots = 1u << kChunkShift;

  void ensure_chunk_for(uint32_t slot);
  // Throws StoreError "Vector dimension mismatch: ..." unless the vector has the table's length.
  void check_length(std::span<const float> vector) const;
  // The next slot number with room reserved for its row, so that push_row cannot throw. Throws
  // when no slot numbers are left.
  uint32_t claim_slot();
  // Writes the row of a claimed slot (an empty vector writes zeros).
  void push_row(uint32_t slot, std::string id, std::span<const float> vector,
                MetadataPtr metadata, bool present) noexcept;

  // Per slot, three bits: kPresent is clear only for slots loaded without a record; kLive is
  // clear once the slot is tombstoned (a byte test, where the tombstone bitmap would need a
  // lookup: searches ask it for every node they visit); kNoDense marks a record without a dense
  // vector.
  static constexpr uint8_t kPresent = 1;
  static constexpr uint8_t kLive = 2;
  static constexpr uint8_t kNoDense = 4;
  std::vector<std::string> ids_;
  std::vector<MetadataPtr> metadata_;
  std::vector<uint8_t> state_;
  std::vector<float> norms_;
  struct AlignedFloatsFree {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::vector<std::unique_ptr<float[], AlignedFloatsFree>> chunks_;

  Roaring deleted_;
  Roaring dirty_slots_;
  std::unordered_map<std::string, uint32_t, IdHash, std::equal_to<>> id_to_slot_;
  uint32_t live_count_ = 0;
  uint32_t dimensions_ = 0;
};

inline const float* RecordStore::vector_at(uint32_t slot) const {
  return chunks_[slot >> kChunkShift].get() +
         static_cast<size_t>(slot & (kChunkSlots - 1)) * dimensions_;
}

inline float RecordStore::norm_squared_at(uint32_t slot) const { return norms_[slot]; }

template <typename Fn>
void RecordStore::for_each_live(Fn&& fn) const {
  const uint32_t n = slot_count();
  for (uint32_t slot = 0; slot < n; ++slot) {
    if ((state_[slot] & (kPresent | kLive)) != (kPresent | kLive)) continue;
    fn(slot, RecordRef{&ids_[slot], std::span<const float>(vector_at(slot), dimensions_),
                       &metadata_[slot], norms_[slot]});
  }
}

template <typename Fn>
void RecordStore::for_each_dense(Fn&& fn) const {
  const uint32_t n = slot_count();
  for (uint32_t slot = 0; slot < n; ++slot) {
    if (state_[slot] != (kPresent | kLive)) continue;
    fn(slot, RecordRef{&ids_[slot], std::span<const float>(vector_at(slot), dimensions_),
                       &metadata_[slot], norms_[slot]});
  }
}

}  // namespace lorq
