// VectorDatabase: saving, closing and the context-manager protocol.
#include "database.h"

namespace lorqpy {

void close_without_saving(const InnerPtr& inner) {
  with_write_lock_nogil(inner, [](lorq::VectorStore& store) {
    store = store.empty_like(store.dimensions());
  });
}

namespace {

void flush(VectorDatabase& self) {
  with_write_lock_nogil(self.inner, [](lorq::VectorStore& store) { store.flush(); });
}

void close(VectorDatabase& self) {
  const auto dims = static_cast<uint32_t>(self.dimensions);
  with_write_lock_nogil(self.inner, [dims](lorq::VectorStore& store) {
    store.flush();
    // The old store is destroyed here, under the lock: its files close and the database file's
    // lock is released, so the same path can be opened again at once.
    store = store.empty_like(dims);
  });
}

py::object enter(py::object self) { return self; }

bool exit(VectorDatabase& self, py::object, py::object, py::object) {
  flush(self);
  return false;
}

}  // namespace

void register_lifecycle(py::class_<VectorDatabase>& cls) {
  cls.def("flush", &flush,
          "flush(self)\n--\n\n"
          "Save everything to disk: the graph segments, the raw vectors and a complete rewrite of "
          "the database file. Records written in batches become durable here; single writes "
          "already are when their call returns.");
  cls.def("close", &close,
          "close(self)\n--\n\n"
          "Flush, then release the database's files. The object stays usable as an empty "
          "in-memory database; open the path again to get the data back.");
  cls.def("__enter__", &enter, "__enter__(self)\n--\n\nReturn the database itself.");
  cls.def("__exit__", &exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
          "__exit__(self, exc_type, exc_value, traceback)\n--\n\n"
          "Flush on leaving the with block, but keep the database open (close() releases it). "
          "exc_type, exc_value and traceback are ignored: an exception raised inside the block "
          "propagates.");
}

}  // namespace lorqpy
