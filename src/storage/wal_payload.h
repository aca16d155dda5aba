// Payloads of the write-ahead log's record entries: how each single-record write is encoded, and
// the bounds-checked decoders used when the log is replayed.
//
// All integers are little-endian. A string is a u32 byte length followed by that many UTF-8 bytes.
//   InsertNode: id; u8 flags; u32 d; d f32 values; u32 m; m bytes of metadata JSON (0 = none);
//               with flag bit 0 (the write carried a text for the text index): u32 t; t bytes of
//               text; with flag bit 1 (the write carried a sparse vector): u32 n; n u32 dimensions;
//               n f32 weights. Flag bit 2: the record has no dense vector (the d values are
//               zeros standing in for one). With flag bit 3 (a multi-vector document's token
//               embeddings): u32 token dimension t; u32 count c; c x t f32 values. Other flag
//               bits are refused ("Unknown insert flags {}"). Entries written before texts were
//               logged have flags 0.
//   DeleteNode: id
//   InsertEdge: source id; target id; edge type; f32 weight; u32 m; m bytes of metadata (0 = none)
//   DeleteEdge: source id; target id; edge type
//
// Decoders throw StoreError on anything malformed: a length over its cap ("String ID length {}
// exceeds maximum {}", "Vector dimension {} exceeds maximum {}", "Metadata length {} exceeds
// maximum {}", "Edge metadata length {} exceeds maximum {}"), a payload that ends inside a field
// ("failed to fill whole buffer") or string bytes that are not UTF-8 ("invalid UTF-8 in WAL
// string"). Caps are checked before anything is allocated. Bytes after the last field are ignored.
// Encoders refuse what the decoders would refuse, with the same messages, so that every entry the
// store writes can be replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorq {

inline constexpr uint32_t kWalMaxStringLen = 65536;
inline constexpr uint32_t kWalMaxVectorDim = 1048576;
inline constexpr uint32_t kWalMaxMetadataLen = 16777216;
inline constexpr uint32_t kWalMaxTextLen = 16777216;
inline constexpr uint32_t kWalMaxSparseLen = 16777216;
// Token values (count x dimension) of one multi-vector document.
inline constexpr uint32_t kWalMaxTokenValues = 16777216;

// A sparse vector as the log carries it: dimensions and weights, in the writer's order.
struct WalSparse {
  std::vector<uint32_t> indices;
  std::vector<float> values;

  bool operator==(const WalSparse&) const = default;
};

// What an insert entry carries besides the record.
struct WalInsertExtras {
  std::optional<std::string_view> text;
  // A sparse vector (both spans the same length), when has_sparse.
  bool has_sparse = false;
  std::span<const uint32_t> sparse_indices;
  std::span<const float> sparse_values;
  bool no_dense = false;
  // A multi-vector document's tokens: rows of token_dim values.
  std::optional<std::span<const float>> tokens;
  uint32_t token_dim = 0;
};

// A multi-vector document's tokens as the log carries them.
struct WalTokens {
  uint32_t dim = 0;
  std::vector<float> values;  // count x dim

  bool operator==(const WalTokens&) const = default;
};

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::optional<std::string> metadata;
  // The text the write gave the text index: told apart from metadata that merely holds a "text"
  // key. An empty text is a text.
  std::optional<std::string> text;
  std::optional<WalSparse> sparse;
  // The record has no dense vector: `vector` holds zeros in its place.
  bool no_dense = false;
  std::optional<WalTokens> tokens;
};

struct WalDeleteData {
  std::string id;
};

struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0.0f;
  std::optional<std::string> metadata;
};

struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

// An empty metadata_json means "no metadata" for nodes.
std::vector<uint8_t> encode_wal_insert(std::string_view id, std::span<const float> vector,
                                       std::string_view metadata_json,
                                       const WalInsertExtras& extras = {});
std::vector<uint8_t> encode_wal_delete(std::string_view id);
// Edge metadata that is present but empty is written as length 0 and so reads back as absent.
std::vector<uint8_t> encode_wal_insert_edge(std::string_view from, std::string_view to,
                                            std::string_view type, float weight,
                                            std::optional<std::string_view> metadata_json);
std::vector<uint8_t> encode_wal_delete_edge(std::string_view from, std::string_view to,
                                            std::string_view type);

WalInsertData parse_wal_insert(std::span<const uint8_t> payload);
WalDeleteData parse_wal_delete(std::span<const uint8_t> payload);
WalInsertEdgeData parse_wal_insert_edge(std::span<const uint8_t> payload);
WalDeleteEdgeData parse_wal_delete_edge(std::span<const uint8_t> payload);

// CRC-32 (IEEE, as zlib computes it) of a payload; 0 for an empty one.
uint32_t wal_checksum(std::span<const uint8_t> payload);

}  // namespace lorq
