// Byte formats of the database file and the records snapshot: the header page, the manifest
// header, the footer, the manifest and the records snapshot. Layouts are checked byte for byte at
// fixed offsets, so a moved or resized field fails here rather than in a file written by an older
// build.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "format_test_support.h"
#include "storage/header.h"
#include "storage/manifest.h"
#include "storage/records_snapshot.h"
#include "util/crc.h"
#include "util/encoding.h"
#include "util/error.h"

namespace lorq {
namespace {

using namespace format_test;

// ---- header page ----

TEST(LorqHeader, DefaultsAndLayout) {
  // These are the values a header holds when nothing sets them, and the last line of this test
  // sends the same object through encode and decode. A changed default fails here even if the byte
  // layout stays as it was.
  const LorqHeader defaults;
  EXPECT_EQ(defaults.hnsw_m, 16u);
  EXPECT_EQ(defaults.hnsw_ef_construction, 100u);
  EXPECT_EQ(defaults.hnsw_ef_search, 100u);
  EXPECT_EQ(defaults.dimensions, 0u);
  EXPECT_EQ(defaults.count, 0u);
  EXPECT_EQ(defaults.entry_point, 0u);
  EXPECT_EQ(defaults.quantization, QuantizationCode::F32);
  EXPECT_EQ(defaults.metric, Metric::L2);

  // Every multi-byte field gets a value whose bytes all differ, so a wrong byte order or two
  // exchanged fields cannot give the expected page by chance. The dimensions 0x01020304, for
  // instance, must appear as 04 03 02 01.
  LorqHeader h;
  h.dimensions = 0x01020304;
  h.count = 0x1122334455667788ull;
  h.quantization = QuantizationCode::RaBitQ4;
  h.metric = Metric::InnerProduct;
  h.hnsw_m = 0xA1A2A3A4;
  h.hnsw_ef_construction = 0xB1B2B3B4;
  h.hnsw_ef_search = 0xC1C2C3C4;
  h.entry_point = 0xD1D2D3D4D5D6D7D8ull;
  const auto page = h.encode();
  ASSERT_EQ(page.size(), 4096u);
  // The front adds up to 48 bytes: magic at 0, version 1.1 at 4, dimensions at 8, count at 12,
  // quantization at 20, metric at 21, two zero bytes, the three hnsw values at 24, 28 and 32, four
  // zero bytes, and the entry point at 40. Later tests patch bytes 20 and 21 directly and depend
  // on these offsets.
  const Bytes expected_front = cat({text("LORQ"),
                                    {1, 0, 1, 0},
                                    le32(0x01020304),
                                    le64(0x1122334455667788ull),
                                    {3, 2, 0, 0},
                                    le32(0xA1A2A3A4),
                                    le32(0xB1B2B3B4),
                                    le32(0xC1C2C3C4),
                                    {0, 0, 0, 0},
                                    le64(0xD1D2D3D4D5D6D7D8ull)});
  // Checks the expected list itself first, so a slip in it is not mistaken for an error in
  // encode().
  ASSERT_EQ(expected_front.size(), 48u);
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 48), expected_front);
  // Reserved bytes must be written as zero. ASSERT stops at the first bad one instead of reporting
  // thousands.
  for (size_t i = 48; i < LorqHeader::kCrcOffset; ++i) ASSERT_EQ(page[i], 0) << "byte " << i;
  // The checksum fills the last four bytes of the page and covers all bytes before it, including
  // the reserved ones.
  EXPECT_EQ(Bytes(page.begin() + LorqHeader::kCrcOffset, page.end()),
            le32(crc32_ieee(page.data(), LorqHeader::kCrcOffset)));

  EXPECT_EQ(LorqHeader::decode(page), h);
  EXPECT_EQ(LorqHeader::decode(defaults.encode()), defaults);
}

TEST(LorqHeader, DecodeRefusals) {
  const auto page = LorqHeader().encode();
  EXPECT_EQ(error_of([&] { LorqHeader::decode(std::span(page).first(4095)); }),
            "Header page too short: 4095 bytes");
  // Only the magic changes and the checksum is left stale, so the expected message also proves
  // that the magic is checked before the checksum.
  auto wrong = page;
  wrong[3] = 'X';
  EXPECT_EQ(error_of([&] { LorqHeader::decode(wrong); }), "Invalid magic bytes");
  // A longer buffer is fine: only the first page is read.
  Bytes longer(page.begin(), page.end());
  longer.resize(5000, 0xEE);
  EXPECT_EQ(LorqHeader::decode(longer), LorqHeader());
}

// An unknown code does not refuse the page: a metric byte of 3 or 255 reads as L2, and a
// quantization byte of 5 or 255 reads as F32.
TEST(LorqHeader, CodeBytesAreReadLeniently) {
  // The byte in the page is the enumerator's value, so reordering Metric would change the meaning
  // of pages already written. This stops such a change at compile time.
  static_assert(static_cast<uint8_t>(Metric::L2) == 0 &&
                static_cast<uint8_t>(Metric::Cosine) == 1 &&
                static_cast<uint8_t>(Metric::InnerProduct) == 2);
  const std::pair<uint8_t, Metric> metrics[] = {{0, Metric::L2},
                                                {1, Metric::Cosine},
                                                {2, Metric::InnerProduct},
                                                {3, Metric::L2},
                                                {255, Metric::L2}};
  const std::pair<uint8_t, QuantizationCode> codes[] = {
      {0, QuantizationCode::F32},     {1, QuantizationCode::Sq8}, {2, QuantizationCode::RaBitQ},
      {3, QuantizationCode::RaBitQ4}, {4, QuantizationCode::Pq},  {5, QuantizationCode::F32},
      {255, QuantizationCode::F32}};
  auto page = LorqHeader().encode();
  // Decoding a 1.1 page verifies its checksum, so each patched byte needs a new one; without it
  // the loops would meet the mismatch error and never reach the code byte. The memcpy stores the
  // host's byte order, which equals the file's only on a little-endian machine.
  auto reseal = [&] {
    const uint32_t crc = crc32_ieee(page.data(), LorqHeader::kCrcOffset);
    std::memcpy(page.data() + LorqHeader::kCrcOffset, &crc, 4);
  };
  for (const auto& [byte, metric] : metrics) {
    page[21] = byte;
    reseal();
    EXPECT_EQ(LorqHeader::decode(page).metric, metric) << int(byte);
  }
  // Byte 21 still holds 255 from the loop above. It reads as L2 and does not affect the
  // quantization compared here.
  for (const auto& [byte, code] : codes) {
    page[20] = byte;
    reseal();
    EXPECT_EQ(LorqHeader::decode(page).quantization, code) << int(byte);
  }
}

TEST(LorqHeader, ChecksumCoversThePageFromVersion11) {
  const auto sealed = LorqHeader().encode();
  // The offsets pick a byte of the dimensions, the metric, the reserved area and the checksum
  // itself, so damage to the stored checksum is reported like damage to the data.
  for (const size_t at : {size_t{8}, size_t{21}, size_t{2000}, size_t{4095}}) {
    auto page = sealed;
    page[at] ^= 0x10;
    EXPECT_EQ(error_of([&] { LorqHeader::decode(page); }),
              "Header page checksum mismatch - data may be corrupted")
        << "byte " << at;
  }
  // A 1.0 page has no checksum: its reserved bytes are not looked at.
  LorqHeader old;
  // The minor version steers both directions: at 0, encode() leaves the checksum bytes zero and
  // decode() skips the comparison, which is why the 7 written at byte 2000 goes unnoticed.
  old.version_minor = 0;
  auto page = old.encode();
  EXPECT_EQ(Bytes(page.begin() + LorqHeader::kCrcOffset, page.end()), Bytes(4, 0));
  page[2000] = 7;
  EXPECT_EQ(LorqHeader::decode(page), old);
}

// ---- manifest header and footer ----

TEST(ManifestHeader, Layout) {
  // The manifest header is just two little-endian 32-bit values, eight bytes in all, so seven
  // bytes are one too few.
  const ManifestHeader h{0x01020304, 0xAABBCCDD};
  const auto raw = h.encode();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), cat({le32(0x01020304), le32(0xAABBCCDD)}));
  EXPECT_EQ(ManifestHeader::decode(raw), h);
  EXPECT_EQ(error_of([&] { ManifestHeader::decode(std::span(raw).first(7)); }),
            "Manifest header too short: 7 bytes");
}

TEST(Crc32, MatchesTheIeeeCheckValue) {
  const Bytes digits = text("123456789");
  EXPECT_EQ(crc32_ieee(digits), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(digits.data(), digits.size()), 0xCBF43926u);
  // A finished checksum can be passed back in to continue: the CRC of "1234" extended over "56789"
  // equals the CRC of the whole string. Callers may therefore checksum data in pieces without any
  // adjustment between them.
  EXPECT_EQ(crc32_ieee_update(crc32_ieee(digits.data(), 4), digits.data() + 4, 5), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(Bytes{}), 0u);
}

TEST(LorqFooter, LayoutAndVerification) {
  LorqFooter f;
  f.manifest_offset = 0x0102030405060708ull;
  f.total_len = 0x1112131415161718ull;
  const auto raw = f.encode();
  // Magic, version and the two 64-bit values take 24 bytes, and 36 zero bytes bring the covered
  // part to 60. The checksum completes the 64-byte footer.
  const Bytes expected_front = cat({le32(0x0DEDB002), le32(1), le64(0x0102030405060708ull),
                                    le64(0x1112131415161718ull), Bytes(36, 0)});
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 60), expected_front);
  // This calls zlib directly rather than crc32_ieee, so an error in the project's own function
  // could not cancel itself out.
  EXPECT_EQ(Bytes(raw.begin() + 60, raw.end()),
            le32(uint32_t(::crc32(0, expected_front.data(), 60))));

  ASSERT_EQ(LorqFooter::decode_verified(raw), f);
  // Passed a longer tail, the last 64 bytes are the footer.
  const Bytes with_prefix = cat({Bytes(100, 0x55), Bytes(raw.begin(), raw.end())});
  EXPECT_EQ(LorqFooter::decode_verified(with_prefix), f);
  // A footer that is too short or damaged gives an empty optional, unlike the header page, which
  // throws.
  EXPECT_EQ(LorqFooter::decode_verified(std::span(raw).first(63)), std::nullopt);

  // Three masks at each of the 64 positions flip the low bit, the high bit or the whole byte. The
  // zero padding and the checksum bytes are included, so no position may be left unverified.
  for (size_t i = 0; i < LorqFooter::kSize; ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto flipped = raw;
      flipped[i] ^= mask;
      EXPECT_EQ(LorqFooter::decode_verified(flipped), std::nullopt) << "byte " << i;
    }
  }
}

TEST(LorqFooter, MagicAndCrcAreBothRequiredButVersionIsNot) {
  LorqFooter wrong_magic;
  wrong_magic.magic = 0x0DEDB003;  // encode() still writes a matching CRC
  EXPECT_EQ(LorqFooter::decode_verified(wrong_magic.encode()), std::nullopt);

  // An unfamiliar version is still decoded and handed back, so judging it is left to whoever calls
  // decode_verified().
  LorqFooter later;
  later.version = 9;
  later.total_len = 4096;
  const auto decoded = LorqFooter::decode_verified(later.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 9u);
  EXPECT_EQ(decoded->total_len, 4096u);
}

// ---- manifest ----

LorqManifest full_manifest() {
  // The values sit at the edges of the encoding: the largest 64-bit offset, the largest 32-bit
  // length and index, an empty ID, IDs with multi-byte UTF-8, and blobs longer than 127 bytes,
  // whose length needs a second varint byte.
  LorqManifest m;
  m.nodes = {{0, 10, SegmentType::Vectors},
             {4096, 0xFFFFFFFF, SegmentType::SparseVectors},
             {std::numeric_limits<uint64_t>::max(), 5, SegmentType::Manifest},
             {77, 1, SegmentType::InterleavedNode}};
  m.prev_manifest = 123456789012ull;
  m.max_node_id = 0xFFFFFFFF;
  m.deleted = bitmap_of({0, 5, 70000, 0xFFFFFFFF});
  // The range is half open and adds 1000 to 2999. After runOptimize() it can be held as a run, so
  // the round trip covers that container form beside the scattered values.
  m.deleted.addRange(1000, 3000);
  m.deleted.runOptimize();
  m.id_to_index = {{"a", 0}, {"ключ", 7}, {"\xF0\x9D\x84\x9E", 0xFFFFFFFF}, {"", 3}};
  // Builds the reverse map. The indexes must stay distinct, because a repeated one would overwrite
  // an entry and leave the two maps out of step.
  for (const auto& [id, index] : m.id_to_index) m.index_to_id[index] = id;
  m.metadata = {{0, R"({"k":1})"}, {9, "{}"}, {0xFFFFFFFF, std::string(200, 'x')}};
  m.metadata_index = Bytes{1, 2, 3};
  m.config = {{"dims", 128}, {"max", std::numeric_limits<uint64_t>::max()}};
  m.multivec_offsets = Bytes{};  // present but empty, unlike absent
  m.sparse_index_bytes = Bytes{0xFF};
  m.edge_store_bytes = Bytes(300, 0xAB);
  return m;
}

TEST(LorqManifest, EveryFieldRoundTrips) {
  const LorqManifest m = full_manifest();
  const Bytes encoded = m.encode();
  const LorqManifest decoded = LorqManifest::decode(encoded);
  EXPECT_EQ(decoded, m);
  EXPECT_EQ(decoded.encode(), encoded);
  ASSERT_TRUE(decoded.multivec_offsets.has_value());
  EXPECT_TRUE(decoded.multivec_offsets->empty());
}

TEST(LorqManifest, EmptyManifestBytes) {
  // The empty manifest takes 20 bytes: no nodes, no previous manifest, max_node_id 0, bitmap
  // length 8, the eight bitmap bytes, then a single zero for each of the eight remaining fields.
  // MalformedManifests patches this form by offset.
  const Bytes expected = cat(
      {{0x00, 0x00, 0x00, 0x08}, kEmptyBitmap, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}});
  EXPECT_EQ(LorqManifest().encode(), expected);
  EXPECT_EQ(LorqManifest::decode(expected), LorqManifest());
}

TEST(LorqManifest, FieldOrderAndEncodings) {
  LorqManifest m;
  m.nodes = {{300, 2, SegmentType::Neighbors}};
  m.prev_manifest = 5;
  m.max_node_id = 7;
  m.id_to_index = {{"a", 1}};
  m.index_to_id = {{1, "a"}};
  m.metadata = {{2, "{}"}};
  m.metadata_index = Bytes{9};
  m.config = {{"m", 16}};
  m.multivec_offsets = Bytes{};
  m.edge_store_bytes = Bytes{1, 2};
  // Numbers are varints, low seven bits first: the offset 300 becomes AC 02, since 0x2C with the
  // continuation bit is AC and 300 / 128 is 2. Optional fields start with a tag, so an empty blob
  // is 01 00 and an absent one is 00.
  const Bytes expected = cat({{0x01, 0xAC, 0x02, 0x02, 0x01},  // nodes
                              {0x01, 0x05},                    // prev_manifest
                              {0x07},                          // max_node_id
                              {0x08},
                              kEmptyBitmap,                  // deleted
                              {0x01, 0x01, 'a', 0x01},       // id_to_index
                              {0x01, 0x01, 0x01, 'a'},       // index_to_id
                              {0x01, 0x02, 0x02, '{', '}'},  // metadata
                              {0x01, 0x01, 0x09},            // metadata_index
                              {0x01, 0x01, 'm', 0x10},       // config
                              {0x01, 0x00},                  // multivec_offsets
                              {0x00},                        // sparse_index_bytes
                              {0x01, 0x02, 0x01, 0x02}});    // edge_store_bytes
  EXPECT_EQ(m.encode(), expected);
  EXPECT_EQ(LorqManifest::decode(expected), m);
}

TEST(LorqManifest, MalformedManifests) {
  const Bytes empty = LorqManifest().encode();
  // Replaces `replaced` bytes of the empty manifest at `at`; the new bytes may be longer, which
  // shifts the rest. Offset 0 is the node count, 1 the tag of prev_manifest, 3 the bitmap length,
  // 12 the id_to_index count and 13 the index_to_id count.
  const auto with = [&](size_t at, Bytes replacement, size_t replaced = 1) {
    Bytes b = empty;
    b.erase(b.begin() + at, b.begin() + at + replaced);
    b.insert(b.begin() + at, replacement.begin(), replacement.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // Each case breaks one rule. The node length 80 80 80 80 10 is 16 * 2^28 = 2^32, one above the
  // 32-bit limit. The count FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, which is refused
  // against the bytes left. The bitmap case replaces nine bytes, the length and its eight bytes of
  // content.
  const Case cases[] = {
      {"trailing byte", cat({empty, {0}}), "trailing bytes after manifest"},
      {"segment type 8", with(0, {1, 0, 0, 8}), "invalid segment type 8"},
      {"node length over u32", with(0, {1, 0, 0x80, 0x80, 0x80, 0x80, 0x10, 0}),
       "varint overflows u32"},
      {"prev tag 2", with(1, {2}), "invalid option tag 2"},
      {"node count beyond data", with(0, {0xFF, 0xFF, 0x03}), "count 65535 exceeds remaining data"},
      {"id not UTF-8", with(12, {1, 1, 0xFF, 0}), "invalid UTF-8 in string"},
      {"index_to_id not UTF-8", with(13, {1, 0, 2, 0xED, 0xA0}), "invalid UTF-8 in string"},
      {"bitmap garbage", with(3, {8, 1, 2, 3, 4, 5, 6, 7, 8}, 9), "invalid roaring bitmap"},
      {"truncated", Bytes(empty.begin(), empty.end() - 1), "unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<DecodeError>([&] { LorqManifest::decode(c.bytes); }), c.message);
  }
}

// The last field is a 300-byte blob with its length in front, so no shorter prefix can pass for a
// whole manifest.
TEST(LorqManifest, EveryTruncationIsAnError) {
  const Bytes encoded = full_manifest().encode();
  for (size_t n = 0; n < encoded.size(); ++n) {
    EXPECT_THROW(LorqManifest::decode(std::span(encoded).first(n)), DecodeError) << n;
  }
}

TEST(LorqManifest, RepeatedMapKeysKeepTheLastEntry) {
  // The two ID maps disagree here on purpose: "a" maps to 2, while index_to_id holds only 4.
  // Decoding accepts this, so it does not check one map against the other.
  const Bytes b = cat({{0, 0, 0, 8},
                       kEmptyBitmap,
                       {2, 1, 'a', 1, 1, 'a', 2},  // id_to_index: "a" twice
                       {2, 4, 1, 'x', 4, 1, 'y'},  // index_to_id: 4 twice
                       {2, 3, 1, '1', 3, 1, '2'},  // metadata: 3 twice
                       {0},                        // metadata_index
                       {2, 1, 'k', 5, 1, 'k', 6},  // config: "k" twice
                       {0, 0, 0}});
  const auto m = LorqManifest::decode(b);
  EXPECT_EQ(m.id_to_index, (std::map<std::string, uint32_t>{{"a", 2}}));
  EXPECT_EQ(m.index_to_id, (std::map<uint32_t, std::string>{{4, "y"}}));
  EXPECT_EQ(m.metadata, (std::map<uint32_t, std::string>{{3, "2"}}));
  EXPECT_EQ(m.config, (std::map<std::string, uint64_t>{{"k", 6}}));
}

// ---- records snapshot ----

void expect_same(const SlimRecordsSnapshot& a, const SlimRecordsSnapshot& b) {
  // Comparing field by field makes a failure name the field that differs.
  EXPECT_EQ(a.id_to_slot, b.id_to_slot);
  EXPECT_EQ(a.deleted, b.deleted);
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.dirty_since_flush, b.dirty_since_flush);
  EXPECT_EQ(a.wal_truncation_epoch, b.wal_truncation_epoch);
}

SlimRecordsSnapshot sample_snapshot() {
  SlimRecordsSnapshot s;
  // Slot 4 is deleted yet keeps its ID and metadata, and dirty slot 70000 belongs to no ID; both
  // must survive the round trip. EveryTruncation expects exactly these five IDs.
  s.id_to_slot = {{"doc-1", 0}, {"doc-2", 1}, {"ключ", 2}, {"", 3}, {"old", 4}};
  s.deleted = bitmap_of({4});
  s.metadata = {{0, R"({"tag":"a"})"}, {2, "{}"}, {4, R"({"gone":true})"}};
  s.dirty_since_flush = bitmap_of({1, 2, 70000});
  s.wal_truncation_epoch = 0x0102030405060708ull;
  return s;
}

TEST(RecordsSnapshot, Layout) {
  // With a single ID the expected bytes do not depend on the iteration order of the unordered map.
  SlimRecordsSnapshot s;
  s.id_to_slot = {{"ab", 5}};
  s.metadata = {{3, "{}"}};
  s.wal_truncation_epoch = 9;
  const Bytes expected = cat({text("LREC"), le32(2), le32(1),         // magic, version, count
                              le32(2), text("ab"), le32(5),           // one ID
                              le32(8), kEmptyBitmap,                  // tombstones
                              le32(1), le32(3), le32(2), text("{}"),  // metadata
                              le32(8), kEmptyBitmap,                  // dirty slots
                              le64(9)});                              // epoch
  EXPECT_EQ(encode_records_snapshot(s), expected);
  const auto decoded = decode_records_snapshot(expected);
  ASSERT_TRUE(decoded);
  expect_same(*decoded, s);
}

TEST(RecordsSnapshot, RoundTripIncludingTheLongestId) {
  SlimRecordsSnapshot s = sample_snapshot();
  s.id_to_slot[std::string(kMaxIdBytes, 'z')] = 99;
  s.deleted.addRange(100000, 200000);
  const Bytes encoded = encode_records_snapshot(s);
  const auto decoded = decode_records_snapshot(encoded);
  ASSERT_TRUE(decoded);
  expect_same(*decoded, s);
  // The decoded unordered map may iterate differently from the one it was written from, so equal
  // bytes here require an output order that does not depend on how the map was filled.
  EXPECT_EQ(encode_records_snapshot(*decoded), encoded);
}

// A wrong magic, another version or fewer than eight bytes means there is no snapshot, which is an
// empty optional and not an error. Only data behind a recognized eight-byte head can throw.
TEST(RecordsSnapshot, OtherFilesAndVersionsAreAbsent) {
  Bytes encoded = encode_records_snapshot(sample_snapshot());
  EXPECT_EQ(decode_records_snapshot(Bytes{}), std::nullopt);
  EXPECT_EQ(decode_records_snapshot(std::span(encoded).first(7)), std::nullopt);
  for (uint32_t version : {1u, 3u, 0u}) {
    Bytes other = encoded;
    std::memcpy(other.data() + 4, &version, 4);
    EXPECT_EQ(decode_records_snapshot(other), std::nullopt) << version;
  }
  encoded[0] = 'X';
  EXPECT_EQ(decode_records_snapshot(encoded), std::nullopt);
}

TEST(RecordsSnapshot, EveryTruncation) {
  const Bytes encoded = encode_records_snapshot(sample_snapshot());
  // The epoch is the final eight bytes, which splits the prefixes into three groups: no complete
  // head, a body cut short, and a complete body with zero to seven bytes of the epoch.
  const size_t epoch_at = encoded.size() - 8;
  for (size_t n = 0; n < encoded.size(); ++n) {
    const auto prefix = std::span(encoded).first(n);
    if (n < 8) {
      EXPECT_EQ(decode_records_snapshot(prefix), std::nullopt) << n;
    } else if (n < epoch_at) {
      EXPECT_EQ(error_of([&] { decode_records_snapshot(prefix); }), "failed to fill whole buffer")
          << n;
    } else {
      // Without a whole epoch the snapshot reads as one written before epochs were kept.
      const auto decoded = decode_records_snapshot(prefix);
      ASSERT_TRUE(decoded) << n;
      EXPECT_EQ(decoded->wal_truncation_epoch, 0u);
      EXPECT_EQ(decoded->id_to_slot.size(), 5u);
    }
  }
}

TEST(RecordsSnapshot, DamagedSnapshots) {
  const Bytes head = cat({text("LREC"), le32(2)});
  const Bytes no_ids = cat({head, le32(0)});
  const Bytes bitmap = cat({le32(8), kEmptyBitmap});
  // Padding keeps bytes available after the value under test, so a cap is reported as such and not
  // as missing data.
  const Bytes pad(32, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // An ID or a metadata entry takes at least eight bytes, so five IDs need 40 where 39 follow, and
  // three metadata entries need 24 where 23 follow. The other cases put a value one above its cap
  // or content that does not parse behind fields that are valid.
  const Case cases[] = {
      {"id count cap", cat({head, le32(100'000'001), pad}),
       "records snapshot: id count 100000001 exceeds maximum 100000000"},
      {"ID length cap", cat({head, le32(1), le32(65537), pad}),
       "records snapshot: ID length 65537 exceeds maximum 65536"},
      {"tombstone bitmap cap", cat({no_ids, le32(16 * 1024 * 1024 + 1), pad}),
       "records snapshot: tombstone bitmap length 16777217 exceeds maximum 16777216"},
      {"metadata count cap", cat({no_ids, bitmap, le32(100'000'001), pad}),
       "records snapshot: metadata count 100000001 exceeds maximum 100000000"},
      {"metadata length cap", cat({no_ids, bitmap, le32(1), le32(0), le32(16777217), pad}),
       "records snapshot: metadata length 16777217 exceeds maximum 16777216"},
      {"dirty bitmap cap", cat({no_ids, bitmap, le32(0), le32(16777217), pad}),
       "records snapshot: dirty-slot bitmap length 16777217 exceeds maximum 16777216"},
      {"id count beyond data", cat({head, le32(5), Bytes(39, 0)}), "failed to fill whole buffer"},
      {"metadata count beyond data", cat({no_ids, bitmap, le32(3), Bytes(23, 0)}),
       "failed to fill whole buffer"},
      {"ID not UTF-8", cat({head, le32(1), le32(2), {0xC0, 0x80}, le32(0), pad}),
       "records snapshot: ID is not valid UTF-8"},
      {"tombstones not a bitmap", cat({no_ids, le32(4), {1, 2, 3, 4}, pad}),
       "records snapshot: invalid tombstone bitmap"},
      {"dirty slots not a bitmap", cat({no_ids, bitmap, le32(0), le32(1), {0}}),
       "records snapshot: invalid dirty-slot bitmap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decode_records_snapshot(c.bytes); }), c.message);
  }
}

TEST(RecordsSnapshot, RepeatedEntriesKeepTheLastAndExtraBytesAreIgnored) {
  // Two bytes after the epoch are ignored, whereas the manifest refuses a trailing byte.
  const Bytes b = cat({text("LREC"), le32(2),      le32(2),   le32(1),     text("a"),    le32(1),
                       le32(1),      text("a"),    le32(2),   le32(8),     kEmptyBitmap, le32(2),
                       le32(7),      le32(1),      text("1"), le32(7),     le32(1),      text("2"),
                       le32(8),      kEmptyBitmap, le64(3),   {0xEE, 0xEE}});
  const auto s = decode_records_snapshot(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id_to_slot, (std::unordered_map<std::string, uint32_t>{{"a", 2}}));
  EXPECT_EQ(s->metadata, (std::map<uint32_t, std::string>{{7, "2"}}));
  EXPECT_EQ(s->wal_truncation_epoch, 3u);
}

TEST(RecordsSnapshot, EncodingRefusesWhatCouldNotBeRead) {
  // The encoder applies the decoder's limits with the same messages, so a snapshot that could not
  // be loaded again is refused before it is written.
  SlimRecordsSnapshot s;
  s.id_to_slot[std::string(kMaxIdBytes + 1, 'x')] = 0;
  EXPECT_EQ(error_of([&] { encode_records_snapshot(s); }),
            "records snapshot: ID length 65537 exceeds maximum 65536");
  SlimRecordsSnapshot m;
  m.metadata[0] = std::string(kMaxMetadataBytes + 1, ' ');
  EXPECT_EQ(error_of([&] { encode_records_snapshot(m); }),
            "records snapshot: metadata length 16777217 exceeds maximum 16777216");
}

}  // namespace
}  // namespace lorq
