// BM25 ranking as an FTS5 auxiliary function.
//
//   score(D, Q) = sum over the scored phrases q of Q:
//                   IDF(q) x tf(q, D) x (k1 + 1) / (tf(q, D) + k1 x (1 - b + b x |D| / avgdl))
//   IDF(q)      = ln(1 + (N - n(q) + 0.5) / (n(q) + 0.5))
//
// with N the number of documents, n(q) the number of documents in which q occurs, tf(q, D) the
// number of occurrences of q in D, |D| the length of D in tokens and avgdl the mean length over
// all documents. A phrase of several tokens is one query term: tf counts the positions at which
// the whole phrase starts (overlapping occurrences each count) and n the documents holding it, as
// FTS5 matches phrases. Lengths count the tokens the analyser kept, over every indexed column
// (the index has one). IDF is never negative, so every match scores above zero.
//
// SQL: lorq_bm25(<table> [, scored]). `scored` has one character per phrase of the MATCH
// expression, in the expression's order: '1' for a phrase that scores, '0' for one that only
// filters (an excluded phrase, or a required phrase repeated to make optional ones optional).
// Without it every phrase scores.
#pragma once

#include <sqlite3.h>

namespace lorq::text {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
inline constexpr char kBm25Function[] = "lorq_bm25";

// Registers kBm25Function on `db`. Throws TextIndexError.
void register_bm25(sqlite3* db);

}  // namespace lorq::text
