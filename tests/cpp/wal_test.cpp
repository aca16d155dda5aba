// Write-ahead log files: framing on disk, reopening, what a crash mid-append leaves behind versus
// damage, the file header and its epoch and first timestamp, truncation, conversion of version-1
// logs, checkpoints. Payload encoding: wal_payload_test.
#include "storage/wal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "util/bytes.h"
#include "util/file_io.h"
#include "wal_test_support.h"

namespace lorq {
namespace {

using namespace wal_test;
namespace faults = file_io::faults;

// The range constructor takes the characters alone, so no terminating zero gets into the vector:
// "xyz" gives three bytes.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// `a` is taken by value, so a caller's vector stays as it was, and one expected log image can be
// reused to build several damaged ones.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps the order in which the entries were read, so a comparison with a literal list checks
// sequence as well as values.
std::vector<uint64_t> timestamps(const std::vector<WalEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.header.timestamp);
  return out;
}

// The ids of DeleteNode entries, in order; the log tests use them as labels.
std::string deleted_ids(const std::vector<WalEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // A failed expectation here is recorded but does not stop the loop. It also makes the helper a
    // filter check: a checkpoint or an entry of another type among the results fails the test,
    // even if the joined ids would have matched.
    EXPECT_EQ(e.header.entry_type, WalEntryType::DeleteNode);
    out += parse_wal_delete(e.data).id;
  }
  return out;
}

// A stored delete entry labelled `id`.
std::vector<uint8_t> del(char id, uint64_t ts, bool legacy = false) {
  // Type 2 is the stored number of a delete entry. The two nullopt arguments leave the payload
  // checksum and the length at the values that fit the payload; the damage cases below pass
  // explicit numbers there to make an entry contradict itself.
  return raw_entry(2, ts, encode_wal_delete(std::string(1, id)), std::nullopt, std::nullopt,
                   legacy);
}

// Builds a metadata file of zeros with one byte set at offset 24. In the 32-byte layout that is
// the low byte of the epoch, so `legacy_meta(32, 7)` reads back as epoch 7. A file of 24 bytes
// ends just before that field, hence the size check.
std::vector<uint8_t> legacy_meta(size_t size, uint8_t epoch_byte) {
  std::vector<uint8_t> out(size, 0);
  if (size > 24) out[24] = epoch_byte;
  return out;
}

WalEntry checkpoint() {
  WalEntry e;
  e.header.entry_type = WalEntryType::Checkpoint;
  return e;
}

// The offset is that of the bad entry's first byte, counted from the start of the file and so
// including the file header. The closing words about later entries are what set damage apart from
// a torn tail, which is cut off without an error.
std::string damage_at(const fs::path& log, uint64_t offset, const std::string& reason) {
  return "Write-ahead log " + log.string() + " is damaged at offset " + std::to_string(offset) +
         ": " + reason + "; later entries exist";
}

// Damage to the file header is reported without an offset, unlike damage to an entry.
std::string damaged_header(const fs::path& log, const std::string& reason) {
  return "Write-ahead log " + log.string() + " is damaged: " + reason;
}

// Each test gets its own scratch directory through `dir_`. The three paths cover the log, the
// separate metadata file of version-1 logs and the temporary file, so tests can check that neither
// of the last two is left behind.
class WalLog : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "db.wal"; }
  fs::path meta() const { return dir_.path() / "db.wal.meta"; }
  fs::path tmp() const { return dir_.path() / "db.wal.tmp"; }

  void append_deletes(Wal& wal, std::string_view ids) {
    for (char c : ids) {
      // `append` writes the assigned timestamp into the entry it is given, so it needs a named
      // variable and not a temporary.
      WalEntry e = WalEntry::delete_node(std::string(1, c));
      wal.append(e);
    }
  }

  // Runs `op` once to count its fault points, then once per point with a failure injected there,
  // calling `prepare` before every run and `check` with the error after each injected one.
  template <typename Prepare, typename Op, typename Check>
  void at_each_fault_point(Prepare prepare, Op op, Check check) {
    // The counter is reset after `prepare`, so the file operations of the setup are not counted.
    // The same order in the loop, `prepare` and then `arm`, makes fault k land on the k-th
    // operation of `op` itself.
    prepare();
    faults::reset_count();
    op();
    const uint64_t points = faults::count();
    // Without this check an `op` that passes no fault point would skip the loop and the test would
    // succeed without having tried a single failure.
    ASSERT_GT(points, 0u);
    for (uint64_t k = 1; k <= points; ++k) {
      SCOPED_TRACE("fault point " + std::to_string(k) + " of " + std::to_string(points));
      prepare();
      faults::arm(k, faults::Action::Fail);
      // The result is an empty string when `op` completes in spite of the fault, so each `check`
      // has to decide whether that is acceptable.
      const std::string err = error_of([&] { op(); });
      // Disarmed before `check`, because `check` opens and appends to logs itself and must not run
      // into a fault that `op` did not reach.
      faults::disarm();
      check(err);
    }
  }

  ScratchDir dir_;
};

TEST_F(WalLog, CreateWritesTheFileHeaderAndAppendFramesEntriesExactly) {
  Wal wal = Wal::create(log(), 5, 7);
  EXPECT_EQ(wal.path(), log());
  EXPECT_EQ(wal.len(), 0u);
  EXPECT_EQ(wal.next_timestamp(), 7u);
  // An empty log has no maximum timestamp, even though its numbering starts at 7 and not at 0.
  EXPECT_EQ(wal.max_timestamp(), std::nullopt);
  EXPECT_EQ(wal.truncation_epoch(), 5u);
  EXPECT_TRUE(wal.entries_after_checkpoint().empty());

  // The expected header is built field by field to pin the layout on disk: 8 bytes of magic,
  // version, a zero word, epoch, first timestamp, another zero word and the checksum. That is
  // 8+4+4+8+8+4 = 36 bytes covered by the checksum, and 40 bytes with it.
  ByteWriter header;
  header.put_bytes("LORQWAL", 8);  // with its terminating zero byte
  header.put<uint32_t>(2);
  header.put<uint32_t>(0);
  header.put<uint64_t>(5);
  header.put<uint64_t>(7);
  header.put<uint32_t>(0);
  header.put<uint32_t>(static_cast<uint32_t>(crc32(0, header.bytes().data(), 36)));
  EXPECT_EQ(read_file(log()), header.bytes());

  WalEntry e = WalEntry::delete_node("a");
  wal.append(e);
  EXPECT_EQ(e.header.timestamp, 7u);
  EXPECT_EQ(wal.len(), 1u);
  EXPECT_EQ(wal.next_timestamp(), 8u);
  EXPECT_EQ(wal.max_timestamp(), 7u);

  // The entry header is 24 bytes: type, three zeros, timestamp, payload length, payload checksum
  // and header checksum. The payload is 5 bytes, a 4-byte length and the letter. The header
  // checksum covers the 20 bytes before it, which include the payload checksum, so damage to that
  // field shows up as header damage.
  ByteWriter entry;
  entry.put<uint8_t>(2);
  entry.put_zeros(3);
  entry.put<uint64_t>(7);
  entry.put<uint32_t>(5);
  entry.put<uint32_t>(static_cast<uint32_t>(crc32(0, e.data.data(), 5)));
  entry.put<uint32_t>(static_cast<uint32_t>(crc32(0, entry.bytes().data(), 20)));
  put_str(entry, "a");
  EXPECT_EQ(read_file(log()), concat(header.bytes(), entry.bytes()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(WalLog, OpenRequiresAnExistingLog) {
  const std::string err = error_of([&] { Wal::open(log()); });
  // Only the start of the message is compared, since the rest is the system's own error text. The
  // next check shows that a failed open does not create the file.
  EXPECT_EQ(err.rfind("Failed to open " + log().string() + ": ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(WalLog, CreateReplacesWhateverIsThereIncludingOldMetadata) {
  write_file(log(), bytes_of("not a log at all"));
  write_file(meta(), legacy_meta(32, 9));
  Wal wal = Wal::create(log(), 3, 11);
  // The file must equal a fresh empty log byte for byte, so none of the longer or shorter old
  // content may survive. The metadata file goes too; its epoch 9 must not compete with the epoch 3
  // asked for here.
  EXPECT_EQ(read_file(log()), raw_log(3, 11));
  EXPECT_FALSE(fs::exists(meta()));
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
    Wal first = Wal::create(log(), 0, 0);
    // Iterates by reference so that `append` stamps the entries kept in `written`; they get
    // timestamps 0 to 3 in order.
    for (auto& e : written) first.append(e);
    first.sync();
    Wal moved = std::move(first);  // the open file travels with the object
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
  // A second handle opened on the same path sees the new entry at once, while the first is still
  // open and without a sync in between.
  EXPECT_EQ(Wal::open(log()).len(), 5u);
}

TEST_F(WalLog, TimestampsAndEpochContinueAcrossTruncateAndReopen) {
  {
    Wal wal = Wal::create(log(), 0, 0);
    append_deletes(wal, "ab");
    wal.start_sync();
    wal.wait_sync();
    wal.truncate();
    EXPECT_EQ(wal.len(), 0u);
    EXPECT_EQ(wal.max_timestamp(), std::nullopt);
    EXPECT_EQ(wal.next_timestamp(), 2u);
    EXPECT_EQ(wal.truncation_epoch(), 1u);
    // The truncated file is a bare header with epoch 1 and first timestamp 2. Entries a and b used
    // 0 and 1, and the header is now the only place on disk that remembers this.
    EXPECT_EQ(read_file(log()), raw_log(1, 2));

    append_deletes(wal, "c");
    // The background sync follows the new file rather than the closed one.
    EXPECT_EQ(error_of([&] {
                wal.start_sync();
                wal.wait_sync();
              }),
              "");
    const auto got = wal.entries_after_checkpoint();
    EXPECT_EQ(deleted_ids(got), "c");
    EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{2}));
    wal.truncate();
    EXPECT_EQ(wal.truncation_epoch(), 2u);
  }
  // The log is empty now: epoch and numbering both come back from its header.
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), 2u);
  EXPECT_EQ(wal.len(), 0u);
  EXPECT_EQ(wal.next_timestamp(), 3u);
  append_deletes(wal, "d");
  // c took timestamp 2 before the second truncation, so that header stores 3 and d continues from
  // there. If numbering restarted after a reopen, d would reuse a timestamp that had already been
  // given out.
  EXPECT_EQ(timestamps(Wal::open(log()).entries_after_checkpoint()), (std::vector<uint64_t>{3}));
}

TEST_F(WalLog, EntriesOlderThanTheFirstTimestampDoNotTakeNumberingBack) {
  // The header says numbering starts at 10 while the only entry carries 4. The next timestamp is
  // the larger of the header's value and last entry plus one, so it stays 10. The maximum is
  // reported as 9, one below the next, and not as the 4 that is stored.
  write_file(log(), raw_log(0, 10, {del('a', 4)}));
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), 1u);
  EXPECT_EQ(wal.next_timestamp(), 10u);
  EXPECT_EQ(wal.max_timestamp(), 9u);
}

// What reached the disk after the last complete entry when the process died.
struct TornTail {
  const char* name;
  std::vector<uint8_t> tail;
  friend void PrintTo(const TornTail& t, std::ostream* os) { *os << t.name; }
};

// `n` may be at most 40, the size of the whole entry. Its timestamp 3 is the one that would follow
// a, b and c, so the tail looks like a real append that was interrupted.
std::vector<uint8_t> first_bytes_of_next_entry(size_t n) {
  const auto next = raw_entry(2, 3, encode_wal_delete("twelve bytes"));  // 24 + 16 bytes
  return {next.begin(), next.begin() + static_cast<ptrdiff_t>(n)};
}

class WalTornTail : public WalLog, public ::testing::WithParamInterface<TornTail> {};

TEST_P(WalTornTail, ReadStopsCleanlyAndReopenCutsBackSoNewEntriesFollow) {
  uint64_t complete = 0;
  {
    Wal wal = Wal::create(log(), 0, 0);
    append_deletes(wal, "abc");
    complete = fs::file_size(log());
    // The tail is added behind the back of the open log, so the read below has to stop at it by
    // itself. The cut back to `complete` is checked only after reopening.
    append_file(log(), GetParam().tail);
    EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "abc");
  }
  Wal wal = Wal::open(log());
  EXPECT_EQ(fs::file_size(log()), complete);
  EXPECT_EQ(wal.len(), 3u);
  // The partial entry does not use up its timestamp here: its header may name 3, yet 3 is handed
  // out again to d.
  EXPECT_EQ(wal.next_timestamp(), 3u);

  append_deletes(wal, "d");
  const auto got = wal.entries_after_checkpoint();
  EXPECT_EQ(deleted_ids(got), "abcd");
  EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(Wal::open(log()).len(), 4u);
}

// The cuts sit on both sides of the two boundaries in a 40-byte entry: 23 and 24 bytes around the
// end of the header, 39 just before the end of the payload. Seven garbage bytes are too few for a
// header, so they count as torn whatever they contain.
INSTANTIATE_TEST_SUITE_P(
    , WalTornTail,
    ::testing::Values(TornTail{"OneByteOfHeader", first_bytes_of_next_entry(1)},
                      TornTail{"SevenGarbageBytes", {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03}},
                      TornTail{"HeaderShortByOne", first_bytes_of_next_entry(23)},
                      TornTail{"HeaderWithoutPayload", first_bytes_of_next_entry(24)},
                      TornTail{"InsidePayload", first_bytes_of_next_entry(31)},
                      TornTail{"PayloadShortByOne", first_bytes_of_next_entry(39)}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry that fails one check, placed between valid entries or at the end of the log.
struct BadEntry {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reason;
  friend void PrintTo(const BadEntry& b, std::ostream* os) { *os << b.name; }
};

// Flips a single bit and leaves the checksums as they were, so the entry no longer matches one of
// them.
std::vector<uint8_t> with_flipped_bit(std::vector<uint8_t> bytes, size_t at) {
  bytes[at] ^= 0x10;
  return bytes;
}

class WalBadEntry : public WalLog, public ::testing::WithParamInterface<BadEntry> {};

TEST_P(WalBadEntry, FollowedByValidEntriesItIsDamageAndNothingChanges) {
  const auto a = del('a', 0);
  const auto bytes = raw_log(0, 0, {a, GetParam().bytes, del('c', 2)});
  write_file(log(), bytes);
  // The bad entry starts after the 40-byte file header and the 29 bytes of a (24 of header, 5 of
  // payload), so the expected offset is 69. The second half of the test rebuilds the same layout,
  // which is why it can reuse the message.
  const std::string expected = damage_at(log(), kWalFileHeaderSize + a.size(), GetParam().reason);
  EXPECT_EQ(error_of([&] { Wal::open(log()); }), expected);
  // Open must not cut here: that would throw away c, which is still valid. The unchanged bytes
  // show that the refusal comes before anything is written.
  EXPECT_EQ(read_file(log()), bytes);

  // Damage that appears after opening stops replay the same way.
  write_file(log(), raw_log(0, 0, {a}));
  Wal wal = Wal::open(log());
  append_file(log(), GetParam().bytes);
  append_file(log(), del('c', 2));
  EXPECT_EQ(error_of([&] { wal.entries_after_checkpoint(); }), expected);
}

// The same bytes that count as damage in front of a valid entry are cut off when nothing valid
// follows. The reason for the mismatch does not matter, only what comes after it.
TEST_P(WalBadEntry, AsTheLastEntryItIsATornTailAndCutOff) {
  const auto kept = raw_log(0, 0, {del('a', 0)});
  write_file(log(), concat(kept, GetParam().bytes));
  {
    Wal wal = Wal::open(log());
    EXPECT_EQ(wal.len(), 1u);
    EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "a");
  }
  EXPECT_EQ(read_file(log()), kept);
}

// Offset 13 lies in the length field of the header, offset 28 is the letter after the 4-byte
// string length in the payload. In the cases with a wrong length, that length cannot lead to the
// next entry, so c has to be found in some other way for the damage to be reported. The checksum
// of an empty payload is 0, so a stored 1 is a mismatch.
INSTANTIATE_TEST_SUITE_P(
    , WalBadEntry,
    ::testing::Values(
        BadEntry{"HeaderChecksum", with_flipped_bit(del('b', 1), 13),
                 "entry header checksum mismatch"},
        BadEntry{"DataLenOverTheCap", raw_entry(2, 1, {}, 0, kWalMaxDataLen + 1),
                 "entry data_len 104857601 exceeds the maximum 104857600"},
        BadEntry{"PayloadPastTheEnd",
                 raw_entry(2, 1, encode_wal_delete("b"), std::nullopt, 4096),
                 "entry payload of 4096 bytes runs past the end of the file"},
        BadEntry{"PayloadChecksum", with_flipped_bit(del('b', 1), 28),
                 "entry payload checksum mismatch"},
        BadEntry{"EmptyPayloadWithAChecksum", raw_entry(100, 1, {}, 1),
                 "entry payload checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalLog, AFlippedBitAnywhereInAnEntryIsFound) {
  const auto a = del('a', 0);
  const auto b = raw_entry(1, 1, encode_wal_insert("b", std::vector<float>{1.5f}, R"({"k":2})"));
  const auto c = del('c', 2);
  const auto good = raw_log(0, 0, {a, b, c});
  const uint64_t b_at = kWalFileHeaderSize + a.size();
  for (size_t i = 0; i < b.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i) + " of the middle entry");
    auto bytes = good;
    // The bit position moves with the byte index, so bits 0 to 7 take turns. Offsets 0 to 23 hit
    // the header, including both checksum fields, and are reported as header damage; later offsets
    // hit the payload.
    bytes[b_at + i] ^= static_cast<uint8_t>(1u << (i % 8));
    write_file(log(), bytes);
    const char* reason = i < kWalEntryHeaderSize ? "entry header checksum mismatch"
                                                 : "entry payload checksum mismatch";
    EXPECT_EQ(error_of([&] { Wal::open(log()); }), damage_at(log(), b_at, reason));
    EXPECT_EQ(read_file(log()), bytes);
  }
  const auto ab = raw_log(0, 0, {a, b});
  for (size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i) + " of the last entry");
    auto bytes = good;
    // `ab.size()` is where c begins in `good`. Damage to the last entry costs only that entry: the
    // open succeeds and the file shrinks to exactly a and b.
    bytes[ab.size() + i] ^= static_cast<uint8_t>(1u << (i % 8));
    write_file(log(), bytes);
    EXPECT_EQ(Wal::open(log()).len(), 2u);
    EXPECT_EQ(read_file(log()), ab);
  }
}

// A file header that cannot be trusted: open refuses the log and leaves the file alone.
struct BadHeader {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string reason;  // after "is damaged: "
  friend void PrintTo(const BadHeader& b, std::ostream* os) { *os << b.name; }
};

// The entry's timestamp 9 equals the first timestamp in the header, as in a log that had been
// truncated and then received one append.
std::vector<uint8_t> good_log() { return raw_log(3, 9, {del('a', 9)}); }

std::vector<uint8_t> log_cut_to(size_t n) {
  auto bytes = good_log();
  bytes.resize(n);
  return bytes;
}

std::vector<uint8_t> log_with_zeroed_header() {
  auto bytes = good_log();
  std::fill(bytes.begin(), bytes.begin() + kWalFileHeaderSize, 0);
  return bytes;
}

class WalBadHeader : public WalLog, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(WalBadHeader, OpenThrowsNamingTheFileAndChangesNothing) {
  write_file(log(), GetParam().bytes);
  // A metadata file is present, as it would be for a version-1 log. It must survive, since a bad
  // header must not send the file down the conversion path, which would remove the metadata and
  // rewrite the log.
  write_file(meta(), legacy_meta(32, 1));
  EXPECT_EQ(error_of([&] { Wal::open(log()); }), damaged_header(log(), GetParam().reason));
  EXPECT_EQ(read_file(log()), GetParam().bytes);
  EXPECT_TRUE(fs::exists(meta()));
  EXPECT_FALSE(fs::exists(tmp()));
}

// The shortest cuts keep only part of the magic or nothing but the magic, and still count as a cut
// header, not as an older log. The last case is a bare version-2 entry with no file header: it is
// recognised by its entry format and refused instead of being converted as version 1.
INSTANTIATE_TEST_SUITE_P(
    , WalBadHeader,
    ::testing::Values(
        BadHeader{"CutInsideTheMagic", log_cut_to(3), "file shorter than its header"},
        BadHeader{"CutAfterTheMagic", log_cut_to(8), "file shorter than its header"},
        BadHeader{"CutBeforeTheChecksum", log_cut_to(39), "file shorter than its header"},
        BadHeader{"Zeroed", log_with_zeroed_header(), "unrecognised file header"},
        BadHeader{"Missing", del('a', 0),
                  "no valid file header, yet it holds version-2 entries"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalLog, AFlippedBitAnywhereInTheFileHeaderIsFound) {
  for (size_t i = 0; i < kWalFileHeaderSize; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    auto bytes = good_log();
    bytes[i] ^= static_cast<uint8_t>(1u << (i % 8));
    write_file(log(), bytes);
    // Bytes 0 to 7 are the magic, which is checked first. A flip in the version field, bytes 8 to
    // 11, is reported as a checksum mismatch and not as an unsupported version, so the checksum is
    // verified before the version is believed.
    const char* reason = i < 8 ? "unrecognised file header" : "header checksum mismatch";
    EXPECT_EQ(error_of([&] { Wal::open(log()); }), damaged_header(log(), reason));
    EXPECT_EQ(read_file(log()), bytes);
  }
}

TEST_F(WalLog, ANewerFormatVersionIsRefused) {
  auto bytes = good_log();
  bytes[8] = 3;
  // The checksum is recomputed over the first 36 bytes and stored behind them. Otherwise the
  // changed version would be reported as a damaged header and the version check would never be
  // reached.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, bytes.data(), 36));
  std::memcpy(bytes.data() + 36, &crc, 4);
  write_file(log(), bytes);
  EXPECT_EQ(error_of([&] { Wal::open(log()); }),
            "Write-ahead log " + log().string() + " has unsupported format version 3");
  EXPECT_EQ(read_file(log()), bytes);
}

TEST_F(WalLog, UnknownTypeIsSkippedNotCountedAndKeptInPlace) {
  // The unknown entry sits between two known ones, so reading has to step over it by its length to
  // reach b. Its timestamp 50 would push numbering to 51 if it counted.
  const auto bytes = raw_log(0, 0, {del('a', 0), raw_entry(9, 50, bytes_of("xyz")), del('b', 1)});
  write_file(log(), bytes);

  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.len(), 2u);
  EXPECT_EQ(wal.next_timestamp(), 2u);  // its timestamp 50 does not count either
  EXPECT_EQ(read_file(log()), bytes);
  append_deletes(wal, "c");
  EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "abc");
}

TEST_F(WalLog, FailedAppendCutsThePartialEntryAndUsesUpItsTimestamp) {
  Wal wal = Wal::create(log(), 0, 0);
  append_deletes(wal, "a");
  const uint64_t before = fs::file_size(log());
  const std::vector<float> vec(64, 1.0f);
  WalEntry big = WalEntry::insert_node("big", vec, "");

  // A file-size limit just past the end lets the write stop part-way, then fail.
  std::string err;
  {
    // The entry is a 24-byte header and a payload with 256 bytes of floats, so a limit 30 bytes
    // past the end lets the header and the first 6 payload bytes through before the write fails.
    // The size check afterwards proves that these 30 bytes were removed again.
    const test_support::FileSizeLimit limit(before + 30);
    err = error_of([&] { wal.append(big); });
  }
  EXPECT_EQ(err, "write-ahead log: write failed: File too large");
  EXPECT_EQ(fs::file_size(log()), before);
  EXPECT_EQ(big.header.timestamp, 1u);

  // A failure injected before the write leaves the file alone just the same.
  faults::arm(1, faults::Action::Fail);
  EXPECT_EQ(error_of([&] { append_deletes(wal, "b"); }),
            "injected fault at write of " + log().string());
  EXPECT_EQ(fs::file_size(log()), before);
  // Timestamp 1 went to `big` and 2 to b, and neither is given out again, so c gets 3. The count
  // stays 1 because only stored entries are counted.
  EXPECT_EQ(wal.next_timestamp(), 3u);
  EXPECT_EQ(wal.len(), 1u);

  append_deletes(wal, "c");
  const auto got = wal.entries_after_checkpoint();
  EXPECT_EQ(deleted_ids(got), "ac");
  EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 3}));
}

TEST_F(WalLog, OversizedPayloadIsRefusedBeforeUsingATimestamp) {
  Wal wal = Wal::create(log(), 0, 0);
  WalEntry e;
  e.header.entry_type = WalEntryType::InsertNode;
  // One byte over the 100 MiB cap. Unlike a failed write, this refusal comes before a timestamp is
  // assigned, so the next one is still 0 and the file holds only its header.
  e.data.assign(size_t{kWalMaxDataLen} + 1, 0);
  EXPECT_EQ(error_of([&] { wal.append(e); }),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  EXPECT_EQ(wal.next_timestamp(), 0u);
  EXPECT_EQ(fs::file_size(log()), kWalFileHeaderSize);
}

TEST_F(WalLog, LargeLogReadsBackAcrossChunkBoundaries) {
  // Payloads of many odd sizes put headers across every read boundary; a few exceed a whole read
  // chunk. Everything must come back byte for byte, before and after reopening.
  std::vector<WalEntry> written;
  std::vector<float> big(400000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  {
    Wal wal = Wal::create(log(), 0, 0);
    for (size_t i = 0; i < 3000; ++i) {
      // Entries 500, 1500 and 2500 carry 1.6 MB of floats each. The others have an id of 1 + (i *
      // 7) % 997 letters, so between 1 and 997; for i = 143 that is 1 + 1001 % 997 = 5.
      WalEntry e = i % 1000 == 500 ? WalEntry::insert_node("big", big, "")
                                   : WalEntry::delete_node(std::string(1 + i * 7 % 997, 'x'));
      wal.append(e);
      // Saved after `append`. The move leaves `e` empty, which is harmless because a new one is
      // built in the next round.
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
  // the first read window (64 KiB when opening, 1 MiB when reading back; both start after the
  // file header).
  for (uint64_t window : {uint64_t{64} << 10, uint64_t{1} << 20}) {
    for (uint64_t before : {1, 10, 23, 24, 25}) {
      SCOPED_TRACE(std::to_string(window) + " - " + std::to_string(before));
      // Subtracting the entry's own header makes the first entry exactly `window - before` bytes
      // long. With 24 the second header ends right at the window's edge, with 23 one byte of it
      // falls outside, and with 1 only its first byte is inside. The filler is no valid insert
      // payload; the log returns payloads without parsing them.
      const std::vector<uint8_t> filler(window - before - kWalEntryHeaderSize, 0x5a);
      const auto bytes =
          raw_log(0, 0, {raw_entry(1, 0, filler), del('b', 1), del('c', 2)});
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
  // Listing the directory opens a descriptor of its own, which is counted too. As this happens in
  // each call, comparing two results still gives the right difference. It relies on the proc
  // filesystem of Linux.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(WalLog, FilesAreClosedOnDestructionMoveTruncateAndFailedOpen) {
  const size_t before = open_descriptors();
  {
    Wal wal = Wal::create(log(), 0, 0);
    Wal other = std::move(wal);
    wal = Wal::open(log());  // assigning over a moved-from log
    other = std::move(wal);  // closes what `other` held
    other.truncate();        // closes the replaced file
    // Two logs were opened and one file was replaced, yet only the descriptor held by `other` may
    // remain. `wal` has been moved from and holds none.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);

  write_file(log(), log_with_zeroed_header());
  EXPECT_NE(error_of([&] { Wal::open(log()); }), "");
  // The constructor path that throws has to close the file as well, or each refused log would cost
  // a descriptor.
  EXPECT_EQ(open_descriptors(), before);
}

struct CheckpointCase {
  const char* written;  // letters: delete entries with that id; '|': a checkpoint
  const char* returned;
  friend void PrintTo(const CheckpointCase& c, std::ostream* os) { *os << '"' << c.written << '"'; }
};

class WalCheckpoint : public WalLog, public ::testing::WithParamInterface<CheckpointCase> {};

TEST_P(WalCheckpoint, OnlyEntriesAfterTheLastCheckpointAreReturned) {
  Wal wal = Wal::create(log(), 0, 0);
  for (const char* c = GetParam().written; *c; ++c) {
    WalEntry e = *c == '|' ? checkpoint() : WalEntry::delete_node(std::string(1, *c));
    wal.append(e);
  }
  // Checked on the live log and again after reopening, since the position of the last checkpoint
  // has to be found from the file alone in the second case.
  EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), GetParam().returned);
  EXPECT_EQ(deleted_ids(Wal::open(log()).entries_after_checkpoint()), GetParam().returned);
}

INSTANTIATE_TEST_SUITE_P(, WalCheckpoint,
                         ::testing::Values(CheckpointCase{"abc", "abc"},
                                           CheckpointCase{"ab|c|de", "de"},
                                           CheckpointCase{"ab|", ""}, CheckpointCase{"|a", "a"}));

// ---- crash safety: a failure at every fault point ----

TEST_F(WalLog, TruncateLeavesEitherTheOldLogOrTheNewOneAndFollowsIt) {
  std::optional<Wal> wal;
  bool saw_old = false;
  bool saw_new = false;
  at_each_fault_point(
      [&] {
        // The log of the previous round is closed before its file is replaced. The metadata file
        // is written last because `create` would remove it.
        wal.reset();
        wal = Wal::create(log(), 4, 0);
        append_deletes(*wal, "ab");
        write_file(meta(), legacy_meta(32, 99));  // a leftover the truncation also removes
      },
      [&] { wal->truncate(); },
      [&](const std::string& err) {
        // An empty error is allowed: a fault may hit a step whose failure does not undo the
        // truncation. What must hold in each case is checked below, whatever `truncate` reported.
        EXPECT_TRUE(err.empty() || err.rfind("injected fault at ", 0) == 0) << err;
        EXPECT_FALSE(fs::exists(tmp()));
        {
          Wal again = Wal::open(log());
          if (again.truncation_epoch() == 4) {
            saw_old = true;
            EXPECT_EQ(deleted_ids(again.entries_after_checkpoint()), "ab");
          } else {
            saw_new = true;
            EXPECT_EQ(again.truncation_epoch(), 5u);
            EXPECT_EQ(again.len(), 0u);
          }
          // Both outcomes continue at 2: the old log because a and b used 0 and 1, the new one
          // because its header says so.
          EXPECT_EQ(again.next_timestamp(), 2u);
          // The open log agrees with the file at its path, and its appends land there.
          EXPECT_EQ(wal->truncation_epoch(), again.truncation_epoch());
          EXPECT_EQ(wal->len(), again.len());
        }
        // Had the open log kept writing to a file that is no longer at the path, z would be
        // missing when the path is opened again.
        append_deletes(*wal, "z");
        const auto got = Wal::open(log()).entries_after_checkpoint();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(parse_wal_delete(got.back().data).id, "z");
        EXPECT_EQ(got.back().header.timestamp, 2u);
      });
  // Without these two checks the test would also pass if the faults only ever hit one side of the
  // switch from the old file to the new.
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST_F(WalLog, CuttingATornTailFailsWithoutLosingEntries) {
  const auto kept = raw_log(0, 0, {del('a', 0), del('b', 1)});
  at_each_fault_point([&] { write_file(log(), concat(kept, first_bytes_of_next_entry(30))); },
                      [&] { Wal::open(log()); },
                      [&](const std::string& err) {
                        // Stricter than the truncation test: here each fault must surface as an
                        // error from `open`. The next open, without a fault, then finishes the cut
                        // and gets back exactly the two complete entries.
                        EXPECT_EQ(err.rfind("injected fault at ", 0), 0u) << err;
                        Wal wal = Wal::open(log());
                        EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "ab");
                        EXPECT_EQ(read_file(log()), kept);
                      });
}

// ---- version-1 logs ----

TEST_F(WalLog, OlderLogIsConvertedWithItsEntriesTimestampsAndEpoch) {
  // The last argument selects the version-1 entry format. The 12345 below is a payload checksum
  // that does not fit b.
  const auto unknown = raw_entry(9, 50, bytes_of("xyz"), std::nullopt, std::nullopt, true);
  const auto damaged_b = raw_entry(2, 1, encode_wal_delete("b"), 12345, std::nullopt, true);
  auto legacy = concat(del('a', 0, true), unknown);
  legacy = concat(legacy, damaged_b);
  legacy = concat(legacy, del('c', 2, true));
  legacy = concat(legacy, first_bytes_of_next_entry(10));  // torn tail
  write_file(log(), legacy);
  write_file(meta(), legacy_meta(32, 7));

  // Entries with a wrong checksum were never replayed: they are dropped, their timestamps stay
  // used.
  const auto converted =
      raw_log(7, 3, {del('a', 0), raw_entry(9, 50, bytes_of("xyz")), del('c', 2)});
  {
    Wal wal = Wal::open(log());
    EXPECT_EQ(wal.truncation_epoch(), 7u);
    EXPECT_EQ(wal.len(), 2u);
    EXPECT_EQ(wal.next_timestamp(), 3u);
    const auto got = wal.entries_after_checkpoint();
    EXPECT_EQ(deleted_ids(got), "ac");
    EXPECT_EQ(timestamps(got), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(read_file(log()), converted);
    EXPECT_FALSE(fs::exists(meta()));
    append_deletes(wal, "d");
  }
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), 7u);
  EXPECT_EQ(timestamps(wal.entries_after_checkpoint()), (std::vector<uint64_t>{0, 2, 3}));
}

struct MetaLayout {
  const char* name;
  std::optional<std::vector<uint8_t>> content;  // nullopt: no metadata file
  uint64_t epoch;
  friend void PrintTo(const MetaLayout& m, std::ostream* os) { *os << m.name; }
};

class WalOlderMeta : public WalLog, public ::testing::WithParamInterface<MetaLayout> {};

TEST_P(WalOlderMeta, AnEmptyOlderLogTakesItsEpochOnlyFromTheCurrentMetaLayout) {
  // An empty file counts as a version-1 log without entries, while a file with a few bytes of the
  // magic is refused as damaged.
  write_file(log(), {});
  if (GetParam().content) write_file(meta(), *GetParam().content);
  Wal wal = Wal::open(log());
  EXPECT_EQ(wal.truncation_epoch(), GetParam().epoch);
  EXPECT_EQ(wal.next_timestamp(), 0u);
  EXPECT_EQ(read_file(log()), raw_log(GetParam().epoch, 0));
  // The metadata file is removed even when its size was wrong and its epoch was not used.
  EXPECT_FALSE(fs::exists(meta()));
}

// Only a file of exactly 32 bytes supplies an epoch. The 31-byte case is filled with 0xff and the
// 40-byte case holds a 7 at the usual offset, so reading an epoch from either would give a value
// other than the expected 0.
INSTANTIATE_TEST_SUITE_P(, WalOlderMeta,
                         ::testing::Values(MetaLayout{"Missing", std::nullopt, 0},
                                           MetaLayout{"Empty", std::vector<uint8_t>{}, 0},
                                           MetaLayout{"OlderLayout24Bytes", legacy_meta(24, 0), 0},
                                           MetaLayout{"Current", legacy_meta(32, 7), 7},
                                           MetaLayout{"OneByteShort",
                                                      std::vector<uint8_t>(31, 0xff), 0},
                                           MetaLayout{"TooLong", legacy_meta(40, 7), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An oversized length in the last entry of a version-2 log is cut off as a torn tail; in a
// version-1 log it stops the conversion. Both the log and its metadata must then stay as they
// were, so that no epoch or entry is lost.
TEST_F(WalLog, OlderLogWithASuspiciousLengthIsRefusedUnchanged) {
  const auto bytes =
      concat(del('a', 0, true), raw_entry(1, 1, {}, 0, kWalMaxDataLen + 1, true));
  write_file(log(), bytes);
  write_file(meta(), legacy_meta(32, 7));
  EXPECT_EQ(error_of([&] { Wal::open(log()); }),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  EXPECT_EQ(read_file(log()), bytes);
  EXPECT_EQ(read_file(meta()), legacy_meta(32, 7));
}

TEST_F(WalLog, ConversionFailingAtAnyStepLosesNeitherEntriesNorEpoch) {
  const auto legacy = concat(del('a', 0, true), del('b', 1, true));
  at_each_fault_point(
      [&] {
        write_file(log(), legacy);
        write_file(meta(), legacy_meta(32, 7));
      },
      [&] { Wal::open(log()); },
      [&](const std::string& err) {
        EXPECT_TRUE(err.empty() || err.rfind("injected fault at ", 0) == 0) << err;
        EXPECT_FALSE(fs::exists(tmp()));
        Wal wal = Wal::open(log());
        // The epoch exists only in the metadata file until the converted log is in place. Removing
        // that file first would lose the 7 if the next step failed.
        EXPECT_EQ(wal.truncation_epoch(), 7u);
        EXPECT_EQ(wal.next_timestamp(), 2u);
        EXPECT_EQ(deleted_ids(wal.entries_after_checkpoint()), "ab");
        // Whether the failed attempt stopped before or after the switch, the second open ends with
        // the same bytes, so conversion can be repeated from either state.
        EXPECT_EQ(read_file(log()), raw_log(7, 2, {del('a', 0), del('b', 1)}));
      });
}

}  // namespace
}  // namespace lorq
