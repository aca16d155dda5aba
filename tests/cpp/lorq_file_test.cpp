// The database file handle: creation, opening with its integrity checks, locking and rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/file.h"
#include "util/crc.h"
#include "store_fixtures.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

// Expected for files too short to hold a header and footer as well as for a damaged footer, so
// these cases cannot be told apart by their message.
constexpr char kFooterMessage[] =
    "Invalid or missing LorqFooter. Legacy V1 files are no longer supported.";

// Writes the given records as one full commit and leaves the settings in the request untouched.
// The request is moved into the file, so a new one is built for every call.
void commit(LorqFile& file, const RecordStore& records) {
  CommitRequest request;
  fill_commit_rows(records, request);
  file.commit(std::move(request));
}

// Gives each test its own directory, named after the process and the test, so that parallel runs
// do not share a database. SetUp also removes what an aborted run with the same process id may
// have left behind.
class LorqFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised names hold a '/', which would nest the directory in one left behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("lorq_file_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_ = LorqPaths::resolve((dir_ / "db").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<uint8_t> read_file() const {
    std::ifstream in(paths_.lorq, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Truncating matters for the damage cases that shorten the file; otherwise the old tail would
  // remain after the new bytes.
  void write_file(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(paths_.lorq, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A database file holding two records, written by a full rewrite.
  void make_database() {
    // The handle goes out of scope when this function returns, which releases the lock and lets
    // the caller open the file.
    auto file = LorqFile::create(paths_, 2, DatabaseSettings{});
    RecordStore records(2);
    const std::vector<float> v = {1.0f, 2.0f};
    records.set("a", v, Json{{"k", 1}});
    records.set("b", v, std::nullopt);
    commit(*file, records);
  }

  fs::path dir_;
  LorqPaths paths_;
};


// The extension is added unless the name already ends in it after a non-empty stem. That is why
// "a.lorq" stays as it is, while ".lorq" alone counts as a stem and gets a second one.
TEST_F(LorqFileTest, PathsOfBothSpellingsAreTheSame) {
  const auto plain = LorqPaths::resolve((dir_ / "db").string());
  const auto with_ext = LorqPaths::resolve((dir_ / "db.lorq").string());
  EXPECT_EQ(plain.lorq, with_ext.lorq);
  EXPECT_EQ(plain.wal, with_ext.wal);
  EXPECT_EQ(plain.segments, with_ext.segments);
  EXPECT_EQ(plain.wal.filename(), "db.wal");
  EXPECT_EQ(compute_lorq_path("x/.lorq"), "x/.lorq.lorq");
  EXPECT_EQ(compute_lorq_path("x/a.lorq"), "x/a.lorq");
  EXPECT_EQ(compute_lorq_path("x/a.lorqq"), "x/a.lorqq.lorq");
  EXPECT_TRUE(plain.lorq.is_absolute());
}

// Settings are written on two paths, by create and by a commit that carries new ones, and each is
// checked by opening the file again. The scopes end the previous handle first, since its lock
// would make the next open fail.
TEST_F(LorqFileTest, SettingsAreKeptByCreateAndByEveryCommit) {
  DatabaseSettings settings;
  settings.metric = Metric::Cosine;
  settings.m = 24;
  settings.ef_construction = 200;
  settings.ef_search = 64;
  settings.quantization = true;
  { LorqFile::create(paths_, 8, settings); }
  {
    const auto file = LorqFile::open(paths_);
    EXPECT_EQ(file->dimensions(), 8u);
    EXPECT_EQ(file->settings(), settings);
    EXPECT_EQ(file->header().hnsw_m, 24u);  // the header page carries them too
    EXPECT_EQ(file->header().quantization, QuantizationCode::Sq8);
    EXPECT_EQ(file->get_config("quantization"), 1u);
    EXPECT_TRUE(file->manifest_wal_replay_cutoff().has_value());
  }
  settings.ef_search = 32;
  settings.quantization = false;
  {
    auto file = LorqFile::open(paths_);
    RecordStore records(8);
    CommitRequest request;
    fill_commit_rows(records, request);
    request.settings = settings;
    file->commit(std::move(request));
  }
  const auto file = LorqFile::open(paths_);
  EXPECT_EQ(file->settings(), settings);
  // A false quantization setting is stored as a missing key, not as 0.
  EXPECT_EQ(file->get_config("quantization"), std::nullopt);
}

// Record "b" has no metadata, so the manifest holds no entry for its index at all. The epoch of 1
// comes from the single commit, and the missing temporary file shows that the rewrite finished
// with its rename.
TEST_F(LorqFileTest, RewriteRoundTripsRecordsAndTruncatesTheLog) {
  make_database();
  const auto file = LorqFile::open(paths_);
  const auto& m = file->manifest();
  EXPECT_EQ(m.id_to_index.at("a"), 0u);
  EXPECT_EQ(m.index_to_id.at(1), "b");
  EXPECT_EQ(m.metadata.at(0), R"({"k":1})");
  EXPECT_EQ(m.metadata.count(1), 0u);
  EXPECT_EQ(file->get_config("count"), 2u);
  EXPECT_EQ(file->get_config("manifest_wal_max_ts"), std::nullopt);
  EXPECT_EQ(file->wal().truncation_epoch(), 1u);
  EXPECT_FALSE(fs::exists(paths_.lorq.string() + ".tmp"));
}

// One way to spoil a valid file and the error that open must report for it. The function is a
// plain pointer, so the lambdas in the table cannot capture anything.
struct Damage {
  const char* name;
  void (*apply)(std::vector<uint8_t>&);
  const char* message;
};

class LorqFileDamageTest : public LorqFileTest, public ::testing::WithParamInterface<Damage> {};

void set_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// Rewrites the footer's manifest offset (and its CRC) so that only the manifest checks can fail.
void point_manifest_at(std::vector<uint8_t>& b, uint64_t offset) {
  // The footer is the last 64 bytes: the manifest offset sits at byte 8, and the CRC over the
  // first 60 bytes fills the last four.
  const size_t f = b.size() - 64;
  set_u64(b, f + 8, offset);
  const uint32_t crc = crc32_ieee(b.data() + f, 60);
  std::memcpy(&b[f + 60], &crc, 4);
}

// The header page and footer need 4096 + 64 = 4160 bytes, so 4159 is one too few. The manifest
// starts at 8192 with an 8-byte header that begins with the length; 0x7F in that field's top byte
// claims about 2 GB. An offset 4 bytes before the end leaves no room for the header, and
// UINT64_MAX - 3 plus 8 wraps round to 4.
const Damage kDamages[] = {
    {"Empty", [](std::vector<uint8_t>& b) { b.clear(); }, kFooterMessage},
    {"OneShortOfHeaderAndFooter", [](std::vector<uint8_t>& b) { b.resize(4159); }, kFooterMessage},
    {"FooterByte", [](std::vector<uint8_t>& b) { b[b.size() - 64 + 20] ^= 1; }, kFooterMessage},
    {"FooterCrc", [](std::vector<uint8_t>& b) { b[b.size() - 1] ^= 1; }, kFooterMessage},
    {"Magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "Invalid magic bytes"},
    {"ManifestByte", [](std::vector<uint8_t>& b) { b[8192 + 8 + 3] ^= 0x40; },
     "Manifest CRC mismatch - data may be corrupted"},
    {"ManifestLength", [](std::vector<uint8_t>& b) { b[8192] += 1; },
     "Manifest CRC mismatch - data may be corrupted"},
    {"ManifestLengthPastEnd", [](std::vector<uint8_t>& b) { b[8192 + 3] = 0x7F; },
     "Manifest data out of bounds"},
    {"OffsetPastEnd", [](std::vector<uint8_t>& b) { point_manifest_at(b, b.size() - 4); },
     "Manifest header out of bounds"},
    {"OffsetOverflow", [](std::vector<uint8_t>& b) { point_manifest_at(b, UINT64_MAX - 3); },
     "Manifest offset overflow"},
};

// Damage is applied to a closed file, then the database is built again over it. That second build
// would fail if the refused open still held the lock.
TEST_P(LorqFileDamageTest, OpenRefusesWithItsMessage) {
  make_database();
  auto bytes = read_file();
  GetParam().apply(bytes);
  write_file(bytes);
  EXPECT_EQ(error_of([&] { LorqFile::open(paths_); }), GetParam().message);
  // A refused open releases the lock: the file can be opened once repaired.
  make_database();
  EXPECT_NO_THROW(LorqFile::open(paths_));
}

INSTANTIATE_TEST_SUITE_P(Cases, LorqFileDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A commit replaces the database file by a rename, so a lock tied only to the old file would be
// lost with it. The attempts after each of three commits show that it is still held, and that it
// also keeps out a second handle in the same process.
TEST_F(LorqFileTest, LockIsHeldAcrossRewrites) {
  make_database();
  auto file = LorqFile::open(paths_);
  RecordStore records(2);
  for (int i = 0; i < 3; ++i) {
    commit(*file, records);
    EXPECT_EQ(error_of([&] { LorqFile::open(paths_); }), "Database is locked by another process");
    EXPECT_EQ(error_of([&] { LorqFile::create(paths_, 0, DatabaseSettings{}); }),
              "Database is locked by another process");
  }
  file.reset();
  EXPECT_NO_THROW(LorqFile::open(paths_));
}

TEST_F(LorqFileTest, FailedRewriteLeavesTheOldFileValid) {
  make_database();
  auto file = LorqFile::open(paths_);
  const auto before = read_file();
  // A directory where the temporary file would go makes the rewrite fail before the rename.
  fs::create_directory(paths_.lorq.string() + ".tmp");
  RecordStore records(2);
  // Any message will do here; the test only needs the commit to fail. The empty record set would
  // have changed the file, so equal bytes afterwards show that nothing was written to it.
  EXPECT_NE(error_of([&] { commit(*file, records); }), "");
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(file->wal().truncation_epoch(), 1u);  // the log was not truncated
}

}  // namespace
}  // namespace lorq
