// VectorDatabase: maintenance (compact, optimize, merge_from).
#include <mutex>
#include <shared_mutex>

#include "arguments.h"
#include "database.h"

namespace lorqpy {
namespace {

size_t compact(VectorDatabase& self) {
  return with_write_lock_nogil(self.inner,
                               [](lorq::VectorStore& store) { return store.compact(); });
}

size_t optimize(VectorDatabase& self) {
  return with_write_lock_nogil(self.inner,
                               [](lorq::VectorStore& store) { return store.optimize(); });
}

size_t merge_from(VectorDatabase& self, const VectorDatabase& other, py::object prefix_obj) {
  // Converted first, because Python objects must not be touched once the interpreter lock is
  // released below.
  const auto prefix = arg_opt_str(prefix_obj, "key_prefix");
  // Compares the shared inner rather than the Python objects: one inner on both sides would make
  // this thread lock the same shared_mutex twice.
  if (self.inner == other.inner) throw py::value_error("cannot merge a database into itself");
  // These references keep both stores and their mutexes alive while other Python threads run.
  InnerPtr mine = self.inner;
  InnerPtr theirs = other.inner;
  // Declared before the two store locks, so on return or exception they are dropped first and the
  // interpreter lock is never awaited while holding them.
  py::gil_scoped_release release;
  // Locks are always taken in address order, so two merges in opposite directions cannot
  // deadlock.
  std::unique_lock<std::shared_mutex> write(mine->lock, std::defer_lock);
  std::shared_lock<std::shared_mutex> read(theirs->lock, std::defer_lock);
  // With A at the lower address, A.merge_from(B) write-locks A and then read-locks B, while
  // B.merge_from(A) read-locks A and then write-locks B. Both start at A, so one simply waits for
  // the other.
  if (mine.get() < theirs.get()) {
    write.lock();
    read.lock();
  } else {
    read.lock();
    write.lock();
  }
  return mine->store.merge_from_with_prefix(theirs->store, prefix);
}

}  // namespace

void register_maintenance(py::class_<VectorDatabase>& cls) {
  cls.def("compact", &compact,
          "compact(self)\n--\n\n"
          "Remove deleted records for good: live records are renumbered and the graph and field "
          "index rebuilt. Returns the number of deleted records removed.");
  cls.def("optimize", &optimize,
          "optimize(self)\n--\n\n"
          "Compact when there are deleted records, then merge every graph segment into one. "
          "Returns the number of vectors merged (0 when there was nothing to merge).");
  cls.def("merge_from", &merge_from, py::arg("other"), py::arg("key_prefix") = py::none(),
          "merge_from(self, other, key_prefix=None)\n--\n\n"
          "Copy the records of other (another VectorDatabase) into this one, their IDs prefixed "
          "with key_prefix (a str, or None for none); IDs already present keep their records. "
          "Returns the number copied. Like a batch, they are durable at the next flush().");
}

}  // namespace lorqpy
