// MetadataIndex: per-field indexes of record slots over the top-level scalar fields of the
// records' metadata, so that most filters are answered as slot sets without reading a record:
// Roaring bitmaps per string and per boolean value, sorted (key, slot) pairs per numeric field
// (see numeric_index.h).
//
// The kind of a field is fixed by the first scalar value indexed under its name: a string makes it
// a keyword field, a boolean a boolean field, a number a numeric field. Later values of another
// kind under that name are not indexed, and a filter on such a field falls back to per-record
// evaluation for the values the index does not hold.
//
// Not synchronised: the owning store's lock guards it (writers exclusive, look-ups shared).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "vector/metadata/numeric_index.h"
#include "vector/store/record_store.h"

namespace lorq {

// Transparent hash so that look-ups by string_view do not allocate.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Slots whose field holds a given string.
struct KeywordIndex {
  using Terms = std::unordered_map<std::string, Roaring, FieldNameHash, std::equal_to<>>;
  Terms terms;

  // The term's bitmap, or nullptr when no indexed record holds the term.
  const Roaring* get(std::string_view term) const;
  bool operator==(const KeywordIndex&) const = default;
};

struct BooleanIndex {
  Roaring true_docs;
  Roaring false_docs;
  bool operator==(const BooleanIndex&) const = default;
};

// Alternative order gives the type tag of the byte format: 0 keyword, 1 boolean, 2 numeric.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

class MetadataIndex {
 public:
  using Fields = std::unordered_map<std::string, FieldIndex, FieldNameHash, std::equal_to<>>;

  // Caps applied by from_bytes before anything is allocated from a stated count or length.
  static constexpr uint32_t kMaxFields = 10000;
  static constexpr uint32_t kMaxFieldNameLength = 65536;
  static constexpr uint32_t kMaxTerms = 100000000;
  static constexpr uint32_t kMaxTermLength = 65536;
  static constexpr uint32_t kMaxBitmapLength = 16777216;
  static constexpr uint32_t kMaxEntries = 100000000;

  MetadataIndex() = default;

  // Adds one record. Metadata that is not an object is ignored, as are null, array and object
  // fields. The caller removes a slot before indexing it again.
  void index_json(uint32_t slot, const Json& metadata);
  // Removes a slot from every field; terms and numeric keys left empty are deleted, field entries
  // stay. Cost proportional to the number of terms (numeric fields: constant, amortised).
  void remove(uint32_t slot);
  // After from_bytes: records how the record's numbers were written (integer or float), which the
  // byte form does not keep and exact numeric equality needs. Changes nothing else.
  void note_number_kinds(uint32_t slot, const Json& metadata);

  const FieldIndex* get(std::string_view field) const;
  // The field's index when it has that kind, else nullptr.
  const KeywordIndex* keyword_index(std::string_view field) const;
  const BooleanIndex* boolean_index(std::string_view field) const;
  const NumericIndex* numeric_index(std::string_view field) const;
  const Fields& fields() const { return fields_; }
  bool has_numeric_fields() const;

  // Layout (little-endian, every count and length u32): field count; per field the name length,
  // name, type tag u8 and body. Keyword body: term count, then per term its length, bytes, bitmap
  // length and Roaring portable bitmap. Boolean body: true bitmap then false bitmap, each with
  // its length. Numeric body: entries count, then per entry an f64 key and a bitmap with its
  // length, keys ascending.
  // Throws StoreError "{} exceeds u32::MAX: {}" when a count or length does not fit.
  std::vector<uint8_t> to_bytes() const;
  // Throws StoreError on malformed input: "{} too large: {} > {}" for a count or length above its
  // cap, "failed to fill whole buffer" when truncated, "Unknown field index type: {}", and
  // messages for invalid UTF-8, invalid bitmaps, duplicate names or terms and unordered keys.
  // Bytes after the last field are not read.
  static MetadataIndex from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const MetadataIndex&) const = default;

 private:
  Fields fields_;
};

}  // namespace lorq
