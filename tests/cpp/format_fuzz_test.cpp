// Seeded random damage to valid encodings of the manifest, the records snapshot, Roaring bitmaps,
// the sparse index, token storage and the edge store. Every decode must either succeed with a value
// that survives re-encoding, or throw an error derived from StoreError; no crash, no other
// exception, and no allocation larger than a small multiple of the input (lengths and counts must
// be checked against the bytes remaining before anything is reserved). Runs under
// AddressSanitizer/UBSan as part of the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vector/muvera/storage.h"
#include "vector/sparse/sparse_index.h"
#include "vector/store/edge_store.h"
#include "vector/store/store.h"
#include "storage/manifest.h"
#include "storage/records_snapshot.h"
#include "util/encoding.h"
#include "util/error.h"

// ---- allocation watch ----
// Every operator new is replaced so that the largest single request made while a decode runs can
// be checked. The replacements pair malloc with free throughout, which the sanitizers accept.

namespace {

std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest_request{0};

void note_request(size_t n) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest_request.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_request.compare_exchange_weak(seen, n)) {
  }
}

void* allocate(size_t n) {
  note_request(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  note_request(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  note_request(n);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lorq {
namespace {

using Bytes = std::vector<uint8_t>;

// Watches the allocations of one decode of `input`.
class AllocationWatch {
 public:
  AllocationWatch() {
    g_largest_request.store(0);
    g_watching.store(true);
  }
  ~AllocationWatch() { g_watching.store(false); }
  // Decoded containers may take a few times the input (16-byte node records for 3-byte encoded
  // ones, hash buckets for IDs); anything beyond that came from an unchecked length.
  static size_t limit(size_t input_size) { return 8 * input_size + 4096; }
};

// Values that make the most damage as lengths and counts, little-endian.
constexpr uint32_t kInterestingWords[] = {0,          1,          0x7F,       0x80,
                                          0xFF,       0xFFFF,     0x10000,    0x7FFFFFFF,
                                          0x80000000, 0xFFFFFFFF, 0x01000001, 100'000'001};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  Bytes mutate(Bytes b) {
    const int rounds = 1 + pick(3);
    for (int i = 0; i < rounds; ++i) mutate_once(b);
    return b;
  }

 private:
  size_t pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void mutate_once(Bytes& b) {
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= uint8_t(1u << pick(8));
        break;
      case 1:  // replace one byte
        if (!b.empty()) b[pick(b.size())] = uint8_t(pick(256));
        break;
      case 2:  // a byte that turns varints long or ends them early
        if (!b.empty()) b[pick(b.size())] = pick(2) ? 0xFF : 0x00;
        break;
      case 3: {  // insert a few random bytes
        const size_t at = pick(b.size() + 1);
        const size_t n = 1 + pick(4);
        for (size_t i = 0; i < n; ++i) b.insert(b.begin() + at, uint8_t(pick(256)));
        break;
      }
      case 4: {  // delete a run of bytes
        if (b.empty()) break;
        const size_t at = pick(b.size());
        const size_t n = std::min(b.size() - at, 1 + pick(16));
        b.erase(b.begin() + at, b.begin() + at + n);
        break;
      }
      case 5:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 6: {  // overwrite a word with a length-like value
        if (b.size() < 4) break;
        const size_t at = pick(b.size() - 3);
        const uint32_t v = kInterestingWords[pick(std::size(kInterestingWords))];
        for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
        break;
      }
    }
  }

  std::mt19937 rng_;
};

// Touches every part of a decoded bitmap, so that a malformed one that slipped through shows up
// under the sanitizers.
void exercise(const Roaring& r) {
  uint64_t seen = 0;
  for (auto it = r.begin(); it != r.end(); ++it) ++seen;
  EXPECT_EQ(seen, r.cardinality());
  Roaring copy = r;
  copy.runOptimize();
  EXPECT_EQ(copy, r);
  Roaring other;
  other.addRange(0, 70000);
  EXPECT_EQ((r | other).cardinality() + (r & other).cardinality(),
            r.cardinality() + other.cardinality());
  EXPECT_EQ(decode_roaring_portable(encode_roaring_portable(r)), r);
}

Roaring varied_bitmap(uint32_t base) {
  Roaring r;
  for (uint32_t v : {0u, 7u, 65535u, 65536u, 1000000u}) r.add(base + v);
  r.addRange(base + 200000, base + 200300);  // a run
  r.runOptimize();
  return r;
}

Roaring bitset_bitmap() {
  Roaring r;
  for (uint32_t v = 300000; v < 309000; v += 2) r.add(v);  // one bitset container
  r.add(5);
  return r;
}

LorqManifest small_manifest() {
  LorqManifest m;
  m.nodes = {{0, 64, SegmentType::Vectors},
             {4096, 1024, SegmentType::Neighbors},
             {1ull << 40, 7, SegmentType::SparseVectors}};
  m.max_node_id = 300;
  m.deleted = varied_bitmap(3);
  m.id_to_index = {{"a", 0}, {"é", 1}, {"long-id-000000000000", 300}};
  for (const auto& [id, index] : m.id_to_index) m.index_to_id[index] = id;
  m.metadata = {{0, R"({"x":1})"}, {300, R"({"tags":["a","b"]})"}};
  m.metadata_index = Bytes{1, 2, 3, 4};
  m.config = {{"dims", 8}, {"m", 16}};
  m.multivec_offsets = Bytes{};
  m.edge_store_bytes = Bytes(40, 0x5A);
  return m;
}

LorqManifest bitset_manifest() {
  LorqManifest m = small_manifest();
  m.deleted = bitset_bitmap();
  m.prev_manifest = 99;
  m.sparse_index_bytes = Bytes{9, 9};
  return m;
}

SlimRecordsSnapshot small_snapshot() {
  SlimRecordsSnapshot s;
  s.id_to_slot = {{"a", 0}, {"b", 1}, {"ключ", 2}, {"", 3}};
  s.deleted = varied_bitmap(1);
  s.metadata = {{0, R"({"k":"v"})"}, {2, "{}"}};
  s.dirty_since_flush = varied_bitmap(0);
  s.wal_truncation_epoch = 42;
  return s;
}

SlimRecordsSnapshot bitset_snapshot() {
  SlimRecordsSnapshot s = small_snapshot();
  s.dirty_since_flush = bitset_bitmap();
  return s;
}

constexpr uint32_t kSeeds[] = {1, 2, 3};
constexpr int kIterationsPerSeed = 800;

// Runs `decode` on mutated copies of `valid`; `check` examines each successful result. Adds the
// number of accepted inputs to `accepted`.
template <typename Decode, typename Check>
void fuzz(int& accepted, const Bytes& valid, Decode decode, Check check) {
  for (uint32_t seed : kSeeds) {
    Mutator mutator(seed);
    for (int i = 0; i < kIterationsPerSeed; ++i) {
      const Bytes input = mutator.mutate(valid);
      SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(i));
      try {
        std::optional<decltype(decode(input))> result;
        {
          AllocationWatch watch;
          result.emplace(decode(input));
        }
        ASSERT_LE(g_largest_request.load(), AllocationWatch::limit(input.size()));
        check(*result);
        ++accepted;
      } catch (const StoreError&) {
        ASSERT_LE(g_largest_request.load(), AllocationWatch::limit(input.size()));
      }
      // Anything else escapes and fails the test.
    }
  }
}

// Some damage lands where any value is valid (IDs, blobs, array values that stay in order); if
// nothing is ever accepted the decoder is refusing valid input.
constexpr const char* kNothingAccepted = "no damaged input was ever accepted";

void check_manifest(const LorqManifest& m) {
  exercise(m.deleted);
  EXPECT_EQ(LorqManifest::decode(m.encode(), m.files.has_value()), m);
}

// The current format: the manifest ends with the committed file list.
LorqManifest manifest_with_files() {
  LorqManifest m = small_manifest();
  CommittedFiles f;
  f.generation = 7;
  f.slot_count = 300;
  f.vecs_generation = 5;
  f.vecs_slots = 300;
  f.vecs_crc = 0xDEADBEEF;
  f.segments = R"({"segment_ids":[1,4]})";
  m.files = f;
  return m;
}

void check_snapshot(const std::optional<SlimRecordsSnapshot>& s) {
  if (!s) return;
  exercise(s->deleted);
  exercise(s->dirty_since_flush);
  const auto again = decode_records_snapshot(encode_records_snapshot(*s));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id_to_slot, s->id_to_slot);
  EXPECT_EQ(again->metadata, s->metadata);
  EXPECT_EQ(again->deleted, s->deleted);
  EXPECT_EQ(again->dirty_since_flush, s->dirty_since_flush);
  EXPECT_EQ(again->wal_truncation_epoch, s->wal_truncation_epoch);
}

// A sparse index with shared dimensions, zero weights and, when `first_slot` is high, slots too
// far apart to be scored in an array.
sparse::SparseIndex small_sparse_index(uint32_t first_slot) {
  sparse::SparseIndex index;
  for (uint32_t i = 0; i < 6; ++i) {
    const std::vector<std::pair<uint32_t, float>> pairs = {
        {i % 3, 0.5f * float(i)}, {3 + i % 2, -1.0f}, {1000 + i, 0.0f}};
    index.insert(first_slot + 7 * i, sparse::SparseVector::from_pairs(pairs));
  }
  return index;
}

// Re-encodes a decoded index, then searches and changes it: whatever decoded must be usable.
void check_sparse_index(const sparse::SparseIndex& decoded) {
  const Bytes bytes = decoded.to_bytes();
  EXPECT_EQ(sparse::SparseIndex::from_bytes(bytes).to_bytes(), bytes);
  sparse::SparseIndex index = decoded;
  Roaring allowed;
  allowed.addRange(0, 40);
  const std::vector<std::pair<uint32_t, float>> pairs = {
      {0, 1.0f}, {1, 2.0f}, {3, -1.0f}, {4, 1.0f}, {1002, 5.0f}};
  const auto query = sparse::SparseVector::from_pairs(pairs);
  for (int round = 0; round < 2; ++round) {
    for (const auto& hits : {index.search(query, 4), index.search_with_bitmap(query, 4, allowed)}) {
      EXPECT_LE(hits.size(), 4u);
      for (size_t i = 1; i < hits.size(); ++i) {
        EXPECT_FALSE(std::is_lt(std::strong_order(hits[i - 1].score, hits[i].score)));
      }
    }
    for (uint32_t slot = 0; slot < 40; slot += 7) index.remove(slot);
    index.remove(4);
    index.insert(3, query);
    index.remap_slot(3, 4);
  }
}

TEST(FormatFuzz, SparseIndex) {
  int accepted = 0;
  for (const uint32_t first_slot : {0u, 0xFFFFFF00u}) {
    fuzz(
        accepted, small_sparse_index(first_slot).to_bytes(),
        [](const Bytes& b) { return sparse::SparseIndex::from_bytes(b); }, check_sparse_index);
  }
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

// The database's sparse blob: the index, then the trailer with the records that have no dense
// vector. Damage to either part decodes to a usable index and a bitmap, or is refused.
TEST(FormatFuzz, SparseBlobWithTrailer) {
  int accepted = 0;
  Roaring without_dense;
  for (uint32_t slot = 0; slot < 40; slot += 14) without_dense.add(slot);
  fuzz(
      accepted, encode_sparse_blob(small_sparse_index(0), without_dense),
      [](const Bytes& b) { return decode_sparse_blob(b); },
      [](const SparseBlob& blob) {
        check_sparse_index(blob.index);
        exercise(blob.without_dense);
        const SparseBlob again = decode_sparse_blob(encode_sparse_blob(blob.index, blob.without_dense));
        EXPECT_EQ(again.without_dense, blob.without_dense);
      });
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

// Token storage blobs: damage to the offsets or to the vectors decodes to a storage whose every
// entry can be read and scored, or is refused.
using muvera::maxsim;
using muvera::MultiVecStorage;

MultiVecStorage small_token_storage() {
  MultiVecStorage storage(3);
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<float> tokens;
    for (uint32_t t = 0; t <= i % 3; ++t) {
      tokens.insert(tokens.end(), {float(i), float(t), 1.0f});
    }
    storage.add(tokens);
  }
  return storage;
}

void check_token_storage(const MultiVecStorage& storage) {
  const std::vector<float> query = {1.0f, -1.0f, 0.5f};
  for (size_t i = 0; i < storage.size(); ++i) {
    const auto tokens = storage.get_tokens(i);
    ASSERT_TRUE(tokens.has_value());
    (void)maxsim(query, *tokens, storage.dim());
  }
  const MultiVecStorage again = MultiVecStorage::from_bytes(
      storage.vectors_to_bytes(), storage.offsets_to_bytes(), storage.dim());
  EXPECT_EQ(again.offsets_to_bytes(), storage.offsets_to_bytes());
}

TEST(FormatFuzz, TokenStorage) {
  const MultiVecStorage storage = small_token_storage();
  const Bytes vectors = storage.vectors_to_bytes();
  const Bytes offsets = storage.offsets_to_bytes();
  int accepted = 0;
  fuzz(
      accepted, offsets,
      [&](const Bytes& b) { return MultiVecStorage::from_bytes(vectors, b, 3); },
      check_token_storage);
  fuzz(
      accepted, vectors,
      [&](const Bytes& b) { return MultiVecStorage::from_bytes(b, offsets, 3); },
      check_token_storage);
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

// An edge store with a self-loop, two types between the same ends, metadata and none.
EdgeStore small_edge_store() {
  EdgeStore edges;
  edges.add_edge({"a", "b", "cites", 1.0f, nlohmann::json{{"year", 2020}}});
  edges.add_edge({"a", "b", "links", 0.5f, std::nullopt});
  edges.add_edge({"b", "c", "cites", -2.0f, nlohmann::json::array({1, "x"})});
  edges.add_edge({"c", "c", "self", 3.0f, std::nullopt});
  edges.add_edge({"ключ", "a", "cites", 0.25f, nlohmann::json("text")});
  return edges;
}

// Whatever decoded must hold its invariants (every edge in both lists, counted once) and answer
// queries and writes.
void check_edge_store(const EdgeStore& decoded) {
  const EdgeStore again = EdgeStore::from_bytes(decoded.to_bytes());
  EXPECT_EQ(again.edge_count(), decoded.edge_count());
  const std::vector<Edge> all = decoded.all_edges();
  EXPECT_EQ(all.size(), decoded.edge_count());
  size_t incoming = 0;
  for (const std::string& id : decoded.node_ids()) {
    incoming += decoded.node_degree(id, EdgeDirection::Incoming, std::nullopt);
    // Re-encoding keeps every outgoing list in its order (weights compared bitwise: NaN decodes).
    const auto mine = decoded.get_edges(id, EdgeDirection::Outgoing, std::nullopt);
    const auto theirs = again.get_edges(id, EdgeDirection::Outgoing, std::nullopt);
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(std::tie(mine[i].to_id, mine[i].edge_type, mine[i].metadata),
                std::tie(theirs[i].to_id, theirs[i].edge_type, theirs[i].metadata));
      EXPECT_EQ(std::bit_cast<uint32_t>(mine[i].weight), std::bit_cast<uint32_t>(theirs[i].weight));
    }
    (void)decoded.traverse(id, EdgeDirection::Both, 3, std::nullopt);
    (void)decoded.subgraph(id, 2, EdgeDirection::Outgoing, std::nullopt);
  }
  EXPECT_EQ(incoming, all.size());
  EdgeStore copy = decoded;
  for (const Edge& edge : all) {
    EXPECT_TRUE(copy.get_edge(edge.from_id, edge.to_id, edge.edge_type).has_value());
    EXPECT_TRUE(copy.remove_edge(edge.from_id, edge.to_id, edge.edge_type));
  }
  EXPECT_EQ(copy.edge_count(), 0u);
}

TEST(FormatFuzz, EdgeStore) {
  int accepted = 0;
  fuzz(
      accepted, small_edge_store().to_bytes(),
      [](const Bytes& b) { return EdgeStore::from_bytes(b); }, check_edge_store);
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

TEST(FormatFuzz, Manifest) {
  int accepted = 0;
  for (const auto& m : {small_manifest(), bitset_manifest()}) {
    fuzz(
        accepted, m.encode(), [](const Bytes& b) { return LorqManifest::decode(b); },
        check_manifest);
  }
  fuzz(
      accepted, manifest_with_files().encode(),
      [](const Bytes& b) { return LorqManifest::decode(b, /*with_files=*/true); }, check_manifest);
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

TEST(FormatFuzz, RecordsSnapshot) {
  int accepted = 0;
  for (const auto& s : {small_snapshot(), bitset_snapshot()}) {
    fuzz(
        accepted, encode_records_snapshot(s),
        [](const Bytes& b) { return decode_records_snapshot(b); }, check_snapshot);
  }
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

TEST(FormatFuzz, RoaringBitmap) {
  Roaring many_runs;
  for (uint32_t k = 0; k < 6; ++k) many_runs.addRange(k << 16, (k << 16) + 10 + k);
  many_runs.add(1u << 31);
  many_runs.runOptimize();
  int accepted = 0;
  for (const Roaring& r : {varied_bitmap(0), bitset_bitmap(), many_runs, Roaring()}) {
    fuzz(
        accepted, encode_roaring_portable(r),
        [](const Bytes& b) { return decode_roaring_portable(b); }, exercise);
  }
  EXPECT_GT(accepted, 0) << kNothingAccepted;
}

}  // namespace
}  // namespace lorq
