// Write-ahead log files: framing on disk, reopening, what a crash mid-append leaves behind, damaged
// and unknown entries, truncation and its epoch, checkpoints. Payload encoding: wal_payload_test.
#include "lorq/wal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "util/bytes.h"
#include "wal_test_support.h"

namespace lorq {
namespace {

using namespace wal_test;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint64_t> timestamps(const std::vector<WalEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.header.timestamp);
  return out;
}

// The ids of DeleteNode entries, in order; the log tests use them as labels.
std::string deleted_ids(const std::vector<WalEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.header.entry_type, WalEntryType::DeleteNode);
    out += parse_wal_delete(e.data).id;
  }
  return out;
}

WalEntry checkpoint() {
  WalEntry e;
  e.header.entry_type = WalEntryType::Checkpoint;
  return e;
}

class WalLog : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "db.wal"; }
  fs::path meta() const { return dir_.path() / "db.wal.meta"; }

  void append_deletes(Wal& wal, std::string_view ids) {
    for (char c : ids) {
      WalEntry e = WalEntry::delete_node(std::string(1, c));
      wal.append(e);
    }
  }

  ScratchDir dir_;
};

TEST_F(WalLog, EmptyLogStartsAtTimestampZeroAndFramesEntriesExactly) {
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.path(), log());
  EXPECT_EQ(wal.len(), 0u);
  EXPECT_EQ(wal.next_timestamp(), 0u);
  EXPECT_EQ(wal.max_timestamp(), std::nullopt);
  EXPECT_EQ(wal.truncation_epoch(), 0u);
  EXPECT_TRUE(wal.entries_after_checkpoint().empty());
  EXPECT_TRUE(fs::exists(meta()));

  WalEntry e = WalEntry::delete_node("a");
  wal.append(e);
  EXPECT_EQ(e.header.timestamp, 0u);
  EXPECT_EQ(wal.len(), 1u);
  EXPECT_EQ(wal.next_timestamp(), 1u);
  EXPECT_EQ(wal.max_timestamp(), 0u);

  ByteWriter expected;
  expected.put<uint8_t>(2);
  expected.put_zeros(3);
  expected.put<uint64_t>(0);
  expected.put<uint32_t>(5);
  expected.put<uint32_t>(static_cast<uint32_t>(crc32(0, e.data.data(), 5)));
  put_str(expected, "a");
  EXPECT_EQ(read_file(log()), expected.bytes());
}

TEST_F(WalLog, ReopenRestoresCountAndTimestampsAndReadsEveryType) {
  const std::vector<float> vec = {1.0f, -2.5f};
  std::vector<WalEntry> written = {
      WalEntry::insert_node("n1", vec, R"({"k":1})"),
      WalEntry::insert_edge("n1", "n2", "knows", 0.5f, std::nullopt),
      WalEntry::delete_edge("n1", "n2", "knows"),
      WalEntry::delete_node("n1"),
  };
  {
    Wal first = Wal::open(log());
    for (auto& e : written) first.append(e);
    first.sync();
    Wal moved = std::move(first);  // the open files travel with the object
    EXPECT_EQ(moved.len(), 4u);
  }
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), 4u);
  EXPECT_EQ(wal.next_timestamp(), 4u);
  EXPECT_EQ(wal.max_timestamp(), 3u);
  const auto got = wal.entries_after_checkpoint();
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header.entry_type, written[i].header.entry_type);
    EXPECT_EQ(got[i].header.raw_type, static_cast<uint8_t>(written[i].header.entry_type));
    EXPECT_EQ(got[i].header.timestamp, i);
    EXPECT_EQ(got[i].header.data_len, written[i].data.size());
    EXPECT_EQ(got[i].data, written[i].data);
    EXPECT_TRUE(got[i].checksum_ok());
  }

  WalEntry more = WalEntry::delete_node("n2");
  wal.append(more);
  EXPECT_EQ(more.header.timestamp, 4u);
  EXPECT_EQ(Wal::open(log()).len(), 5u);
}

// How much of the next entry reached the disk before the crash.
struct TornTail {
  const char* name;
  size_t kept;  // bytes of the 20-byte header plus 16-byte payload below
  friend void PrintTo(const TornTail& t, std::ostream* os) { *os << t.name; }
};

class WalTornTail : public WalLog, public ::testing::WithParamInterface<TornTail> {};

TEST_P(WalTornTail, ReadStopsCleanlyAndReopenCutsBackSoNewEntriesFollow) {
  const auto torn = raw_entry(2, 3, encode_wal_delete("twelve bytes"));
  ASSERT_EQ(torn.size(), 36u);
  uint64_t complete = 0;
  {
    Wal wal = Wal::open(log());
    append_deletes(wal, "abc");
    complete = fs::file_size(log());
    append_file(log(), std::span(torn).first(GetParam().kept));
    EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "abc");
  }
  Wal wal = Wal::open(log());
  EXPECT_EQ(fs::file_size(log()), complete);
  EXPECT_EQ(wal.len(), 3u);
  EXPECT_EQ(wal.next_timestamp(), 3u);

  append_deletes(wal, "d");
  const auto got = wal.entries_after_checkpoint();
  EXPECT_EQ(deleted_ids(got), "abcd");
  EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(Wal::open(log()).len(), 4u);
}

INSTANTIATE_TEST_SUITE_P(, WalTornTail,
                         ::testing::Values(TornTail{"OneByteOfHeader", 1},
                                           TornTail{"SevenBytesOfHeader", 7},
                                           TornTail{"HeaderWithoutPayload", 20},
                                           TornTail{"InsidePayload", 27},
                                           TornTail{"PayloadShortByOne", 35}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalLog, DamagedEntryIsDroppedAndItsNeighboursKept) {
  {
    Wal wal = Wal::open(log());
    append_deletes(wal, "abc");
  }
  auto bytes = read_file(log());
  bytes[25 + 20 + 4] ^= 0x01;  // the id byte of the second entry
  write_file(log(), bytes);

  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), 3u);  // opening reads headers only
  const auto got = wal.entries_after_checkpoint();
  EXPECT_EQ(deleted_ids(got), "ac");
  EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 2}));
}

TEST_F(WalLog, EmptyPayloadCountsAsDamagedUnlessItsChecksumIsZero) {
  for (uint32_t checksum : {0u, 1u}) {
    SCOPED_TRACE(checksum);
    auto bytes = raw_entry(2, 0, encode_wal_delete("a"));
    const auto cp = raw_entry(100, 1, {}, checksum);
    const auto b = raw_entry(2, 2, encode_wal_delete("b"));
    bytes.insert(bytes.end(), cp.begin(), cp.end());
    bytes.insert(bytes.end(), b.begin(), b.end());
    write_file(log(), bytes);
    // A damaged checkpoint must not hide the entries before it.
    EXPECT_EQ(deleted_ids(Wal::open(log()).entries_after_checkpoint()), checksum == 0 ? "b" : "ab");
  }
}

class WalSuspiciousLength : public WalLog, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(WalSuspiciousLength, OpenAndReadRefuseTheHeader) {
  const bool known = GetParam() != 9;
  const auto valid = raw_entry(2, 0, encode_wal_delete("a"));
  const auto bad = raw_entry(GetParam(), 1, {}, 0, kWalMaxDataLen + 1);
  auto both = valid;
  both.insert(both.end(), bad.begin(), bad.end());
  const std::string with_max =
      "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)";

  write_file(log(), both);
  EXPECT_EQ(error_of([&] { Wal::open(log()); }), with_max);

  // Replay meets the same header when it arrives after the log was opened.
  write_file(log(), valid);
  Wal wal = Wal::open(log());
  append_file(log(), bad);
  EXPECT_EQ(error_of([&] { wal.entries_after_checkpoint(); }),
            known ? "WAL entry has suspicious data_len: 104857601 bytes" : with_max);

  // At the cap the header is plausible: its payload is simply missing, a torn tail.
  const auto at_cap = raw_entry(GetParam(), 1, {}, 0, kWalMaxDataLen);
  write_file(log(), valid);
  append_file(log(), at_cap);
  EXPECT_EQ(Wal::open(log()).len(), 1u);
  EXPECT_EQ(fs::file_size(log()), valid.size());
}

INSTANTIATE_TEST_SUITE_P(, WalSuspiciousLength, ::testing::Values(1, 9),
                         [](const auto& info) { return info.param == 9 ? "Unknown" : "Known"; });

TEST_F(WalLog, UnknownTypeIsSkippedNotCountedAndKeptInPlace) {
  auto bytes = raw_entry(2, 0, encode_wal_delete("a"));
  const auto unknown = raw_entry(9, 50, bytes_of("xyz"));
  const auto b = raw_entry(2, 1, encode_wal_delete("b"));
  bytes.insert(bytes.end(), unknown.begin(), unknown.end());
  bytes.insert(bytes.end(), b.begin(), b.end());
  write_file(log(), bytes);

  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), 2u);
  EXPECT_EQ(wal.next_timestamp(), 2u);  // its timestamp 50 does not count either
  EXPECT_EQ(fs::file_size(log()), bytes.size());
  append_deletes(wal, "c");
  EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "abc");
}

TEST_F(WalLog, TruncateEmptiesTheLogRaisesTheEpochAndKeepsTimestampsGoing) {
  {
    Wal wal = Wal::open(log());
    append_deletes(wal, "ab");
    wal.truncate();
    EXPECT_EQ(wal.len(), 0u);
    EXPECT_EQ(wal.max_timestamp(), std::nullopt);
    EXPECT_EQ(wal.next_timestamp(), 2u);
    EXPECT_EQ(wal.truncation_epoch(), 1u);
    EXPECT_EQ(fs::file_size(log()), 0u);

    std::vector<uint8_t> expected_meta(32, 0);
    expected_meta[24] = 1;
    EXPECT_EQ(read_file(meta()), expected_meta);

    append_deletes(wal, "c");
    const auto got = wal.entries_after_checkpoint();
    EXPECT_EQ(deleted_ids(got), "c");
    EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{2}));
    wal.truncate();
    EXPECT_EQ(wal.truncation_epoch(), 2u);
  }
  // The log is empty now; the epoch must still come back from the metadata file.
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), 2u);
  EXPECT_EQ(wal.len(), 0u);
  EXPECT_EQ(wal.next_timestamp(), 0u);
  wal.truncate();
  EXPECT_EQ(Wal::open(log()).truncation_epoch(), 3u);
}

struct MetaLayout {
  const char* name;
  std::optional<std::vector<uint8_t>> content;  // nullopt: no metadata file yet
  uint64_t epoch;
  friend void PrintTo(const MetaLayout& m, std::ostream* os) { *os << m.name; }
};

std::vector<uint8_t> meta_bytes(size_t size, uint8_t epoch_byte) {
  std::vector<uint8_t> out(size, 0);
  if (size > 24) out[24] = epoch_byte;
  return out;
}

class WalMetaLayout : public WalLog, public ::testing::WithParamInterface<MetaLayout> {};

TEST_P(WalMetaLayout, EpochIsReadOnlyFromTheCurrentLayoutAndRewrittenInIt) {
  if (GetParam().content) write_file(meta(), *GetParam().content);
  const uint64_t epoch = GetParam().epoch;
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), epoch);

  wal.truncate();
  EXPECT_EQ(wal.truncation_epoch(), epoch + 1);
  EXPECT_EQ(read_file(meta()), meta_bytes(32, static_cast<uint8_t>(epoch + 1)));
  EXPECT_EQ(Wal::open(log()).truncation_epoch(), epoch + 1);
}

INSTANTIATE_TEST_SUITE_P(, WalMetaLayout,
                         ::testing::Values(MetaLayout{"Missing", std::nullopt, 0},
                                           MetaLayout{"Empty", std::vector<uint8_t>{}, 0},
                                           MetaLayout{"OlderLayout24Bytes", meta_bytes(24, 0), 0},
                                           MetaLayout{"Current", meta_bytes(32, 7), 7},
                                           MetaLayout{"OneByteShort",
                                                      std::vector<uint8_t>(31, 0xff), 0},
                                           MetaLayout{"TooLong", meta_bytes(40, 7), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalLog, UnwritableMetadataLeavesEpochAndEntriesUntouched) {
  fs::create_directory(meta());  // neither openable nor creatable as a file
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), 0u);
  append_deletes(wal, "ab");

  const std::string err = error_of([&] { wal.truncate(); });
  EXPECT_EQ(err.rfind("write-ahead log: ", 0), 0u) << err;
  EXPECT_EQ(wal.truncation_epoch(), 0u);
  EXPECT_EQ(wal.len(), 2u);
  EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "ab");
}

TEST_F(WalLog, FailedAppendCutsThePartialEntryAndUsesUpItsTimestamp) {
  Wal wal = Wal::open(log());
  append_deletes(wal, "a");
  const uint64_t before = fs::file_size(log());
  const std::vector<float> vec(64, 1.0f);
  WalEntry big = WalEntry::insert_node("big", vec, "");

  // A file-size limit just past the end lets the write stop part-way, then fail.
  std::string err;
  {
    const test_support::FileSizeLimit limit(before + 30);
    err = error_of([&] { wal.append(big); });
  }

  EXPECT_EQ(err, "write-ahead log: write failed: File too large");
  EXPECT_EQ(fs::file_size(log()), before);
  EXPECT_EQ(big.header.timestamp, 1u);
  EXPECT_EQ(wal.next_timestamp(), 2u);
  EXPECT_EQ(wal.len(), 1u);

  append_deletes(wal, "c");
  const auto got = wal.entries_after_checkpoint();
  EXPECT_EQ(deleted_ids(got), "ac");
  EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 2}));
}

TEST_F(WalLog, OversizedPayloadIsRefusedBeforeUsingATimestamp) {
  Wal wal = Wal::open(log());
  WalEntry e;
  e.header.entry_type = WalEntryType::InsertNode;
  e.data.assign(size_t{kWalMaxDataLen} + 1, 0);
  EXPECT_EQ(error_of([&] { wal.append(e); }),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  EXPECT_EQ(wal.next_timestamp(), 0u);
  EXPECT_EQ(fs::file_size(log()), 0u);
}

TEST_F(WalLog, LargeLogReadsBackAcrossChunkBoundaries) {
  // Payloads of many odd sizes put headers across every read boundary; a few exceed a whole read
  // chunk. Everything must come back byte for byte, before and after reopening.
  std::vector<WalEntry> written;
  std::vector<float> big(400000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  {
    Wal wal = Wal::open(log());
    for (size_t i = 0; i < 3000; ++i) {
      WalEntry e = i % 1000 == 500 ? WalEntry::insert_node("big", big, "")
                                   : WalEntry::delete_node(std::string(1 + i * 7 % 997, 'x'));
      wal.append(e);
      written.push_back(std::move(e));
    }
    EXPECT_EQ(wal.entries_after_checkpoint().size(), written.size());
  }
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), written.size());
  const auto got = wal.entries_after_checkpoint();
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].data, written[i].data) << "entry " << i;
    ASSERT_EQ(got[i].header.timestamp, i);
  }
}

TEST_F(WalLog, HeadersEndingJustPastAReadWindowAreFound) {
  // The first entry is sized so that the second header starts `before` bytes ahead of the end of
  // the first read window (64 KiB when opening, 1 MiB when reading back).
  for (uint64_t window : {uint64_t{64} << 10, uint64_t{1} << 20}) {
    for (uint64_t before : {1, 10, 19, 20, 21}) {
      SCOPED_TRACE(std::to_string(window) + " - " + std::to_string(before));
      const std::vector<uint8_t> filler(window - before - kWalHeaderSize, 0x5a);
      auto bytes = raw_entry(1, 0, filler);
      for (uint64_t ts : {1, 2}) {
        const auto e = raw_entry(2, ts, encode_wal_delete(std::string(1, char('a' + ts))));
        bytes.insert(bytes.end(), e.begin(), e.end());
      }
      write_file(log(), bytes);
      Wal wal = Wal::open(log());
      EXPECT_EQ(wal.len(), 3u);
      EXPECT_EQ(fs::file_size(log()), bytes.size());
      const auto got = wal.entries_after_checkpoint();
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].data, filler);
      EXPECT_EQ(parse_wal_delete(got[1].data).id, "b");
      EXPECT_EQ(parse_wal_delete(got[2].data).id, "c");
    }
  }
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(WalLog, FilesAreClosedOnDestructionMoveAndFailedOpen) {
  const size_t before = open_descriptors();
  {
    Wal wal = Wal::open(log());
    Wal other = std::move(wal);
    wal = Wal::open(log());  // assigning over a moved-from log
    other = std::move(wal);  // closes what `other` held
  }
  EXPECT_EQ(open_descriptors(), before);

  write_file(log(), raw_entry(1, 0, {}, 0, kWalMaxDataLen + 1));
  EXPECT_NE(error_of([&] { Wal::open(log()); }), "");
  EXPECT_EQ(open_descriptors(), before);
}

struct CheckpointCase {
  const char* written;  // letters: delete entries with that id; '|': a checkpoint
  const char* returned;
  friend void PrintTo(const CheckpointCase& c, std::ostream* os) { *os << '"' << c.written << '"'; }
};

class WalCheckpoint : public WalLog, public ::testing::WithParamInterface<CheckpointCase> {};

TEST_P(WalCheckpoint, OnlyEntriesAfterTheLastCheckpointAreReturned) {
  Wal wal = Wal::open(log());
  for (const char* c = GetParam().written; *c; ++c) {
    WalEntry e = *c == '|' ? checkpoint() : WalEntry::delete_node(std::string(1, *c));
    wal.append(e);
  }
  EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), GetParam().returned);
  EXPECT_EQ(deleted_ids(Wal::open(log()).entries_after_checkpoint()), GetParam().returned);
}

INSTANTIATE_TEST_SUITE_P(, WalCheckpoint,
                         ::testing::Values(CheckpointCase{"abc", "abc"},
                                           CheckpointCase{"ab|c|de", "de"},
                                           CheckpointCase{"ab|", ""}, CheckpointCase{"|a", "a"}));

}  // namespace
}  // namespace lorq
