// Record payloads of the write-ahead log: round trips of all four kinds, the exact field layout,
// the caps on lengths, shortened payloads and bytes that are not UTF-8.
#include "storage/wal_payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/wal.h"
#include "util/bytes.h"
#include "error_capture.h"
#include "wal_test_support.h"

namespace lorq {
namespace {

using namespace wal_test;
using test_support::error_of;

// Compares the bytes, not the float values: == would call a NaN unequal to itself and -0.0f equal
// to 0.0f, so it could neither confirm a NaN round trip nor notice a lost sign. The empty case is
// handled first because data() may then be null, which memcmp must not be given even for a length
// of 0.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Checks the header the builder filled in against the entry's own payload. The expected checksum
// comes straight from zlib's crc32, so a wrong sum cannot hide behind checksum_ok() agreeing with
// the code that wrote it.
void expect_framed(const WalEntry& e, WalEntryType type) {
  EXPECT_EQ(e.header.entry_type, type);
  EXPECT_EQ(e.header.data_len, e.data.size());
  EXPECT_EQ(e.header.checksum, static_cast<uint32_t>(crc32(0, e.data.data(), e.data.size())));
  EXPECT_TRUE(e.checksum_ok());
}

TEST(WalPayload, NodeEntriesRoundTrip) {
  struct Case {
    std::string id;
    std::vector<float> vector;
    std::string metadata;
  };
  // An ordinary record, one with every field empty, and one with a multi-byte ID and floats that
  // plain comparison handles badly: negative zero, infinity and a NaN whose low bits (0x123) must
  // survive.
  const Case cases[] = {
      {"n1", {1.5f, -2.0f, 0.0f}, R"({"a":[1,2]})"},
      {"", {}, ""},
      {"ключ-🙂",
       {-0.0f, std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7fc00123u)},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const WalEntry insert = WalEntry::insert_node(c.id, c.vector, c.metadata);
    expect_framed(insert, WalEntryType::InsertNode);
    const WalInsertData got = parse_wal_insert(insert.data);
    EXPECT_EQ(got.id, c.id);
    EXPECT_TRUE(same_bits(got.vector, c.vector));
    // Metadata of length 0 is how a record without metadata is stored, so an empty string reads
    // back as nullopt.
    EXPECT_EQ(got.metadata, c.metadata.empty() ? std::nullopt : std::optional(c.metadata));

    const WalEntry del = WalEntry::delete_node(c.id);
    expect_framed(del, WalEntryType::DeleteNode);
    EXPECT_EQ(parse_wal_delete(del.data).id, c.id);
  }
}

// A write that carried a text logs it apart from its metadata, which may hold a "text" key of its
// own; an empty text is still a text.
TEST(WalPayload, TextsOfWritesRoundTrip) {
  const std::vector<float> v = {1.0f, 2.0f};
  // Three states that must stay distinct: a text with multi-byte characters, an empty text, and no
  // text at all.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>("Machine-Learning 101 – école"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    WalInsertExtras extras;
    // Left unset when there is no text, since assigning even an empty string would mark the record
    // as having one.
    if (text) extras.text = *text;
    const WalEntry entry = WalEntry::insert_node("a", v, R"({"text":"from metadata"})", extras);
    expect_framed(entry, WalEntryType::InsertNode);
    const WalInsertData got = parse_wal_insert(entry.data);
    // Comparing the optionals, not just their contents, is what tells an empty text from a missing
    // one.
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.metadata, R"({"text":"from metadata"})");
    EXPECT_TRUE(same_bits(got.vector, v));
    EXPECT_FALSE(got.sparse.has_value());
    EXPECT_FALSE(got.no_dense);
  }
}

// A sparse vector rides with its record, with or without a text, and so does the mark of a record
// that has no dense vector; a payload cut inside the sparse vector is refused.
TEST(WalPayload, SparseVectorsOfWritesRoundTrip) {
  const std::vector<float> v = {0.0f, 0.0f, 0.0f};
  // The indices need one byte, more than two bytes (70000 is above 65535) and all 32 bits, so a
  // narrower field would lose one of them.
  const std::vector<uint32_t> indices = {3, 70000, 4294967295u};
  const std::vector<float> values = {0.5f, -0.0f, 1e-30f};
  for (const bool with_text : {false, true}) {
    for (const bool no_dense : {false, true}) {
      // With n = 0 the sparse vector is present but empty, which must not come back as absent.
      for (const size_t n : {size_t{0}, indices.size()}) {
        WalInsertExtras extras;
        if (with_text) extras.text = "words";
        extras.has_sparse = true;
        // The extras hold views, so the vectors behind them have to outlive the insert_node call
        // that encodes them.
        extras.sparse_indices = std::span(indices).first(n);
        extras.sparse_values = std::span(values).first(n);
        extras.no_dense = no_dense;
        const WalEntry entry = WalEntry::insert_node("s", v, "{}", extras);
        const WalInsertData got = parse_wal_insert(entry.data);
        ASSERT_TRUE(got.sparse.has_value());
        EXPECT_EQ(got.sparse->indices, std::vector<uint32_t>(indices.begin(), indices.begin() + n));
        EXPECT_TRUE(same_bits(got.sparse->values,
                              std::vector<float>(values.begin(), values.begin() + n)));
        EXPECT_EQ(got.no_dense, no_dense);
        EXPECT_EQ(got.text, with_text ? std::optional<std::string>("words") : std::nullopt);
        if (n > 0) {
          // The last byte belongs to the sparse vector. Without it the parser must refuse the
          // record, not return a shorter or altered vector.
          const std::span<const uint8_t> cut(entry.data.data(), entry.data.size() - 1);
          EXPECT_EQ(error_of([&] { parse_wal_insert(cut); }), "failed to fill whole buffer");
        }
      }
    }
  }
  // Three indices against two values. The builder throws, so no payload with unmatched pairs is
  // ever produced.
  WalInsertExtras uneven;
  uneven.has_sparse = true;
  uneven.sparse_indices = indices;
  uneven.sparse_values = std::span(values).first(2);
  EXPECT_THROW(WalEntry::insert_node("s", v, "{}", uneven), StoreError);
}

// A multi-vector document's tokens round-trip alone and after a text; an empty token list is
// kept as such.
TEST(WalPayload, TokensOfWritesRoundTrip) {
  const std::vector<float> v = {0.25f, -1.0f};
  // With a dimension of 3 these six values make two tokens; the last three include values whose
  // exact bits matter.
  const std::vector<float> tokens = {1.0f, 2.0f, 3.0f, -0.0f, 1e-30f, 6.0f};
  for (const bool with_text : {false, true}) {
    for (const size_t n : {size_t{0}, tokens.size()}) {
      WalInsertExtras extras;
      if (with_text) extras.text = "words";
      // Assigning the span is what marks the tokens as present, even when it is empty; there is no
      // separate flag as there is for the sparse vector.
      extras.tokens = std::span(tokens).first(n);
      extras.token_dim = 3;
      const WalEntry entry = WalEntry::insert_node("m", v, R"({"a":1})", extras);
      const WalInsertData got = parse_wal_insert(entry.data);
      ASSERT_TRUE(got.tokens.has_value());
      // The dimension is stored in its own right: it reads back as 3 even with no values to derive
      // it from.
      EXPECT_EQ(got.tokens->dim, 3u);
      EXPECT_TRUE(same_bits(got.tokens->values, std::vector<float>(tokens.begin(), tokens.begin() + n)));
      EXPECT_TRUE(same_bits(got.vector, v));
      EXPECT_EQ(got.metadata, std::optional<std::string>(R"({"a":1})"));
      EXPECT_EQ(got.text, with_text ? std::optional<std::string>("words") : std::nullopt);
    }
  }
  // An entry without tokens reads as one without.
  EXPECT_FALSE(parse_wal_insert(WalEntry::insert_node("m", v, "").data).tokens.has_value());
  // Five values at dimension 3 make one whole token and leave two values over, so the builder
  // refuses them.
  WalInsertExtras ragged;
  ragged.tokens = std::span(tokens).first(5);
  ragged.token_dim = 3;
  EXPECT_EQ(error_of([&] { WalEntry::insert_node("m", v, "", ragged); }),
            "Token values 5 are not a multiple of the token dimension 3");
}

TEST(WalPayload, EdgeEntriesRoundTrip) {
  struct Case {
    std::string from, to, type;
    float weight;
    std::optional<std::string> metadata;
    // Kept apart from the metadata written because the two differ in one case: an empty string
    // goes in and nullopt comes out.
    std::optional<std::string> read_back;
  };
  const Case cases[] = {
      {"a", "b", "knows", 0.5f, std::nullopt, std::nullopt},
      {"ä", "", "λ", -0.25f, R"({"since":2020})", R"({"since":2020})"},
      {"x", "y", "", 1e30f, "", std::nullopt},  // empty metadata is stored as none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to);
    std::optional<std::string_view> meta;
    if (c.metadata) meta = *c.metadata;
    const WalEntry insert = WalEntry::insert_edge(c.from, c.to, c.type, c.weight, meta);
    expect_framed(insert, WalEntryType::InsertEdge);
    const WalInsertEdgeData got = parse_wal_insert_edge(insert.data);
    EXPECT_EQ(got.from_id, c.from);
    EXPECT_EQ(got.to_id, c.to);
    EXPECT_EQ(got.edge_type, c.type);
    // Bitwise, so the weight must come back exactly and not merely close.
    EXPECT_EQ(std::bit_cast<uint32_t>(got.weight), std::bit_cast<uint32_t>(c.weight));
    EXPECT_EQ(got.metadata, c.read_back);

    const WalEntry del = WalEntry::delete_edge(c.from, c.to, c.type);
    expect_framed(del, WalEntryType::DeleteEdge);
    const WalDeleteEdgeData gone = parse_wal_delete_edge(del.data);
    EXPECT_EQ(gone.from_id, c.from);
    EXPECT_EQ(gone.to_id, c.to);
    EXPECT_EQ(gone.edge_type, c.type);
  }
}

// Round trips would still pass if the encoder and the parser changed together. Building the
// expected bytes by hand pins the format itself, on which reading existing logs depends.
TEST(WalPayload, FieldsAreLaidOutInOrder) {
  ByteWriter node;
  put_str(node, "ab");
  // The flags byte, 0 here because no optional field follows the metadata.
  node.put<uint8_t>(0);
  node.put<uint32_t>(2);
  node.put<float>(1.0f);
  node.put<float>(-2.0f);
  // The whole node payload is 25 bytes: 4 + 2 for the ID, 1 for the flags, 4 for the dimension, 8
  // for two floats and 4 + 2 for the metadata.
  put_str(node, "{}");
  const std::vector<float> vec = {1.0f, -2.0f};
  EXPECT_EQ(WalEntry::insert_node("ab", vec, "{}").data, node.bytes());

  ByteWriter edge;
  put_str(edge, "s");
  put_str(edge, "t");
  put_str(edge, "ty");
  edge.put<float>(0.75f);
  // A missing metadata string still takes up its length field, written as 0.
  edge.put<uint32_t>(0);
  EXPECT_EQ(WalEntry::insert_edge("s", "t", "ty", 0.75f, std::nullopt).data, edge.bytes());

  // The same three strings that open an edge insert, with nothing after them.
  ByteWriter del_edge;
  put_str(del_edge, "s");
  put_str(del_edge, "t");
  put_str(del_edge, "ty");
  EXPECT_EQ(WalEntry::delete_edge("s", "t", "ty").data, del_edge.bytes());
}

// Selects the parser for a payload, since the bytes themselves do not say which kind of record
// they hold.
enum class Kind { Insert, Delete, InsertEdge, DeleteEdge };

// Drops the parsed result: callers care just whether the parser throws and with which message.
void parse(Kind kind, std::span<const uint8_t> payload) {
  switch (kind) {
    case Kind::Insert:
      parse_wal_insert(payload);
      break;
    case Kind::Delete:
      parse_wal_delete(payload);
      break;
    case Kind::InsertEdge:
      parse_wal_insert_edge(payload);
      break;
    case Kind::DeleteEdge:
      parse_wal_delete_edge(payload);
      break;
  }
}

struct Malformed {
  // Also becomes the name of the generated test, so it must be unique in the list and hold no
  // spaces or punctuation.
  const char* name;
  Kind kind;
  std::vector<uint8_t> payload;
  std::string message;
  // Found by GoogleTest through argument-dependent lookup; failures then show the case's name and
  // not a dump of its fields.
  friend void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }
};

// Node payload fields up to and including the vector; `dim` values of 1.0 are written.
ByteWriter node_prefix(std::string_view id, uint32_t dim) {
  ByteWriter w;
  put_str(w, id);
  w.put<uint8_t>(0);
  w.put<uint32_t>(dim);
  for (uint32_t i = 0; i < dim; ++i) w.put<float>(1.0f);
  return w;
}

// Mostly used to end a payload on a length with no data behind it. One over the cap, such as 65537
// for an ID, must give the cap's message; exactly 65536 passes that check and then runs out of
// bytes. Taking the writer by value lets {} stand for an empty prefix.
std::vector<uint8_t> with_u32(ByteWriter w, uint32_t value) {
  w.put<uint32_t>(value);
  return w.take();
}

// Each string is written as a u32 length and then its bytes, so {"a", "b"} gives 10 bytes.
ByteWriter string_writer(std::initializer_list<std::string_view> list) {
  ByteWriter w;
  for (auto s : list) put_str(w, s);
  return w;
}

std::vector<uint8_t> strings(std::initializer_list<std::string_view> list) {
  return string_writer(list).take();
}

// Stops just before the metadata length, so the caller decides what that field claims.
ByteWriter edge_prefix() {
  ByteWriter w;
  for (auto s : {"a", "b", "t"}) put_str(w, s);
  w.put<float>(1.0f);
  return w;
}

// An insert of ID "a" with these flags, no vector and no metadata, then one u32: the length of
// the first flagged field.
ByteWriter bare_insert_writer(uint8_t flags, std::vector<uint32_t> then = {}) {
  ByteWriter w = string_writer({"a"});
  w.put<uint8_t>(flags);
  w.put<uint32_t>(0);  // no vector
  w.put<uint32_t>(0);  // no metadata
  // For token entries the first u32 is the dimension and the next one the token count. Given
  // {4096} here and 4097 from with_u32, the product is 16781312 values, over the cap of 16777216
  // although neither number is by itself.
  for (const uint32_t v : then) w.put<uint32_t>(v);
  return w;
}

std::vector<uint8_t> bare_insert_then_u32(uint8_t flags, uint32_t value) {
  return with_u32(bare_insert_writer(flags), value);
}

// Running out of bytes gives this one message whichever field was being read.
const std::string kFill = "failed to fill whole buffer";
// The cases using this cover a byte that can never occur in UTF-8 (ff), a sequence cut after its
// lead byte (c3), an encoded surrogate (ed a0 80 is U+D800) and an overlong form (c0 af for a
// slash).
const std::string kUtf8 = "invalid UTF-8 in WAL string";

class WalMalformedPayload : public ::testing::TestWithParam<Malformed> {};

TEST_P(WalMalformedPayload, IsRefusedWithItsMessage) {
  // error_of gives an empty string when nothing is thrown, so a payload that is wrongly accepted
  // fails here too.
  EXPECT_EQ(error_of([&] { parse(GetParam().kind, GetParam().payload); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    , WalMalformedPayload,
    ::testing::Values(
        Malformed{"NodeIdOverCap", Kind::Insert, with_u32({}, 65537),
                  "String ID length 65537 exceeds maximum 65536"},
        Malformed{"DeleteIdAllOnes", Kind::Delete, with_u32({}, 0xffffffffu),
                  "String ID length 4294967295 exceeds maximum 65536"},
        Malformed{"IdAtCapIsOnlyShort", Kind::Delete, with_u32({}, 65536), kFill},
        Malformed{"EdgeTypeOverCap", Kind::InsertEdge, with_u32(string_writer({"a", "b"}), 65537),
                  "String ID length 65537 exceeds maximum 65536"},
        Malformed{"DeleteEdgeTargetOverCap", Kind::DeleteEdge,
                  with_u32(string_writer({"a"}), 70000),
                  "String ID length 70000 exceeds maximum 65536"},
        Malformed{"VectorOverCap", Kind::Insert,
                  [] {
                    ByteWriter w = string_writer({"a"});
                    w.put<uint8_t>(0);
                    return with_u32(std::move(w), 1048577);
                  }(),
                  "Vector dimension 1048577 exceeds maximum 1048576"},
        Malformed{"VectorAtCapIsOnlyShort", Kind::Insert,
                  [] {
                    // The dimension is allowed, but the 4194304 bytes of floats it announces are
                    // not there.
                    ByteWriter w = string_writer({"a"});
                    w.put<uint8_t>(0);
                    return with_u32(std::move(w), 1048576);
                  }(),
                  kFill},
        Malformed{"NodeMetadataOverCap", Kind::Insert, with_u32(node_prefix("a", 1), 16777217),
                  "Metadata length 16777217 exceeds maximum 16777216"},
        Malformed{"NodeMetadataAtCapIsOnlyShort", Kind::Insert,
                  with_u32(node_prefix("a", 1), 16777216), kFill},
        Malformed{"EdgeMetadataOverCap", Kind::InsertEdge, with_u32(edge_prefix(), 16777217),
                  "Edge metadata length 16777217 exceeds maximum 16777216"},
        Malformed{"UnknownInsertFlags", Kind::Insert,
                  [] {
                    ByteWriter w = string_writer({"a"});
                    // No defined flag uses this bit. The payload also lacks its metadata length,
                    // so getting the flags message and not kFill shows that the flags are checked
                    // first.
                    w.put<uint8_t>(16);
                    return with_u32(std::move(w), 0);
                  }(),
                  "Unknown insert flags 16"},
        // Token entries: a dimension of 0, and more values than a document may have (checked
        // before anything is read or allocated).
        Malformed{"TokenDimensionZero", Kind::Insert, bare_insert_then_u32(8, 0),
                  "Token dimension must be at least 1"},
        Malformed{"TokenValuesOverCap", Kind::Insert,
                  with_u32(bare_insert_writer(8, {4096}), 4097),
                  "Token values 16781312 exceeds maximum 16777216"},
        Malformed{"TokensCut", Kind::Insert, with_u32(bare_insert_writer(8, {4}), 2),
                  kFill},
        Malformed{"SparseOverCap", Kind::Insert, bare_insert_then_u32(2, 16777217),
                  "Sparse vector length 16777217 exceeds maximum 16777216"},
        Malformed{"TextOverCap", Kind::Insert, bare_insert_then_u32(1, 16777217),
                  "Text length 16777217 exceeds maximum 16777216"},
        Malformed{"FlaggedTextMissing", Kind::Insert,
                  [] {
                    ByteWriter w = string_writer({"a"});
                    // Flag 1 promises a text, but the payload ends after the empty vector and the
                    // empty metadata, so reading the text's length fails.
                    w.put<uint8_t>(1);
                    w.put<uint32_t>(0);
                    return with_u32(std::move(w), 0);
                  }(),
                  kFill},
        Malformed{"NodeIdNotUtf8", Kind::Insert, strings({"\xff"}), kUtf8},
        Malformed{"EdgeTargetCutSequence", Kind::InsertEdge, strings({"a", "\xc3"}), kUtf8},
        Malformed{"EdgeTypeSurrogate", Kind::DeleteEdge, strings({"a", "b", "\xed\xa0\x80"}),
                  kUtf8},
        Malformed{"NodeMetadataOverlong", Kind::Insert,
                  [] {
                    ByteWriter w = node_prefix("a", 1);
                    // The ID, the vector and the string's length are all valid, which leaves the
                    // encoding of the metadata as the sole reason to refuse.
                    put_str(w, "\xc0\xaf");
                    return w.take();
                  }(),
                  kUtf8}),
    [](const auto& info) { return std::string(info.param.name); });

// No prefix of a record may pass for a complete one. An insert cut just before its metadata
// length, for instance, must fail and not read as a node without metadata.
TEST(WalPayload, EveryShortenedPayloadFailsToFill) {
  const std::vector<float> vec = {1.0f, 2.0f};
  const std::pair<Kind, WalEntry> entries[] = {
      {Kind::Insert, WalEntry::insert_node("id", vec, R"({"k":1})")},
      {Kind::Insert, WalEntry::insert_node("id", vec, "")},
      {Kind::Delete, WalEntry::delete_node("id")},
      {Kind::InsertEdge, WalEntry::insert_edge("a", "b", "t", 1.0f, "{}")},
      {Kind::DeleteEdge, WalEntry::delete_edge("a", "b", "t")},
  };
  for (const auto& [kind, entry] : entries) {
    // The whole payload has to parse first; otherwise the failures below could have a cause other
    // than the cut.
    EXPECT_EQ(error_of([&] { parse(kind, entry.data); }), "");
    // Runs from the empty payload to one byte short of the full one, so for the delete of "id" (4
    // + 2 bytes) n goes from 0 to 5.
    for (size_t n = 0; n < entry.data.size(); ++n) {
      EXPECT_EQ(error_of([&] { parse(kind, std::span(entry.data).first(n)); }), kFill)
          << "kind " << int(kind) << " cut to " << n << " bytes";
    }
  }
}

// The builders apply the parsers' limits with the same messages, so an oversized or badly encoded
// field is stopped before it can reach the log as a record that replay would refuse.
TEST(WalPayload, BuildersRefuseWhatCouldNotBeReadBack) {
  const std::string long_id(65537, 'x');
  const std::vector<float> huge(1048577, 0.0f);
  const std::string huge_meta(16777217, ' ');
  // A valid vector, so that the metadata is the one thing wrong in the call that uses it.
  const std::vector<float> one = {1.0f};
  EXPECT_EQ(error_of([&] { WalEntry::delete_node(long_id); }),
            "String ID length 65537 exceeds maximum 65536");
  EXPECT_EQ(error_of([&] { WalEntry::insert_node("a", huge, ""); }),
            "Vector dimension 1048577 exceeds maximum 1048576");
  EXPECT_EQ(error_of([&] { WalEntry::insert_node("a", one, huge_meta); }),
            "Metadata length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(error_of([&] { WalEntry::insert_edge("a", "b", "t", 1.0f, huge_meta); }),
            "Edge metadata length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(error_of([&] { WalEntry::delete_edge("a", "b", "\xff"); }), kUtf8);

  // The cap is inclusive: an ID of exactly 65536 bytes must pass both the builder and the parser.
  const std::string id_at_cap(65536, 'y');
  EXPECT_EQ(parse_wal_delete(WalEntry::delete_node(id_at_cap).data).id, id_at_cap);
}

}  // namespace
}  // namespace lorq
