// Recovery of persistent stores from their files. A store destroyed without flush() is what a
// crash leaves behind: its log entries and checkpoints are on disk, nothing else.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "store_fixtures.h"
#include "vector/filter/filter.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

class StorePersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lorq_store_persist_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<float> vec(int i) {
    return {static_cast<float>(i), static_cast<float>(i % 7), static_cast<float>(i % 3), 1.0f};
  }
  static VectorStore open_new(const std::string& path) {
    return VectorStore::open_with_options(path, VectorStoreOptions{}.set_dimensions(4));
  }
  static std::vector<std::string> sorted_ids(const VectorStore& store) {
    auto ids = store.ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StorePersistenceTest, CheckpointThenLogReplayRestoresEverything) {
  {
    VectorStore store = open_new(path_);
    for (int i = 0; i < 20; ++i) store.set("r" + std::to_string(i), vec(i), Json{{"i", i}});
    store.checkpoint_wal();  // first checkpoint: creates the raw vectors
    for (int i = 20; i < 30; ++i) store.set("r" + std::to_string(i), vec(i), Json{{"i", i}});
    store.checkpoint_wal();  // appends rows, commits, empties the log
    EXPECT_EQ(store.info().wal_entries, 0u);
    store.set("late", vec(99), Json{{"i", 99}});
    const std::string ids[] = {"r0"};
    store.delete_batch(ids);
    store.update("r1", std::nullopt, Json{{"i", -1}});
  }
  VectorStore store = VectorStore::open(path_);
  EXPECT_EQ(store.len(), 30u);
  EXPECT_FALSE(store.contains("r0"));
  EXPECT_EQ(store.get("r1")->second, (Json{{"i", -1}}));
  EXPECT_EQ(store.get("r25")->first, vec(25));
  EXPECT_EQ(store.get("late")->first, vec(99));
  // The field index knows every recovered record.
  const MetadataFilter filter = MetadataFilter::Gte{"i", 20.0};
  EXPECT_EQ(store.knn_search_filtered_core(vec(0), 50, 100, filter).size(), 11u);
}

// A set whose log append fails (here: the file-size limit) raises the log's error, and the record
// is still in the graph and the field index like in the table, so what a search, a filtered search
// and a read see agrees until the process ends.
TEST_F(StorePersistenceTest, FailedLogAppendLeavesMemoryConsistent) {
  VectorStore store = open_new(path_);
  for (int i = 0; i < 150; ++i) store.set("r" + std::to_string(i), vec(i), Json{{"i", i}});
  const uintmax_t log_size = fs::file_size(path_ + ".wal");

  std::string err;
  {
    const test_support::FileSizeLimit limit(log_size + 10);
    err = error_of([&] { store.set("late", vec(1000), Json{{"i", 1000}}); });
  }

  EXPECT_EQ(err, "write-ahead log: write failed: File too large");
  EXPECT_EQ(store.get("late")->first, vec(1000));
  EXPECT_EQ(store.search_with_options(vec(1000), 1).at(0).id, "late");
  const MetadataFilter filter = MetadataFilter::Gte{"i", 1000.0};
  const auto hits = store.knn_search_filtered_core(vec(0), 5, 100, filter);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "late");
}

TEST_F(StorePersistenceTest, SavedGraphIsReusedWithWritesSinceInserted) {
  std::vector<BatchItem> items;
  for (int i = 0; i < 300; ++i) items.push_back({"v" + std::to_string(i), vec(i), std::nullopt});
  {
    VectorStore store = open_new(path_);
    store.set_batch(items);
    store.flush();  // segments saved
    for (int i = 300; i < 310; ++i) store.set("v" + std::to_string(i), vec(i), std::nullopt);
    store.checkpoint_wal();  // committed without saving the graph
    store.set("late", vec(1000), std::nullopt);  // only in the log
    const std::string gone[] = {"v5"};
    store.delete_batch(gone);
  }
  VectorStore store = VectorStore::open(path_);
  ASSERT_EQ(store.len(), 310u);
  // A rebuilt graph would be one mutable segment; the saved one comes back frozen, with the
  // eleven later records inserted into its mutable segment.
  ASSERT_NE(store.segments(), nullptr);
  EXPECT_GE(store.segments()->frozen_count(), 1u);
  EXPECT_EQ(store.segments()->mutable_len(), 11u);
  EXPECT_EQ(store.knn_search(vec(305), 1).at(0).first, *store.records().slot_of("v305"));
  EXPECT_EQ(store.search_with_options(vec(1000), 1).at(0).id, "late");
  for (const auto& hit : store.search_with_options(vec(5), 5)) EXPECT_NE(hit.id, "v5");
}

// Rows past those the database file names (left by an interrupted commit) are never records,
// and the next commit writes over them.
TEST_F(StorePersistenceTest, RawVectorRowsPastTheCommittedOnesAreIgnored) {
  {
    VectorStore store = open_new(path_);
    for (int i = 0; i < 4; ++i) store.set("r" + std::to_string(i), vec(i), std::nullopt);
    store.flush();
  }
  const auto vecs = LorqPaths::resolve(path_).vecs_files();
  ASSERT_EQ(vecs.size(), 1u);
  {
    std::ofstream out(vecs[0].second, std::ios::app | std::ios::binary);
    const std::vector<float> junk(4 * 4, 7.0f);
    out.write(reinterpret_cast<const char*>(junk.data()), junk.size() * sizeof(float));
  }
  {
    VectorStore store = VectorStore::open(path_);
    EXPECT_EQ(sorted_ids(store), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
    store.set("new", vec(10), std::nullopt);
    store.flush();
  }
  VectorStore store = VectorStore::open(path_);
  EXPECT_EQ(store.get("new")->first, vec(10));
  EXPECT_EQ(store.search_with_options(vec(10), 1).at(0).id, "new");
}

TEST_F(StorePersistenceTest, ReplayedVectorOfTheWrongLengthFailsTheOpen) {
  {
    VectorStore store = open_new(path_);
    store.set("a", vec(1), std::nullopt);
  }
  {
    // A log entry of another length, as another database's log would hold.
    Wal wal = Wal::open(path_ + ".wal");
    const std::vector<float> v2 = {1.0f, 2.0f};
    auto entry = WalEntry::insert_node("b", v2, "");
    wal.append(entry);
    wal.sync();
  }
  EXPECT_EQ(error_of([&] { VectorStore::open(path_); }),
            "Vector dimension mismatch: expected 4, got 2");
}

TEST_F(StorePersistenceTest, SecondOpenInTheSameProcessIsLockedOut) {
  VectorStore store = open_new(path_);
  EXPECT_EQ(error_of([&] { VectorStore::open(path_); }), "Database is locked by another process");
  EXPECT_EQ(error_of([&] { VectorStore::open(path_ + ".lorq"); }),
            "Database is locked by another process");
}

}  // namespace
}  // namespace lorq

namespace lorq {
namespace {

// Identity of a file as a rename would change it, and its size.
std::tuple<ino_t, off_t, int64_t> file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1, 0};
  return {st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

TEST_F(StorePersistenceTest, FlushWithNothingToSaveWritesNothing) {
  {
    VectorStore store = open_new(path_);
    for (int i = 0; i < 150; ++i) store.set("v" + std::to_string(i), vec(i), Json{{"i", i}});
    store.set_ef_search(77);
    EXPECT_TRUE(store.has_uncommitted_changes());
    store.flush();
    EXPECT_FALSE(store.has_uncommitted_changes());
    const auto committed = file_state(path_ + ".lorq");
    const auto log = file_state(path_ + ".wal");
    store.flush();
    EXPECT_EQ(file_state(path_ + ".lorq"), committed);
    EXPECT_EQ(file_state(path_ + ".wal"), log);
    store.delete_batch(std::vector<std::string>{"v3"});
    EXPECT_TRUE(store.has_uncommitted_changes());
    store.flush();
    EXPECT_NE(std::get<0>(file_state(path_ + ".lorq")), std::get<0>(committed));
  }
  VectorStore store = VectorStore::open(path_);
  EXPECT_EQ(store.ef_search(), 77u);
  EXPECT_FALSE(store.has_uncommitted_changes());
  const auto committed = file_state(path_ + ".lorq");
  store.flush();
  EXPECT_EQ(file_state(path_ + ".lorq"), committed);
  EXPECT_EQ(store.len(), 149u);
  store.set("late", vec(500), std::nullopt);  // logged, and in the graph's mutable segment
  EXPECT_TRUE(store.has_uncommitted_changes());
}

}  // namespace
}  // namespace lorq
