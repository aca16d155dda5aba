// Owners of SQLite handles for the text index, and the checks that turn a failing SQLite call into
// a TextIndexError carrying SQLite's own message. A connection and its statements are used by one
// thread at a time (connections are opened without SQLite's own mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lorq::text {

// Throws TextIndexError("<what>: <SQLite's message for db>") unless rc is SQLITE_OK.
void check(int rc, sqlite3* db, std::string_view what);

// The FTS5 extension interface of a connection, through which tokenizers and auxiliary functions
// are registered (valid as long as the connection is open). Throws when FTS5 is missing.
fts5_api* fts5_api_of(sqlite3* db);

// A connection, closed on destruction (after every statement prepared on it is finalised: the
// statements must be destroyed first). Move-only.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // sqlite3_open_v2 with `flags` plus SQLITE_OPEN_NOMUTEX, extended result codes and a busy
  // timeout. Throws "Failed to open <name>: <message>".
  static Connection open(const std::string& filename, int flags);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Runs SQL that returns no rows of interest; throws "<what>: <message>".
  void exec(const char* sql, std::string_view what) const;
  // The first column of the first row of a query returning one integer.
  int64_t query_int(const char* sql, std::string_view what) const;
  // The first column of the first row of a query returning text ("" without a row).
  std::string query_text(const char* sql, std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalised on destruction. Move-only.
class Statement {
 public:
  Statement() = default;
  // Prepares `sql` on `db` for repeated use; throws "<what>: <message>".
  Statement(sqlite3* db, const char* sql, std::string_view what = "Failed to prepare a statement");
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // Parameters are numbered from 1. Text is copied by SQLite.
  void bind(int index, std::string_view text);
  void bind(int index, int64_t value);
  // One step: true with a row to read, false when done; throws "<what>: <message>".
  bool step(std::string_view what);
  // Runs a statement that returns no rows, then resets it.
  void run(std::string_view what);
  // Ends the statement's run (and with it the read transaction it holds) and clears bindings.
  void reset() noexcept;

  int64_t column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double column_double(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string column_text(int column) const;
  // The same without a copy: valid until the next step or reset.
  std::string_view column_view(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope that runs it ends, however it ends.
class StatementRun {
 public:
  explicit StatementRun(Statement& statement) : statement_(statement) {}
  ~StatementRun() { statement_.reset(); }
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;

 private:
  Statement& statement_;
};

}  // namespace lorq::text
