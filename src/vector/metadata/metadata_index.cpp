/*
 * Maintains one index per metadata field and converts the whole set to and from bytes. Indexing
 * sends each scalar value to the variant alternative its field already has, or creates that
 * alternative when the name is new; removal visits all fields, since no record of a slot's values
 * is kept. The typed look-ups return pointers into the live maps, so callers must not hold them
 * across changes. Writing and reading walk the same layout in the same order, and reading checks
 * lengths, text, bitmaps and key order as it goes.
 */
#include "vector/metadata/metadata_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "util/bytes.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lorq {
namespace {

// Numbers as the index keys them: integers by ordinary conversion to the nearest double, -0.0
// folded into +0.0 so that the stored key does not depend on which zero came first.
double numeric_key(const Json& value) {
  double key;
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      // Above 2^53 different integers can share a key: 9007199254740993 becomes 9007199254740992.
      key = static_cast<double>(value.get<uint64_t>());
      break;
    case Json::value_t::number_integer:
      key = static_cast<double>(value.get<int64_t>());
      break;
    default:
      key = value.get<double>();
      break;
  }
  // -0.0 compares equal to 0.0, so both zeros leave as the positive one.
  return key == 0.0 ? 0.0 : key;
}

template <typename Map>
void remove_from_postings(Map& map, uint32_t slot) {
  for (auto it = map.begin(); it != map.end();) {
    // removeChecked is true only when the slot was present, so emptiness is tested just for
    // bitmaps that changed. erase returns the next entry, which keeps the loop valid while it
    // deletes.
    if (it->second.removeChecked(slot) && it->second.isEmpty()) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// The pointer stays good until the term is erased, which remove() does once the term's last slot
// is gone.
const Roaring* KeywordIndex::get(std::string_view term) const {
  const auto it = terms.find(term);
  return it == terms.end() ? nullptr : &it->second;
}

void MetadataIndex::index_json(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [name, value] : metadata.get_ref<const Json::object_t&>()) {
    if (value.is_boolean()) {
      // try_emplace leaves an existing field as it is, and get_if then gives null if that field
      // has another kind. A name first seen with "1999" stays a keyword field, and a later number
      // 1999 is skipped.
      auto it = fields_.try_emplace(name, std::in_place_type<BooleanIndex>).first;
      if (auto* index = std::get_if<BooleanIndex>(&it->second)) {
        const bool v = value.get<bool>();
        (v ? index->true_docs : index->false_docs).add(slot);
        (v ? index->false_docs : index->true_docs).remove(slot);
      }
    } else if (value.is_number()) {
      auto it = fields_.try_emplace(name, std::in_place_type<NumericIndex>).first;
      if (auto* index = std::get_if<NumericIndex>(&it->second)) {
        // The key alone cannot tell 1 from 1.0, so the written kind is passed along with it.
        index->add(numeric_key(value), slot,
                   value.is_number_float() ? NumberKind::Float : NumberKind::Integer);
      }
    } else if (value.is_string()) {
      auto it = fields_.try_emplace(name, std::in_place_type<KeywordIndex>).first;
      if (auto* index = std::get_if<KeywordIndex>(&it->second)) {
        // A new term starts with an empty bitmap. The slot is not taken out of any other term,
        // which is why a changed record must be removed before it is indexed again.
        index->terms[value.get_ref<const std::string&>()].add(slot);
      }
    }
  }
}

void MetadataIndex::note_number_kinds(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [name, value] : metadata.get_ref<const Json::object_t&>()) {
    if (!value.is_number()) continue;
    const auto it = fields_.find(name);
    // Unlike index_json this never creates a field, so values the index does not hold leave it
    // unchanged.
    if (it == fields_.end()) continue;
    if (auto* index = std::get_if<NumericIndex>(&it->second)) {
      index->note_kind(slot, value.is_number_float() ? NumberKind::Float : NumberKind::Integer);
    }
  }
}

bool MetadataIndex::has_numeric_fields() const {
  return std::any_of(fields_.begin(), fields_.end(), [](const auto& entry) {
    return std::holds_alternative<NumericIndex>(entry.second);
  });
}

// A field stays even when its last slot goes, so its kind remains fixed for later records.
void MetadataIndex::remove(uint32_t slot) {
  for (auto& [name, field] : fields_) {
    if (auto* keyword = std::get_if<KeywordIndex>(&field)) {
      remove_from_postings(keyword->terms, slot);
    } else if (auto* boolean = std::get_if<BooleanIndex>(&field)) {
      boolean->true_docs.remove(slot);
      boolean->false_docs.remove(slot);
    } else if (auto* numeric = std::get_if<NumericIndex>(&field)) {
      numeric->remove(slot);
    }
  }
}

const FieldIndex* MetadataIndex::get(std::string_view field) const {
  // The transparent hash and equality let the map be searched with the view itself, without
  // building a string.
  const auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

const KeywordIndex* MetadataIndex::keyword_index(std::string_view field) const {
  const FieldIndex* index = get(field);
  return index ? std::get_if<KeywordIndex>(index) : nullptr;
}

const BooleanIndex* MetadataIndex::boolean_index(std::string_view field) const {
  const FieldIndex* index = get(field);
  return index ? std::get_if<BooleanIndex>(index) : nullptr;
}

const NumericIndex* MetadataIndex::numeric_index(std::string_view field) const {
  const FieldIndex* index = get(field);
  return index ? std::get_if<NumericIndex>(index) : nullptr;
}

// The byte form, kept in the database file's manifest.

namespace {

// Guards the narrowing cast: a larger value would otherwise be cut to its low 32 bits and the
// reader would lose its place in the bytes.
uint32_t checked_u32(const char* label, size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw StoreError(std::string(label) + " exceeds u32::MAX: " + std::to_string(value));
  }
  return static_cast<uint32_t>(value);
}

void put_bitmap(ByteWriter& out, const char* label, const Roaring& bitmap) {
  const size_t size = bitmap.getSizeInBytes(/*portable=*/true);
  // The length goes first so that the reader can cut out the bitmap before parsing it.
  out.put<uint32_t>(checked_u32(label, size));
  auto& bytes = out.bytes();
  const size_t at = bytes.size();
  bytes.resize(at + size);
  // data() is taken after the resize, which may have moved the buffer. The write fills exactly the
  // size measured above, so the bitmap must not change in between.
  bitmap.write(reinterpret_cast<char*>(bytes.data() + at), /*portable=*/true);
}

void put_string(ByteWriter& out, const char* label, const std::string& s) {
  out.put<uint32_t>(checked_u32(label, s.size()));
  out.put_bytes(s.data(), s.size());
}

// Reads from untrusted bytes; every read checks the bytes remaining first.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  template <typename T>
  T get() {
    return load_le<T>(take(sizeof(T)).data());
  }
  std::span<const uint8_t> take(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n might overflow
    // for a huge n. The returned span points into the input and copies nothing.
    if (n > data_.size() - pos_) throw StoreError("failed to fill whole buffer");
    const auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A u32 count or length, refused above `cap` before anything is allocated from it.
  uint32_t count(const char* label, uint32_t cap) {
    const auto value = get<uint32_t>();
    if (value > cap) {
      throw StoreError(std::string(label) + " too large: " + std::to_string(value) + " > " +
                       std::to_string(cap));
    }
    return value;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::string read_string(Cursor& in, const char* length_label, uint32_t cap, const char* what) {
  const auto bytes = in.take(in.count(length_label, cap));
  // Checked on the view, before the string is allocated.
  if (!is_valid_utf8(bytes)) throw StoreError(std::string(what) + " is not valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Roaring read_bitmap(Cursor& in, const char* label, const std::string& field) {
  const auto bytes = in.take(in.count(label, MetadataIndex::kMaxBitmapLength));
  // An empty result means no problem was found; other text becomes part of the error.
  const std::string problem = roaring_portable_problem(bytes);
  if (!problem.empty()) {
    throw StoreError("invalid Roaring bitmap in field " + field + ": " + problem);
  }
  try {
    return Roaring::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    // Library exceptions are rethrown as StoreError, so a caller handles one error type for bad
    // bytes.
    throw StoreError("invalid Roaring bitmap in field " + field + ": " + e.what());
  }
}

}  // namespace

std::vector<uint8_t> MetadataIndex::to_bytes() const {
  ByteWriter out;
  out.put<uint32_t>(checked_u32("field count", fields_.size()));
  // Fields and terms come out in hash-map order, so two equal indexes may produce different bytes;
  // compare the indexes, not their byte forms.
  for (const auto& [name, field] : fields_) {
    put_string(out, "field name", name);
    // The tag is the position in the FieldIndex variant. Reordering its alternatives would change
    // the format and break the switch in from_bytes.
    out.put<uint8_t>(static_cast<uint8_t>(field.index()));
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      out.put<uint32_t>(checked_u32("term count", keyword->terms.size()));
      for (const auto& [term, bitmap] : keyword->terms) {
        put_string(out, "term length", term);
        put_bitmap(out, "bitmap length", bitmap);
      }
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      put_bitmap(out, "true bitmap", boolean->true_docs);
      put_bitmap(out, "false bitmap", boolean->false_docs);
    } else if (const auto* numeric = std::get_if<NumericIndex>(&field)) {
      const auto entries = numeric->entries();
      out.put<uint32_t>(checked_u32("entries count", entries.size()));
      for (const auto& [key, bitmap] : entries) {
        out.put<double>(key);
        put_bitmap(out, "bitmap length", bitmap);
      }
    }
  }
  return out.take();
}

MetadataIndex MetadataIndex::from_bytes(std::span<const uint8_t> bytes) {
  Cursor in(bytes);
  // Filled locally and returned only at the end, so a throw partway leaves the caller no half-read
  // index.
  MetadataIndex index;
  const uint32_t field_count = in.count("field count", kMaxFields);
  index.fields_.reserve(field_count);
  for (uint32_t f = 0; f < field_count; ++f) {
    std::string name = read_string(in, "field name length", kMaxFieldNameLength, "field name");
    // Tested explicitly because emplace would quietly keep the first entry and drop the second.
    if (index.fields_.contains(name)) throw StoreError("duplicate field name: " + name);
    const auto tag = in.get<uint8_t>();
    FieldIndex field;
    switch (tag) {
      case 0: {
        KeywordIndex keyword;
        const uint32_t term_count = in.count("term count", kMaxTerms);
        // The stated count may be as high as kMaxTerms while few bytes follow, so the early
        // reservation stops at 1,024 and the map grows as terms are really read.
        keyword.terms.reserve(std::min<uint32_t>(term_count, 1024));
        for (uint32_t t = 0; t < term_count; ++t) {
          std::string term = read_string(in, "term length", kMaxTermLength, "term");
          Roaring bitmap = read_bitmap(in, "bitmap length", name);
          if (keyword.terms.contains(term)) {
            throw StoreError("duplicate term in field " + name + ": " + term);
          }
          keyword.terms.emplace(std::move(term), std::move(bitmap));
        }
        field = std::move(keyword);
        break;
      }
      case 1: {
        BooleanIndex boolean;
        boolean.true_docs = read_bitmap(in, "true bitmap", name);
        boolean.false_docs = read_bitmap(in, "false bitmap", name);
        field = std::move(boolean);
        break;
      }
      case 2: {
        NumericIndex numeric;
        const uint32_t entry_count = in.count("entries count", kMaxEntries);
        // Only a placeholder: the order test skips entry 0, so the first key may be negative. That
        // is also why NaN needs its own test, since a lone NaN key would never be compared.
        double previous = 0.0;
        for (uint32_t e = 0; e < entry_count; ++e) {
          const auto key = in.get<double>();
          const Roaring bitmap = read_bitmap(in, "bitmap length", name);
          // Keys must be strictly ascending: this also refuses NaN, repeated keys and a -0.0
          // beside a +0.0, none of which the index ever writes.
          if (std::isnan(key) || (e > 0 && !(previous < key))) {
            throw StoreError("numeric keys of field " + name + " are not strictly ascending");
          }
          previous = key;
          // Appending relies on the order just checked, so the entries need no sorting here.
          numeric.append_entry(key, bitmap);
        }
        field = std::move(numeric);
        break;
      }
      default:
        throw StoreError("Unknown field index type: " + std::to_string(tag));
    }
    index.fields_.emplace(std::move(name), std::move(field));
  }
  return index;
}

}  // namespace lorq
