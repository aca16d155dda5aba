// TextIndex: buffered writes and commits, the query language and its refusals, BM25 scores
// against a computation of the formula, persistence, the one-open rule, and concurrent searches.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error_capture.h"
#include "scratch_dir.h"
#include "text/analyzer.h"
#include "text/text_index.h"
#include "util/error.h"

namespace lorq::text {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::ScratchDir;

std::vector<std::string> ids_of(const std::vector<TextHit>& hits) {
  std::vector<std::string> out;
  for (const TextHit& hit : hits) out.push_back(hit.id);
  return out;
}

std::set<std::string> id_set(const std::vector<TextHit>& hits) {
  const std::vector<std::string> ids = ids_of(hits);
  return {ids.begin(), ids.end()};
}

void add_all(TextIndex& index, const std::map<std::string, std::string>& documents) {
  for (const auto& [id, text] : documents) index.index_document(id, text);
  index.commit();
}

// Every storage kind runs the same behaviour tests.
enum class Storage { Memory, Disk };

class TextIndexTest : public ::testing::TestWithParam<Storage> {
 protected:
  std::unique_ptr<TextIndex> open_index() {
    return GetParam() == Storage::Memory ? TextIndex::open_in_memory()
                                         : TextIndex::open((dir_ / "text.db").string());
  }

  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Storage, TextIndexTest, ::testing::Values(Storage::Memory, Storage::Disk),
                         [](const ::testing::TestParamInfo<Storage>& info) {
                           return info.param == Storage::Memory ? "Memory" : "Disk";
                         });

TEST_P(TextIndexTest, WritesAreInvisibleUntilCommitted) {
  auto index = open_index();
  EXPECT_FALSE(index->has_pending());
  index->index_document("a", "red apple");
  index->index_document("b", "green apple");
  EXPECT_TRUE(index->has_pending());
  EXPECT_TRUE(index->search("apple", 10).empty());
  EXPECT_EQ(index->document_count(), 0u);
  EXPECT_FALSE(index->contains("a"));

  index->commit();
  EXPECT_FALSE(index->has_pending());
  EXPECT_EQ(id_set(index->search("apple", 10)), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(index->ids(), (std::vector<std::string>{"a", "b"}));

  // A removal waits for the commit too.
  index->delete_document("a");
  EXPECT_TRUE(index->has_pending());
  EXPECT_TRUE(index->contains("a"));
  EXPECT_EQ(id_set(index->search("red", 10)), (std::set<std::string>{"a"}));
  index->commit();
  EXPECT_FALSE(index->contains("a"));
  EXPECT_TRUE(index->search("red", 10).empty());
  EXPECT_EQ(index->document_count(), 1u);
}

TEST_P(TextIndexTest, AnIdHoldsOneDocumentAndTheLatestWriteWins) {
  auto index = open_index();
  add_all(*index, {{"a", "apple pie"}, {"b", "banana bread"}});

  index->index_document("a", "cherry tart");
  EXPECT_EQ(ids_of(index->search("apple", 10)), (std::vector<std::string>{"a"}));
  index->commit();
  EXPECT_TRUE(index->search("apple", 10).empty());
  EXPECT_EQ(ids_of(index->search("cherry", 10)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(index->document_count(), 2u);

  // Index, delete, index again before one commit: the last text stays.
  index->index_document("b", "plum");
  index->delete_document("b");
  index->index_document("b", "fig roll");
  // Delete after index: the document goes.
  index->index_document("c", "kiwi");
  index->delete_document("c");
  index->commit();
  EXPECT_EQ(index->ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(index->search("fig", 10)), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(index->search("banana plum kiwi", 10).empty());

  // Deleting what was never committed leaves nothing to commit.
  index->delete_document("nobody");
  EXPECT_FALSE(index->has_pending());
  index->index_document("d", "date");
  index->delete_document("d");
  EXPECT_FALSE(index->has_pending());
}

// A small corpus for the query language.
const std::map<std::string, std::string> kAnimals = {
    {"d1", "the quick brown fox jumps over the lazy dog"},
    {"d2", "quick brown dogs and lazy cats"},
    {"d3", "brown fox"},
    {"d4", "the lazy fox sleeps"},
    {"d5", "a dog named fox"},
    {"d6", "near and or not text id"},
};

struct QueryCase {
  const char* query;
  std::set<std::string> matches;
};

TEST_P(TextIndexTest, QueryLanguage) {
  auto index = open_index();
  add_all(*index, kAnimals);
  const std::vector<QueryCase> cases = {
      {"fox", {"d1", "d3", "d4", "d5"}},
      {"FOX Cats", {"d1", "d2", "d3", "d4", "d5"}},
      {"\"brown fox\"", {"d1", "d3"}},
      {"\"fox brown\"", {}},
      {"\"lazy   DOG\"", {"d1"}},
      {"+lazy fox", {"d1", "d2", "d4"}},
      {"+lazy +fox", {"d1", "d4"}},
      {"fox -lazy", {"d3", "d5"}},
      {"fox -\"lazy dog\"", {"d3", "d4", "d5"}},
      {"+\"brown fox\" +lazy", {"d1"}},
      {"+\"brown fox\" -lazy", {"d3"}},
      {"+fox -fox", {}},
      {"dogs", {"d2"}},                // no stemming
      {"+quick-brown", {"d1", "d2"}},  // a word's tokens share its sign
      {"-lazy-dog fox", {"d3"}},       // both excluded
      {"fox fox \"fox\" +fox", {"d1", "d3", "d4", "d5"}},
      {"\"quick\"brown", {"d1", "d2", "d3"}},  // a phrase ends at its quote
      {"fox\u00A0-lazy", {"d3", "d5"}},        // Unicode white space separates items
      {"fox\u3000-lazy\u2028+brown", {"d3"}},
      {"unknown words", {}},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(id_set(index->search(c.query, 10)), c.matches) << c.query;
  }
}

// Optional words add to the score of documents that have the required ones.
TEST_P(TextIndexTest, OptionalWordsRankRequiredMatches) {
  auto index = open_index();
  add_all(*index, kAnimals);
  const std::vector<std::string> ranked = ids_of(index->search("+lazy fox sleeps", 10));
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], "d4");  // lazy, fox and sleeps
  EXPECT_EQ(ranked[1], "d1");  // lazy and fox
  EXPECT_EQ(ranked[2], "d2");  // lazy only
}

// FTS5's own syntax in a query is plain words: each query finds exactly the documents that share
// a token with it, and none raises an error.
TEST_P(TextIndexTest, QueriesCannotReachFts5Syntax) {
  auto index = open_index();
  add_all(*index, kAnimals);
  const std::vector<std::string> queries = {
      "NEAR(fox dog)",
      "NEAR(fox dog, 2)",
      "text:fox",
      "id:d1",
      "{id text}: cats",
      "fox AND dog",
      "fox OR",
      "OR",
      "AND NOT",
      "NOT fox",
      "fox NOT dog",
      "*",
      "fox*",
      "fo*",
      "^fox",
      "^",
      "(fox",
      "fox)",
      "((",
      "fo\"x",
      "fox\" dog",
      "it's",
      "d1 d2",
      "-- fox",
      "+ - fox",
      "fox +",
      "col:\"x y\"",
      "cats'",
      "rowid:1",
      "\"a\"\"b\"",
      "documents",
      "text",
      "{",
      "}",
      ":",
      "+",
  };
  for (const std::string& query : queries) {
    const std::vector<std::string> query_tokens = analyze(query);
    std::set<std::string> expected;
    for (const auto& [id, text] : kAnimals) {
      for (const std::string& token : analyze(text)) {
        if (std::find(query_tokens.begin(), query_tokens.end(), token) != query_tokens.end()) {
          expected.insert(id);
        }
      }
    }
    std::vector<TextHit> hits;
    ASSERT_NO_THROW(hits = index->search(query, 10)) << query;
    EXPECT_EQ(id_set(hits), expected) << query;
  }
}

TEST_P(TextIndexTest, RefusedQueries) {
  auto index = open_index();
  add_all(*index, kAnimals);
  const std::vector<std::string> unbalanced = {"\"fox", "fox \"dog", "\"", "-\"lazy dog",
                                               "+\"a\" \"b"};
  for (const std::string& query : unbalanced) {
    const std::string message = error_of<TextIndexError>([&] { index->search(query, 5); });
    EXPECT_TRUE(message.starts_with("Invalid query: unbalanced quote")) << query << ": " << message;
  }
  EXPECT_EQ(error_of<TextIndexError>([&] { index->search("fox \"dog", 5); }),
            "Invalid query: unbalanced quote: the phrase opened at position 4 is never closed");
  for (const std::string query : {"-fox", "-fox -\"lazy dog\"", "-fox ..."}) {
    EXPECT_EQ(error_of<TextIndexError>([&] { index->search(query, 5); }),
              "Invalid query: at least one word to match is needed; excluded words only remove "
              "matches")
        << query;
  }
  EXPECT_EQ(error_of<std::invalid_argument>([&] { index->search("fox", 0); }),
            "k must be greater than 0");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { index->search("  ", 0); }),
            "k must be greater than 0");
}

TEST_P(TextIndexTest, QueriesWithNothingToMatchFindNothing) {
  auto index = open_index();
  add_all(*index, kAnimals);
  for (const std::string& query : std::vector<std::string>{
           "", " ", "\t\n\r\v\f", "\u00A0\u3000\u2028\u2003", "...", "\"\"", "\"!!\" ?", "+ -", "-",
           "-!!", "+\"\"", "*", std::string(50, 'x')}) {
    EXPECT_TRUE(index->search(query, 5).empty()) << query;
  }
}

TEST_P(TextIndexTest, AtMostKHitsBestFirst) {
  auto index = open_index();
  // Documents of equal length, doc<i> holding "word" i times: more is better.
  std::map<std::string, std::string> documents;
  for (int i = 1; i <= 12; ++i) {
    std::string text;
    for (int j = 0; j < 12; ++j) text += j < i ? "word " : "other ";
    documents["doc" + std::to_string(100 + i)] = text;
  }
  add_all(*index, documents);
  const std::vector<TextHit> all = index->search("word", 100);
  ASSERT_EQ(all.size(), 12u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, "doc" + std::to_string(112 - i));
    if (i > 0) EXPECT_GT(all[i - 1].score, all[i].score);
  }
  const std::vector<TextHit> top = index->search("word", 5);
  EXPECT_EQ(top, std::vector<TextHit>(all.begin(), all.begin() + 5));
  EXPECT_EQ(index->search("word", 1).size(), 1u);
}

// Scores computed here from the formula over the analysed corpus: N documents, n holding a term,
// tf its occurrences (a phrase's: the positions where all of it starts), dl and avgdl in tokens.
class Bm25 {
 public:
  explicit Bm25(const std::map<std::string, std::string>& documents) {
    for (const auto& [id, text] : documents) tokens_[id] = analyze(text);
    for (const auto& [id, tokens] : tokens_) total_ += static_cast<double>(tokens.size());
  }

  static int occurrences(const std::vector<std::string>& tokens,
                         const std::vector<std::string>& phrase) {
    int count = 0;
    for (size_t i = 0; i + phrase.size() <= tokens.size(); ++i) {
      if (std::equal(phrase.begin(), phrase.end(), tokens.begin() + static_cast<long>(i))) ++count;
    }
    return count;
  }

  double score(const std::string& id, const std::vector<std::vector<std::string>>& terms) const {
    const double n_docs = static_cast<double>(tokens_.size());
    const double avgdl = total_ / n_docs;
    const std::vector<std::string>& doc = tokens_.at(id);
    double score = 0.0;
    for (const auto& term : terms) {
      double n = 0;
      for (const auto& [other, tokens] : tokens_) n += occurrences(tokens, term) > 0 ? 1 : 0;
      const double idf = std::log(1.0 + (n_docs - n + 0.5) / (n + 0.5));
      const double tf = occurrences(doc, term);
      const double dl = static_cast<double>(doc.size());
      score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl));
    }
    return score;
  }

 private:
  std::map<std::string, std::vector<std::string>> tokens_;
  double total_ = 0.0;
};

struct ScoreCase {
  const char* query;
  std::vector<std::vector<std::string>> scored_terms;
  std::set<std::string> matches;
};

TEST_P(TextIndexTest, Bm25ScoresFollowTheFormula) {
  const std::map<std::string, std::string> documents = {
      {"a", "apple banana apple"},
      {"b", "banana cherry"},
      {"c", "cherry cherry cherry date"},
      {"d", "apple pie with cherry on top of a banana apple banana split"},
      {"e", "date"},
      {"x2", "kiwi kiwi"},  // x1 and x2 tie: the smaller ID comes first
      {"x1", "kiwi kiwi"},
  };
  auto index = open_index();
  add_all(*index, documents);
  const Bm25 bm25(documents);
  const std::vector<ScoreCase> cases = {
      {"apple", {{"apple"}}, {"a", "d"}},
      {"apple cherry", {{"apple"}, {"cherry"}}, {"a", "b", "c", "d"}},
      {"apple apple APPLE", {{"apple"}}, {"a", "d"}},
      {"\"apple banana\"", {{"apple", "banana"}}, {"a", "d"}},
      {"\"apple banana\" date", {{"apple", "banana"}, {"date"}}, {"a", "c", "d", "e"}},
      {"+banana apple", {{"banana"}, {"apple"}}, {"a", "b", "d"}},
      {"+banana +cherry apple date", {{"banana"}, {"cherry"}, {"apple"}, {"date"}}, {"b", "d"}},
      {"cherry -date", {{"cherry"}}, {"b", "d"}},
      {"+cherry banana -\"apple banana\"", {{"cherry"}, {"banana"}}, {"b", "c"}},
      {"kiwi", {{"kiwi"}}, {"x1", "x2"}},
  };
  for (const ScoreCase& c : cases) {
    const std::vector<TextHit> hits = index->search(c.query, 10);
    EXPECT_EQ(id_set(hits), c.matches) << c.query;
    for (size_t i = 0; i < hits.size(); ++i) {
      const double expected = bm25.score(hits[i].id, c.scored_terms);
      EXPECT_NEAR(hits[i].score, expected, 1e-5 * expected) << c.query << " " << hits[i].id;
      EXPECT_GT(hits[i].score, 0.0f);
      if (i > 0) {
        const bool ordered = hits[i - 1].score > hits[i].score ||
                             (hits[i - 1].score == hits[i].score && hits[i - 1].id < hits[i].id);
        EXPECT_TRUE(ordered) << c.query << " at " << i;
      }
    }
  }
  EXPECT_EQ(ids_of(index->search("kiwi", 10)), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(ids_of(index->search("kiwi", 1)), (std::vector<std::string>{"x1"}));
}

// Random writes, replacements and deletes over several commits (enough deletes that the words kept
// in memory are rebuilt more than once), then random word queries against the formula: the same
// documents, the same scores, the same order, and the top k a prefix of the full ranking. On disk
// the index is reopened halfway, so the words loaded at open are checked too.
TEST_P(TextIndexTest, RandomWordQueriesMatchTheFormula) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu",
                                               "hen", "ibis", "jay", "koi", "lark"};
  std::mt19937 rng(20261215);
  // Skewed word choice, as in real text: the first words are the most common.
  const auto word = [&] {
    const size_t a = rng() % vocabulary.size(), b = rng() % vocabulary.size();
    return vocabulary[std::min(a, b)];
  };
  auto index = open_index();
  std::map<std::string, std::string> documents;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 60; ++i) {
      const std::string id = "d" + std::to_string(rng() % 150);
      if (rng() % 4 == 0) {
        index->delete_document(id);
        documents.erase(id);
        continue;
      }
      std::string text;
      const size_t length = rng() % 9;  // some documents have no words at all
      for (size_t w = 0; w < length; ++w) text += word() + (w % 3 == 2 ? ". " : " ");
      index->index_document(id, text);
      documents[id] = text;
    }
    index->commit();
    if (round == 4 && GetParam() == Storage::Disk) {
      index.reset();
      index = open_index();
    }
    ASSERT_EQ(index->document_count(), documents.size());
    const Bm25 bm25(documents);
    for (int q = 0; q < 25; ++q) {
      std::vector<std::string> required, optional, excluded;
      std::string query;
      const size_t words = 1 + rng() % 4;
      for (size_t w = 0; w < words; ++w) {
        const std::string chosen = word();
        switch (rng() % 5) {
          case 0:
            query += "+" + chosen + " ";
            required.push_back(chosen);
            break;
          case 1:
            query += "-" + chosen + " ";
            excluded.push_back(chosen);
            break;
          default:
            query += chosen + " ";
            optional.push_back(chosen);
        }
      }
      if (required.empty() && optional.empty()) continue;
      // Scored words: the distinct required ones, then the distinct optional ones not required.
      std::vector<std::vector<std::string>> scored;
      const auto has = [](const std::vector<std::string>& v, const std::string& w) {
        return std::find(v.begin(), v.end(), w) != v.end();
      };
      const auto add_scored = [&](const std::string& w) {
        if (std::find(scored.begin(), scored.end(), std::vector<std::string>{w}) == scored.end()) {
          scored.push_back({w});
        }
      };
      for (const std::string& w : required) add_scored(w);
      for (const std::string& w : optional) {
        if (!has(required, w)) add_scored(w);
      }
      std::vector<std::pair<double, std::string>> expected;
      for (const auto& [id, text] : documents) {
        const std::vector<std::string> tokens = analyze(text);
        const auto in_doc = [&](const std::string& w) { return has(tokens, w); };
        if (!std::all_of(required.begin(), required.end(), in_doc)) continue;
        if (std::any_of(excluded.begin(), excluded.end(), in_doc)) continue;
        if (required.empty() && !std::any_of(optional.begin(), optional.end(), in_doc)) continue;
        expected.emplace_back(bm25.score(id, scored), id);
      }
      const std::vector<TextHit> hits = index->search(query, 1000);
      ASSERT_EQ(hits.size(), expected.size()) << query;
      std::set<std::string> expected_ids;
      for (const auto& [score, id] : expected) expected_ids.insert(id);
      EXPECT_EQ(id_set(hits), expected_ids) << query;
      std::map<std::string, double> expected_score;
      for (const auto& [score, id] : expected) expected_score[id] = score;
      for (size_t i = 0; i < hits.size(); ++i) {
        const double want = expected_score[hits[i].id];
        EXPECT_NEAR(hits[i].score, want, 1e-5 * want) << query << " " << hits[i].id;
        if (i > 0) {
          const bool ordered = hits[i - 1].score > hits[i].score ||
                               (hits[i - 1].score == hits[i].score && hits[i - 1].id < hits[i].id);
          EXPECT_TRUE(ordered) << query << " at " << i;
        }
      }
      const size_t k = 1 + rng() % 5;
      const std::vector<TextHit> top = index->search(query, k);
      EXPECT_EQ(top, std::vector<TextHit>(hits.begin(),
                                          hits.begin() + static_cast<long>(std::min(k, hits.size()))))
          << query;
    }
  }
}

// A large publish is searchable by words when it returns and by phrases once SQLite has it (the
// searches wait); writes buffered meanwhile, replacements of published documents among them, land
// on top; commit makes everything durable.
TEST_P(TextIndexTest, PublishedBatchesAreSearchableAndCommitLater) {
  auto index = open_index();
  std::map<std::string, std::string> documents;
  for (int i = 0; i < 3000; ++i) {
    // About 300 KB: enough for the SQLite transaction to run in the background.
    std::string text = "common filler words for a batch large enough ";
    text += (i % 10 == 0 ? "needle haystack " : "plain straw ") + std::to_string(i) + " tail";
    text += std::string(50, ' ') + "more padding padding padding";
    documents["doc" + std::to_string(i)] = text;
    index->index_document("doc" + std::to_string(i), text);
  }
  index->publish();
  EXPECT_FALSE(index->has_pending());
  EXPECT_EQ(index->document_count(), 3000u);
  EXPECT_EQ(index->search("needle", 1000).size(), 300u);
  // Searches from other threads while the transaction may still run: the same answers.
  std::vector<std::thread> threads;
  std::vector<size_t> phrase_hits(3, 0), word_hits(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      phrase_hits[t] = index->search("\"needle haystack\"", 1000).size();
      word_hits[t] = index->search("+needle +haystack", 1000).size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(phrase_hits, std::vector<size_t>(3, 300));
  EXPECT_EQ(word_hits, std::vector<size_t>(3, 300));
  EXPECT_EQ(index->ids().size(), 3000u);

  // A second batch replacing and deleting published documents, published again, then committed.
  for (int i = 0; i < 3000; i += 3) {
    index->index_document("doc" + std::to_string(i), "replaced " + std::to_string(i));
  }
  for (int i = 1; i < 3000; i += 3) index->delete_document("doc" + std::to_string(i));
  index->publish();
  index->commit();
  EXPECT_EQ(index->document_count(), 2000u);
  EXPECT_EQ(index->search("replaced", 5000).size(), 1000u);
  EXPECT_EQ(index->search("\"needle haystack\"", 5000).size(), 100u);  // i % 10 == 0, i % 3 == 2
  EXPECT_EQ(index->search("needle", 5000).size(), 100u);
  if (GetParam() == Storage::Disk) {
    index.reset();
    index = open_index();
    EXPECT_EQ(index->document_count(), 2000u);
    EXPECT_EQ(index->search("needle", 5000).size(), 100u);
    EXPECT_EQ(index->search("\"needle haystack\"", 5000).size(), 100u);
  }
}

// Rows tied at the cut are chosen by ID, not by the order they were written in.
TEST_P(TextIndexTest, TiesAtTheCutGoToTheSmallerIds) {
  auto index = open_index();
  for (const char* id : {"zz", "mm", "aa", "other"}) {
    index->index_document(id, std::string(id) == "other" ? "plum tart plum" : "plum tart");
  }
  index->commit();
  EXPECT_EQ(ids_of(index->search("tart", 1)), (std::vector<std::string>{"aa"}));
  EXPECT_EQ(ids_of(index->search("tart", 2)), (std::vector<std::string>{"aa", "mm"}));
  EXPECT_EQ(ids_of(index->search("plum", 2)), (std::vector<std::string>{"other", "aa"}));
}

TEST_P(TextIndexTest, WriterBufferBounds) {
  const std::string too_small =
      "The memory arena in bytes per thread needs to be at least 15000000.";
  const std::string too_large = "The memory arena in bytes per thread cannot exceed 4293967294";
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, too_small},
      {14, too_small},
      {15, ""},
      {4293, ""},
      {4294, too_large},
      {UINT64_MAX / 1000, too_large},
      {UINT64_MAX, too_large},
  };
  const std::string path = (dir_ / "bounds.db").string();
  for (const auto& [mb, message] : cases) {
    EXPECT_EQ(error_of<TextIndexError>([&] {
                if (GetParam() == Storage::Memory) {
                  TextIndex::open_in_memory(mb);
                } else {
                  TextIndex::open(path, mb);
                }
              }),
              message)
        << mb;
  }
  if (GetParam() == Storage::Disk) {
    // Refused before anything was opened or created.
    const std::string untouched = (dir_ / "untouched.db").string();
    EXPECT_THROW(TextIndex::open(untouched, 14), TextIndexError);
    EXPECT_FALSE(fs::exists(untouched));
  }
}

// Concurrent searches give what one thread gets.
TEST_P(TextIndexTest, ConcurrentSearchesAgreeWithOneThread) {
  auto index = open_index();
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon",
                                          "zeta",  "eta",  "theta", "iota",  "kappa"};
  std::map<std::string, std::string> documents;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int j = 0; j < 3 + i % 7; ++j) text += words[(i * 7 + j * j * 3) % words.size()] + " ";
    documents["doc" + std::to_string(i)] = text;
  }
  add_all(*index, documents);
  const std::vector<std::string> queries = {
      "alpha",       "beta gamma",       "+delta epsilon", "\"zeta eta\"",
      "theta -iota", "kappa alpha beta", "+gamma +delta",  "\"iota kappa\" eta"};
  std::vector<std::vector<TextHit>> expected;
  for (const std::string& query : queries) expected.push_back(index->search(query, 20));
  for (const auto& hits : expected) ASSERT_FALSE(hits.empty());

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        for (size_t q = 0; q < queries.size(); ++q) {
          const size_t pick = (q + static_cast<size_t>(t + round)) % queries.size();
          if (index->search(queries[pick], 20) != expected[pick]) ++mismatches[t];
        }
        if (index->document_count() != documents.size()) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// --- on disk only ---

class TextIndexFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  const std::string path_ = (dir_ / "text.db").string();
};

TEST_F(TextIndexFileTest, CommittedDocumentsSurviveReopening) {
  {
    auto index = TextIndex::open(path_);
    add_all(*index, {{"a", "persistent apple"}, {"b", "persistent banana"}});
    index->index_document("c", "never committed");
    index->delete_document("a");
  }
  // The database is in WAL mode: header bytes 18 and 19 (write and read versions) are 2.
  std::ifstream file(path_, std::ios::binary);
  char header[20] = {};
  file.read(header, sizeof(header));
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);

  auto index = TextIndex::open(path_, 15);
  EXPECT_FALSE(index->has_pending());
  EXPECT_EQ(index->ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(id_set(index->search("persistent", 10)), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(index->search("never", 10).empty());
}

// A commit is durable when it returns: a process that commits and dies at once, without closing,
// leaves its documents to the next open.
TEST_F(TextIndexFileTest, CommitSurvivesAProcessThatDies) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto index = TextIndex::open(path_);
    index->index_document("kept", "written before the crash");
    index->commit();
    index->index_document("lost", "buffered at the crash");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto index = TextIndex::open(path_);
  EXPECT_EQ(index->ids(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids_of(index->search("crash", 10)), (std::vector<std::string>{"kept"}));
}

TEST_F(TextIndexFileTest, OneOpenAtATime) {
  // Another process tries to open the file while this one has it. It is forked before the open,
  // so that it shares neither this process's descriptor of the file nor its table of open files,
  // and waits on a pipe for the open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) ::_exit(2);
    const std::string message = error_of<TextIndexError>([&] { TextIndex::open(path_); });
    ::_exit(message == "Text index " + path_ + " is locked by another process" ? 0 : 1);
  }
  auto index = TextIndex::open(path_);
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);

  add_all(*index, {{"a", "locked apple"}});

  EXPECT_EQ(error_of<TextIndexError>([&] { TextIndex::open(path_); }),
            "Text index " + path_ + " is already open in this process");
  // The refused open touched nothing the first one holds: it still reads and commits.
  EXPECT_EQ(ids_of(index->search("apple", 10)), (std::vector<std::string>{"a"}));
  index->index_document("b", "second apple");
  index->commit();

  EXPECT_EQ(index->document_count(), 2u);
  index.reset();
  EXPECT_EQ(TextIndex::open(path_)->document_count(), 2u);
}

TEST_F(TextIndexFileTest, OtherFilesAreRefusedUntouched) {
  // Another SQLite database.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x); INSERT INTO notes VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto size = fs::file_size(path_);
  // Twice: the first refusal holds nothing that would make the second "already open".
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of<TextIndexError>([&] { TextIndex::open(path_); }),
              path_ + " is not a text index (it is another SQLite database)");
  }
  EXPECT_EQ(fs::file_size(path_), size);
  EXPECT_FALSE(fs::exists(path_ + "-wal"));

  // Not a database at all: SQLite's message.
  const std::string junk = (dir_ / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'j');
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of<TextIndexError>([&] { TextIndex::open(junk); }),
              "Failed to open the text index " + junk + ": file is not a database");
  }
}

}  // namespace
}  // namespace lorq::text
