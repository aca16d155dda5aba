/*
 * Turns single-record writes into byte payloads for the log and back, with the rules for both
 * directions kept side by side. Encoding appends fields to a ByteWriter and hands over its buffer;
 * decoding moves a PayloadReader across the payload once, front to back. No field carries a tag,
 * so position alone gives it meaning: each encoder and its parser must handle the same fields in
 * the same order. Both directions share the caps, the UTF-8 check and the error labels. Any
 * violation throws StoreError, so a caller never receives a partial payload or record.
 */
#include "storage/wal_payload.h"

#include <zlib.h>

#include <cstring>

#include "util/bytes.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lorq {
namespace {

constexpr const char* kSparse = "Sparse vector length";
constexpr const char* kTokenValues = "Token values";

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length is 64-bit so that sizes and products beyond u32 appear unshortened in the message.
[[noreturn]] void over_cap(const char* what, uint64_t len, uint32_t cap) {
  throw StoreError(std::string(what) + " " + std::to_string(len) + " exceeds maximum " +
                   std::to_string(cap));
}

void check_utf8(std::span<const uint8_t> bytes) {
  if (!is_valid_utf8(bytes)) throw StoreError("invalid UTF-8 in WAL string");
}

// ---- encoding ----

void put_string(ByteWriter& w, std::string_view s) {
  // The cap check comes before the cast to u32 below, so the stored length prefix can't be a
  // truncated size.
  if (s.size() > kWalMaxStringLen) over_cap("String ID length", s.size(), kWalMaxStringLen);
  check_utf8(as_bytes(s));
  w.put<uint32_t>(static_cast<uint32_t>(s.size()));
  w.put_bytes(s.data(), s.size());
}

void put_metadata(ByteWriter& w, const char* what, std::string_view json) {
  if (json.size() > kWalMaxMetadataLen) over_cap(what, json.size(), kWalMaxMetadataLen);
  check_utf8(as_bytes(json));
  w.put<uint32_t>(static_cast<uint32_t>(json.size()));
  w.put_bytes(json.data(), json.size());
}

// ---- decoding ----

// Reads fields off a payload; every read first checks that the payload still holds the field.
class PayloadReader {
 public:
  // The reader keeps a view, not a copy: the payload bytes must outlive it. What it returns from
  // its typed reads is copied out.
  explicit PayloadReader(std::span<const uint8_t> data) : data_(data) {}

  // The one place that advances pos_, which therefore never passes the end of the data. Comparing
  // n with the bytes left, rather than pos_ + n with the size, can't wrap around: with 10 bytes
  // and pos_ at 4, n = 7 is more than the 6 left and throws, leaving pos_ at 4.
  const uint8_t* take(uint64_t n) {
    if (n > data_.size() - pos_) throw StoreError("failed to fill whole buffer");
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint32_t u32() { return load_le<uint32_t>(take(sizeof(uint32_t))); }
  float f32() { return load_le<float>(take(sizeof(float))); }
  std::string string() {
    const uint32_t len = u32();
    if (len > kWalMaxStringLen) over_cap("String ID length", len, kWalMaxStringLen);
    return utf8_text(len);
  }
  // Length 0 is how absence is stored, so it gives nullopt here, whereas text() returns an empty
  // string for it.
  std::optional<std::string> metadata(const char* what) {
    const uint32_t len = u32();
    if (len > kWalMaxMetadataLen) over_cap(what, len, kWalMaxMetadataLen);
    if (len == 0) return std::nullopt;
    return utf8_text(len);
  }
  // A length-prefixed UTF-8 text of at most `cap` bytes; empty is a text, not an absence.
  std::string text(const char* what, uint32_t cap) {
    const uint32_t len = u32();
    if (len > cap) over_cap(what, len, cap);
    return utf8_text(len);
  }
  // All indices come first, then all values, not pairs. With len = 3 the block is 24 bytes:
  // indices in bytes 0 to 11, values in 12 to 23. take() runs before the resizes, so a short
  // payload with a large length throws without allocating for it.
  WalSparse sparse() {
    const uint32_t len = u32();
    if (len > kWalMaxSparseLen) over_cap(kSparse, len, kWalMaxSparseLen);
    const uint8_t* p = take(uint64_t{len} * (sizeof(uint32_t) + sizeof(float)));
    WalSparse out;
    out.indices.resize(len);
    out.values.resize(len);
    if (len) {
      std::memcpy(out.indices.data(), p, len * sizeof(uint32_t));
      std::memcpy(out.values.data(), p + len * sizeof(uint32_t), len * sizeof(float));
    }
    return out;
  }
  // The dimension must be nonzero, while a count of 0 is accepted and gives no values. The product
  // is formed in 64 bits so it can't wrap before the cap check: dimension 128 with count 131072
  // gives exactly 16777216 and passes, one more row throws.
  WalTokens tokens() {
    WalTokens out;
    out.dim = u32();
    if (out.dim == 0) throw StoreError("Token dimension must be at least 1");
    if (out.dim > kWalMaxVectorDim) over_cap("Token dimension", out.dim, kWalMaxVectorDim);
    const uint32_t count = u32();
    const uint64_t values = uint64_t{count} * out.dim;
    if (values > kWalMaxTokenValues) over_cap(kTokenValues, values, kWalMaxTokenValues);
    const uint8_t* p = take(values * sizeof(float));
    out.values.resize(values);
    if (values) std::memcpy(out.values.data(), p, values * sizeof(float));
    return out;
  }
  std::vector<float> vector() {
    const uint32_t dim = u32();
    if (dim > kWalMaxVectorDim) over_cap("Vector dimension", dim, kWalMaxVectorDim);
    const uint8_t* p = take(uint64_t{dim} * sizeof(float));
    std::vector<float> v(dim);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (dim) std::memcpy(v.data(), p, dim * sizeof(float));
    return v;
  }

 private:
  std::string utf8_text(uint32_t len) {
    const uint8_t* p = take(len);
    check_utf8({p, len});
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

constexpr const char* kNodeMetadata = "Metadata length";
constexpr const char* kText = "Text length";
// Bits of the flags byte, stored in the log, so their values must not change. Their numeric order
// is not the field order: text, sparse vector and tokens follow the metadata in that sequence, and
// kInsertNoDense adds no bytes.
constexpr uint8_t kInsertHasText = 1;
constexpr uint8_t kInsertHasSparse = 2;
constexpr uint8_t kInsertNoDense = 4;
constexpr uint8_t kInsertHasTokens = 8;
constexpr const char* kEdgeMetadata = "Edge metadata length";

}  // namespace

// Checks the vector and the extras before writing; the id and metadata are checked as they are
// written.
std::vector<uint8_t> encode_wal_insert(std::string_view id, std::span<const float> vector,
                                       std::string_view metadata_json,
                                       const WalInsertExtras& extras) {
  const std::optional<std::string_view>& text = extras.text;
  if (vector.size() > kWalMaxVectorDim) {
    over_cap("Vector dimension", vector.size(), kWalMaxVectorDim);
  }
  if (text && text->size() > kWalMaxTextLen) over_cap(kText, text->size(), kWalMaxTextLen);
  if (text) check_utf8({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  const size_t sparse_len = extras.sparse_indices.size();
  // Without has_sparse the two spans are ignored, whatever they hold. With it, one length is
  // written for both arrays, so they must match.
  if (extras.has_sparse) {
    if (sparse_len > kWalMaxSparseLen) over_cap(kSparse, sparse_len, kWalMaxSparseLen);
    if (extras.sparse_values.size() != sparse_len) {
      throw StoreError("Sparse vector with " + std::to_string(sparse_len) + " dimensions and " +
                       std::to_string(extras.sparse_values.size()) + " weights");
    }
  }
  if (extras.tokens) {
    if (extras.token_dim == 0) throw StoreError("Token dimension must be at least 1");
    if (extras.token_dim > kWalMaxVectorDim) {
      over_cap("Token dimension", extras.token_dim, kWalMaxVectorDim);
    }
    if (extras.tokens->size() > kWalMaxTokenValues) {
      over_cap(kTokenValues, extras.tokens->size(), kWalMaxTokenValues);
    }
    // Only whole rows can be stored, since the count is obtained by division. Ten values of
    // dimension 4 would be written with count 2, and the reader would take 8 of them.
    if (extras.tokens->size() % extras.token_dim != 0) {
      throw StoreError("Token values " + std::to_string(extras.tokens->size()) +
                       " are not a multiple of the token dimension " +
                       std::to_string(extras.token_dim));
    }
  }
  uint8_t flags = 0;
  if (text) flags |= kInsertHasText;
  if (extras.tokens) flags |= kInsertHasTokens;
  if (extras.has_sparse) flags |= kInsertHasSparse;
  if (extras.no_dense) flags |= kInsertNoDense;
  ByteWriter w;
  // The exact payload size, so the buffer need not grow. A 2-byte id, three floats and no metadata
  // or extras take 4 + 2 + 1 + 4 + 12 + 4 = 27 bytes.
  w.bytes().reserve(4 + id.size() + 1 + 4 + vector.size_bytes() + 4 + metadata_json.size() +
                    (text ? 4 + text->size() : 0) + (extras.has_sparse ? 4 + 8 * sparse_len : 0) +
                    (extras.tokens ? 8 + extras.tokens->size_bytes() : 0));
  put_string(w, id);
  w.put<uint8_t>(flags);
  w.put<uint32_t>(static_cast<uint32_t>(vector.size()));
  w.put_bytes(vector.data(), vector.size_bytes());
  put_metadata(w, kNodeMetadata, metadata_json);
  if (text) {
    w.put<uint32_t>(static_cast<uint32_t>(text->size()));
    w.put_bytes(text->data(), text->size());
  }
  if (extras.has_sparse) {
    w.put<uint32_t>(static_cast<uint32_t>(sparse_len));
    w.put_bytes(extras.sparse_indices.data(), extras.sparse_indices.size_bytes());
    w.put_bytes(extras.sparse_values.data(), extras.sparse_values.size_bytes());
  }
  if (extras.tokens) {
    w.put<uint32_t>(extras.token_dim);
    w.put<uint32_t>(static_cast<uint32_t>(extras.tokens->size() / extras.token_dim));
    w.put_bytes(extras.tokens->data(), extras.tokens->size_bytes());
  }
  return w.take();
}

std::vector<uint8_t> encode_wal_delete(std::string_view id) {
  ByteWriter w;
  put_string(w, id);
  return w.take();
}

std::vector<uint8_t> encode_wal_insert_edge(std::string_view from, std::string_view to,
                                            std::string_view type, float weight,
                                            std::optional<std::string_view> metadata_json) {
  ByteWriter w;
  put_string(w, from);
  put_string(w, to);
  put_string(w, type);
  w.put<float>(weight);
  // Absent metadata becomes an empty view, so a length of 0 is still written and the field is
  // present in every edge insert.
  put_metadata(w, kEdgeMetadata, metadata_json.value_or(std::string_view{}));
  return w.take();
}

std::vector<uint8_t> encode_wal_delete_edge(std::string_view from, std::string_view to,
                                            std::string_view type) {
  ByteWriter w;
  put_string(w, from);
  put_string(w, to);
  put_string(w, type);
  return w.take();
}

WalInsertData parse_wal_insert(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  WalInsertData out;
  out.id = r.string();
  const uint8_t flags = *r.take(1);
  // An unknown bit may announce fields this parser can't read. Since bytes left at the end raise
  // no error, accepting the bit would drop them silently. Flags of 16, for example, throw.
  if ((flags & ~(kInsertHasText | kInsertHasSparse | kInsertNoDense | kInsertHasTokens)) != 0) {
    throw StoreError("Unknown insert flags " + std::to_string(flags));
  }
  // Read whatever kInsertNoDense says: the length and values are in the payload either way, and
  // skipping them would misplace every later field.
  out.vector = r.vector();
  out.metadata = r.metadata(kNodeMetadata);
  if (flags & kInsertHasText) out.text = r.text(kText, kWalMaxTextLen);
  if (flags & kInsertHasSparse) out.sparse = r.sparse();
  out.no_dense = (flags & kInsertNoDense) != 0;
  if (flags & kInsertHasTokens) out.tokens = r.tokens();
  return out;
}

WalDeleteData parse_wal_delete(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  return WalDeleteData{r.string()};
}

WalInsertEdgeData parse_wal_insert_edge(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  WalInsertEdgeData out;
  // The three strings have the same form, so swapping two reads would raise no error and would
  // only mix up the edge's ends or type.
  out.from_id = r.string();
  out.to_id = r.string();
  out.edge_type = r.string();
  out.weight = r.f32();
  out.metadata = r.metadata(kEdgeMetadata);
  return out;
}

WalDeleteEdgeData parse_wal_delete_edge(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  WalDeleteEdgeData out;
  out.from_id = r.string();
  out.to_id = r.string();
  out.edge_type = r.string();
  return out;
}

uint32_t wal_checksum(std::span<const uint8_t> payload) {
  // Returns before zlib sees the data pointer, which may be null for an empty span.
  if (payload.empty()) return 0;
  return static_cast<uint32_t>(crc32_z(0L, payload.data(), payload.size()));
}

}  // namespace lorq
