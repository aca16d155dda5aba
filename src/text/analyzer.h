// The analyser: how text, documents and queries alike, becomes the tokens the text index matches.
//
// Tokens are the runs of letters and digits; every other character separates them. Each token is
// case-folded; tokens of kMaxTokenBytes + 1 bytes or more (UTF-8, counted after folding) are
// dropped, and leave no gap in the token positions. No stemming, no stop words, diacritics kept.
//
// It is SQLite FTS5's "unicode61" tokenizer with diacritics kept and only the categories L* and N*
// as token characters, with the long tokens filtered out of its output. What that means, with
// unicode61's character tables (Unicode 6.1 data):
//   - letters are the general categories Lu Ll Lt Lm Lo (so CJK ideographs, kana and hangul are
//     letters: an unspaced run of them is one token); digits are Nd Nl No ("٣", "Ⅻ", "²");
//   - the combining marks found in decomposed Latin letters (a subset of U+0300..U+0331: grave,
//     acute, circumflex, tilde, diaeresis, cedilla ...) continue the token they follow, so
//     decomposed "e\u0301" stays in its word; every other mark separates, which cuts the words of
//     scripts written with vowel signs ("हैलो" gives "ह" and "ल");
//   - code points its tables do not know (assigned after Unicode 6.1) take whatever category
//     their range has there: some newer emoji are token characters;
//   - folding is Unicode simple case folding, one code point to one: "ÉCOLE" → "école", "ẞ" →
//     "ß", final "ς" → "σ"; "ß" stays (no full folding to "ss") and "İ" is left as it is (its only
//     folding is Turkic).
// Text is not normalised: precomposed "é" and "e\u0301" are different tokens.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lorq::text {

// The longest token kept, in bytes.
inline constexpr size_t kMaxTokenBytes = 39;
// The analyser's name as an FTS5 tokenizer (the tokenize= option of the index table).
inline constexpr char kAnalyzerName[] = "lorq";

// Registers the analyser on `db` as the FTS5 tokenizer kAnalyzerName; it takes no arguments.
// Throws TextIndexError.
void register_analyzer(sqlite3* db);

// The tokens of `text`, in order, exactly as the registered tokenizer produces them. Thread-safe.
// Throws TextIndexError for text longer than 2^31 - 1 bytes.
std::vector<std::string> analyze(std::string_view text);

struct TokenizerInstance;

// The same tokens handed to a callback one at a time, with no string made for them: for analysing
// many texts in a row. An Analyzer is used by one thread at a time.
class Analyzer {
 public:
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Calls fn(std::string_view token) for each token of `text` in order; a token is valid during
  // its call only. What fn throws comes out of for_each_token. Throws TextIndexError as analyze.
  template <typename Fn>
  void for_each_token(std::string_view text, Fn&& fn) {
    using Callable = std::remove_reference_t<Fn>;
    run(text, &fn, [](void* context, std::string_view token) {
      (*static_cast<Callable*>(context))(token);
    });
  }

 private:
  using Sink = void (*)(void* context, std::string_view token);
  void run(std::string_view text, void* context, Sink sink);

  TokenizerInstance* instance_ = nullptr;
};

}  // namespace lorq::text
