#include "text/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "text/sqlite.h"

namespace lorq::text {
namespace {

// What a query's score needs besides the row: computed at its first matching row and kept as
// FTS5 auxiliary data until the query ends.
struct QueryStats {
  std::vector<double> idf;  // per phrase; 0 for a phrase that does not score
  double average_length = 0.0;
  std::vector<int64_t> tf;  // per phrase, scratch for the current row
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

void delete_stats(void* stats) { delete static_cast<QueryStats*>(stats); }

// Builds the statistics of the running query; SQLITE_OK, or an error code with `error` set.
int build_stats(const Fts5ExtensionApi* api, Fts5Context* fts, int argument_count,
                sqlite3_value** arguments, QueryStats& stats, std::string& error) {
  const int phrases = api->xPhraseCount(fts);
  std::string scored(static_cast<size_t>(phrases), '1');
  if (argument_count > 0) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    scored = text != nullptr ? text : "";
    if (scored.size() != static_cast<size_t>(phrases)) {
      error = std::string(kBm25Function) + ": the scored phrases (" + scored +
              ") do not match the " + std::to_string(phrases) + " phrases of the query";
      return SQLITE_ERROR;
    }
  }
  sqlite3_int64 documents = 0;
  sqlite3_int64 total_length = 0;
  int rc = api->xRowCount(fts, &documents);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &total_length);
  if (rc != SQLITE_OK) return rc;
  // A query runs only with a matching row, so there is at least one document.
  const double n_documents = static_cast<double>(documents);
  stats.average_length = static_cast<double>(total_length) / n_documents;
  stats.idf.assign(static_cast<size_t>(phrases), 0.0);
  stats.tf.assign(static_cast<size_t>(phrases), 0);
  for (int phrase = 0; phrase < phrases; ++phrase) {
    if (scored[static_cast<size_t>(phrase)] != '1') continue;
    int64_t holding = 0;
    rc = api->xQueryPhrase(fts, phrase, &holding, count_row);
    if (rc != SQLITE_OK) return rc;
    const double n = static_cast<double>(holding);
    stats.idf[static_cast<size_t>(phrase)] = std::log(1.0 + (n_documents - n + 0.5) / (n + 0.5));
  }
  return SQLITE_OK;
}

void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result,
          int argument_count, sqlite3_value** arguments) {
  auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (stats == nullptr) {
    stats = new (std::nothrow) QueryStats;
    if (stats == nullptr) return sqlite3_result_error_nomem(result);
    std::string error;
    int rc = SQLITE_NOMEM;
    try {
      rc = build_stats(api, fts, argument_count, arguments, *stats, error);
    } catch (const std::bad_alloc&) {
    }
    if (rc != SQLITE_OK) {
      delete stats;
      if (!error.empty()) return sqlite3_result_error(result, error.c_str(), -1);
      return sqlite3_result_error_code(result, rc);
    }
    // Deletes the statistics itself when it fails.
    rc = api->xSetAuxdata(fts, stats, delete_stats);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(result, rc);
  }

  int instances = 0;
  int length = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(result, rc);
  std::fill(stats->tf.begin(), stats->tf.end(), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(result, rc);
    ++stats->tf[static_cast<size_t>(phrase)];
  }
  const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * length / stats->average_length);
  double score = 0.0;
  for (size_t phrase = 0; phrase < stats->tf.size(); ++phrase) {
    const double tf = static_cast<double>(stats->tf[phrase]);
    if (tf > 0.0) score += stats->idf[phrase] * tf * (kBm25K1 + 1.0) / (tf + norm);
  }
  sqlite3_result_double(result, score);
}

}  // namespace

void register_bm25(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  check(api->xCreateFunction(api, kBm25Function, nullptr, bm25, nullptr), db,
        "Failed to register the BM25 ranking function");
}

}  // namespace lorq::text
