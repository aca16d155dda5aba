// Damaged files of a database on disk: each file missing, empty, cut short or with one byte
// flipped in its header and in its body. Each case either refuses the open with an error naming
// the damage, leaving every file as it was, or recovers from a redundant copy (a damaged segment
// file is rebuilt from the records) with every record intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error_capture.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

using Bytes = std::vector<char>;

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

std::map<fs::path, Bytes> snapshot_files(const fs::path& dir) {
  std::map<fs::path, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path()] = read_bytes(e.path());
  }
  return out;
}

std::vector<float> vec(int i) {
  return {static_cast<float>(i), static_cast<float>(i % 5), 0.5f, static_cast<float>(-i)};
}

enum class File { Database, Log, Vectors, Segment };
enum class Harm { Missing, Empty, Truncated, HeaderByte, BodyByte };

struct Case {
  File file;
  Harm harm;
  const char* expected;  // a substring of the open's error; nullptr: opens with every record
};

const char* file_name(File f) {
  switch (f) {
    case File::Database: return "database";
    case File::Log: return "log";
    case File::Vectors: return "vectors";
    case File::Segment: return "segment";
  }
  return "";
}

const char* harm_name(Harm h) {
  switch (h) {
    case Harm::Missing: return "missing";
    case Harm::Empty: return "empty";
    case Harm::Truncated: return "truncated";
    case Harm::HeaderByte: return "header_byte";
    case Harm::BodyByte: return "body_byte";
  }
  return "";
}

const Case kCases[] = {
    {File::Database, Harm::Missing, "is missing or empty while other files"},
    {File::Database, Harm::Empty, "is missing or empty while other files"},
    {File::Database, Harm::Truncated, "Invalid or missing LorqFooter"},
    {File::Database, Harm::HeaderByte, "Header page checksum mismatch"},
    {File::Database, Harm::BodyByte, "Manifest CRC mismatch"},
    {File::Log, Harm::Missing, "db.wal is missing"},
    {File::Log, Harm::Empty, "db.wal is empty"},
    {File::Log, Harm::HeaderByte, "db.wal is damaged"},
    {File::Log, Harm::BodyByte, "db.wal is damaged at offset"},
    {File::Vectors, Harm::Missing, "is missing"},
    {File::Vectors, Harm::Empty, "is truncated"},
    {File::Vectors, Harm::Truncated, "is truncated"},
    {File::Vectors, Harm::HeaderByte, "checksum mismatch"},
    {File::Vectors, Harm::BodyByte, "checksum mismatch"},
    {File::Segment, Harm::Missing, nullptr},
    {File::Segment, Harm::Empty, nullptr},
    {File::Segment, Harm::Truncated, nullptr},
    {File::Segment, Harm::HeaderByte, nullptr},
    {File::Segment, Harm::BodyByte, nullptr},
};

class StorageDamageTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("lorq_damage_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // 150 records saved by a flush (raw vectors and graph segments), then five single writes and a
  // delete that only the log holds.
  void make_database() {
    VectorStore store =
        VectorStore::open_with_options(path_, VectorStoreOptions{}.set_dimensions(4));
    std::vector<BatchItem> items;
    for (int i = 0; i < 150; ++i) items.push_back({"r" + std::to_string(i), vec(i), Json{{"i", i}}});
    store.set_batch(std::move(items));
    store.flush();
    for (int i = 150; i < 155; ++i) store.set("r" + std::to_string(i), vec(i), Json{{"i", i}});
    const std::string gone[] = {"r3"};
    store.delete_batch(gone);
  }

  fs::path target(File f) const {
    const LorqPaths paths = LorqPaths::resolve(path_);
    switch (f) {
      case File::Database: return paths.lorq;
      case File::Log: return paths.wal;
      case File::Vectors: {
        const auto files = paths.vecs_files();
        return files.empty() ? fs::path() : files.front().second;
      }
      case File::Segment:
        for (const auto& e : fs::directory_iterator(paths.segments)) {
          if (e.path().extension() == ".bin") return e.path();
        }
    }
    return {};
  }

  // Header bytes: the first bytes of the file; body bytes: the middle of what follows (for the
  // log, inside its first entry, which later entries follow).
  static void harm(const fs::path& p, Harm h, File f) {
    if (h == Harm::Missing) {
      fs::remove(p);
      return;
    }
    Bytes b = read_bytes(p);
    ASSERT_GT(b.size(), 100u);
    switch (h) {
      case Harm::Empty: b.clear(); break;
      case Harm::Truncated: b.resize(b.size() / 2); break;
      case Harm::HeaderByte: b[f == File::Database ? 10 : 4] ^= 0x20; break;
      case Harm::BodyByte: b[f == File::Log ? 40 + 30 : b.size() / 2] ^= 0x20; break;
      case Harm::Missing: break;
    }
    write_bytes(p, b);
  }

  fs::path dir_;
  std::string path_;
};

TEST_P(StorageDamageTest, GivesItsErrorOrRecovers) {
  const Case& c = GetParam();
  make_database();
  const fs::path p = target(c.file);
  ASSERT_FALSE(p.empty());
  harm(p, c.harm, c.file);
  const auto before = snapshot_files(dir_);

  if (c.expected) {
    const std::string err = error_of([&] { VectorStore::open(path_); });
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_EQ(snapshot_files(dir_), before) << "a refused open changed files on disk";
    return;
  }
  const VectorStore store = VectorStore::open(path_);
  EXPECT_EQ(store.len(), 154u);
  EXPECT_FALSE(store.contains("r3"));
  for (int i : {0, 77, 149, 152, 154}) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(store.contains(id)) << id;
    EXPECT_EQ(store.get(id)->first, vec(i));
    EXPECT_EQ(store.get(id)->second, (Json{{"i", i}}));
    EXPECT_EQ(store.search_with_options(vec(i), 1).at(0).id, id);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StorageDamageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return std::string(file_name(info.param.file)) + "_" +
                                  harm_name(info.param.harm);
                         });

// Without a database file, a log alone is replayed into a new database, as after a crash while
// the database was being created.
TEST_F(StorageDamageTest, LogAloneIsReplayedIntoANewDatabase) {
  {
    VectorStore store =
        VectorStore::open_with_options(path_, VectorStoreOptions{}.set_dimensions(4));
    store.set("a", vec(1), Json{{"k", 1}});
    store.set("b", vec(2), std::nullopt);
  }
  for (const bool empty_file : {false, true}) {
    if (empty_file) {
      write_bytes(LorqPaths::resolve(path_).lorq, {});
    } else {
      fs::remove(LorqPaths::resolve(path_).lorq);
    }
    const VectorStore store = VectorStore::open(path_);
    EXPECT_EQ(store.len(), 2u);
    EXPECT_EQ(store.get("a")->first, vec(1));
    EXPECT_EQ(store.get("a")->second, (Json{{"k", 1}}));
  }
}

}  // namespace
}  // namespace lorq
