// PostingIndex: the text index's words kept in memory, for ranking word queries by BM25 without
// a pass through SQLite.
//
// Each ID's document is a number (in the order documents were added), its length in tokens and
// the distinct terms it holds. Each term has a posting list: (document, occurrences) pairs in
// document order. Replacing or removing a document marks its number dead; its postings stay until
// dead postings outnumber live ones, when the index is rebuilt from the live documents alone.
// Adding a batch runs in two steps, analyse then put, so that the first may overlap other work.
//
// A search runs term at a time: every posting of each scored term adds its BM25 share to the
// document's score in a per-thread array, then one pass keeps the best k. The scores are those of
// text/bm25.h (k1 = 1.2, b = 0.75, N and avgdl over the live documents).
//
// Threads: analyse, put, remove, settle and clear under the caller's exclusive lock; search,
// document_count and contains may run at once from many threads under a shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/term_table.h"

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
  // Texts turned into word numbers and counts, ready to put. Analysing adds new words to the
  // index's word table but changes no search result, so it may run while the caller commits
  // elsewhere; the texts are put once that has succeeded.
  class Analysed {
   public:
    size_t size() const { return lengths_.size(); }
    void clear() {
      counts_.clear();
      starts_.assign(1, 0);
      lengths_.clear();
    }

   private:
    friend class PostingIndex;
    struct Count {
      uint32_t term;
      uint32_t occurrences;
    };
    std::vector<Count> counts_;           // each text's distinct words, text after text
    std::vector<size_t> starts_ = {0};    // text i's are counts_[starts_[i], starts_[i + 1])
    std::vector<uint32_t> lengths_;       // tokens per text
  };

  // Appends `text`, analysed by `analyzer`, to `into`. Throws TextIndexError (as the analyser
  // does, or past 2^32 - 2 distinct words or tokens in a text).
  void analyse(std::string_view text, Analyzer& analyzer, Analysed& into);
  // Makes text `which` of `analysed` (analysed by this index, with no settle() since) the only
  // document of `id`. Throws TextIndexError past 2^32 - 1 documents; the index is then unusable
  // until cleared.
  void put(const std::string& id, const Analysed& analysed, size_t which);
  // Removes `id`'s document; nothing to do when there is none.
  void remove(const std::string& id);
  // Rebuilds the index without its dead documents and unused words once they cost more than a
  // rebuild; call after a batch of puts and removes. Renumbers words: texts analysed before it
  // cannot be put after it.
  void settle();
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

  const Term* find_term(std::string_view word) const;
  // Drops the dead documents and the terms no live document holds, renumbering both.
  void rebuild();

  TermTable term_of_;
  std::vector<Term> terms_;  // by term number, as term_of_
  std::vector<Document> documents_;
  std::vector<uint32_t> lengths_;  // tokens, by document number
  std::unordered_map<std::string, uint32_t> document_of_;  // live documents only
  uint64_t live_documents_ = 0;
  uint64_t total_length_ = 0;  // tokens of the live documents
  uint64_t live_postings_ = 0;
  uint64_t dead_postings_ = 0;
  // Scratch for analyse(): the text's distinct words so far, by term number (position + 1 in the
  // text's counts, 0 when not seen yet).
  std::vector<uint32_t> seen_;
};

}  // namespace lorq::text
