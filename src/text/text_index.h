// TextIndex: full-text search over one text per record ID, ranked by BM25, on SQLite FTS5.
//
// Writes are buffered: index_document and delete_document only record what to do (the latest
// operation on an ID wins). commit applies everything buffered in one SQLite transaction, durable
// when it returns. publish makes the buffered writes searchable sooner: word queries see them when
// it returns, while a large batch's SQLite transaction runs on a thread of its own (phrase
// queries, ids() and commit wait for it). Searches see the last publish or commit only. Buffered
// writes are lost when the index is closed without a commit, and so are published ones whose
// SQLite transaction failed and was not retried by a later publish or commit.
//
// On disk (open): one SQLite database at the given path, in WAL mode with synchronous=FULL, so
// SQLite keeps "<path>-wal" and "<path>-shm" beside it while it is open. It holds
//   documents     FTS5 table (id UNINDEXED, text), tokenised by the analyser (text/analyzer.h)
//   document_ids  id -> the documents rowid holding it, so that replacing or deleting by ID is
//                 one index lookup
// and is marked with its own application_id and schema version, so that another SQLite database
// is refused rather than written to. open_in_memory keeps the same tables in memory.
//
// Searches: the documents' words are also kept in memory (text/postings.h), loaded at open and
// updated by every publish and commit, and queries of words alone are ranked there; queries with
// a phrase run in SQLite. Both score alike.
//
// One open per file: the file is held with an exclusive flock for the index's whole life, and a
// second open (from this process or another) fails.
//
// Threads: index_document, delete_document, publish and commit must be called under the caller's
// exclusive lock; search, document_count, contains and ids may run at once from many threads
// under a shared lock. On disk, each concurrent reader gets a read connection of its own (WAL
// readers do not block each other); in memory, readers take turns on the one connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/postings.h"

namespace lorq::text {

class FileLock;

// writer_buffer_mb, in units of 1,000,000 bytes.
inline constexpr uint64_t kDefaultWriterBufferMb = 50;
inline constexpr uint64_t kMinWriterBufferBytes = 15'000'000;
inline constexpr uint64_t kMaxWriterBufferBytes = 4'293'967'294;

class TextIndex {
 public:
  // Opens the index at `path`, a file in an existing directory, creating it when missing. The
  // writer buffer is the page cache of the connection that commits. Throws TextIndexError: the
  // buffer bounds ("The memory arena in bytes per thread needs to be at least 15000000." /
  // "... cannot exceed 4293967294"), an index already open, a file that is not a text index, or
  // SQLite's failure. A failed open leaves nothing open.
  static std::unique_ptr<TextIndex> open(const std::string& path,
                                         uint64_t writer_buffer_mb = kDefaultWriterBufferMb);
  // The same index kept in memory, gone when closed.
  static std::unique_ptr<TextIndex> open_in_memory(
      uint64_t writer_buffer_mb = kDefaultWriterBufferMb);

  ~TextIndex();
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // Buffers the document of `id`: after the commit, `text` is the ID's only document. Throws
  // TextIndexError for a text longer than SQLite takes.
  void index_document(const std::string& id, std::string text);
  // Buffers the removal of `id`'s document; nothing to do when there is none.
  void delete_document(const std::string& id);
  // Whether writes are buffered (not yet published or committed).
  bool has_pending() const { return !pending_.empty(); }
  // Waits for a background transaction, then applies the buffered writes (and those of a
  // background transaction that failed) in one transaction; everything written is durable when it
  // returns. On failure the writes stay buffered and TextIndexError carries SQLite's message.
  void commit();
  // Makes the buffered writes searchable: by word queries at once, and in SQLite by a transaction
  // that runs in the background when the batch is large (commit() waits for it and retries its
  // writes should it fail). Throws as commit() when the transaction runs here.
  void publish();

  // The best k committed documents for `query` (syntax in text/query.h), by descending score,
  // ties by ascending ID. Throws std::invalid_argument("k must be greater than 0") for k = 0 and
  // TextIndexError "Invalid query: ..." for a query that cannot be read. A blank query, or one
  // the analyser reduces to nothing, finds nothing.
  std::vector<TextHit> search(std::string_view query, size_t k) const;
  // Committed documents.
  uint64_t document_count() const;
  bool contains(const std::string& id) const;
  // Committed IDs in ascending byte order.
  std::vector<std::string> ids() const;

  // The database file; empty in memory.
  const std::string& path() const { return path_; }

 private:
  struct Writer;
  struct Reader;

  TextIndex();
  // Runs fn on a read connection: one of the pool (on disk) or the only one, in turn (memory).
  template <typename Fn>
  auto read(Fn&& fn) const;
  std::unique_ptr<Reader> take_reader() const;
  void return_reader(std::unique_ptr<Reader> reader) const noexcept;
  // Holds the in-memory connection's turn for a write; empty on disk.
  std::unique_lock<std::mutex> memory_turn() const;
  // Fills postings_ from the committed documents.
  void load_postings();
  // Appends the texts of `batch`, in order, analysed for postings_.
  void analyse_texts(const std::map<std::string, std::optional<std::string>>& batch,
                     PostingIndex::Analysed& analysed);
  // Puts `batch` into postings_, its texts analysed (in batch order) into `analysed`.
  void apply_postings(const std::map<std::string, std::optional<std::string>>& batch,
                      const PostingIndex::Analysed& analysed);
  // Applies `batch` to postings_ (which stops being used should that fail).
  void update_postings(const std::map<std::string, std::optional<std::string>>& batch);
  // The SQLite transaction of `batch`; on failure rolled back and thrown.
  void write_batch(const std::map<std::string, std::optional<std::string>>& batch);
  // commit() with nothing in the background: the transaction of pending_, with its texts
  // analysed for postings_ on a second thread meanwhile when they are large.
  void commit_pending();
  // Waits for the background transaction (for readers; its outcome is left to the writer).
  void wait_for_background() const;
  // Waits for the background transaction and, when it failed, buffers its writes again under the
  // ones buffered since.
  void finish_background();

  std::string path_;
  std::unique_ptr<FileLock> lock_;  // on disk; released after every connection is closed
  std::unique_ptr<Writer> writer_;
  // The latest buffered operation per ID: a text to index, or nullopt to delete.
  std::map<std::string, std::optional<std::string>> pending_;

  // On disk: idle read connections, as many as searches have ever run at once.
  mutable std::mutex readers_mutex_;
  mutable std::vector<std::unique_ptr<Reader>> idle_readers_;
  // In memory: the reader on the writer's connection, and the turn to use it.
  mutable std::mutex memory_mutex_;
  std::unique_ptr<Reader> memory_reader_;

  // The committed documents' words; not used once an update of it has failed (searches then all
  // run in SQLite).
  PostingIndex postings_;
  bool postings_ready_ = false;

  // The transaction publish() runs in the background: its writes, whether it runs, and its
  // failure. `batch` and `error` belong to the thread while `running`.
  struct Background {
    std::mutex mutex;
    std::condition_variable finished;
    bool running = false;
    std::map<std::string, std::optional<std::string>> batch;
    std::exception_ptr error;
    std::thread thread;
  };
  mutable Background background_;
};

}  // namespace lorq::text
