// Segment files (layout, round trips, refusal of damaged files) and the segments directory of a
// manager (manifest, save and load).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "segment_files_support.h"
#include "vector/hnsw/segment_persistence.h"

namespace lorq::hnsw {
namespace {

using namespace test_support;
using nlohmann::json;

// Every header these tests write is shorter than 128 bytes, so zero padding fills the gap and the
// node region starts here, for example 71 header bytes plus 57 of padding. 128 is a multiple of
// 64, which is what gives the mapped node bytes the alignment checked in the round trip.
constexpr size_t kDataOffset = 128;

// Takes the index by value and moves it into the segment, so a caller can pass a temporary graph.
// The default id 77 is the one the layout test expects at offset 12, and it matches the file name
// segment_77.bin used by the damage tests.
std::shared_ptr<const FrozenSegment> frozen(HNSWIndex index, uint64_t id = 77) {
  return std::make_shared<const FrozenSegment>(std::move(index), id);
}

// Offset of the seven layout figures in a file with the store's usual parameters.
size_t figures_at(bool entry_point, size_t params_len = 9) {
  // 21 is magic (8), version (4), segment id (8) and the entry point flag (1). An entry point adds
  // 4 bytes; then come the metric length (4), the metric byte (1), the params length (4) and the
  // params. With an entry point and 9 params bytes that is 21 + 4 + 4 + 1 + 4 + 9 = 43.
  return 21 + (entry_point ? 4 : 0) + 4 + 1 + 4 + params_len;
}

// ------------------------------------------------------------------ file layout

struct HeaderCase {
  const char* name;
  size_t nodes;
  // Stored as a varint inside the params, so its size decides how long the header gets: 100 takes
  // one byte, 128 takes two.
  uint64_t ef_construction;
  size_t params_len;
  // Where the seven u32 figures end, which is figures_at plus 28. The test compares the two, so
  // this literal also checks the helper that the damage cases rely on.
  size_t header_len;
  size_t padding;
};

class SegmentFileHeader : public testing::TestWithParam<HeaderCase> {};

// Saves a small graph and walks the file front to back at hand-computed offsets, comparing the
// bytes with the live storage. Because the offsets are spelled out here and not taken from the
// loader, a change that alters writer and loader together still fails this test.
TEST_P(SegmentFileHeader, FieldsPaddingAndAlignedNodeRegion) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  HNSWParams params;  // m 16, seed 42, max_level 8
  params.ef_construction = c.ef_construction;
  const auto segment = frozen(inserted_index(random_flat(c.nodes, 4, 1), 4, Metric::L2, params));
  segment->save(dir / "segment_77.bin");
  const auto bytes = read_bytes(dir / "segment_77.bin");
  const NodeStorage& storage = segment->index().storage();
  // A graph without nodes has no entry point. The flag byte at 20 is then 0 and the four bytes of
  // the id are left out altogether, so later fields move forward by four.
  const bool has_entry = c.nodes > 0;
  ASSERT_EQ(segment->index().entry_point().has_value(), has_entry);

  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{'L', 'Q', 'S', 'E', 'G', 0, 0, 0}));
  EXPECT_EQ(read_at<uint32_t>(bytes, 8), 3u);
  EXPECT_EQ(read_at<uint64_t>(bytes, 12), 77u);
  EXPECT_EQ(bytes[20], has_entry ? 1 : 0);
  if (has_entry) EXPECT_EQ(read_at<uint32_t>(bytes, 21), *segment->index().entry_point());
  // Offset of the metric length. The metric byte follows at +4, the params length at +5 and the
  // params themselves at +9.
  const size_t d_at = has_entry ? 25 : 21;
  EXPECT_EQ(read_at<uint32_t>(bytes, d_at), 1u);
  EXPECT_EQ(bytes[d_at + 4], 0);  // L2
  EXPECT_EQ(read_at<uint32_t>(bytes, d_at + 5), c.params_len);
  const auto encoded = segment_file::encode_params(params);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + d_at + 9, bytes.begin() + d_at + 9 + c.params_len),
            encoded);
  const size_t fig = figures_at(has_entry, c.params_len);
  ASSERT_EQ(fig + 28, c.header_len);
  const NodeLayout layout = storage.layout();
  // Order matters here, since the damage cases address these figures by position: node_size at +4,
  // vector_offset at +12, max_neighbors at +24. The last two values follow from the test's setup:
  // 4 is the vector dimension and 32 is twice m, which is 16.
  const std::vector<uint32_t> expected_figures = {
      uint32_t(storage.len()),          uint32_t(layout.node_size),
      uint32_t(layout.neighbors_offset), uint32_t(layout.vector_offset),
      uint32_t(layout.metadata_offset), 4u,
      32u};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(read_at<uint32_t>(bytes, fig + 4 * i), expected_figures[i]);
  }
  EXPECT_EQ(c.header_len + c.padding, kDataOffset);
  for (size_t i = c.header_len; i < kDataOffset; ++i) ASSERT_EQ(bytes[i], 0) << i;

  const auto nodes = storage.node_bytes();
  const auto aux = storage.serialize_auxiliary();
  // The content runs from the first magic byte to the end of the auxiliary section; the 8 is the
  // u64 auxiliary length between node region and section. Length and checksum in the trailer both
  // refer to this range and leave out the trailer itself.
  const size_t content = kDataOffset + nodes.size() + 8 + aux.size();
  ASSERT_EQ(bytes.size(), content + kTrailerBytes);
  EXPECT_TRUE(std::equal(nodes.begin(), nodes.end(), bytes.begin() + kDataOffset));
  EXPECT_EQ(read_at<uint64_t>(bytes, kDataOffset + nodes.size()), aux.size());
  EXPECT_TRUE(std::equal(aux.begin(), aux.end(), bytes.begin() + kDataOffset + nodes.size() + 8));
  // The trailer: content length, zlib's CRC-32 of the content, "LQSE".
  EXPECT_EQ(read_at<uint64_t>(bytes, content), content);
  EXPECT_EQ(read_at<uint32_t>(bytes, content + 8), zlib_crc32(bytes, content));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + content + 12, bytes.end()),
            (std::vector<uint8_t>{'L', 'Q', 'S', 'E'}));
  // Saving goes through a temporary name next to the target; a finished save must not leave that
  // name behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_77.bin.tmp"));
}

// The three cases cover what moves the header's end. Without an entry point it loses 4 bytes (71
// to 67), and an ef_construction of 128 needs a second varint byte (71 to 72). Header and padding
// add up to 128 in each case: 71 + 57, 67 + 61, 72 + 56.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentFileHeader,
    testing::Values(HeaderCase{"entry_point", 5, 100, 9, 71, 57},
                    HeaderCase{"no_entry_point", 0, 100, 9, 67, 61},
                    HeaderCase{"ef_over_127", 5, 128, 10, 72, 56}),
    [](const auto& info) { return std::string(info.param.name); });

// A varint carries 7 bits of the value per byte, so 127 fits one byte and 128 needs two. 32 bits
// need 5 bytes and 64 bits need 10. Decoding must return the value and leave pos just behind the
// bytes it read, because the next field is read from there.
TEST(SegmentFileEncoding, VarintsAndTheirLimits) {
  struct Case {
    uint64_t value;
    size_t bytes;
  };
  for (const Case& c : {Case{0, 1}, Case{127, 1}, Case{128, 2}, Case{UINT32_MAX, 5},
                        Case{UINT64_MAX, 10}}) {
    std::vector<uint8_t> out;
    segment_file::put_varint(out, c.value);
    EXPECT_EQ(out.size(), c.bytes) << c.value;
    size_t pos = 0;
    EXPECT_EQ(segment_file::get_varint(out, pos, 64), c.value);
    EXPECT_EQ(pos, out.size());
  }
  // Both inputs are well formed but exceed 32 bits. In the first, four bytes supply 28 bits and
  // the fifth, 0x10, sets bit 32. In the second, the sixth byte sets bit 35.
  const std::vector<std::vector<uint8_t>> too_wide_for_32 = {
      {0xff, 0xff, 0xff, 0xff, 0x10}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}};
  for (const auto& bytes : too_wide_for_32) {
    size_t pos = 0;
    const auto e = hnsw_error([&] { segment_file::get_varint(bytes, pos, 32); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), HNSWError::Kind::Serialization);
  }
  // Both bytes have the continuation bit set, so the input ends while another byte is still due.
  // That must be an error and not a read past the end.
  const std::vector<uint8_t> unfinished = {0x80, 0x80};
  size_t pos = 0;
  EXPECT_TRUE(hnsw_error([&] { segment_file::get_varint(unfinished, pos, 64); }));
}

// ------------------------------------------------------------------ round trips

class SegmentRoundTrip : public testing::TestWithParam<Metric> {};

// Compares a saved and mapped segment with its in-memory source in two ways: first the parts
// (parameters, upper levels, norms, raw node bytes), then the search results. A failure in the
// parts tells which section of the file was lost; the searches show that the mapped graph is
// usable.
TEST_P(SegmentRoundTrip, MappedSegmentAnswersExactlyAsTheOriginal) {
  TempDir dir;
  const size_t dims = 8;
  const auto original = frozen(inserted_index(random_flat(300, dims, 2), dims, GetParam()), 5);
  original->save(dir / "segment_5.bin");
  const auto loaded = FrozenSegment::load_mmap(dir / "segment_5.bin");

  EXPECT_EQ(loaded->id(), 5u);
  ASSERT_EQ(loaded->len(), 300u);
  const HNSWIndex& a = original->index();
  const HNSWIndex& b = loaded->index();
  EXPECT_TRUE(b.storage().is_mapped());
  EXPECT_EQ(b.entry_point(), a.entry_point());
  EXPECT_EQ(b.distance_function(), GetParam());
  EXPECT_EQ(b.params().m, a.params().m);
  EXPECT_EQ(b.params().ef_construction, a.params().ef_construction);
  EXPECT_EQ(b.params().ml, a.params().ml);
  EXPECT_EQ(b.params().seed, a.params().seed);
  EXPECT_EQ(b.params().max_level, a.params().max_level);
  // Without this check the next comparison could pass on two empty lists. The graph is built by
  // single inserts so that it has upper levels to compare.
  EXPECT_FALSE(b.storage().upper_neighbors().empty());
  EXPECT_EQ(b.storage().upper_neighbors(), a.storage().upper_neighbors());
  EXPECT_EQ(b.storage().norms(), a.storage().norms());
  const auto an = a.storage().node_bytes();
  const auto bn = b.storage().node_bytes();
  EXPECT_TRUE(std::equal(an.begin(), an.end(), bn.begin(), bn.end()));
  // Holds because the node region sits at a multiple of 64 in the file and mappings start at page
  // boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bn.data()) % 64, 0u);

  const auto queries = random_flat(20, dims, 3);
  const auto every_third = [](uint32_t slot) { return slot % 3 == 0; };
  for (size_t q = 0; q < 20; ++q) {
    const std::span<const float> query(queries.data() + q * dims, dims);
    const auto want = original->search(query, 10, 50);
    const auto got = loaded->search(query, 10, 50);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].slot, want[i].slot);
      // Exact float equality is intended: both sides hold the same vector bytes, so the distances
      // must agree to the last bit and no tolerance is needed.
      EXPECT_EQ(got[i].distance, want[i].distance);
    }
    EXPECT_EQ(slots_of(loaded->search_with_filter(query, 5, 50, every_third)),
              slots_of(original->search_with_filter(query, 5, 50, every_third)));
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, SegmentRoundTrip,
                         testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct),
                         [](const auto& info) { return std::string(metric_name(info.param)); });

// With no nodes the node region has zero bytes, so the loaded storage reports that it is not
// mapped. The dimension count must still come back from the header, as no vector is there to
// derive it from, and a search returns an empty list.
TEST(SegmentFile, EmptySegmentSavesAndLoadsWithoutMapping) {
  TempDir dir;
  const auto empty = frozen(HNSWIndex::create(3, HNSWParams{}, Metric::Cosine), 4);
  empty->save(dir / "segment_4.bin");
  const auto loaded = FrozenSegment::load_mmap(dir / "segment_4.bin");
  EXPECT_EQ(loaded->id(), 4u);
  EXPECT_EQ(loaded->len(), 0u);
  EXPECT_FALSE(loaded->index().entry_point());
  EXPECT_FALSE(loaded->index().storage().is_mapped());
  EXPECT_EQ(loaded->index().dimensions(), 3u);
  EXPECT_TRUE(loaded->search(std::vector<float>{1, 2, 3}, 3, 10).empty());
}

// Makes a version 1 file out of a version 3 one: the header without its padding, version field 1,
// then the node region directly behind it. Nothing follows the nodes, neither an auxiliary section
// nor a trailer.
TEST(SegmentFile, VersionOneFileLoadsWithoutAuxiliarySection) {
  TempDir dir;
  const size_t dims = 4;
  const auto flat = random_flat(60, dims, 4);
  const auto segment = frozen(inserted_index(flat, dims, Metric::L2), 9);
  segment->save(dir / "v3.bin");
  const auto v3 = read_bytes(dir / "v3.bin");
  // 43 + 28 = 71 bytes, so the node region of the version 1 file starts at 71 and not at 128. The
  // loader has to choose the data offset by version.
  const size_t header = figures_at(true) + 28;
  const size_t region = segment->index().storage().node_bytes().size();
  std::vector<uint8_t> v1(v3.begin(), v3.begin() + header);  // no padding
  write_at<uint32_t>(v1, 8, 1);
  v1.insert(v1.end(), v3.begin() + kDataOffset, v3.begin() + kDataOffset + region);
  write_bytes(dir / "v1.bin", v1);

  const auto loaded = FrozenSegment::load_mmap(dir / "v1.bin");
  EXPECT_EQ(loaded->id(), 9u);
  EXPECT_EQ(loaded->len(), 60u);
  EXPECT_EQ(loaded->index().entry_point(), segment->index().entry_point());
  const NodeStorage& storage = loaded->index().storage();
  // Norms and upper-level lists live in the auxiliary section, which this version lacks, so they
  // come back empty and the storage counts as full precision.
  EXPECT_TRUE(storage.norms().empty());
  EXPECT_FALSE(storage.is_sq8());
  EXPECT_TRUE(storage.upper_neighbors().empty());
  // Only level 0 is left to walk, so the search width is set to 60, the size of the whole graph.
  // Node i was given slot 1000 + i when the graph was built, so node 7 has to answer with slot
  // 1007.
  for (uint32_t i = 0; i < 60; i += 7) {
    const auto hits = loaded->search(std::span<const float>(flat.data() + i * dims, dims), 1, 60);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].slot, 1000 + i);
  }
}

// Version 2 is version 3 without the trailer; such files still load, mapped as before.
TEST(SegmentFile, VersionTwoFileLoadsWithoutTrailer) {
  TempDir dir;
  const size_t dims = 4;
  // Cosine is chosen because this metric stores norms. The check below that they are not empty
  // keeps the comparison of norms from passing on two empty lists.
  const auto segment = frozen(inserted_index(random_flat(120, dims, 12), dims, Metric::Cosine), 8);
  segment->save(dir / "v3.bin");
  const auto v2 = as_version_2(read_bytes(dir / "v3.bin"));
  write_bytes(dir / "v2.bin", v2);

  const auto loaded = FrozenSegment::load_mmap(dir / "v2.bin");
  EXPECT_EQ(loaded->id(), 8u);
  ASSERT_EQ(loaded->len(), 120u);
  EXPECT_EQ(loaded->index().entry_point(), segment->index().entry_point());
  const NodeStorage& a = segment->index().storage();
  const NodeStorage& b = loaded->index().storage();
  EXPECT_TRUE(b.is_mapped());
  EXPECT_FALSE(b.norms().empty());
  EXPECT_EQ(b.norms(), a.norms());
  EXPECT_EQ(b.upper_neighbors(), a.upper_neighbors());
  const auto an = a.node_bytes();
  const auto bn = b.node_bytes();
  EXPECT_TRUE(std::equal(an.begin(), an.end(), bn.begin(), bn.end()));
  const auto queries = random_flat(10, dims, 13);
  for (size_t q = 0; q < 10; ++q) {
    const std::span<const float> query(queries.data() + q * dims, dims);
    EXPECT_EQ(slots_of(loaded->search(query, 10, 50)), slots_of(segment->search(query, 10, 50)));
  }
}
// ------------------------------------------------------------------ damaged files

// A saved 100-node L2 segment (id 77, entry point and upper levels present) and its file's bytes.
struct SavedSegment {
  // Stays alive with the bytes because the damage functions ask its storage for the layout and
  // sizes from which they compute their offsets. It describes the file as it was before the
  // damage.
  std::shared_ptr<const FrozenSegment> segment;
  std::vector<uint8_t> bytes;
  const NodeStorage& storage() const { return segment->index().storage(); }
};

SavedSegment saved_segment(const TempDir& dir, uint32_t seed) {
  auto segment = frozen(inserted_index(random_flat(100, 4, seed), 4, Metric::L2));
  // The upper-level damage cases need a list to change. Level choice depends on seeds and
  // parameters, so a change there could leave the sample flat; throwing here names the cause
  // instead of letting those cases fail obscurely.
  if (segment->index().storage().upper_neighbors().empty()) {
    throw std::runtime_error("the sample segment has no upper levels");
  }
  segment->save(dir / "segment_77.bin");
  return {segment, read_bytes(dir / "segment_77.bin")};
}

// Overwrites the file at path with the bytes and tries to load it. An empty result means that the
// load succeeded, so callers assert on the optional before they read the error.
std::optional<HNSWError> load_error(const std::filesystem::path& path,
                                    const std::vector<uint8_t>& bytes) {
  write_bytes(path, bytes);
  return hnsw_error([&] { FrozenSegment::load_mmap(path); });
}

struct DamageCase {
  const char* name;
  // Changes the bytes of a saved 100-node L2 segment (entry point present) before its trailer.
  std::function<void(std::vector<uint8_t>&, const NodeStorage&)> damage;
  HNSWError::Kind kind;
  // Compared as a prefix, so a case can stop before the part of a message that depends on the
  // sample, such as an offset or a node number.
  std::string detail_prefix;  // empty: any message
  // Magic and version are read before the trailer is checked.
  bool checked_before_trailer = false;
};

// Offsets inside the auxiliary section of a full-precision storage.
struct AuxOffsets {
  size_t first_entry;  // the first upper-level entry: u32 node, u8 levels, lists
};

// Walks the variable-length start of the auxiliary section: 3 bytes, a u64 count and that many
// 4-byte norms, a second u64 count with its 4-byte values, a fixed 36 bytes and 8 more. If both
// counts were 0, the first entry would lie 3 + 8 + 8 + 36 + 8 = 63 bytes into the section. The
// counts are read from the bytes, so they must still be undamaged.
AuxOffsets aux_offsets(const std::vector<uint8_t>& bytes, const NodeStorage& s) {
  const size_t aux = kDataOffset + s.node_bytes().size() + 8;
  const size_t norms = read_at<uint64_t>(bytes, aux + 3);
  const size_t sums_at = aux + 3 + 8 + 4 * norms;
  const size_t sums = read_at<uint64_t>(bytes, sums_at);
  const size_t entries_at = sums_at + 8 + 4 * sums + 36;
  return {entries_at + 8};
}

// The offset of the first id of the first non-empty upper-level list, and its node.
std::pair<size_t, uint32_t> first_upper_id(const std::vector<uint8_t>& bytes,
                                           const NodeStorage& s) {
  // Steps through the entries by their own lengths: 5 bytes for node and level count, then for
  // each level a u16 count and 4 bytes per id. A list of three ids takes 2 + 12 = 14 bytes. Lists
  // can be empty, so the walk goes on until one holds an id and returns the offset just behind its
  // count.
  size_t at = aux_offsets(bytes, s).first_entry;
  for (size_t e = 0; e < s.upper_neighbors().size(); ++e) {
    const auto node = read_at<uint32_t>(bytes, at);
    const uint8_t levels = bytes[at + 4];
    at += 5;
    for (uint8_t l = 0; l < levels; ++l) {
      const auto count = read_at<uint16_t>(bytes, at);
      if (count > 0) return {at + 2, node};
      at += 2 + 4 * size_t{count};
    }
  }
  throw std::runtime_error("no non-empty upper-level list");
}

size_t node_at(const NodeStorage& s, uint32_t id) {
  // Nodes have a fixed size and lie back to back, so node 2 starts at 128 + 2 * node_size. A node
  // begins with its u16 level-0 neighbour count, and its neighbour ids start 4 bytes in.
  return kDataOffset + id * s.layout().node_size;
}

// The table is built on the first call and then shared. The tests are parameterized by an index
// into it, so the instantiation, the test names and the test body all see the same case under the
// same number.
const std::vector<DamageCase>& damage_cases() {
  using K = HNSWError::Kind;
  // 43 for the sample file, which has an entry point and 9 params bytes. That also fixes the
  // literal offsets below: entry point at 21, metric length at 25, metric byte at 29, params
  // length at 30, and 42 as the last params byte. A different params encoding would shift them.
  const size_t fig = figures_at(true);
  static const std::vector<DamageCase> cases = {
      {"magic", [](auto& b, auto&) { b[7] = 1; }, K::Storage,
       "Invalid segment magic: [76, 81, 83, 69, 71, 0, 0, 1]", true},
      {"version_4", [](auto& b, auto&) { write_at<uint32_t>(b, 8, 4); }, K::Storage,
       "Unsupported segment version: 4 (expected 1 to 3)", true},
      {"metric_length", [](auto& b, auto&) { write_at<uint32_t>(b, 25, 5000); }, K::Storage,
       "Distance function data too large: 5000 bytes (max 4096)"},
      {"params_length", [](auto& b, auto&) { write_at<uint32_t>(b, 30, 4097); }, K::Storage,
       "Params data too large: 4097 bytes (max 4096)"},
      {"metric_value", [](auto& b, auto&) { b[29] = 3; }, K::Serialization, ""},
      {"quantized_flag", [](auto& b, auto&) { b[42] = 2; }, K::Serialization, ""},
      {"auxiliary_length",
       [](auto& b, auto& s) {
         // One more than the limit: 2^30 + 1 = 1073741825. The expected message names the limit
         // and not the file size, so the limit must be checked before the length is compared with
         // what the file holds.
         write_at<uint64_t>(b, kDataOffset + s.node_bytes().size(), (uint64_t{1} << 30) + 1);
       },
       K::Storage, "Auxiliary data too large: 1073741825 bytes (max 1073741824)"},
      {"entry_point", [](auto& b, auto&) { write_at<uint32_t>(b, 21, 100); }, K::Storage,
       "Invalid segment: entry point 100 beyond node count 100"},
      {"neighbour_id",
       [](auto& b, auto& s) { write_at<uint32_t>(b, node_at(s, 0) + 4, UINT32_MAX); }, K::Storage,
       "Invalid segment: neighbour id 4294967295 of node 0 beyond node count 100"},
      {"neighbour_count", [](auto& b, auto& s) { write_at<uint16_t>(b, node_at(s, 1), 33); },
       K::Storage, "Invalid segment: level-0 neighbour count 33 of node 1 exceeds 32"},
      {"node_level",
       [](auto& b, auto& s) { b[node_at(s, 2) + s.layout().metadata_offset + 4] = 8; },
       K::Storage, "Invalid segment: level 8 of node 2 exceeds max_level 8"},
      {"node_count_grown", [fig](auto& b, auto&) { write_at<uint32_t>(b, fig, 1000); }, K::Storage,
       "File too small: "},
      {"node_count_shrunk", [fig](auto& b, auto&) { write_at<uint32_t>(b, fig, 50); }, K::Storage,
       ""},
      {"node_size", [fig](auto& b, auto& s) { write_at<uint32_t>(b, fig + 4, 60); }, K::Storage,
       ""},
      {"vector_offset",
       [fig](auto& b, auto& s) { write_at<uint32_t>(b, fig + 12, s.layout().node_size); },
       K::Storage, "Invalid segment: vector_offset "},
      {"max_neighbors", [fig](auto& b, auto&) { write_at<uint32_t>(b, fig + 24, 30); }, K::Storage,
       "Invalid segment: max_neighbors 30 does not match m 16"},
      {"upper_neighbour_id",
       [](auto& b, auto& s) { write_at<uint32_t>(b, first_upper_id(b, s).first, 5000); },
       K::Storage, "Failed to deserialize auxiliary data: Neighbour id 5000 of node "},
      {"upper_levels_beyond_max_level",
       [](auto& b, auto& s) { b[aux_offsets(b, s).first_entry + 4] = 8; }, K::Storage,
       "Failed to deserialize auxiliary data: Upper-level entry for node "},
  };
  return cases;
}

// How a damaged file reaches the loader: as version 3 with its trailer re-sealed over the damage
// (a file whose checksum happens to fit), as version 3 with the trailer as saved, or as version 2
// (no trailer at all).
enum class Form { kResealed, kUnsealed, kVersion2 };

// The result becomes part of a test name, where GoogleTest accepts letters, digits and
// underscores, and it must differ between forms to keep the names unique.
const char* form_name(Form form) {
  switch (form) {
    case Form::kResealed: return "resealed";
    case Form::kUnsealed: return "unsealed";
    case Form::kVersion2: return "version_2";
  }
  return "";
}

// The parameter holds the case's index and not the case itself, so that it can be combined with
// the three forms.
class DamagedSegmentFile : public testing::TestWithParam<std::tuple<size_t, Form>> {};

// Runs one damage in three forms. Re-sealed and version 2 files get past or have no checksum, so
// the structural checks must refuse them; in the unsealed form the checksum has to speak first.
TEST_P(DamagedSegmentFile, IsRefusedAtLoad) {
  const auto [index, form] = GetParam();
  const DamageCase& c = damage_cases()[index];
  TempDir dir;
  const SavedSegment saved = saved_segment(dir, 5);
  // The conversion comes before the damage because it writes the version field. The other way
  // round it would undo the damage of the version_4 case. Dropping the trailer leaves the offsets
  // of the content unchanged.
  auto bytes = form == Form::kVersion2 ? as_version_2(saved.bytes) : saved.bytes;
  c.damage(bytes, saved.storage());
  // Must follow the damage: the new checksum is computed over the damaged bytes, and a seal made
  // earlier would no longer match them.
  if (form == Form::kResealed) reseal(bytes);

  const auto e = load_error(dir / "segment_77.bin", bytes);
  ASSERT_TRUE(e) << c.name;
  // Wrong magic or an unsupported version is reported as such even with a stale checksum, since
  // the version decides whether there is a trailer to check at all.
  if (form == Form::kUnsealed && !c.checked_before_trailer) {
    // The checksum refuses the file before any of its content is looked at.
    EXPECT_EQ(e->kind(), HNSWError::Kind::Storage);
    EXPECT_EQ(e->detail(), "Segment file damaged: checksum mismatch");
  } else {
    EXPECT_EQ(e->kind(), c.kind) << e->what();
    // rfind with start position 0 can match at the very beginning only, so this is a starts-with
    // test. An empty prefix matches any message.
    EXPECT_EQ(e->detail().rfind(c.detail_prefix, 0), 0u) << e->detail();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedSegmentFile,
                         testing::Combine(testing::Range<size_t>(0, damage_cases().size()),
                                          testing::Values(Form::kResealed, Form::kUnsealed,
                                                          Form::kVersion2)),
                         [](const auto& info) {
                           // Yields names such as magic_resealed or node_size_version_2.
                           return std::string(damage_cases()[std::get<0>(info.param)].name) +
                                  "_" + form_name(std::get<1>(info.param));
                         });

// Damage of the whole file, trailer included, that the trailer alone must catch.
enum class Refusal { kChecksum, kTrailer, kNoTrailer };

struct ChecksumCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const NodeStorage&)> damage;
  Refusal refusal;
  // A change of content no other check sees: with the trailer re-sealed the file loads.
  bool loads_when_resealed;
};

// Builds the full message expected for a refusal. file_size is the size of the damaged file, as
// that is what the loader finds: a file cut to 15 bytes is reported with 15.
std::string refusal_detail(Refusal refusal, size_t file_size) {
  switch (refusal) {
    case Refusal::kChecksum: return "Segment file damaged: checksum mismatch";
    case Refusal::kTrailer:
      return "Segment file damaged: its trailer does not match its length of " +
             std::to_string(file_size) + " bytes";
    case Refusal::kNoTrailer:
      return "Segment file truncated: " + std::to_string(file_size) + " bytes, no trailer";
  }
  return "";
}

class ChecksummedSegmentFile : public testing::TestWithParam<ChecksumCase> {};

// Leaves the trailer as the damage made it and expects a refusal with the exact message. For
// damage to plain values it then re-seals the same bytes and loads them, which shows that the
// checksum was the one check that stood in the way.
TEST_P(ChecksummedSegmentFile, RefusesDamageTheTrailerDoesNotMatch) {
  const ChecksumCase& c = GetParam();
  TempDir dir;
  const SavedSegment saved = saved_segment(dir, 9);
  auto bytes = saved.bytes;
  c.damage(bytes, saved.storage());
  // Guards against a damage function that changes nothing, which would otherwise look like a
  // loader that accepts damaged files.
  ASSERT_NE(bytes, saved.bytes);

  const auto e = load_error(dir / "segment_77.bin", bytes);
  ASSERT_TRUE(e) << c.name;
  EXPECT_EQ(e->kind(), HNSWError::Kind::Storage);
  EXPECT_EQ(e->detail(), refusal_detail(c.refusal, bytes.size()));

  if (c.loads_when_resealed) {
    reseal(bytes);
    write_bytes(dir / "segment_77.bin", bytes);
    EXPECT_EQ(FrozenSegment::load_mmap(dir / "segment_77.bin")->len(), 100u);
  }
}

// Counted from the end of the file, the trailer's length is at -16, its checksum at -8 and its
// magic at -4. A file with the trailer cut off still has 16 last bytes, but they are content and
// do not form a trailer; a file of 15 bytes has no room for one. Hence the two different refusals.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksummedSegmentFile,
    testing::Values(
        ChecksumCase{"header_segment_id", [](auto& b, auto&) { b[12] ^= 0x01; },
                     Refusal::kChecksum, true},
        ChecksumCase{"node_vector",
                     [](auto& b, auto& s) { b[node_at(s, 3) + s.layout().vector_offset] ^= 0x40; },
                     Refusal::kChecksum, true},
        ChecksumCase{"auxiliary_upper_neighbour",
                     [](auto& b, auto& s) {
                       const size_t at = first_upper_id(b, s).first;
                       // Adding one modulo 100 gives a different id that is still below the node
                       // count: 41 becomes 42 and 99 becomes 0. The range check on ids therefore
                       // accepts it once the file is re-sealed.
                       write_at<uint32_t>(b, at, (read_at<uint32_t>(b, at) + 1) % 100);
                     },
                     Refusal::kChecksum, true},
        ChecksumCase{"trailer_checksum", [](auto& b, auto&) { b[b.size() - 8] ^= 0x01; },
                     Refusal::kChecksum, false},
        ChecksumCase{"trailer_length", [](auto& b, auto&) { b[b.size() - 16] ^= 0x01; },
                     Refusal::kTrailer, false},
        ChecksumCase{"trailer_magic", [](auto& b, auto&) { b.back() = 'X'; }, Refusal::kTrailer,
                     false},
        ChecksumCase{"last_byte_cut", [](auto& b, auto&) { b.pop_back(); }, Refusal::kTrailer,
                     false},
        ChecksumCase{"trailer_cut", [](auto& b, auto&) { b.resize(b.size() - kTrailerBytes); },
                     Refusal::kTrailer, false},
        ChecksumCase{"cut_to_fifteen_bytes", [](auto& b, auto&) { b.resize(15); },
                     Refusal::kNoTrailer, false},
        ChecksumCase{"byte_appended", [](auto& b, auto&) { b.push_back(0); }, Refusal::kTrailer,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the header, two whole nodes and 10 bytes of the third while the header still announces 100
// nodes. The message must name both sizes; the actual one is the content without the 16 trailer
// bytes, and the needed one is 128 + 100 * node_size.
TEST(SegmentFile, CutInsideNodeRegionNamesActualAndNeededSize) {
  TempDir dir;
  const SavedSegment saved = saved_segment(dir, 6);
  const size_t node_size = saved.storage().layout().node_size;
  // The cut file re-sealed, so the cut itself is what the load reports.
  std::vector<uint8_t> content(saved.bytes.begin(),
                               saved.bytes.begin() + kDataOffset + 2 * node_size + 10);
  const auto e = load_error(dir / "segment_77.bin", sealed(content));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), HNSWError::Kind::Storage);
  EXPECT_EQ(e->detail(), "File too small: " + std::to_string(content.size()) + " bytes, need " +
                             std::to_string(kDataOffset + 100 * node_size) +
                             " bytes (data_offset=128, data_size=" +
                             std::to_string(100 * node_size) + ")");
}

// A file that cannot be opened is reported as Io, which sets it apart from a file that is there
// but damaged (Storage).
TEST(SegmentFile, MissingFileIsAnIoError) {
  TempDir dir;
  const auto e = hnsw_error([&] { FrozenSegment::load_mmap(dir / "segment_1.bin"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), HNSWError::Kind::Io);
}

// ------------------------------------------------------------------ the segments directory

// 350 vectors in segments of 100 without merging: three frozen, fifty in the mutable segment.
SegmentManager filled_manager(uint32_t first_slot = 0) {
  // The capacity of 100 does the splitting: the inserts fill three segments, which are frozen on
  // the way with ids 0 to 2, and the remaining 50 vectors stay mutable until a save freezes them
  // as id 3.
  SegmentManager manager(small_config(4, 100));
  // With merging off no background merge can take an id or replace a segment, so the ids and file
  // names the tests expect stay fixed.
  manager.set_merge_policy(no_merging());
  const auto flat = random_flat(350, 4, 7);
  for (uint32_t i = 0; i < 350; ++i) {
    manager.insert_with_slot(std::span<const float>(flat.data() + 4 * i, 4), first_slot + i);
  }
  return manager;
}

std::vector<uint64_t> frozen_ids(const SegmentManager& manager) {
  std::vector<uint64_t> ids;
  for (const auto& segment : manager.frozen()) ids.push_back(segment->id());
  return ids;
}

// Checks the saved directory from three sides: the file names, the exact manifest text, and a
// manager loaded from it that must give the same search results as the one that was saved.
TEST(SegmentDirectory, SaveWritesSegmentsAndManifestAndLoadRestoresThem) {
  TempDir dir;
  SegmentManager manager = filled_manager();
  ASSERT_EQ(manager.frozen_count(), 3u);
  manager.save(dir.path());
  EXPECT_EQ(manager.frozen_count(), 4u);  // the mutable segment was frozen first
  EXPECT_EQ(manager.mutable_len(), 0u);
  EXPECT_EQ(manager.generation(), 1u);
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"manifest.json", "segment_0.bin", "segment_1.bin",
                                      "segment_2.bin", "segment_3.bin"}));

  const std::string text = read_text(dir / "manifest.json");
  const json manifest = json::parse(text);
  // Parsing and dumping again gives the same text only if the file was already in this form. The
  // library's default json object keeps its keys sorted, so the comparison also fixes their order.
  EXPECT_EQ(text, manifest.dump(2));  // two-space indentation, keys in byte order
  const json expected = {
      {"dimensions", 4},
      {"distance_fn", "L2"},
      {"generation", 1},
      {"merge_policy",
       {{"enabled", false},
        {"max_segments", 8},
        {"min_segments", 2},
        {"min_vectors", 1000},
        {"size_ratio_threshold", 4.0}}},
      {"next_segment_id", 4},
      {"params", {{"ef_construction", 32}, {"m", 8}, {"max_level", 8}}},
      {"quantization_mode", "none"},
      {"segment_capacity", 100},
      {"segment_ids", {0, 1, 2, 3}},
      {"use_quantization", false},
      {"version", 1}};
  EXPECT_EQ(manifest, expected);

  const SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(frozen_ids(loaded), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(loaded.len(), 350u);
  EXPECT_EQ(loaded.generation(), 1u);
  EXPECT_EQ(loaded.next_segment_id(), 4u);
  EXPECT_EQ(loaded.config().dimensions, 4u);
  EXPECT_EQ(loaded.config().segment_capacity, 100u);
  EXPECT_EQ(loaded.config().params.m, 8u);
  EXPECT_EQ(loaded.config().params.ef_construction, 32u);
  EXPECT_FALSE(loaded.merge_policy().enabled);
  EXPECT_FALSE(loaded.pending_merge_dir());
  EXPECT_EQ(loaded.merge_state(), MergeState::None);
  for (const auto& segment : loaded.frozen()) EXPECT_TRUE(segment->index().storage().is_mapped());
  const auto queries = random_flat(10, 4, 8);
  // The manager searched here holds its four segments after the save, just as the loaded one does,
  // so the merged results must agree in slots and in order.
  for (size_t q = 0; q < 10; ++q) {
    const std::span<const float> query(queries.data() + 4 * q, 4);
    EXPECT_EQ(slots_of(loaded.search(query, 8, 64)), slots_of(manager.search(query, 8, 64)));
  }
}

// The stamps combine inode and modification time, so an unchanged stamp shows that a file was
// neither rewritten in place nor replaced by a new one. The second save finds no mutable vectors,
// so there is no new segment to write and just the generation moves on.
TEST(SegmentDirectory, LaterSavesRewriteOnlyTheManifest) {
  TempDir dir;
  SegmentManager manager = filled_manager();
  manager.save(dir.path());
  const auto segment_stamp = stamp_of(dir / "segment_2.bin");
  const auto manifest_stamp = stamp_of(dir / "manifest.json");
  manager.save(dir.path());
  EXPECT_EQ(stamp_of(dir / "segment_2.bin"), segment_stamp);
  EXPECT_FALSE(stamp_of(dir / "manifest.json") == manifest_stamp);
  EXPECT_EQ(manager.generation(), 2u);
  EXPECT_EQ(json::parse(read_text(dir / "manifest.json"))["generation"], 2);

  // A manager mapped from the directory trusts the files it mapped, too.
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  loaded.save(dir.path());
  EXPECT_EQ(stamp_of(dir / "segment_2.bin"), segment_stamp);
  // The count goes on from the 2 read from the manifest; it does not restart in the loaded
  // manager.
  EXPECT_EQ(loaded.generation(), 3u);
}

// Segment files are written before the manifest, so a failure among them must leave the old
// manifest in force with the files it lists. The generation must not advance either, and the same
// manager has to be able to save again once the obstacle is gone.
TEST(SegmentDirectory, FailedSegmentWriteKeepsThePreviousManifest) {
  TempDir dir;
  SegmentManager manager = filled_manager();
  manager.save(dir.path());
  const std::string before = read_text(dir / "manifest.json");
  // One vector in the mutable segment is enough to make the next save freeze a segment, which gets
  // id 4 and needs a file of its own.
  manager.insert_with_slot(std::vector<float>{9, 9, 9, 9}, 999);
  // The next segment file cannot be created: its temporary name is taken by a directory.
  std::filesystem::create_directory(dir / "segment_4.bin.tmp");
  const auto e = hnsw_error([&] { manager.save(dir.path()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), HNSWError::Kind::Io);
  EXPECT_EQ(read_text(dir / "manifest.json"), before);
  EXPECT_EQ(manager.generation(), 1u);
  EXPECT_EQ(SegmentManager::load_mmap(dir.path()).len(), 350u);

  std::filesystem::remove(dir / "segment_4.bin.tmp");
  manager.save(dir.path());
  // 351 shows that the vector from the failed save was kept in the manager and written by the
  // second attempt.
  EXPECT_EQ(SegmentManager::load_mmap(dir.path()).len(), 351u);
  EXPECT_EQ(manager.generation(), 2u);
}

// save in its steps: the files and the list first, the caller commits the list, then the clean-up.
TEST(SegmentDirectory, SaveFilesRemovesNothingUntilTheListIsCommitted) {
  TempDir dir;
  SegmentManager manager = filled_manager();
  manager.save(dir.path());  // segments 0 to 3
  const std::string committed = read_text(dir / "manifest.json");
  manager.insert_with_slot(std::vector<float>{9, 9, 9, 9}, 999);
  // Merges the frozen segments alone: the vector inserted just before is still mutable, so the
  // count is 350 and not 351. The save below freezes it as a segment of its own.
  ASSERT_EQ(manager.merge_all_frozen(), 350u);  // segment 4 replaces 0 to 3
  write_text(dir / "segment_9.bin.tmp", "x");

  const std::string list = manager.save_files(dir.path());  // writes 4 and, for the insert, 5
  // The generation in memory already moves to 2 here, although the manifest on disk still carries
  // the old one.
  EXPECT_EQ(manager.generation(), 2u);
  const json parsed = json::parse(list);
  EXPECT_EQ(parsed["segment_ids"], json({4, 5}));
  EXPECT_EQ(parsed["generation"], 2);
  EXPECT_EQ(read_text(dir / "manifest.json"), committed);
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"manifest.json", "segment_0.bin", "segment_1.bin",
                                      "segment_2.bin", "segment_3.bin", "segment_4.bin",
                                      "segment_5.bin", "segment_9.bin.tmp"}));
  // Until the new list is committed, both lists load from the same directory.
  EXPECT_EQ(frozen_ids(SegmentManager::load_mmap(dir.path())),
            (std::vector<uint64_t>{0, 1, 2, 3}));
  // This overload takes the list as text, so the segments come from the directory while its
  // manifest.json still names the old ones.
  const SegmentManager from_list = SegmentManager::load_mmap(dir.path(), list);
  EXPECT_EQ(frozen_ids(from_list), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(from_list.len(), 351u);
  EXPECT_EQ(from_list.generation(), 2u);

  // The commit has to come before the clean-up. In the other order an interruption between the two
  // would leave a manifest that lists segments 0 to 3 after their files are gone.
  write_text(dir / "manifest.json", list);
  manager.remove_unlisted_files(dir.path());
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"manifest.json", "segment_4.bin", "segment_5.bin"}));
  EXPECT_EQ(SegmentManager::load_mmap(dir.path()).len(), 351u);
}

// Two rules meet here. New segments avoid ids whose files are already in the directory: with
// segment_40.bin present, the four segments are saved as 41 to 44. The clean-up then removes
// unlisted segment files and temporary ones, but leaves names that do not follow the pattern, such
// as segment_x.bin and notes.txt.
TEST(SegmentDirectory, CleanUpRemovesTemporaryAndUnlistedFiles) {
  TempDir dir;
  SegmentManager manager = filled_manager();
  for (const char* name : {"segment_40.bin", "segment_3.bin.tmp", "manifest.json.tmp",
                           "segment_x.bin", "notes.txt"}) {
    write_text(dir / name, "x");
  }
  manager.save(dir.path());
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"manifest.json", "notes.txt", "segment_41.bin",
                                      "segment_42.bin", "segment_43.bin", "segment_44.bin",
                                      "segment_x.bin"}));
}

struct ManifestCase {
  const char* name;
  json manifest;
  // Runs on the loaded manager and holds the expectations of the case, so a case can look at just
  // the fields it is about.
  std::function<void(const SegmentManager&)> check;
};

class ManifestReading : public testing::TestWithParam<ManifestCase> {};

// The directory holds a manifest and no segment files. Loading works because none of the cases
// lists a usable segment id.
TEST_P(ManifestReading, TakesValuesOrDefaults) {
  TempDir dir;
  write_text(dir / "manifest.json", GetParam().manifest.dump(2));
  GetParam().check(SegmentManager::load_mmap(dir.path()));
}

// The cases go from a few keys to none to keys of the wrong type. Fields fall back to their
// defaults one by one, so a bad value does not discard its neighbours.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReading,
    testing::Values(
        ManifestCase{"negative_dot_product",
                     {{"dimensions", 3}, {"distance_fn", "NegativeDotProduct"}},
                     [](const SegmentManager& m) {
                       EXPECT_EQ(m.config().distance_fn, Metric::InnerProduct);
                       EXPECT_EQ(m.config().dimensions, 3u);
                     }},
        ManifestCase{"no_merge_policy",
                     {{"distance_fn", "Cosine"}, {"generation", 6}, {"next_segment_id", 9}},
                     [](const SegmentManager& m) {
                       const MergePolicy& p = m.merge_policy();
                       EXPECT_TRUE(p.enabled);
                       EXPECT_EQ(p.max_segments, 8u);
                       EXPECT_EQ(p.min_segments, 2u);
                       EXPECT_EQ(p.min_vectors, 1000u);
                       EXPECT_EQ(p.size_ratio_threshold, 4.0f);
                       EXPECT_EQ(m.config().distance_fn, Metric::Cosine);
                       EXPECT_EQ(m.generation(), 6u);
                       EXPECT_EQ(m.next_segment_id(), 9u);
                     }},
        ManifestCase{"empty_object", json::object(),
                     [](const SegmentManager& m) {
                       EXPECT_EQ(m.config().dimensions, 128u);
                       EXPECT_EQ(m.config().distance_fn, Metric::L2);
                       EXPECT_EQ(m.config().segment_capacity, 100000u);
                       EXPECT_EQ(m.config().params.m, 16u);
                       EXPECT_EQ(m.config().params.ef_construction, 100u);
                       EXPECT_EQ(m.config().params.max_level, 8u);
                       EXPECT_EQ(m.config().params.seed, 42u);
                       // The default is 1 / ln(m): for m = 16 that is 1 / 2.7725887 = 0.36067376.
                       EXPECT_EQ(m.config().params.ml, 0.36067376f);
                       EXPECT_FALSE(m.config().quantization);
                       EXPECT_EQ(m.frozen_count(), 0u);
                     }},
        ManifestCase{"wrong_types",
                     {{"dimensions", "8"},
                      {"generation", -1},
                      {"distance_fn", 1},
                      {"params", {{"m", 4.5}, {"ef_construction", 40}}},
                      {"merge_policy", {{"enabled", 0}, {"size_ratio_threshold", 2}}},
                      {"segment_ids", {"0", -1}}},
                     [](const SegmentManager& m) {
                       EXPECT_EQ(m.config().dimensions, 128u);
                       EXPECT_EQ(m.generation(), 0u);
                       EXPECT_EQ(m.config().distance_fn, Metric::L2);
                       // 4.5 is not an integer, so m falls back to 16, while ef_construction from
                       // the same object is taken as 40.
                       EXPECT_EQ(m.config().params.m, 16u);
                       EXPECT_EQ(m.config().params.ef_construction, 40u);
                       // The number 0 does not count as the boolean false, so enabled keeps its
                       // default. An integer is accepted for the float threshold, though: 2 is
                       // read as 2.0.
                       EXPECT_TRUE(m.merge_policy().enabled);
                       EXPECT_EQ(m.merge_policy().size_ratio_threshold, 2.0f);
                       // Neither the string "0" nor -1 is a valid id, so both entries are skipped
                       // and no segment file is looked for.
                       EXPECT_EQ(m.frozen_count(), 0u);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentDirectory, LoadFailures) {
  TempDir dir;
  // Loads the directory afresh on each call, so the steps below need only rewrite the manifest and
  // call it again.
  auto failure = [&] { return hnsw_error([&] { SegmentManager::load_mmap(dir.path()); }); };
  auto e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->detail(), "Failed to read manifest: No such file or directory");
  write_text(dir / "manifest.json", "{\"dimensions\": ");
  ASSERT_TRUE(e = failure());
  EXPECT_EQ(e->detail().rfind("Failed to parse manifest: ", 0), 0u);

  SegmentManager manager = filled_manager();
  manager.save(dir.path());
  json manifest = json::parse(read_text(dir / "manifest.json"));
  // Segments 0 to 3 exist on disk by now, so the repeated id is the only thing wrong with this
  // list.
  manifest["segment_ids"] = {0, 0};
  write_text(dir / "manifest.json", manifest.dump(2));
  ASSERT_TRUE(e = failure());
  EXPECT_EQ(e->detail(), "Manifest lists segment 0 twice");
  // Id 9 has no file in the directory. The manifest itself is readable, so the error is the Io of
  // the missing segment file.
  manifest["segment_ids"] = {0, 9};
  write_text(dir / "manifest.json", manifest.dump(2));
  ASSERT_TRUE(e = failure());
  EXPECT_EQ(e->kind(), HNSWError::Kind::Io);
  // The list is valid again, which leaves the dimensions as the sole conflict: the manifest says 5
  // while the segment file was written with 4. Without this check, queries of the wrong length
  // would reach the graph.
  manifest["segment_ids"] = {0};
  manifest["dimensions"] = 5;
  write_text(dir / "manifest.json", manifest.dump(2));
  ASSERT_TRUE(e = failure());
  EXPECT_EQ(e->detail(),
            "Segment 0 (4 dimensions, L2) does not match the manifest (5 dimensions, L2)");
}

}  // namespace
}  // namespace lorq::hnsw
