// PostingIndex: the text index's words kept in memory, for ranking word queries by BM25 without
// a pass through SQLite.
//
// Each ID's document is a number (in the order documents were added), its length in tokens and
// the distinct terms it holds. Each term has a posting list: (document, occurrences) pairs in
// document order. Replacing or removing a document marks its number dead; its postings stay until
// dead postings outnumber live ones, when the index is rebuilt from the live documents alone.
//
// A search runs term at a time: every posting of each scored term adds its BM25 share to the
// document's score in a per-thread array, then one pass keeps the best k. The scores are those of
// text/bm25.h (k1 = 1.2, b = 0.75, N and avgdl over the live documents).
//
// Threads: put, remove and clear under the caller's exclusive lock; everything else may run at
// once from many threads under a shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lorq::text {

class Analyzer;

struct TextHit {
  std::string id;
  float score = 0.0f;  // BM25, above zero; larger is better

  bool operator==(const TextHit&) const = default;
};

// A word query in analysed tokens, each distinct within its group.
struct WordQuery {
  std::vector<std::string_view> required;  // every one must occur
  std::vector<std::string_view> optional;  // with no required word, at least one must occur
  std::vector<std::string_view> excluded;  // none may occur
};

class PostingIndex {
 public:
  // Makes `text`, analysed by `analyzer`, the only document of `id`. Throws TextIndexError (as
  // the analyser does, or past 2^32 - 1 documents or tokens); the index is then unusable until
  // cleared.
  void put(const std::string& id, std::string_view text, Analyzer& analyzer);
  // Removes `id`'s document; nothing to do when there is none.
  void remove(const std::string& id);
  void clear();

  uint64_t document_count() const { return live_documents_; }
  bool contains(const std::string& id) const { return document_of_.count(id) > 0; }

  // The best k matches of `query` by descending score, ties by ascending ID; the required and
  // optional words score. k > 0.
  std::vector<TextHit> search(const WordQuery& query, size_t k) const;

 private:
  struct Posting {
    uint32_t document;
    uint32_t occurrences;
  };
  struct Term {
    std::vector<Posting> postings;
    uint32_t live_documents = 0;  // the live documents holding it: n of the IDF
  };
  struct Document {
    std::string id;
    std::vector<uint32_t> terms;  // distinct; empty once dead
    bool live = true;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TermMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

  // The term's number, added when new.
  uint32_t term_number(std::string_view token);
  const Term* find_term(std::string_view token) const;
  // Drops the dead documents and the terms no live document holds, renumbering both.
  void rebuild();

  TermMap term_of_;
  std::vector<Term> terms_;
  std::vector<Document> documents_;
  std::vector<uint32_t> lengths_;  // tokens, by document number
  std::unordered_map<std::string, uint32_t> document_of_;  // live documents only
  uint64_t live_documents_ = 0;
  uint64_t total_length_ = 0;  // tokens of the live documents
  uint64_t live_postings_ = 0;
  uint64_t dead_postings_ = 0;
  // Scratch for put(): a document's term numbers.
  std::vector<uint32_t> scratch_terms_;
};

}  // namespace lorq::text
