// VectorDatabase: single-record writes and reads, and the protocol methods.
#include <pybind11/stl.h>

#include "conversions.h"
#include "database.h"
#include "util/error.h"

namespace lorqpy {
namespace {

std::vector<float> embed_one(const VectorDatabase& db, py::handle document);

py::int_ set_vectors(VectorDatabase& self, py::object id_or_items, py::object vector,
                     py::object metadata, py::object ids, py::object vectors,
                     py::object metadatas, py::object document, py::object documents) {
  if ((!ids.is_none() && !documents.is_none()) || (!ids.is_none() && !vectors.is_none())) {
    throw py::type_error("set(ids=..., vectors=...) and set(ids=..., documents=...) are not "
                         "supported by this version of lorqdb yet");
  }
  if (id_or_items.is_none()) {
    throw py::value_error(
        "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  if (PyUnicode_Check(id_or_items.ptr())) {
    const std::string id = arg_str(id_or_items, "id");
    if (!vector.is_none() && !document.is_none()) {
      throw py::value_error("Cannot provide both vector and document");
    }
    if (vector.is_none() && document.is_none()) {
      throw py::value_error("vector or document required when id is a string");
    }
    std::vector<float> values =
        vector.is_none() ? embed_one(self, document) : extract_vector(vector, "vector");
    std::optional<lorq::Json> meta =
        metadata.is_none() ? lorq::Json::object() : pyobject_to_json(metadata);
    with_write_lock(*self.inner, [&](lorq::VectorStore& store) {
      return store.set(id, values, std::move(meta));
    });
    return py::int_(1);
  }
  if (PyList_Check(id_or_items.ptr())) {
    throw py::type_error("set() with a list of items is not supported by this version of "
                         "lorqdb yet");
  }
  throw py::value_error("First argument must be a string (id) or list of dicts");
}

// Calls the embedding function on one document, with no store lock held.
std::vector<float> embed_one(const VectorDatabase& db, py::handle document) {
  if (db.embedding_fn.is_none()) {
    throw py::value_error(
        "No embedding function configured. Pass embedding_fn to open() or provide vectors "
        "directly.");
  }
  if (!PyUnicode_Check(document.ptr())) {
    throw py::type_error(std::string("argument 'document': expected str, got '") +
                         Py_TYPE(document.ptr())->tp_name + "'");
  }
  py::list batch;
  batch.append(document);
  py::object result = db.embedding_fn(batch);
  if (!PySequence_Check(result.ptr()) || PyUnicode_Check(result.ptr())) {
    throw py::value_error(
        "embedding_fn must return a 2D numpy array or list of lists of floats");
  }
  if (py::len(result) != 1) {
    throw py::value_error("embedding_fn returned " + std::to_string(py::len(result)) +
                          " vectors for 1 documents");
  }
  return extract_vector(result[py::int_(0)], "embedding");
}

py::object get_record(const VectorDatabase& self, py::object id_obj) {
  const std::string id = arg_str(id_obj, "id");
  auto found = with_read_lock(*self.inner, [&](const lorq::VectorStore& store) {
    return store.get(id);
  });
  if (!found) return py::none();
  py::dict out;
  out["id"] = py::str(id);
  py::list vec(found->first.size());
  for (size_t i = 0; i < found->first.size(); ++i) vec[i] = py::float_(found->first[i]);
  out["vector"] = std::move(vec);
  out["metadata"] = json_to_pyobject(found->second);
  return std::move(out);
}

size_t delete_records(VectorDatabase& self, py::object ids_obj) {
  std::vector<std::string> ids;
  if (PyUnicode_Check(ids_obj.ptr())) {
    ids.push_back(arg_str(ids_obj, "ids"));
  } else {
    if (!PySequence_Check(ids_obj.ptr()) || PyBytes_Check(ids_obj.ptr())) {
      throw py::type_error(std::string("argument 'ids': expected str or a sequence of str, got '") +
                           Py_TYPE(ids_obj.ptr())->tp_name + "'");
    }
    for (py::handle item : py::reinterpret_borrow<py::sequence>(ids_obj)) {
      ids.push_back(arg_str(item, "ids"));
    }
  }
  return with_write_lock(*self.inner, [&](lorq::VectorStore& store) {
    return store.delete_batch(ids);
  });
}

size_t length(const VectorDatabase& self) {
  return with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.len(); });
}

bool contains(const VectorDatabase& self, py::object id_obj) {
  const std::string id = arg_str(id_obj, "id");
  return with_read_lock(*self.inner,
                        [&](const lorq::VectorStore& store) { return store.contains(id); });
}

}  // namespace

void register_database(py::module_& m, py::class_<VectorDatabase>& cls) {
  cls.def("set", &set_vectors, py::arg("id_or_items") = py::none(),
          py::arg("vector") = py::none(), py::arg("metadata") = py::none(), py::kw_only(),
          py::arg("ids") = py::none(), py::arg("vectors") = py::none(),
          py::arg("metadatas") = py::none(), py::arg("document") = py::none(),
          py::arg("documents") = py::none(),
          "set(self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
          "metadatas=None, document=None, documents=None)\n--\n\n"
          "Store a record: set(id, vector, metadata=None) inserts or replaces the record with "
          "that ID. metadata is a JSON-like dict. set(id, document=text) embeds the text with "
          "the database's embedding_fn. Returns the number of records written.");
  cls.def("get", &get_record, py::arg("id"),
          "get(self, id)\n--\n\n"
          "Return {\"id\", \"vector\", \"metadata\"} for a stored record, or None.");
  cls.def("delete", &delete_records, py::arg("ids"),
          "delete(self, ids)\n--\n\n"
          "Delete one ID (a str) or several (a sequence of str). Returns how many records were "
          "deleted; unknown IDs are skipped.");
  cls.def("__len__", &length, "__len__(self, /)\n--\n\nNumber of live records.");
  cls.def(
      "__bool__", [](const VectorDatabase& self) { return length(self) != 0; },
      "__bool__(self, /)\n--\n\nTrue when the database holds at least one record.");
  cls.def("__contains__", &contains, py::arg("id"),
          "__contains__(self, id, /)\n--\n\nWhether a live record has this ID.");
  cls.def_property_readonly(
      "dimensions", [](const VectorDatabase& self) { return self.dimensions; },
      "The vector length of this database.");
}

}  // namespace lorqpy
