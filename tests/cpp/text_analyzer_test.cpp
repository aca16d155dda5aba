// The analyser: what counts as a token, case folding, the token length limit, and the FTS5
// tokenizer agreeing with analyze().
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "text/analyzer.h"
#include "text/sqlite.h"
#include "util/error.h"

namespace lorq::text {
namespace {

using Tokens = std::vector<std::string>;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct AnalyzerCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  Tokens tokens;
};

class AnalyzerTable : public ::testing::TestWithParam<AnalyzerCase> {};

TEST_P(AnalyzerTable, Tokens) { EXPECT_EQ(analyze(GetParam().text), GetParam().tokens); }

// "ſ" (U+017F, two bytes) folds to "s" (one byte): twenty of them are 40 bytes of input but a
// 20-byte token.
const std::string kLongS = repeat("\u017F", 20);

// The limit is counted in bytes of the folded token, and 40 is already too long: 39 a's stay and
// 40 b's go; 19 two-byte "é" plus "x" make 39 and stay, 20 make 40 and go. A dropped token doesn't
// affect its neighbours. Folding maps one character to one character: "ẞ" becomes "ß", never "ss",
// so "Straße" and "STRASSE" stay different words, and a final capital sigma becomes "σ", not "ς".
INSTANTIATE_TEST_SUITE_P(
    Analyzer, AnalyzerTable,
    ::testing::Values(
        AnalyzerCase{"Empty", "", {}},
        AnalyzerCase{"OnlyPunctuation", "... -- !? (*) \"'\" ¿¡ «» — €", {}},
        AnalyzerCase{"PunctuationSeparates",
                     "Hello, world! it's e-mail a_b x.y \"quoted\" (paren) [id]:text",
                     {"hello", "world", "it", "s", "e", "mail", "a", "b", "x", "y", "quoted",
                      "paren", "id", "text"}},
        AnalyzerCase{
            "SymbolsAndSpacesSeparate",
            "a+b a=b a€b a\u00A0b a\u3000b a\u200Bb a\U0001F600b a\uE000b",
            {"a", "b", "a", "b", "a", "b", "a", "b", "a", "b", "a", "b", "a", "b", "a", "b"}},
        AnalyzerCase{
            "DigitsAreKept",
            "v1.2 2024-01-15 route66 \u0663 \u216B \u00B2 007",
            {"v1", "2", "2024", "01", "15", "route66", "\u0663", "\u217B", "\u00B2", "007"}},
        AnalyzerCase{"UnicodeCaseFolding",
                     "ÉCOLE Straße STRASSE ΣΟΦΟΣ МОСКВА ẞ ǅ Ａｂｃ",
                     {"école", "straße", "strasse", "σοφοσ", "москва", "ß", "ǆ", "ａｂｃ"}},
        AnalyzerCase{"DiacriticsAreKept",
                     "café naïve Résumé Ångström",
                     {"café", "naïve", "résumé", "ångström"}},
        AnalyzerCase{"DecomposedAccentStaysInItsWord", "e\u0301cole", {"e\u0301cole"}},
        AnalyzerCase{"CjkAndOtherScriptsAreLetters",
                     "東京都に住む 한국어 ไทย Ελλάδα",
                     {"東京都に住む", "한국어", "ไทย", "ελλάδα"}},
        AnalyzerCase{"LongTokensAreDropped",
                     "short " + repeat("a", 39) + " " + repeat("b", 40) + " " + repeat("c", 41) +
                         " " + repeat("é", 19) + "x " + repeat("é", 20) + " " + repeat("É", 20) +
                         " tail",
                     {"short", repeat("a", 39), repeat("é", 19) + "x", "tail"}},
        AnalyzerCase{
            "LengthIsCountedAfterFolding", kLongS + " " + repeat("S", 40), {repeat("s", 20)}}),
    [](const ::testing::TestParamInfo<AnalyzerCase>& info) { return info.param.name; });

// The tokenizer FTS5 runs for the index produces the same tokens, positions and document lengths
// as analyze(), read back through an fts5vocab table.
TEST(Analyzer, RegisteredTokenizerAgreesWithAnalyze) {
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // FTS5 looks tokenizers up per connection, so this must come before the CREATE that names
  // 'lorq'.
  register_analyzer(db.get());
  // An fts5vocab table of type 'instance' has one row for each occurrence of a term, with its
  // document and offset, which exposes exactly what the tokenizer emitted.
  db.exec(
      "CREATE VIRTUAL TABLE t USING fts5(x, tokenize = 'lorq');"
      "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance');",
      "create");
  // Covers folding and scripts, a token over the length limit, FTS5 query syntax that must be
  // stored as plain words, and a text without tokens, which yields no rows and so an empty list.
  const std::vector<std::string> texts = {
      "ÉCOLE, Straße & 東京都 v1.2",
      "short " + repeat("a", 39) + " " + repeat("b", 40) + " tail",
      "e-mail: NEAR(a b) \"quoted\" text:foo",
      "...",
  };
  Statement insert(db.get(), "INSERT INTO t(rowid, x) VALUES (?1, ?2)");
  for (size_t i = 0; i < texts.size(); ++i) {
    // The rowid is the position in texts, starting at 0, and serves as the doc value in the query
    // below.
    insert.bind(1, static_cast<int64_t>(i));
    insert.bind(2, texts[i]);
    insert.run("insert");
  }
  Statement terms(db.get(), "SELECT term, offset FROM v WHERE doc = ?1 ORDER BY offset");
  for (size_t i = 0; i < texts.size(); ++i) {
    StatementRun run(terms);
    terms.bind(1, static_cast<int64_t>(i));
    Tokens stored;
    while (terms.step("vocab")) {
      // Offsets must run 0, 1, 2 without gaps. In the second text the 40-byte token is dropped and
      // takes no position: "short" is 0, the a's are 1 and "tail" is 2. A gap would stop phrases
      // from matching across it.
      EXPECT_EQ(terms.column_int(1), static_cast<int64_t>(stored.size())) << texts[i];
      stored.push_back(terms.column_text(0));
    }
    // Equal lists also mean equal document lengths, which BM25 scoring depends on.
    EXPECT_EQ(stored, analyze(texts[i])) << texts[i];
  }
}

TEST(Analyzer, TokenizerRefusesOptions) {
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Registered first because an unknown tokenizer name would make the CREATE fail as well.
  register_analyzer(db.get());
  // FTS5 reads the first word as the tokenizer's name and passes the rest to it as arguments. Here
  // "porter" reaches the analyser, whose refusal fails the whole CREATE, so options are never
  // silently ignored.
  EXPECT_THROW(db.exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize = 'lorq porter')", "create"),
               TextIndexError);
}

}  // namespace
}  // namespace lorq::text
