/*
 * Turns a manifest into one compact byte stream and back. The stream carries no field names, so
 * decode must read the fields in exactly the order and with the integer widths that encode wrote
 * them. Optional values are preceded by a tag and collections by their element count. The block
 * describing the committed files is the exception: it comes last and without a tag, so the caller
 * of decode has to say whether it is there.
 */
#include "storage/manifest.h"

#include <string>

#include "util/encoding.h"

namespace lorq {
namespace {

// The fewest bytes an element can take, used to refuse counts the input cannot hold.
constexpr size_t kMinNodeLocationBytes = 3;  // three one-byte varints
// With 10 bytes of input left, for example, no more than 5 such entries can follow.
constexpr size_t kMinMapEntryBytes = 2;      // a one-byte key and a one-byte value

// Decode rejects codes above this one while encode writes whatever it is given, so a segment type
// numbered higher needs this bound raised, or its manifests could not be read back.
constexpr uint32_t kMaxSegmentType = static_cast<uint32_t>(SegmentType::SparseVectors);

void write_optional_bytes(CompactWriter& w, const std::optional<std::vector<uint8_t>>& value) {
  w.option_tag(value.has_value());
  if (value) w.bytes(*value);
}

// Keeps absent and empty apart: a cleared tag gives nullopt, a set tag followed by zero bytes
// gives an empty vector.
std::optional<std::vector<uint8_t>> read_optional_bytes(CompactReader& r) {
  if (!r.option_tag()) return std::nullopt;
  const auto raw = r.bytes();
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// The result borrows the string's memory and must not outlive it.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<uint8_t> LorqManifest::encode() const {
  CompactWriter w;
  w.varint(nodes.size());
  for (const auto& node : nodes) {
    w.varint(node.offset);
    w.varint(node.length);
    w.varint(static_cast<uint8_t>(node.segment_type));
  }
  w.option_tag(prev_manifest.has_value());
  if (prev_manifest) w.varint(*prev_manifest);
  w.varint(max_node_id);
  w.bitmap(deleted);
  w.varint(id_to_index.size());
  for (const auto& [id, index] : id_to_index) {
    w.str(id);
    w.varint(index);
  }
  w.varint(index_to_id.size());
  for (const auto& [index, id] : index_to_id) {
    w.varint(index);
    w.str(id);
  }
  w.varint(metadata.size());
  for (const auto& [slot, json] : metadata) {
    w.varint(slot);
    w.bytes(as_bytes(json));
  }
  write_optional_bytes(w, metadata_index);
  w.varint(config.size());
  for (const auto& [key, value] : config) {
    w.str(key);
    w.varint(value);
  }
  write_optional_bytes(w, multivec_offsets);
  write_optional_bytes(w, sparse_index_bytes);
  write_optional_bytes(w, edge_store_bytes);
  // Written without a tag, so a manifest lacking this block simply ends after the edge store
  // bytes. A new field placed behind it would change what decode finds at the end.
  if (files) {
    w.varint(files->generation);
    w.varint(files->slot_count);
    w.varint(files->vecs_generation);
    w.varint(files->vecs_slots);
    w.varint(files->vecs_crc);
    w.option_tag(files->segments.has_value());
    if (files->segments) w.str(*files->segments);
  }
  return w.take();
}

LorqManifest LorqManifest::decode(std::span<const uint8_t> bytes, bool with_files) {
  CompactReader r(bytes);
  LorqManifest m;

  const size_t node_count = r.count(kMinNodeLocationBytes);
  // Reserving is reasonable only after the count has been held against the input size; a damaged
  // count could otherwise request a huge allocation.
  m.nodes.reserve(node_count);
  for (size_t i = 0; i < node_count; ++i) {
    NodeLocation node;
    node.offset = r.varint_u64();
    node.length = r.varint_u32();
    const uint32_t type = r.varint_u32();
    // Compared as a full 32-bit number before the cast, so that a value too large for the enum
    // cannot wrap into a listed one.
    if (type > kMaxSegmentType) throw DecodeError("invalid segment type " + std::to_string(type));
    node.segment_type = static_cast<SegmentType>(type);
    m.nodes.push_back(node);
  }
  if (r.option_tag()) m.prev_manifest = r.varint_u64();
  m.max_node_id = r.varint_u32();
  m.deleted = r.bitmap();

  for (size_t i = 0, n = r.count(kMinMapEntryBytes); i < n; ++i) {
    // The id gets its own statement because C++ leaves the evaluation order of function arguments
    // unspecified, and it must be read before the index that follows it. Should an id occur twice,
    // the later entry wins.
    std::string id = r.str();
    m.id_to_index.insert_or_assign(std::move(id), r.varint_u32());
  }
  for (size_t i = 0, n = r.count(kMinMapEntryBytes); i < n; ++i) {
    const uint32_t index = r.varint_u32();
    m.index_to_id.insert_or_assign(index, r.str());
  }
  for (size_t i = 0, n = r.count(kMinMapEntryBytes); i < n; ++i) {
    const uint32_t slot = r.varint_u32();
    const auto json = r.bytes();
    m.metadata.insert_or_assign(slot, std::string(json.begin(), json.end()));
  }
  m.metadata_index = read_optional_bytes(r);
  for (size_t i = 0, n = r.count(kMinMapEntryBytes); i < n; ++i) {
    std::string key = r.str();
    m.config.insert_or_assign(std::move(key), r.varint_u64());
  }
  m.multivec_offsets = read_optional_bytes(r);
  m.sparse_index_bytes = read_optional_bytes(r);
  m.edge_store_bytes = read_optional_bytes(r);
  if (with_files) {
    CommittedFiles f;
    f.generation = r.varint_u64();
    f.slot_count = r.varint_u32();
    f.vecs_generation = r.varint_u64();
    f.vecs_slots = r.varint_u64();
    f.vecs_crc = r.varint_u32();
    if (r.option_tag()) f.segments = r.str();
    m.files = std::move(f);
  }

  // Also catches a wrong with_files: passing false for a manifest that has the block leaves its
  // bytes unread and ends here.
  if (!r.at_end()) throw DecodeError("trailing bytes after manifest");
  return m;
}

}  // namespace lorq
