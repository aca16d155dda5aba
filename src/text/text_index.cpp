#include "text/text_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "text/analyzer.h"
#include "text/bm25.h"
#include "text/file_lock.h"
#include "text/query.h"
#include "text/sqlite.h"
#include "util/error.h"

namespace lorq::text {
namespace {

// "LQTX": marks a database as a text index. kSchemaVersion counts changes of its tables.
constexpr int64_t kApplicationId = 0x4C515458;
constexpr int64_t kSchemaVersion = 1;

constexpr char kCreateSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE VIRTUAL TABLE documents USING fts5(id UNINDEXED, text, tokenize = 'lorq');"
    "CREATE TABLE document_ids(id TEXT PRIMARY KEY NOT NULL, doc INTEGER NOT NULL) WITHOUT ROWID;"
    "PRAGMA application_id = 1280398424;"
    "PRAGMA user_version = 1;"
    "COMMIT;";
static_assert(std::string_view(kAnalyzerName) == "lorq" && kApplicationId == 1280398424 &&
                  kSchemaVersion == 1,
              "kCreateSchema spells these out");

// Ranks by score alone, reading no stored column: the IDs of the few rows kept are read after.
constexpr char kRankSql[] =
    "SELECT rowid, lorq_bm25(documents, ?2) AS score FROM documents WHERE documents MATCH ?1 "
    "ORDER BY score DESC LIMIT ?3";
// The same with ties broken by ID, which reads every matching row's ID: run only when rows tie at
// the cut.
constexpr char kSearchSql[] =
    "SELECT id, lorq_bm25(documents, ?2) AS score FROM documents WHERE documents MATCH ?1 "
    "ORDER BY score DESC, id LIMIT ?3";
static_assert(std::string_view(kBm25Function) == "lorq_bm25", "kSearchSql spells it out");

// With at least this much text, a commit analyses it for the words kept in memory on a thread of
// its own beside SQLite's commit, and a publish runs SQLite's transaction in the background.
constexpr size_t kLargeBatchBytes = 256 * 1024;

size_t text_bytes(const std::map<std::string, std::optional<std::string>>& batch) {
  size_t bytes = 0;
  for (const auto& [id, text] : batch) bytes += text ? text->size() : 0;
  return bytes;
}

constexpr char kSearchFailed[] = "Text search failed";
constexpr char kReadFailed[] = "Failed to read the text index";
constexpr char kCommitFailed[] = "Failed to commit the text index";

uint64_t writer_buffer_bytes(uint64_t writer_buffer_mb) {
  constexpr uint64_t kUnit = 1'000'000;
  if (writer_buffer_mb < kMinWriterBufferBytes / kUnit) {
    throw TextIndexError("The memory arena in bytes per thread needs to be at least 15000000.");
  }
  // Compared in megabytes first, so that no product overflows.
  if (writer_buffer_mb > kMaxWriterBufferBytes / kUnit) {
    throw TextIndexError("The memory arena in bytes per thread cannot exceed 4293967294");
  }
  return writer_buffer_mb * kUnit;
}

// The writer buffer is the committing connection's page cache: a commit's FTS5 segment writes and
// merges run in it. SQLite fills the cache as pages are used, not up front.
void set_writer_cache(const Connection& db, uint64_t bytes, const std::string& what) {
  const std::string sql = "PRAGMA cache_size = -" + std::to_string(bytes / 1024);  // KiB
  db.exec(sql.c_str(), what);
}

void prepare_connection(const Connection& db) {
  register_analyzer(db.get());
  register_bm25(db.get());
}

// Whether the database holds nothing yet; throws when it holds anything but a text index we can
// read. Only reads, so that another database is left exactly as it was.
bool is_new_index(const Connection& db, const std::string& name) {
  const std::string what = "Failed to open the text index " + name;
  if (db.query_int("SELECT count(*) FROM sqlite_schema", what) == 0) return true;
  if (db.query_int("PRAGMA application_id", what) != kApplicationId) {
    throw TextIndexError(name + " is not a text index (it is another SQLite database)");
  }
  const int64_t version = db.query_int("PRAGMA user_version", what);
  if (version != kSchemaVersion) {
    throw TextIndexError("The text index " + name + " has schema version " +
                         std::to_string(version) + ", which this version cannot read");
  }
  return false;
}

void create_schema(const Connection& db, const std::string& name) {
  // A failure leaves the transaction open; closing the connection rolls it back.
  db.exec(kCreateSchema, "Failed to create the text index " + name);
}

}  // namespace

// The connection that writes, with the statements a commit runs.
struct TextIndex::Writer {
  Connection db;
  Statement find_id;
  Statement insert_document;
  Statement insert_id;
  Statement update_document;
  Statement delete_document;
  Statement delete_id;
  Statement begin;
  Statement commit;
  int64_t max_text_bytes = 0;

  explicit Writer(Connection connection)
      : db(std::move(connection)),
        find_id(db.get(), "SELECT doc FROM document_ids WHERE id = ?1"),
        insert_document(db.get(), "INSERT INTO documents(id, text) VALUES (?1, ?2)"),
        insert_id(db.get(), "INSERT INTO document_ids(id, doc) VALUES (?1, ?2)"),
        update_document(db.get(), "UPDATE documents SET text = ?2 WHERE rowid = ?1"),
        delete_document(db.get(), "DELETE FROM documents WHERE rowid = ?1"),
        delete_id(db.get(), "DELETE FROM document_ids WHERE id = ?1"),
        begin(db.get(), "BEGIN IMMEDIATE"),
        commit(db.get(), "COMMIT"),
        max_text_bytes(sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, -1)) {}

  // The documents rowid of a committed ID.
  std::optional<int64_t> find(const std::string& id) {
    StatementRun run(find_id);
    find_id.bind(1, id);
    if (!find_id.step(kReadFailed)) return std::nullopt;
    return find_id.column_int(0);
  }

  void apply(const std::string& id, const std::optional<std::string>& text) {
    const std::optional<int64_t> doc = find(id);
    if (text && doc) {
      update_document.bind(1, *doc);
      update_document.bind(2, *text);
      update_document.run(kCommitFailed);
    } else if (text) {
      insert_document.bind(1, id);
      insert_document.bind(2, *text);
      insert_document.run(kCommitFailed);
      insert_id.bind(1, id);
      insert_id.bind(2, static_cast<int64_t>(sqlite3_last_insert_rowid(db.get())));
      insert_id.run(kCommitFailed);
    } else if (doc) {
      delete_document.bind(1, *doc);
      delete_document.run(kCommitFailed);
      delete_id.bind(1, id);
      delete_id.run(kCommitFailed);
    }
  }

  // Ends a failed commit's transaction, if SQLite has not already rolled it back.
  void rollback() noexcept {
    if (!sqlite3_get_autocommit(db.get())) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
};

// A connection that reads, with the statements searches and lookups run.
struct TextIndex::Reader {
  Connection owned;  // empty when reading through the writer's connection (in memory)
  Statement rank;
  Statement id_of;
  Statement search;
  Statement count;
  Statement contains;
  Statement list;

  explicit Reader(sqlite3* db)
      : rank(db, kRankSql),
        id_of(db, "SELECT id FROM documents WHERE rowid = ?1"),
        search(db, kSearchSql),
        count(db, "SELECT count(*) FROM document_ids"),
        contains(db, "SELECT 1 FROM document_ids WHERE id = ?1"),
        list(db, "SELECT id FROM document_ids ORDER BY id") {}
  explicit Reader(Connection connection) : Reader(connection.get()) {
    owned = std::move(connection);
  }
};

TextIndex::TextIndex() = default;

TextIndex::~TextIndex() {
  // A background transaction finishes first: it uses the writer's connection.
  if (background_.thread.joinable()) background_.thread.join();
  // Statements before their connections, readers before the writer (whose close checkpoints the
  // log when it is the last connection), and the file lock last of all.
  memory_reader_.reset();
  idle_readers_.clear();
  writer_.reset();
  lock_.reset();
}

std::unique_ptr<TextIndex> TextIndex::open(const std::string& path, uint64_t writer_buffer_mb) {
  const uint64_t buffer_bytes = writer_buffer_bytes(writer_buffer_mb);
  std::unique_ptr<TextIndex> index(new TextIndex());
  index->path_ = path;
  index->lock_ = std::make_unique<FileLock>(path);
  const std::string what = "Failed to open the text index " + path;
  Connection db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const bool fresh = is_new_index(db, path);
  // WAL: readers see the last commit and never wait for the writer. FULL: the log is synced at
  // every commit, so a commit that returned survives a power loss.
  if (db.query_text("PRAGMA journal_mode = WAL", what) != "wal") {
    throw TextIndexError(what + ": SQLite could not use a write-ahead log there");
  }
  db.exec("PRAGMA synchronous = FULL", what);
  set_writer_cache(db, buffer_bytes, what);
  prepare_connection(db);
  if (fresh) create_schema(db, path);
  index->writer_ = std::make_unique<Writer>(std::move(db));
  if (!fresh) index->load_postings();
  index->postings_ready_ = true;
  return index;
}

std::unique_ptr<TextIndex> TextIndex::open_in_memory(uint64_t writer_buffer_mb) {
  const uint64_t buffer_bytes = writer_buffer_bytes(writer_buffer_mb);
  std::unique_ptr<TextIndex> index(new TextIndex());
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  set_writer_cache(db, buffer_bytes, "Failed to open an in-memory text index");
  prepare_connection(db);
  create_schema(db, "in memory");
  index->writer_ = std::make_unique<Writer>(std::move(db));
  // An in-memory database is private to its connection, so searches share it and take turns.
  index->memory_reader_ = std::make_unique<Reader>(index->writer_->db.get());
  index->postings_ready_ = true;
  return index;
}

std::unique_lock<std::mutex> TextIndex::memory_turn() const {
  if (!memory_reader_) return {};
  return std::unique_lock<std::mutex>(memory_mutex_);
}

void TextIndex::index_document(const std::string& id, std::string text) {
  if (static_cast<uint64_t>(text.size()) > static_cast<uint64_t>(writer_->max_text_bytes)) {
    throw TextIndexError("The text of document " + id +
                         " is too long: " + std::to_string(text.size()) + " bytes, more than the " +
                         std::to_string(writer_->max_text_bytes) + " the text index takes");
  }
  pending_.insert_or_assign(id, std::move(text));
}

void TextIndex::delete_document(const std::string& id) {
  // Buffering the removal of a document that was never committed would make has_pending() claim
  // work (and commit() start a transaction) for nothing; the store deletes records without text.
  // The words in memory know every published document, also those a background transaction is
  // still writing; without them SQLite is asked, once that transaction is over.
  bool exists = false;
  if (postings_ready_) {
    exists = postings_.contains(id);
  } else {
    finish_background();
    const auto turn = memory_turn();
    exists = writer_->find(id).has_value();
  }
  if (exists) {
    pending_.insert_or_assign(id, std::nullopt);
  } else {
    pending_.erase(id);
  }
}

void TextIndex::write_batch(const std::map<std::string, std::optional<std::string>>& batch) {
  const auto turn = memory_turn();
  Writer& writer = *writer_;
  writer.begin.run(kCommitFailed);
  try {
    for (const auto& [id, text] : batch) writer.apply(id, text);
    writer.commit.run(kCommitFailed);
  } catch (...) {
    writer.rollback();
    throw;
  }
}

void TextIndex::analyse_texts(const std::map<std::string, std::optional<std::string>>& batch,
                              PostingIndex::Analysed& analysed) {
  Analyzer analyzer;
  for (const auto& [id, text] : batch) {
    if (text) postings_.analyse(*text, analyzer, analysed);
  }
}

void TextIndex::apply_postings(const std::map<std::string, std::optional<std::string>>& batch,
                               const PostingIndex::Analysed& analysed) {
  size_t next = 0;
  for (const auto& [id, text] : batch) {
    if (text) {
      postings_.put(id, analysed, next++);
    } else {
      postings_.remove(id);
    }
  }
  postings_.settle();
}

void TextIndex::update_postings(const std::map<std::string, std::optional<std::string>>& batch) {
  if (!postings_ready_) return;
  try {
    PostingIndex::Analysed analysed;
    analyse_texts(batch, analysed);
    apply_postings(batch, analysed);
  } catch (...) {
    // Searches go on in SQLite alone.
    postings_ready_ = false;
    postings_.clear();
  }
}

void TextIndex::commit_pending() {
  if (pending_.empty()) return;
  // The texts are analysed for the words kept in memory while SQLite commits: on a thread of
  // their own when there is enough text to pay for one. Analysing changes no search result, so a
  // failed commit leaves nothing to undo.
  PostingIndex::Analysed analysed;
  bool analysed_ok = postings_ready_;
  const auto analyse = [&]() noexcept {
    try {
      analyse_texts(pending_, analysed);
    } catch (...) {
      analysed_ok = false;
    }
  };
  std::thread worker;
  if (postings_ready_ && text_bytes(pending_) >= kLargeBatchBytes) {
    try {
      worker = std::thread(analyse);
    } catch (const std::system_error&) {
      // No thread to be had: analysed below, after the commit.
    }
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{worker};

  write_batch(pending_);
  // The commit is durable: from here nothing throws. Should the words fail to follow, searches
  // go on in SQLite alone.
  if (postings_ready_) {
    if (worker.joinable()) {
      worker.join();
    } else {
      analyse();
    }
    try {
      if (analysed_ok) apply_postings(pending_, analysed);
    } catch (...) {
      analysed_ok = false;
    }
    if (!analysed_ok) {
      postings_ready_ = false;
      postings_.clear();
    }
  }
  pending_.clear();
}

void TextIndex::wait_for_background() const {
  std::unique_lock lock(background_.mutex);
  background_.finished.wait(lock, [&] { return !background_.running; });
}

void TextIndex::finish_background() {
  wait_for_background();
  if (background_.thread.joinable()) background_.thread.join();
  if (background_.error) {
    // Written since: newer, and kept.
    for (auto& [id, text] : background_.batch) pending_.emplace(id, std::move(text));
  }
  background_.batch.clear();
  background_.error = nullptr;
}

void TextIndex::commit() {
  finish_background();
  commit_pending();
}

void TextIndex::publish() {
  finish_background();
  if (pending_.empty()) return;
  if (!postings_ready_ || text_bytes(pending_) < kLargeBatchBytes) {
    commit_pending();
    return;
  }
  update_postings(pending_);
  if (!postings_ready_) {
    // Word queries would wait for SQLite too: nothing to gain from the background.
    commit_pending();
    return;
  }
  background_.batch = std::move(pending_);
  pending_.clear();
  background_.running = true;
  try {
    background_.thread = std::thread([this] {
      std::exception_ptr error;
      try {
        write_batch(background_.batch);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(background_.mutex);
      background_.error = error;
      background_.running = false;
      background_.finished.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the transaction runs here.
    background_.running = false;
    pending_ = std::move(background_.batch);
    background_.batch.clear();
    commit_pending();
  }
}

void TextIndex::load_postings() {
  Statement all(writer_->db.get(), "SELECT id, text FROM documents");
  StatementRun run(all);
  Analyzer analyzer;
  PostingIndex::Analysed analysed;
  while (all.step(kReadFailed)) {
    analysed.clear();
    postings_.analyse(all.column_view(1), analyzer, analysed);
    postings_.put(all.column_text(0), analysed, 0);
  }
  postings_.settle();
}

std::unique_ptr<TextIndex::Reader> TextIndex::take_reader() const {
  {
    std::lock_guard guard(readers_mutex_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<Reader> reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  Connection db = Connection::open(path_, SQLITE_OPEN_READONLY);
  prepare_connection(db);
  return std::make_unique<Reader>(std::move(db));
}

void TextIndex::return_reader(std::unique_ptr<Reader> reader) const noexcept {
  try {
    std::lock_guard guard(readers_mutex_);
    idle_readers_.push_back(std::move(reader));
  } catch (...) {
    // Out of memory: the connection closes instead of going back to the pool.
  }
}

template <typename Fn>
auto TextIndex::read(Fn&& fn) const {
  // SQLite is read once it holds every published write.
  wait_for_background();
  if (memory_reader_) {
    std::lock_guard turn(memory_mutex_);
    return fn(*memory_reader_);
  }
  // Back to the pool however fn ends: its statements reset themselves, and SQLite leaves a
  // connection usable after a failed statement.
  struct Lease {
    const TextIndex& index;
    std::unique_ptr<Reader> reader;
    ~Lease() { index.return_reader(std::move(reader)); }
  } lease{*this, take_reader()};
  return fn(*lease.reader);
}

std::vector<TextHit> TextIndex::search(std::string_view query, size_t k) const {
  if (k == 0) throw std::invalid_argument("k must be greater than 0");
  if (is_blank(query)) return {};
  const std::vector<QueryTerm> terms = parse_query(query);
  const QueryGroups groups = group_terms(terms);
  if (groups.empty()) return {};
  if (postings_ready_ && std::all_of(terms.begin(), terms.end(), [](const QueryTerm& term) {
        return term.tokens.size() == 1;
      })) {
    WordQuery words;
    const auto add = [](std::vector<std::string_view>& to, const std::vector<const QueryTerm*>& from) {
      for (const QueryTerm* term : from) to.push_back(term->tokens.front());
    };
    add(words.required, groups.required);
    add(words.optional, groups.optional);
    add(words.excluded, groups.excluded);
    return postings_.search(words, k);
  }
  const std::optional<MatchExpression> match = build_match_expression(groups);
  if (!match) return {};
  const auto limit =
      static_cast<int64_t>(std::min<uint64_t>(k, std::numeric_limits<int64_t>::max()));
  return read([&](Reader& reader) {
    // The best k + 1 by score: without a tie between the k-th and the next, these are the hits.
    std::vector<std::pair<int64_t, double>> ranked;
    {
      Statement& statement = reader.rank;
      StatementRun run(statement);
      statement.bind(1, match->expression);
      statement.bind(2, match->scored);
      statement.bind(3, limit == std::numeric_limits<int64_t>::max() ? limit : limit + 1);
      while (statement.step(kSearchFailed)) {
        ranked.emplace_back(statement.column_int(0), statement.column_double(1));
      }
    }
    std::vector<TextHit> hits;
    if (ranked.size() > k && ranked[k - 1].second == ranked[k].second) {
      // Rows tie at the cut: which of them make it depends on their IDs.
      Statement& statement = reader.search;
      StatementRun run(statement);
      statement.bind(1, match->expression);
      statement.bind(2, match->scored);
      statement.bind(3, limit);
      while (statement.step(kSearchFailed)) {
        hits.push_back({statement.column_text(0), static_cast<float>(statement.column_double(1))});
      }
      return hits;
    }
    if (ranked.size() > k) ranked.resize(k);
    std::vector<std::pair<std::string, double>> named;
    named.reserve(ranked.size());
    for (const auto& [rowid, score] : ranked) {
      Statement& statement = reader.id_of;
      StatementRun run(statement);
      statement.bind(1, rowid);
      // A commit between the two reads may have removed the row: then it is left out.
      if (!statement.step(kSearchFailed)) continue;
      named.emplace_back(statement.column_text(0), score);
    }
    // Ties inside the hits: by ID, as the full ordering has them.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    hits.reserve(named.size());
    for (auto& [id, score] : named) hits.push_back({std::move(id), static_cast<float>(score)});
    return hits;
  });
}

uint64_t TextIndex::document_count() const {
  if (postings_ready_) return postings_.document_count();
  return read([](Reader& reader) {
    StatementRun run(reader.count);
    reader.count.step(kReadFailed);
    return static_cast<uint64_t>(reader.count.column_int(0));
  });
}

bool TextIndex::contains(const std::string& id) const {
  if (postings_ready_) return postings_.contains(id);
  return read([&](Reader& reader) {
    StatementRun run(reader.contains);
    reader.contains.bind(1, id);
    return reader.contains.step(kReadFailed);
  });
}

std::vector<std::string> TextIndex::ids() const {
  return read([](Reader& reader) {
    StatementRun run(reader.list);
    std::vector<std::string> out;
    while (reader.list.step(kReadFailed)) out.push_back(reader.list.column_text(0));
    return out;
  });
}

}  // namespace lorq::text
