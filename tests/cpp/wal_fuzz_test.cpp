// Seeded random damage to valid payloads and to whole log files. Every decoder and the log itself
// must either succeed or throw StoreError: no crash, no other exception, and no allocation sized
// by a damaged length field rather than by the bytes actually present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/wal.h"
#include "util/bytes.h"
#include "wal_test_support.h"

// The largest single allocation while tracking is on. Replacing the global allocation functions is
// the only way to see sizes requested inside the library.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
// Out of line so the compiler does not pair each inlined free() with a `new` it can see.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace lorq {
namespace {

using namespace wal_test;

constexpr uint64_t kSeed = 0x5eed'1a57'c0de'2024ull;

// Tracks the largest allocation made while it lives.
class AllocationWatch {
 public:
  AllocationWatch() {
    g_largest = 0;
    g_tracking = true;
  }
  ~AllocationWatch() { g_tracking = false; }
  size_t largest() const { return g_largest.load(); }
};

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() & 1; }

  // Valid UTF-8 of up to max_chars characters, mixing one- to four-byte sequences.
  std::string text(size_t max_chars) {
    static const char* const pieces[] = {"a", "Z", "0", "_", "é", "λ", "中", "🙂", "{", "\""};
    std::string out;
    for (size_t i = below(max_chars + 1); i > 0; --i) out += pieces[below(std::size(pieces))];
    return out;
  }

  std::vector<float> vec(size_t max_dim) {
    std::vector<float> v(below(max_dim + 1));
    for (auto& x : v) x = static_cast<float>(static_cast<int>(below(2001)) - 1000) / 7.0f;
    return v;
  }

  // A valid entry of a random kind, including checkpoints and an unknown type.
  WalEntry entry() {
    switch (below(7)) {
      case 0:
      case 1:
        return WalEntry::insert_node(text(8), vec(12), coin() ? text(20) : "");
      case 2:
        return WalEntry::delete_node(text(8));
      case 3: {
        const std::string meta = text(20);
        return WalEntry::insert_edge(text(6), text(6), text(4), 0.5f,
                                     coin() ? std::optional<std::string_view>(meta) : std::nullopt);
      }
      case 4:
        return WalEntry::delete_edge(text(6), text(6), text(4));
      case 5: {
        WalEntry e;
        e.header.entry_type = WalEntryType::Checkpoint;
        return e;
      }
      default: {
        WalEntry e;
        e.header.entry_type = static_cast<WalEntryType>(9);
        e.data = {1, 2, 3};
        e.header.data_len = 3;
        e.header.checksum = wal_checksum(e.data);
        return e;
      }
    }
  }

  uint32_t interesting_u32() {
    // clang-format off
    static const uint32_t values[] = {
        0, 1, 3, 23, 24, 40,                 // around the headers' sizes
        65536, 65537, 1048576, 1048577,      // the string and vector caps
        16777216, 16777217,                  // the metadata cap
        kWalMaxDataLen, kWalMaxDataLen + 1,  // the entry cap
        0x7fffffffu, 0xffffffffu};
    // clang-format on
    return values[below(std::size(values))];
  }

  // One to four random edits. `fields` are offsets worth aiming at (length and type fields).
  void mutate(std::vector<uint8_t>& b, const std::vector<size_t>& fields = {}) {
    for (size_t n = 1 + below(4); n > 0; --n) {
      switch (below(8)) {
        case 0:
          if (!b.empty()) b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
          break;
        case 1:
          if (!b.empty()) b[below(b.size())] = static_cast<uint8_t>(rng_());
          break;
        case 2:
        case 3: {
          size_t at = !fields.empty() && coin() ? fields[below(fields.size())] : below(b.size());
          const uint32_t v = interesting_u32();
          for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (8 * i));
          break;
        }
        case 4:
          b.resize(below(b.size() + 1));
          break;
        case 5: {
          const size_t at = below(b.size() + 1);
          for (size_t i = 1 + below(8); i > 0; --i) {
            b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng_()));
          }
          break;
        }
        case 6: {
          const size_t at = below(b.size() + 1);
          const size_t len = std::min(b.size() - at, below(24));
          b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                  b.begin() + static_cast<ptrdiff_t>(at + len));
          break;
        }
        default:
          for (size_t i = 1 + below(30); i > 0; --i) b.push_back(static_cast<uint8_t>(rng_()));
          break;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Runs one decoder: on success, what it returned must encode again and decode to the same.
template <typename Parse, typename Encode, typename Same>
void decode_and_reencode(std::span<const uint8_t> payload, Parse parse, Encode encode, Same same,
                         size_t& accepted) {
  decltype(parse(payload)) got;
  try {
    got = parse(payload);
  } catch (const StoreError&) {
    return;
  }
  ++accepted;
  const std::vector<uint8_t> again = encode(got);
  EXPECT_TRUE(same(parse(again), got));
}

void run_all_decoders(std::span<const uint8_t> p, size_t& accepted) {
  decode_and_reencode(
      p, parse_wal_insert,
      [](const WalInsertData& d) {
        return encode_wal_insert(d.id, d.vector, d.metadata.value_or(""));
      },
      [](const WalInsertData& a, const WalInsertData& b) {
        return a.id == b.id && a.metadata == b.metadata && a.vector.size() == b.vector.size() &&
               std::equal(a.vector.begin(), a.vector.end(), b.vector.begin(), [](float x, float y) {
                 return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
               });
      },
      accepted);
  decode_and_reencode(
      p, parse_wal_delete, [](const WalDeleteData& d) { return encode_wal_delete(d.id); },
      [](const WalDeleteData& a, const WalDeleteData& b) { return a.id == b.id; }, accepted);
  decode_and_reencode(
      p, parse_wal_insert_edge,
      [](const WalInsertEdgeData& d) {
        std::optional<std::string_view> meta;
        if (d.metadata) meta = *d.metadata;
        return encode_wal_insert_edge(d.from_id, d.to_id, d.edge_type, d.weight, meta);
      },
      [](const WalInsertEdgeData& a, const WalInsertEdgeData& b) {
        return a.from_id == b.from_id && a.to_id == b.to_id && a.edge_type == b.edge_type &&
               std::bit_cast<uint32_t>(a.weight) == std::bit_cast<uint32_t>(b.weight) &&
               a.metadata == b.metadata;
      },
      accepted);
  decode_and_reencode(
      p, parse_wal_delete_edge,
      [](const WalDeleteEdgeData& d) {
        return encode_wal_delete_edge(d.from_id, d.to_id, d.edge_type);
      },
      [](const WalDeleteEdgeData& a, const WalDeleteEdgeData& b) {
        return a.from_id == b.from_id && a.to_id == b.to_id && a.edge_type == b.edge_type;
      },
      accepted);
}

TEST(WalFuzz, DamagedPayloadsDecodeOrFailCleanly) {
  Fuzzer fz(kSeed);
  size_t accepted = 0;
  for (int iter = 0; iter < 5000; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    WalEntry e = fz.entry();
    if (iter % 4 != 0) fz.mutate(e.data);  // every fourth payload stays intact
    AllocationWatch watch;
    run_all_decoders(e.data, accepted);
    // Nothing a decoder keeps can be larger than the payload it came from (the slack covers the
    // text of an error message).
    ASSERT_LE(watch.largest(), e.data.size() + 256);
  }
  EXPECT_GT(accepted, 2500u);  // damage must not simply make everything fail
}

// What replay returns for the first `count` of these entries.
std::vector<const WalEntry*> replayed(const std::vector<WalEntry>& entries, size_t count) {
  std::vector<const WalEntry*> out;
  for (size_t i = 0; i < count; ++i) {
    const WalEntry& e = entries[i];
    if (!is_known_wal_entry_type(static_cast<uint8_t>(e.header.entry_type))) continue;
    if (e.header.entry_type == WalEntryType::Checkpoint) {
      out.clear();
    } else {
      out.push_back(&e);
    }
  }
  return out;
}

TEST(WalFuzz, DamagedLogFilesAreRefusedOrGiveBackAPrefixOfTheirEntries) {
  // Memory-backed when available: this exercises decoding, and syncs to a disk would only slow
  // the many small cut-backs down.
  std::error_code ec;
  ScratchDir dir(fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                     ? fs::path("/dev/shm")
                     : fs::temp_directory_path());
  const fs::path log = dir.path() / "fuzz.wal";
  Fuzzer fz(kSeed + 1);
  size_t opened = 0;
  size_t cut = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    // Epoch and first timestamp 0: an emptied file converts to exactly this header.
    std::vector<uint8_t> intact = raw_log(0, 0);
    std::vector<size_t> boundaries = {intact.size()};  // where each entry ends
    std::vector<size_t> fields = {8, 16, 36};          // version, epoch, header checksum
    std::vector<WalEntry> entries;
    for (size_t n = 1 + fz.below(12); n > 0; --n) {
      WalEntry e = fz.entry();
      e.header.timestamp = entries.size();
      const auto raw = raw_entry(static_cast<uint8_t>(e.header.entry_type), e.header.timestamp,
                                 e.data);
      for (size_t off : {size_t{0}, size_t{12}, size_t{20}, kWalEntryHeaderSize}) {
        fields.push_back(intact.size() + off);
      }
      intact.insert(intact.end(), raw.begin(), raw.end());
      boundaries.push_back(intact.size());
      entries.push_back(std::move(e));
    }
    std::vector<uint8_t> bytes = intact;
    fz.mutate(bytes, fields);
    write_file(log, bytes);

    // Allocations may follow the file's real size, never a length field read from it.
    const size_t alloc_cap = 8 * bytes.size() + 4096;
    std::optional<Wal> wal;
    {
      AllocationWatch watch;
      std::string err;
      try {
        wal.emplace(Wal::open(log));
      } catch (const StoreError& e) {
        err = e.what();
      }
      ASSERT_LE(watch.largest(), alloc_cap);
      if (!wal) {
        // Refused as damage, with the file left as it was.
        const bool damage = err.rfind("Write-ahead log " + log.string() + " ", 0) == 0 ||
                            err.rfind("WAL entry has suspicious data_len: ", 0) == 0;
        ASSERT_TRUE(damage) << err;
        ASSERT_EQ(read_file(log), bytes);
        continue;
      }
    }
    ++opened;
    // What stays is the intact log up to the end of one of its entries: damage never survives.
    const auto kept = read_file(log);
    const auto at = std::find(boundaries.begin(), boundaries.end(), kept.size());
    ASSERT_NE(at, boundaries.end()) << kept.size() << " bytes kept";
    ASSERT_TRUE(std::equal(kept.begin(), kept.end(), intact.begin()));
    const size_t count = static_cast<size_t>(at - boundaries.begin());
    if (count < entries.size()) ++cut;

    std::vector<WalEntry> got;
    {
      AllocationWatch watch;
      got = wal->entries_after_checkpoint();
      ASSERT_LE(watch.largest(), alloc_cap);
    }
    const auto expected = replayed(entries, count);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].header.entry_type, expected[i]->header.entry_type);
      ASSERT_EQ(got[i].header.timestamp, expected[i]->header.timestamp);
      ASSERT_EQ(got[i].data, expected[i]->data);
    }

    // A new entry lands right after the surviving ones and comes back last.
    const uint64_t len = wal->len();
    WalEntry fresh = WalEntry::delete_node("fresh");
    wal->append(fresh);
    const auto after = wal->entries_after_checkpoint();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().data, fresh.data);
    EXPECT_EQ(after.back().header.timestamp, fresh.header.timestamp);
    wal.reset();
    EXPECT_EQ(Wal::open(log).len(), len + 1);
  }
  // The damage must leave refusals, untouched logs and cut tails all common.
  std::cout << opened << " of 3000 opened, " << cut << " cut back\n";
  EXPECT_GT(opened, 300u);
  EXPECT_LT(opened, 2700u);
  EXPECT_GT(cut, 300u);
}

}  // namespace
}  // namespace lorq
