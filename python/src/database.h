// The Python database object and its lock discipline.
//
// Rules every method follows:
//   * Python arguments are converted before any store lock is taken, and Python objects are built
//     only after the lock is released: no store lock is ever held while Python code runs.
//   * A thread that waits for a store lock does not hold the interpreter lock, so a lock holder that
//     needs the interpreter lock afterwards can always get it.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vector/store/store.h"

namespace lorqpy {

namespace py = pybind11;

struct VectorDatabaseInner {
  explicit VectorDatabaseInner(lorq::VectorStore s) : store(std::move(s)) {}
  std::shared_mutex lock;
  lorq::VectorStore store;
};

using InnerPtr = std::shared_ptr<VectorDatabaseInner>;

// Runs `fn` (pure C++: it must not touch Python objects) under the shared lock and returns its
// result. Called with the interpreter lock held. Uncontended, the lock is taken without releasing
// the interpreter lock; otherwise the interpreter lock is released first, and `fn` runs and the store
// lock is dropped before the interpreter lock is taken back, so no thread ever waits for the
// interpreter lock while holding a store lock.
template <typename Fn>
auto with_read_lock(VectorDatabaseInner& inner, Fn&& fn) {
  {
    std::shared_lock<std::shared_mutex> lock(inner.lock, std::try_to_lock);
    if (lock.owns_lock()) return fn(inner.store);
  }
  py::gil_scoped_release release;
  std::shared_lock<std::shared_mutex> lock(inner.lock);
  return fn(inner.store);
}

// The exclusive counterpart of with_read_lock.
template <typename Fn>
auto with_write_lock(VectorDatabaseInner& inner, Fn&& fn) {
  {
    std::unique_lock<std::shared_mutex> lock(inner.lock, std::try_to_lock);
    if (lock.owns_lock()) return fn(inner.store);
  }
  py::gil_scoped_release release;
  std::unique_lock<std::shared_mutex> lock(inner.lock);
  return fn(inner.store);
}

// Runs `fn` under the shared lock with the interpreter lock released for the whole call (searches).
template <typename Fn>
auto with_read_lock_nogil(const InnerPtr& inner, Fn&& fn) {
  InnerPtr keep_alive = inner;  // the object may be collected while the interpreter runs
  py::gil_scoped_release release;
  std::shared_lock<std::shared_mutex> lock(keep_alive->lock);
  return fn(keep_alive->store);
}

// with_read_lock_nogil for searches, which need the graph index first:
// the check runs under the search's own shared lock, so a store that has its index costs one lock
// acquisition per search. Only a store that needs the rebuild takes the exclusive lock (the
// rebuild re-checks under it, so two concurrent first searches build once), then searches under
// the shared lock.
template <typename Fn>
auto with_index_read_lock_nogil(const InnerPtr& inner, Fn&& fn) {
  InnerPtr keep_alive = inner;  // the object may be collected while the interpreter runs
  const lorq::VectorStore& store = keep_alive->store;
  py::gil_scoped_release release;
  {
    std::shared_lock<std::shared_mutex> lock(keep_alive->lock);
    if (!store.needs_index_rebuild()) return fn(store);
  }
  {
    std::unique_lock<std::shared_mutex> lock(keep_alive->lock);
    keep_alive->store.ensure_index_ready();
  }
  std::shared_lock<std::shared_mutex> lock(keep_alive->lock);
  return fn(store);
}

// The collection objects a database has handed out, by name. `mutex` guards the map and the busy
// set and is held only for work that runs no Python code (copying a Python reference is such work;
// dropping one is not, it may run a destructor), so a thread holding it never waits for the
// interpreter lock.
struct CollectionCache {
  std::mutex mutex;
  std::condition_variable idle;  // signalled when a name stops being busy
  std::map<std::string, py::object> objects;
  std::set<std::string> busy;  // names a thread is opening or deleting
};

struct VectorDatabase {
  std::string path;
  InnerPtr inner;
  size_t dimensions = 0;
  py::object embedding_fn;  // None when absent
  std::shared_ptr<CollectionCache> collections = std::make_shared<CollectionCache>();
  bool is_persistent = false;
  bool is_multi_vector = false;
};

// Replaces the store by an empty in-memory one of the same dimensions, without saving anything:
// the old store's files are closed and its file lock released. Later calls on objects sharing
// `inner` see an empty database that lives only in memory.
void close_without_saving(const InnerPtr& inner);

// The exclusive counterpart of with_read_lock_nogil (index rebuilds, batch writes).
template <typename Fn>
auto with_write_lock_nogil(const InnerPtr& inner, Fn&& fn) {
  InnerPtr keep_alive = inner;
  py::gil_scoped_release release;
  std::unique_lock<std::shared_mutex> lock(keep_alive->lock);
  return fn(keep_alive->store);
}

// Single-record writes: a persistent store forces its log to disk inside the call, so the
// interpreter lock is released for it.
template <typename Fn>
auto with_write_lock_durable(VectorDatabase& db, Fn&& fn) {
  if (db.is_persistent) return with_write_lock_nogil(db.inner, std::forward<Fn>(fn));
  return with_write_lock(*db.inner, std::forward<Fn>(fn));
}

// New lazy iterators over an ID snapshot (the iterators keep `inner` alive).
py::object make_id_iterator(InnerPtr inner, std::vector<std::string> ids);
py::object make_item_iterator(InnerPtr inner, std::vector<std::string> ids);

void register_open(py::module_& m);
void register_database(py::module_& m, py::class_<VectorDatabase>& cls);
void register_search(py::class_<VectorDatabase>& cls);
void register_text(py::class_<VectorDatabase>& cls);
void register_sparse(py::class_<VectorDatabase>& cls);
void register_edges(py::class_<VectorDatabase>& cls);

// The vector of a str query, through the database's embedding function; without one, ValueError
// "String query requires an embedding function. Pass embedding_fn to open() or provide
// {alternative}.".
std::vector<float> embed_query(const VectorDatabase& self, const std::string& text,
                               const char* alternative);
void register_reading(py::class_<VectorDatabase>& cls);
void register_iterators(py::module_& m);
void register_lifecycle(py::class_<VectorDatabase>& cls);
void register_maintenance(py::class_<VectorDatabase>& cls);
void register_collections(py::class_<VectorDatabase>& cls);

}  // namespace lorqpy
