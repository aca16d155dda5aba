/*
 * Turns a records snapshot into one byte buffer and back, with no file access of its own. Encoding
 * checks the caps, sorts the IDs through pointers and appends the fields in a fixed order;
 * decoding must read them in that same order, since nothing but position identifies a field. Both
 * directions share the cap checks, so a size refused on reading is also refused on writing.
 * Decoding goes through one bounds-checked cursor, and a failure midway throws and discards the
 * partly filled result.
 */
#include "storage/records_snapshot.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/bytes.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lorq {
namespace {

constexpr uint8_t kMagic[4] = {'L', 'R', 'E', 'C'};
// Reached by an empty ID: 4 length bytes, no text, 4 slot bytes. Raising this above the true
// minimum would refuse valid snapshots.
constexpr size_t kMinIdEntryBytes = 8;        // u32 length + u32 slot
constexpr size_t kMinMetadataEntryBytes = 8;  // u32 slot + u32 length

[[noreturn]] void over_cap(std::string_view what, uint64_t n, uint64_t cap) {
  throw StoreError("records snapshot: " + std::string(what) + " " + std::to_string(n) +
                   " exceeds maximum " + std::to_string(cap));
}

// The cap itself is allowed; only n above it throws.
void check_cap(std::string_view what, uint64_t n, uint64_t cap) {
  if (n > cap) over_cap(what, n, cap);
}

// Bounds-checked little-endian reads that report a short input as a damaged snapshot.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const uint8_t> data) : data_(data) {}

  uint32_t u32() { return load<uint32_t>(); }
  uint64_t u64() { return load<uint64_t>(); }
  // Returns a view into the input, not a copy, so it is usable only while the caller's bytes live.
  std::span<const uint8_t> take(size_t n) {
    require(n);
    const auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Compares with what is left instead of adding n to the position, so a huge n cannot wrap around
  // and pass.
  void require(uint64_t n) const {
    if (n > remaining()) throw StoreError("failed to fill whole buffer");
  }
  // Cannot underflow: the position only moves after require has accepted the step.
  size_t remaining() const { return data_.size() - pos_; }

 private:
  template <typename T>
  T load() {
    require(sizeof(T));
    const T value = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return value;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A count, refused above its cap and when its smallest possible entries would not fit.
uint32_t read_count(SnapshotReader& r, std::string_view what, uint64_t cap, size_t min_entry) {
  const uint32_t n = r.u32();
  check_cap(what, n, cap);
  // With 100 bytes left, a count of 13 needs at least 13 * 8 = 104 and is refused here, before the
  // caller reserves space for it.
  r.require(uint64_t{n} * min_entry);
  return n;
}

Roaring read_bitmap(SnapshotReader& r, std::string_view name) {
  const uint32_t length = r.u32();
  check_cap(std::string(name) + " length", length, kSnapshotMaxBitmapBytes);
  const auto raw = r.take(length);
  try {
    return decode_roaring_portable(raw);
  } catch (const DecodeError&) {
    throw StoreError("records snapshot: invalid " + std::string(name));
  }
}

void write_bitmap(ByteWriter& w, const Roaring& bitmap, std::string_view name) {
  const auto raw = encode_roaring_portable(bitmap);
  // Must precede the cast below, which would silently shorten a size beyond 32 bits.
  check_cap(std::string(name) + " length", raw.size(), kSnapshotMaxBitmapBytes);
  w.put<uint32_t>(static_cast<uint32_t>(raw.size()));
  w.put_bytes(raw.data(), raw.size());
}

}  // namespace

std::vector<uint8_t> encode_records_snapshot(const SlimRecordsSnapshot& s) {
  check_cap("id count", s.id_to_slot.size(), kSnapshotMaxIds);
  check_cap("metadata count", s.metadata.size(), kSnapshotMaxMetadataEntries);

  // Hash map order is unspecified, so the entries are sorted before writing. The pointers avoid
  // copying the strings and stay valid because the map is not changed meanwhile.
  std::vector<const std::pair<const std::string, uint32_t>*> ids;
  ids.reserve(s.id_to_slot.size());
  for (const auto& entry : s.id_to_slot) ids.push_back(&entry);
  std::sort(ids.begin(), ids.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  ByteWriter w;
  w.put_bytes(kMagic, sizeof kMagic);
  w.put<uint32_t>(kRecordsSnapshotVersion);
  w.put<uint32_t>(static_cast<uint32_t>(ids.size()));
  for (const auto* entry : ids) {
    check_cap("ID length", entry->first.size(), kMaxIdBytes);
    w.put<uint32_t>(static_cast<uint32_t>(entry->first.size()));
    w.put_bytes(entry->first.data(), entry->first.size());
    w.put<uint32_t>(entry->second);
  }
  write_bitmap(w, s.deleted, "tombstone bitmap");
  w.put<uint32_t>(static_cast<uint32_t>(s.metadata.size()));
  for (const auto& [slot, json] : s.metadata) {
    check_cap("metadata length", json.size(), kMaxMetadataBytes);
    w.put<uint32_t>(slot);
    w.put<uint32_t>(static_cast<uint32_t>(json.size()));
    w.put_bytes(json.data(), json.size());
  }
  write_bitmap(w, s.dirty_since_flush, "dirty-slot bitmap");
  w.put<uint64_t>(s.wal_truncation_epoch);
  return w.take();
}

std::optional<SlimRecordsSnapshot> decode_records_snapshot(std::span<const uint8_t> bytes) {
  // Eight bytes cover the magic and the version, so the version read below cannot run short.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  SnapshotReader r(bytes.subspan(4));
  // Tested before any other field, because another version's layout may differ and its counts
  // would be misread.
  if (r.u32() != kRecordsSnapshotVersion) return std::nullopt;

  SlimRecordsSnapshot s;
  const uint32_t id_count = read_count(r, "id count", kSnapshotMaxIds, kMinIdEntryBytes);
  s.id_to_slot.reserve(id_count);
  for (uint32_t i = 0; i < id_count; ++i) {
    const uint32_t length = r.u32();
    check_cap("ID length", length, kMaxIdBytes);
    const auto raw = r.take(length);
    // Checked on the raw view, before the bytes are copied into a string.
    if (!is_valid_utf8(raw)) throw StoreError("records snapshot: ID is not valid UTF-8");
    std::string id(reinterpret_cast<const char*>(raw.data()), raw.size());
    s.id_to_slot.insert_or_assign(std::move(id), r.u32());
  }

  s.deleted = read_bitmap(r, "tombstone bitmap");

  const uint32_t metadata_count =
      read_count(r, "metadata count", kSnapshotMaxMetadataEntries, kMinMetadataEntryBytes);
  for (uint32_t i = 0; i < metadata_count; ++i) {
    const uint32_t slot = r.u32();
    const uint32_t length = r.u32();
    check_cap("metadata length", length, kMaxMetadataBytes);
    const auto raw = r.take(length);
    s.metadata.insert_or_assign(slot, std::string(raw.begin(), raw.end()));
  }

  s.dirty_since_flush = read_bitmap(r, "dirty-slot bitmap");
  // Snapshots written before the log kept epochs end here.
  s.wal_truncation_epoch = r.remaining() >= 8 ? r.u64() : 0;
  return s;
}

}  // namespace lorq
