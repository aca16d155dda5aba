/*
 * Opens SQLite databases and prepares, binds and steps statements, with failures of these calls
 * going through check, which throws. Connection and Statement each own one raw handle, and a move
 * leaves null behind so that a single object releases it. A reusable statement is bound, stepped
 * until it returns false, then reset before it is bound again; run does the last two for
 * statements without rows.
 */
#include "text/sqlite.h"

#include <utility>

#include "util/error.h"

namespace lorq::text {
namespace {

// Readers of a WAL database are not blocked by the writer, but a reader can briefly meet a lock
// while the log is recovered or restarted; waiting out such moments beats failing a search.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

void check(int rc, sqlite3* db, std::string_view what) {
  if (rc == SQLITE_OK) return;
  // sqlite3_errmsg describes the connection's latest call, so check must run before another call
  // is made on db.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw TextIndexError(std::string(what) + ": " + message);
}

fts5_api* fts5_api_of(sqlite3* db) {
  // FTS5 hands out its interface only as a pointer bound to "SELECT fts5(?1)", so that SQL text
  // can never obtain it.
  fts5_api* api = nullptr;
  Statement statement(db, "SELECT fts5(?1)");
  check(sqlite3_bind_pointer(statement.get(), 1, &api, "fts5_api_ptr", nullptr), db,
        "Failed to reach FTS5");
  // Stepping makes FTS5 write its interface through the bound pointer; the row itself is not read.
  statement.step("Failed to reach FTS5");
  if (api == nullptr || api->iVersion < 2) {
    throw TextIndexError("Failed to reach FTS5: this SQLite library has no FTS5 version 2");
  }
  return api;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection Connection::open(const std::string& filename, int flags) {
  // Owns the handle before the result is checked, so a throw below still closes it.
  Connection connection;
  const int rc =
      sqlite3_open_v2(filename.c_str(), &connection.db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open still returns a handle (unless out of memory) that carries the message.
  check(rc, connection.db_, "Failed to open " + filename);
  sqlite3_extended_result_codes(connection.db_, 1);
  sqlite3_busy_timeout(connection.db_, kBusyTimeoutMs);
  return connection;
}

void Connection::exec(const char* sql, std::string_view what) const {
  check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, what);
}

int64_t Connection::query_int(const char* sql, std::string_view what) const {
  Statement statement(db_, sql, what);
  return statement.step(what) ? statement.column_int(0) : 0;
}

std::string Connection::query_text(const char* sql, std::string_view what) const {
  Statement statement(db_, sql, what);
  return statement.step(what) ? statement.column_text(0) : std::string();
}

Statement::Statement(sqlite3* db, const char* sql, std::string_view what) {
  check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr), db, what);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may be gone by the
  // time the statement steps.
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        sqlite3_db_handle(stmt_), "Failed to bind a value");
}

void Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value), sqlite3_db_handle(stmt_),
        "Failed to bind a value");
}

bool Statement::step(std::string_view what) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  check(rc, sqlite3_db_handle(stmt_), what);
  // Not reached: sqlite3_step reports success only as a row or done, so check has thrown.
  return false;
}

void Statement::run(std::string_view what) {
  // Resets on a throw as well, after the exception has copied SQLite's message.
  StatementRun run(*this);
  step(what);
}

void Statement::reset() noexcept {
  // sqlite3_reset returns the last step's failure again, which step has already thrown, so its
  // result is dropped. It keeps the bindings, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view Statement::column_view(int column) const {
  // The text is fetched first because that call may convert the value to UTF-8, and the size must
  // be that of the converted text. A NULL column gives an empty view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
}

}  // namespace lorq::text
