// The lorqdb extension module.
#include "errors.h"
#include "database.h"
#include "util/error.h"

namespace py = pybind11;

PYBIND11_MODULE(lorqdb, m) {
  // The docstrings carry their own signature lines, so the generated ones are turned off. The
  // setting lasts only while this object lives, so it must stay in scope until the last
  // registration.
  py::options options;
  options.disable_function_signatures();

  m.doc() =
      "lorqdb: an embedded vector database.\n\n"
      "Open a database with lorqdb.open(path or \":memory:\"), store float32 vectors under "
      "string IDs with JSON metadata, and search for nearest neighbours.";

  // Gives a StoreError that reaches pybind11 untranslated the same message-based class as
  // convert_error. Other exceptions escape the lambda, and pybind11 offers them to the next
  // translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const lorq::StoreError& e) {
      PyErr_SetString(lorqpy::exception_type_for(e.what()), e.what());
    }
  });

  lorqpy::register_open(m);
  py::class_<lorqpy::VectorDatabase> cls(m, "VectorDatabase",
                                         "A vector database opened with lorqdb.open().");
  lorqpy::register_database(m, cls);
  lorqpy::register_search(cls);
  lorqpy::register_text(cls);
  lorqpy::register_sparse(cls);
  lorqpy::register_edges(cls);
  lorqpy::register_reading(cls);
  lorqpy::register_iterators(m);
  lorqpy::register_lifecycle(cls);
  lorqpy::register_maintenance(cls);
  lorqpy::register_collections(cls);
}
