/*
 * An inverted index held in arrays tied together by number: a term number indexes terms_, a
 * document number indexes documents_ and lengths_. analyse() counts a text's words without
 * touching any posting list, put() appends those counts under a fresh document number, and
 * remove() corrects the counters but leaves the postings where they are. settle() decides when
 * rebuild() compacts both numberings. search() therefore meets postings of dead documents too; it
 * scores them like the others and drops them when it picks the best k.
 */
#include "text/postings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "text/analyzer.h"
#include "text/bm25.h"
#include "util/error.h"

namespace lorq::text {
namespace {

constexpr uint32_t kNone = TermTable::kNone;

// A thread's score array and what a search touched in it, left all zero between searches.
struct Scratch {
  std::vector<double> scores;           // by document number; 0 = not matched
  std::vector<uint32_t> required_hits;  // by document number: required words found
  std::vector<uint32_t> touched;        // document numbers with a score

  // The arrays only grow, and every index searched on this thread shares them; that works because
  // they are all zero between searches.
  void fit(size_t documents) {
    if (scores.size() < documents) {
      scores.resize(documents, 0.0);
      required_hits.resize(documents, 0);
    }
  }
  // Clearing just the touched entries makes the cost follow the matches, not the size of the
  // index.
  void reset() noexcept {
    for (const uint32_t document : touched) {
      scores[document] = 0.0;
      required_hits[document] = 0;
    }
    touched.clear();
  }
};

thread_local Scratch scratch;

struct Candidate {
  double score;
  uint32_t document;
};

}  // namespace

// The pointer leads into terms_, so it holds only until the index changes. A term found may have
// no live document, after analyse() or remove(), so callers test live_documents as well.
const PostingIndex::Term* PostingIndex::find_term(std::string_view word) const {
  const uint32_t number = term_of_.find(word);
  return number == kNone ? nullptr : &terms_[number];
}

void PostingIndex::analyse(std::string_view text, Analyzer& analyzer, Analysed& into) {
  const size_t first = into.counts_.size();
  uint64_t length = 0;
  try {
    analyzer.for_each_token(text, [&](std::string_view token) {
      const uint32_t term = term_of_.insert(token);
      // Growing to at least double keeps a run of new words from resizing at every token.
      if (term >= seen_.size()) seen_.resize(std::max<size_t>(term + 1, 2 * seen_.size()), 0);
      uint32_t& seen = seen_[term];
      // The stored value is relative to this text. If earlier texts left 10 counts, first is 10;
      // the third distinct word lands in counts_[12] and stores 3, and a repeat finds it again at
      // 10 + 3 - 1 = 12.
      if (seen == 0) {
        into.counts_.push_back({term, 1});
        seen = static_cast<uint32_t>(into.counts_.size() - first);
      } else {
        ++into.counts_[first + seen - 1].occurrences;
      }
      ++length;
    });
  } catch (...) {
    for (size_t i = first; i < into.counts_.size(); ++i) seen_[into.counts_[i].term] = 0;
    into.counts_.resize(first);
    // Words added before the failure get their (empty) terms, as every word in the table has.
    terms_.resize(term_of_.size());
    throw;
  }
  // Resets just the entries this text set. One left over would make the next text take the word
  // for already counted and raise some other count.
  for (size_t i = first; i < into.counts_.size(); ++i) seen_[into.counts_[i].term] = 0;
  terms_.resize(term_of_.size());
  // Tested once seen_ is zero again and before starts_ and lengths_ grow, so `into` still holds
  // exactly the earlier texts. Below this limit the cast to 32 bits loses nothing.
  if (length >= kNone) {
    into.counts_.resize(first);
    throw TextIndexError("A text holds too many words for the text index: " +
                         std::to_string(length));
  }
  // starts_ stays one entry longer than lengths_: texts with 3 and 2 distinct words give {0, 3,
  // 5}.
  into.starts_.push_back(into.counts_.size());
  into.lengths_.push_back(static_cast<uint32_t>(length));
}

void PostingIndex::put(const std::string& id, const Analysed& analysed, size_t which) {
  remove(id);
  if (documents_.size() >= kNone) throw TextIndexError("The text index holds too many documents");
  const auto number = static_cast<uint32_t>(documents_.size());
  const size_t begin = analysed.starts_[which];
  const size_t end = analysed.starts_[which + 1];
  Document document{id, {}, true};
  document.terms.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const auto& [term, occurrences] = analysed.counts_[i];
    // The new number is above all earlier ones, so appending keeps the list in document order.
    terms_[term].postings.push_back({number, occurrences});
    ++terms_[term].live_documents;
    document.terms.push_back(term);
  }
  const uint32_t length = analysed.lengths_[which];
  documents_.push_back(std::move(document));
  lengths_.push_back(length);
  document_of_.emplace(id, number);
  ++live_documents_;
  total_length_ += length;
  live_postings_ += end - begin;
}

// The document's own term list gives the counters to correct without a scan of any posting list.
// Its slots in documents_ and lengths_ stay, so that later numbers do not shift.
void PostingIndex::remove(const std::string& id) {
  const auto it = document_of_.find(id);
  if (it == document_of_.end()) return;
  Document& document = documents_[it->second];
  for (const uint32_t term : document.terms) --terms_[term].live_documents;
  live_postings_ -= document.terms.size();
  dead_postings_ += document.terms.size();
  --live_documents_;
  total_length_ -= lengths_[it->second];
  document.live = false;
  document.terms = {};
  document.id = {};
  document_of_.erase(it);
}

// With 1,000 live documents the table may reach 3,024 entries before its size alone forces a
// rebuild; the added 1024 keeps that test from firing over a few removals in a small index.
void PostingIndex::settle() {
  // Rebuilding costs about what the live postings are; waiting until as many are dead pays for
  // it, and so does a document table grown to twice the live documents (documents without words
  // leave no postings) or one that has run out of numbers.
  if (dead_postings_ > live_postings_ || documents_.size() > 2 * live_documents_ + 1024 ||
      documents_.size() >= kNone / 2) {
    rebuild();
  }
}

void PostingIndex::clear() { *this = PostingIndex(); }

void PostingIndex::rebuild() {
  // Maps old numbers to new, kNone for dropped ones: if document 1 of 0..3 is dead, the map is 0,
  // kNone, 1, 2. Order is kept, so the filtered posting lists stay sorted.
  std::vector<uint32_t> new_document(documents_.size(), kNone);
  std::vector<Document> documents;
  std::vector<uint32_t> lengths;
  documents.reserve(live_documents_);
  lengths.reserve(live_documents_);
  for (size_t old = 0; old < documents_.size(); ++old) {
    if (!documents_[old].live) continue;
    new_document[old] = static_cast<uint32_t>(documents.size());
    documents.push_back(std::move(documents_[old]));
    lengths.push_back(lengths_[old]);
  }
  std::vector<uint32_t> new_term(terms_.size(), kNone);
  std::vector<Term> terms;
  for (size_t old = 0; old < terms_.size(); ++old) {
    if (terms_[old].live_documents == 0) continue;
    new_term[old] = static_cast<uint32_t>(terms.size());
    Term term;
    term.live_documents = terms_[old].live_documents;
    // Exact, since a live document has one posting per distinct term.
    term.postings.reserve(term.live_documents);
    for (const Posting& posting : terms_[old].postings) {
      const uint32_t document = new_document[posting.document];
      if (document != kNone) term.postings.push_back({document, posting.occurrences});
    }
    terms.push_back(std::move(term));
  }
  for (Document& document : documents) {
    // Finds a new number every time: a term held by a live document has a nonzero count and was
    // kept above.
    for (uint32_t& term : document.terms) term = new_term[term];
  }
  // The word table and document_of_ must change numbering together with the arrays, or their
  // numbers would lead to other words and documents.
  term_of_.renumber(new_term);
  for (auto& [id, document] : document_of_) document = new_document[document];
  documents_ = std::move(documents);
  lengths_ = std::move(lengths);
  terms_ = std::move(terms);
  seen_.assign(terms_.size(), 0);
  dead_postings_ = 0;
}

std::vector<TextHit> PostingIndex::search(const WordQuery& query, size_t k) const {
  std::vector<const Term*> required, optional, excluded;
  for (const std::string_view word : query.required) {
    const Term* term = find_term(word);
    if (term == nullptr || term->live_documents == 0) return {};  // nothing has every word
    required.push_back(term);
  }
  for (const std::string_view word : query.optional) {
    const Term* term = find_term(word);
    if (term != nullptr && term->live_documents > 0) optional.push_back(term);
  }
  // Excluded words alone match nothing. Past this point some word has a live document, so neither
  // the document count nor the average length below is zero.
  if (required.empty() && optional.empty()) return {};
  for (const std::string_view word : query.excluded) {
    const Term* term = find_term(word);
    if (term != nullptr && term->live_documents > 0) excluded.push_back(term);
  }

  // score += IDF x tf x (k1 + 1) / (tf + k1 x (1 - b + b x |D| / avgdl)), as text/bm25.h.
  const double n_documents = static_cast<double>(live_documents_);
  const double average_length = static_cast<double>(total_length_) / n_documents;
  // The length norm split into a fixed part and a part per token, to spare work per posting. At an
  // average of 10 tokens these are 0.3 and 0.09, so a document of 20 tokens gets 0.3 + 1.8 = 2.1.
  const double norm_base = kBm25K1 * (1.0 - kBm25B);
  const double norm_per_token = kBm25K1 * kBm25B / average_length;

  scratch.fit(documents_.size());
  // Declared before the first score is written, so the array is zeroed on an exception as well as
  // on return.
  struct Reset {
    ~Reset() { scratch.reset(); }
  } reset;
  double* scores = scratch.scores.data();
  uint32_t* required_hits = scratch.required_hits.data();
  std::vector<uint32_t>& touched = scratch.touched;
  const uint32_t* lengths = lengths_.data();

  const auto accumulate = [&](const Term& term, bool is_required) {
    const double n = static_cast<double>(term.live_documents);
    const double weight =
        std::log(1.0 + (n_documents - n + 0.5) / (n + 0.5)) * (kBm25K1 + 1.0);
    for (const Posting& posting : term.postings) {
      const double tf = static_cast<double>(posting.occurrences);
      const double share =
          weight * tf / (tf + norm_base + norm_per_token * lengths[posting.document]);
      double& score = scores[posting.document];
      // Every share is above zero, so a zero score means a first visit. The number is recorded
      // before the score changes: if the push throws, no score is left that reset() would miss.
      if (score == 0.0) touched.push_back(posting.document);
      score += share;
      if (is_required) ++required_hits[posting.document];
    }
  };
  for (const Term* term : required) accumulate(*term, true);
  for (const Term* term : optional) accumulate(*term, false);
  // Must follow all the scoring, as a later share could lift -1 above zero again. Documents still
  // at zero are left alone because they are not in touched and would not be reset.
  for (const Term* term : excluded) {
    for (const Posting& posting : term->postings) {
      double& score = scores[posting.document];
      if (score > 0.0) score = -1.0;
    }
  }

  // Better: the higher score, then the smaller ID.
  const auto better = [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return documents_[a.document].id < documents_[b.document].id;
  };
  const auto required_count = static_cast<uint32_t>(required.size());
  std::vector<Candidate> best;  // a heap with the worst kept on top
  best.reserve(std::min(k, touched.size()));
  for (const uint32_t document : touched) {
    const double score = scores[document];
    if (score <= 0.0 || !documents_[document].live) continue;
    // Required words are distinct, so a document gains at most one hit for each, and equality
    // means it holds them all. With none required, both sides are 0.
    if (required_hits[document] != required_count) continue;
    const Candidate candidate{score, document};
    // k must be above zero: otherwise the other branch would read the front of an empty heap.
    if (best.size() < k) {
      best.push_back(candidate);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(candidate, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = candidate;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  // Ordering by `better` puts the best first.
  std::sort_heap(best.begin(), best.end(), better);
  std::vector<TextHit> hits;
  hits.reserve(best.size());
  for (const Candidate& candidate : best) {
    // Narrowed to float after ranking, so two hits can show equal scores and still not be in ID
    // order.
    hits.push_back({documents_[candidate.document].id, static_cast<float>(candidate.score)});
  }
  return hits;
}

}  // namespace lorq::text
