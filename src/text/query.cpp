#include "text/query.h"

#include <set>

#include "text/analyzer.h"
#include "util/error.h"

namespace lorq::text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length in bytes of the white space character at `pos`, or 0 when there is none there.
// White space is Unicode's White_Space property plus U+001C..U+001F, as Python's str.isspace.
size_t white_space_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D) || (lead >= 0x1C && lead <= 0x1F)) return 1;
  if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size() && is_continuation(byte(1))) {
    const uint32_t code = (uint32_t{lead} & 0x1F) << 6 | (byte(1) & 0x3F);
    return code == 0x85 || code == 0xA0 ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF && pos + 2 < text.size() && is_continuation(byte(1)) &&
      is_continuation(byte(2))) {
    const uint32_t code =
        (uint32_t{lead} & 0x0F) << 12 | (uint32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                       code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// The 0-based position in characters (code points) of byte `pos`, for messages.
size_t character_position(std::string_view text, size_t pos) {
  size_t characters = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) ++characters;
  }
  return characters;
}

// An FTS5 string: the token in double quotes, any double quote in it doubled. Tokens never hold
// one (a quote is not a letter or digit), but the expression must not depend on that.
void append_string(std::string& out, std::string_view token) {
  out += '"';
  for (const char c : token) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

class ExpressionWriter {
 public:
  void phrase(const QueryTerm& term, bool scores) {
    for (size_t i = 0; i < term.tokens.size(); ++i) {
      if (i > 0) out_.expression += " + ";
      append_string(out_.expression, term.tokens[i]);
    }
    out_.scored += scores ? '1' : '0';
  }
  // "(t1 <op> t2 ...": the caller closes the parenthesis, after adding to the group if it wants.
  void open_group(const std::vector<const QueryTerm*>& terms, const char* op, bool scores) {
    out_.expression += '(';
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) out_.expression += op;
      phrase(*terms[i], scores);
    }
  }
  void text(const char* text) { out_.expression += text; }
  MatchExpression take() { return std::move(out_); }

 private:
  MatchExpression out_;
};

}  // namespace

bool is_blank(std::string_view query) {
  for (size_t pos = 0; pos < query.size();) {
    const size_t length = white_space_at(query, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::vector<QueryTerm> parse_query(std::string_view query) {
  std::vector<QueryTerm> terms;
  size_t pos = 0;
  while (pos < query.size()) {
    if (const size_t space = white_space_at(query, pos)) {
      pos += space;
      continue;
    }
    Occurrence occurrence = Occurrence::Optional;
    if (query[pos] == '+' || query[pos] == '-') {
      occurrence = query[pos] == '+' ? Occurrence::Required : Occurrence::Excluded;
      ++pos;
    }
    if (pos < query.size() && query[pos] == '"') {
      const size_t close = query.find('"', pos + 1);
      if (close == std::string_view::npos) {
        throw TextIndexError("Invalid query: unbalanced quote: the phrase opened at position " +
                             std::to_string(character_position(query, pos)) + " is never closed");
      }
      std::vector<std::string> tokens = analyze(query.substr(pos + 1, close - pos - 1));
      if (!tokens.empty()) terms.push_back({std::move(tokens), occurrence});
      pos = close + 1;
      continue;
    }
    size_t end = pos;
    while (end < query.size() && white_space_at(query, end) == 0) ++end;
    for (std::string& token : analyze(query.substr(pos, end - pos))) {
      terms.push_back({{std::move(token)}, occurrence});
    }
    pos = end;
  }
  return terms;
}

QueryGroups group_terms(const std::vector<QueryTerm>& terms) {
  std::set<std::vector<std::string>> seen[3];
  QueryGroups groups;
  for (const QueryTerm& term : terms) {
    auto& group = term.occurrence == Occurrence::Required   ? groups.required
                  : term.occurrence == Occurrence::Excluded ? groups.excluded
                                                            : groups.optional;
    if (seen[static_cast<size_t>(term.occurrence)].insert(term.tokens).second) {
      group.push_back(&term);
    }
  }
  std::erase_if(groups.optional, [&](const QueryTerm* term) {
    return seen[static_cast<size_t>(Occurrence::Required)].count(term->tokens) > 0;
  });
  if (groups.empty() && !groups.excluded.empty()) {
    throw TextIndexError(
        "Invalid query: at least one word to match is needed; excluded words only remove "
        "matches");
  }
  return groups;
}

std::optional<MatchExpression> build_match_expression(const std::vector<QueryTerm>& terms) {
  return build_match_expression(group_terms(terms));
}

std::optional<MatchExpression> build_match_expression(const QueryGroups& groups) {
  if (groups.empty()) return std::nullopt;
  const auto& [required, optional, excluded] = groups;
  ExpressionWriter writer;
  if (required.empty()) {
    writer.open_group(optional, " OR ", true);
    writer.text(")");
  } else {
    writer.open_group(required, " AND ", true);
    if (!optional.empty()) {
      // FTS5 has no "should" operator, and reports occurrences only of phrases in the
      // expression. The optional terms go in an OR group that also holds the first required
      // term again, which every match has: the group never rejects a document, and the repeated
      // term does not score twice.
      writer.text(" AND ");
      writer.open_group(optional, " OR ", true);
      writer.text(" OR ");
      writer.phrase(*required.front(), false);
      writer.text(")");
    }
    writer.text(")");
  }
  if (!excluded.empty()) {
    writer.text(" NOT ");
    writer.open_group(excluded, " OR ", false);
    writer.text(")");
  }
  return writer.take();
}

}  // namespace lorq::text
