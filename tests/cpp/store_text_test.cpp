// Text search in the store: the text index kept in step with the records, through failures,
// deletes and a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "store_fixtures.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::make_store;

// Keeps the order of the hits, so comparing the result checks ranking as well as membership.
std::vector<std::string> ids_of(const std::vector<ScoredResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

Vector v(float x) { return {x, 1.0f}; }

TEST(StoreText, TextNeedsTheIndexAndAFailedWriteLeavesNoDocument) {
  VectorStore store = make_store(2);
  EXPECT_EQ(error_of([&] { store.set_with_text("a", v(1), "words", std::nullopt); }),
            "Text search not enabled. Call enable_text_search() first.");
  EXPECT_EQ(error_of([&] { store.search_text("words", 5); }),
            "Text search not enabled. Call enable_text_search() first.");
  store.enable_text_search();
  const Vector bad = {NAN, 1.0f};
  EXPECT_EQ(error_of([&] { store.set_with_text("a", bad, "lonely words", std::nullopt); }),
            "Vector contains invalid values (NaN or Infinity)");
  // Buffered text can't be found before a flush, so without this one the empty result below would
  // prove nothing about the refused write.
  store.flush();
  EXPECT_TRUE(store.search_text("lonely", 5).empty());
  store.set_with_text("a", v(1), "lonely words", std::nullopt);
  EXPECT_TRUE(store.search_text("lonely", 5).empty());  // searchable after the next flush
  store.flush();
  EXPECT_EQ(ids_of(store.search_text("lonely", 5)), std::vector<std::string>{"a"});
}

// A record deleted after its text was committed is left out at once, before the next flush.
TEST(StoreText, SearchesNeverReturnRecordsThatAreGone) {
  VectorStore store = make_store(2);
  store.enable_text_search();
  store.set_with_text("a", v(1), "shared word", Json{{"k", 1}});
  store.set_with_text("b", v(2), "shared word", std::nullopt);
  store.flush();
  // The text index still holds a's committed text at this point, so the search has to drop hits
  // whose record is gone.
  store.delete_batch(std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(store.search_text("shared", 5)), std::vector<std::string>{"b"});
  // The query vector is exactly a's, so a would lead the vector half too if deleted records were
  // let through. b carries both scores because both halves found it.
  const auto fused = store.search_hybrid(v(1), "shared", 5, HybridOptions{});
  EXPECT_EQ(ids_of(fused), std::vector<std::string>{"b"});
  EXPECT_EQ(fused[0].keyword_score.has_value(), true);
  EXPECT_EQ(fused[0].semantic_score.has_value(), true);
}

class StoreTextOnDisk : public ::testing::Test {
 protected:
  // Must stay the first member: dir_ and path_ are initialised from it, in order of declaration.
  test_support::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::string path_ = (dir_ / "db").string();
};

// Dropped without a flush is what a crash leaves: the log holds every acknowledged write.
TEST_F(StoreTextOnDisk, LoggedTextsAreIndexedAgainAtOpen) {
  {
    VectorStore store =
        VectorStore::open_with_options(path_, VectorStoreOptions{}.set_dimensions(2));
    store.enable_text_search();
    store.set_with_text("committed", v(0), "early bird", std::nullopt);
    // Puts this text in the committed index, so its later deletion exists only in the log and has
    // to be applied to the index at open.
    store.flush();
    store.set_with_text("a", v(1), "logged zebra", std::nullopt);
    store.set_with_text("b", v(2), "logged okapi", std::nullopt);
    store.set("plain", v(3), Json{{"text", "logged giraffe"}});  // metadata, not a text
    store.delete_batch(std::vector<std::string>{"committed"});
    // Replaces "logged zebra". Only replaying the log in order ends with the lemur text for a.
    store.set_with_text("a", v(1), "replaced lemur", std::nullopt);
  }
  EXPECT_TRUE(fs::exists(dir_ / "db.text"));
  // Opened without options or a call to enable text search: the setting comes back from what is on
  // disk.
  VectorStore store = VectorStore::open(path_);
  ASSERT_TRUE(store.has_text_search());
  // Texts replayed from the log are buffered like fresh writes and become searchable with the
  // flush.
  EXPECT_TRUE(store.has_pending_text());
  store.flush();
  // Four records were logged after the flush or changed by it: a lost the word when replaced,
  // plain has it only in metadata, so b alone remains.
  EXPECT_EQ(ids_of(store.search_text("logged", 10)), std::vector<std::string>{"b"});
  EXPECT_EQ(ids_of(store.search_text("lemur", 10)), std::vector<std::string>{"a"});
  EXPECT_TRUE(store.search_text("bird", 10).empty());
  EXPECT_TRUE(store.search_text("giraffe", 10).empty());
  // The one flush settles both the records and the replayed texts.
  EXPECT_FALSE(store.has_uncommitted_changes());
}

}  // namespace
}  // namespace lorq
