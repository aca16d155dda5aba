// The lazy iterators over a database's IDs (db.ids()) and items (iter(db)), and the item
// dictionary they share with the reading methods.
//
// An iterator holds a snapshot of the live IDs taken when it was made and its own reference to the
// database's `inner`, so it keeps working after the VectorDatabase object is gone. Every step takes
// the shared lock on its own: an ID whose record was deleted since the snapshot is skipped, a record
// replaced since then is reported with its current data, and records added later are not visited.
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "results.h"
#include "database.h"

namespace lorqpy {

struct VectorDatabaseIdIterator {
  std::vector<std::string> ids;  // never changes after construction
  InnerPtr inner;
  size_t index = 0;  // position of the next ID to examine
};

struct VectorDatabaseIterator {
  std::vector<std::string> ids;  // never changes after construction
  InnerPtr inner;
  size_t index = 0;  // position of the next ID to examine
};

namespace {

// The iterator state is touched only while the interpreter lock is held; the ID is taken and the
// position advanced before the store lock is requested (which may release the interpreter lock), so
// two threads stepping the same iterator never examine the same position.
py::str next_id(VectorDatabaseIdIterator& self) {
  const InnerPtr inner = self.inner;
  while (self.index < self.ids.size()) {
    const std::string& id = self.ids[self.index++];
    const bool live = with_read_lock(
        *inner, [&](const lorq::VectorStore& store) { return store.contains(id); });
    if (live) return py::str(id);
  }
  throw py::stop_iteration();
}

py::dict next_item(VectorDatabaseIterator& self) {
  const InnerPtr inner = self.inner;
  while (self.index < self.ids.size()) {
    const std::string& id = self.ids[self.index++];
    auto found =
        with_read_lock(*inner, [&](const lorq::VectorStore& store) { return store.get(id); });
    if (found) return item_to_py(id, found->first, found->second);
  }
  throw py::stop_iteration();
}

}  // namespace

py::object make_id_iterator(InnerPtr inner, std::vector<std::string> ids) {
  return py::cast(VectorDatabaseIdIterator{std::move(ids), std::move(inner), 0},
                  py::return_value_policy::move);
}

py::object make_item_iterator(InnerPtr inner, std::vector<std::string> ids) {
  return py::cast(VectorDatabaseIterator{std::move(ids), std::move(inner), 0},
                  py::return_value_policy::move);
}

void register_iterators(py::module_& m) {
  py::class_<VectorDatabaseIdIterator>(m, "VectorDatabaseIdIterator",
                                       "Lazy iterator over the IDs of a database, made by "
                                       "VectorDatabase.ids().")
      .def(
          "__iter__", [](py::object self) { return self; },
          "__iter__(self, /)\n--\n\nReturn the iterator itself.")
      .def("__next__", &next_id,
           "__next__(self, /)\n--\n\n"
           "Return the next ID that still has a live record; IDs deleted since the iterator was "
           "made are skipped.");

  // Not a module attribute: its objects come only from iter(db). Registered without a scope,
  // pybind11 keeps the type alive for the life of the process.
  py::class_<VectorDatabaseIterator> items(py::handle(), "VectorDatabaseIterator",
                                           "Lazy iterator over the records of a database, made by "
                                           "iter(VectorDatabase).");
  items.attr("__module__") = m.attr("__name__");
  items
      .def(
          "__iter__", [](py::object self) { return self; },
          "__iter__(self, /)\n--\n\nReturn the iterator itself.")
      .def("__next__", &next_item,
           "__next__(self, /)\n--\n\n"
           "Return {\"id\", \"vector\", \"metadata\"} of the next record that is still live, "
           "with its current data; records deleted since the iterator was made are skipped.");
}

}  // namespace lorqpy
