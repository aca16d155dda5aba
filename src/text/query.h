// The text search query language, and its translation into an FTS5 MATCH expression.
//
// A query is a list of items separated by white space (Unicode white space):
//   word        optional: adds to the score; with no required item, at least one optional item
//               must match
//   "a phrase"  the tokens in this order, next to each other; optional like a word
//   +word  +"a phrase"   required: every required item must match
//   -word  -"a phrase"   excluded: no document holding it matches
// A word is analysed like document text, and each of its tokens is an item of its own with the
// word's sign ("e-mail" is the two words "e" and "mail"; "+e-mail" requires both). A double quote
// opens a phrase only where an item starts (after white space or a sign, or at the start); a
// phrase ends at the next double quote, and what follows it starts the next item. Anywhere else
// a double quote is punctuation like any other. No other character has a meaning: operators,
// column names, parentheses, "*" and "^" are punctuation or plain words.
//
// The MATCH expression is built from analysed tokens only, each written as an FTS5 string, so
// nothing the user types reaches FTS5's own query syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::text {

enum class Occurrence : uint8_t { Optional, Required, Excluded };

struct QueryTerm {
  std::vector<std::string> tokens;  // one for a word, one or more for a phrase
  Occurrence occurrence = Occurrence::Optional;

  bool operator==(const QueryTerm&) const = default;
};

// Whether `query` is empty or only white space.
bool is_blank(std::string_view query);

// The terms of a query, in order, with words and phrases that the analyser reduces to nothing
// left out. Throws TextIndexError "Invalid query: unbalanced quote ..." for a phrase that is not
// closed.
std::vector<QueryTerm> parse_query(std::string_view query);

struct MatchExpression {
  std::string expression;  // the FTS5 MATCH text
  std::string scored;      // the BM25 function's per-phrase flags (see text/bm25.h)
};

// A query's terms as they are matched: each distinct term once in its group, in query order, and
// an optional term that is also required only among the required ones (it would add nothing but
// a second share of its score).
struct QueryGroups {
  std::vector<const QueryTerm*> required;
  std::vector<const QueryTerm*> optional;
  std::vector<const QueryTerm*> excluded;

  // Whether nothing can match: no required and no optional term.
  bool empty() const { return required.empty() && optional.empty(); }
};

// The groups of `terms`, which they point into. Throws TextIndexError "Invalid query: ..." when
// every term is excluded.
QueryGroups group_terms(const std::vector<QueryTerm>& terms);

// The MATCH expression of a query's terms; nullopt when there is nothing to match (no terms).
// Repeated terms count once. Throws as group_terms.
std::optional<MatchExpression> build_match_expression(const std::vector<QueryTerm>& terms);
std::optional<MatchExpression> build_match_expression(const QueryGroups& groups);

}  // namespace lorq::text
