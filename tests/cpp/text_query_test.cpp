// The query language on its own: white space, items and their signs, and the quoting of tokens
// in the MATCH expression. What queries find is tested on an index in text_index_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/query.h"
#include "util/error.h"

namespace lorq::text {
namespace {

TEST(TextQuery, BlankMeansUnicodeWhiteSpaceOnly) {
  for (const std::string blank : {"", " \t\n\v\f\r", "\x1C\x1F", "\u0085\u00A0",
                                  "\u1680\u2000\u200A", "\u2028\u2029\u202F\u205F\u3000"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  // Zero-width space and the byte-order mark are not white space; nor is a cut-off sequence.
  for (const std::string text : {" x ", "\u200B", "\uFEFF", "\xE3\x80", "\xC2", "."}) {
    EXPECT_FALSE(is_blank(text)) << text;
  }
}

struct ParseCase {
  std::string query;
  std::vector<QueryTerm> terms;
};

TEST(TextQuery, ItemsAndSigns) {
  using enum Occurrence;
  const std::vector<ParseCase> cases = {
      {"Fox", {{{"fox"}, Optional}}},
      {"+fox -dog cat", {{{"fox"}, Required}, {{"dog"}, Excluded}, {{"cat"}, Optional}}},
      {"+e-mail", {{{"e"}, Required}, {{"mail"}, Required}}},
      {"-\"Lazy Dog\" +\"x\"", {{{"lazy", "dog"}, Excluded}, {{"x"}, Required}}},
      {"\"a b\"c", {{{"a", "b"}, Optional}, {{"c"}, Optional}}},
      {"\"a\"\"b\"", {{{"a"}, Optional}, {{"b"}, Optional}}},
      {"it\"s x\"", {{{"it"}, Optional}, {{"s"}, Optional}, {{"x"}, Optional}}},
      {"+ fox", {{{"fox"}, Optional}}},
      {"--fox +-dog", {{{"fox"}, Excluded}, {{"dog"}, Required}}},
      {"x\u00A0-y", {{{"x"}, Optional}, {{"y"}, Excluded}}},
      {"\"\" \"...\" *", {}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_query(c.query), c.terms) << c.query;
  }
}

TEST(TextQuery, TokensAreWrittenAsFts5Strings) {
  // Analysed tokens never hold a double quote; the expression doubles one all the same.
  const std::optional<MatchExpression> match =
      build_match_expression({{{"say \"hi\""}, Occurrence::Optional}});
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->expression, "(\"say \"\"hi\"\"\")");
  EXPECT_EQ(match->scored, "1");
}

}  // namespace
}  // namespace lorq::text
