// VectorDatabase: single-record writes and reads, and the protocol methods.
#include <pybind11/stl.h>

#include "arguments.h"
#include "json.h"
#include "results.h"
#include "vectors.h"
#include "filters.h"
#include "parsing.h"
#include "database.h"
#include "multivector.h"
#include "util/error.h"

namespace lorqpy {
namespace {

// Shared by the single-record and keyword forms of set(), which both refuse documents before
// trying to embed anything.
constexpr const char* kDocumentsIntoMultiVector =
    "A multi-vector database stores token embeddings: pass them as the vectors of each document "
    "(documents are not embedded for it)";

// To be called before call_embedding_fn wherever a document stands in for a vector, so that a
// missing function gives a clear ValueError.
void require_embedding_fn(const VectorDatabase& db) {
  if (db.embedding_fn.is_none()) {
    throw py::value_error(
        "No embedding function configured. Pass embedding_fn to open() or provide vectors "
        "directly.");
  }
}

}  // namespace

// Sends the text as a batch of one and moves out the first vector, so it relies on getting at
// least one vector back. alternative ends the error message by naming what the caller could pass
// instead of a string.
std::vector<float> embed_query(const VectorDatabase& self, const std::string& text,
                               const char* alternative) {
  if (self.embedding_fn.is_none()) {
    throw py::value_error(std::string("String query requires an embedding function. Pass "
                                      "embedding_fn to open() or provide ") +
                          alternative + ".");
  }
  return std::move(call_embedding_fn(self.embedding_fn, {text})[0]);
}

namespace {

// None is not a sequence either, so it ends here as a TypeError with 'NoneType' in the message.
void check_sequence(py::handle obj, const char* name) {
  if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) {
    throw py::type_error(std::string("argument '") + name + "': expected a sequence, got '" +
                         Py_TYPE(obj.ptr())->tp_name + "'");
  }
}

// Writes a batch with the interpreter lock released.
size_t write_batch(VectorDatabase& self, std::vector<lorq::BatchItem> batch) {
  // Parsing, embedding and metadata conversion are finished by now. The lambda touches only C++
  // data, which is required while the interpreter lock is released.
  return with_write_lock_nogil(self.inner, [&](lorq::VectorStore& store) {
    return store.write_items(std::move(batch));
  });
}

// ids=, vectors= / documents= with optional metadatas=.
size_t set_keyword_form(VectorDatabase& self, py::handle ids_obj, py::handle vectors_obj,
                        py::handle documents_obj, py::handle metadatas_obj) {
  // All ids, vectors and metadata are converted before write_batch is reached, so a bad item
  // anywhere raises while the store is still unchanged.
  const std::vector<std::string> ids = arg_str_list(ids_obj, "ids");
  // A multi-vector database takes its own path: each entry of vectors is then a set of token
  // embeddings, not one flat row, so extract_vector below would not fit it.
  if (self.is_multi_vector) {
    if (!documents_obj.is_none()) throw py::value_error(kDocumentsIntoMultiVector);
    check_sequence(vectors_obj, "vectors");
    if (!metadatas_obj.is_none()) check_sequence(metadatas_obj, "metadatas");
    return set_documents_keyword(self, ids, vectors_obj, metadatas_obj);
  }
  std::vector<std::vector<float>> vectors;
  if (!documents_obj.is_none()) {
    check_sequence(documents_obj, "documents");
    const py::tuple docs = sequence_snapshot(documents_obj);
    const auto n_docs = static_cast<size_t>(PyTuple_GET_SIZE(docs.ptr()));
    // Checked before embedding, so a length mismatch costs no call to the embedding function.
    if (ids.size() != n_docs) {
      throw py::value_error("ids and documents must have same length: " +
                            std::to_string(ids.size()) + " vs " + std::to_string(n_docs));
    }
    if (!vectors_obj.is_none()) throw py::value_error("Cannot provide both vectors and documents");
    require_embedding_fn(self);
    // The texts come from the snapshot that was counted above, not from the caller's list, so
    // their number still equals the number of ids.
    vectors = call_embedding_fn(self.embedding_fn, arg_str_list(docs, "documents"));
  } else {
    check_sequence(vectors_obj, "vectors");
    // Rows and metadatas are read from snapshots: converting one may run Python code that changes
    // the caller's lists.
    const py::tuple rows = sequence_snapshot(vectors_obj);
    const auto n_vectors = static_cast<size_t>(PyTuple_GET_SIZE(rows.ptr()));
    if (ids.size() != n_vectors) {
      throw py::value_error("ids and vectors must have same length: " +
                            std::to_string(ids.size()) + " vs " + std::to_string(n_vectors));
    }
    vectors.reserve(n_vectors);
    for (const py::handle row : rows) vectors.push_back(extract_vector(row, "vectors"));
  }
  std::vector<lorq::BatchItem> batch(ids.size());
  // Stays an empty tuple when metadatas is None, which makes n_meta 0 and gives each record an
  // empty object.
  py::tuple metas;
  if (!metadatas_obj.is_none()) {
    check_sequence(metadatas_obj, "metadatas");
    metas = sequence_snapshot(metadatas_obj);
  }
  const auto n_meta = static_cast<size_t>(PyTuple_GET_SIZE(metas.ptr()));
  for (size_t i = 0; i < ids.size(); ++i) {
    batch[i].id = ids[i];
    batch[i].vector = std::move(vectors[i]);
    // A missing entry and a None entry differ. With three ids and metadatas=[{"a": 1}, None], the
    // first record gets {"a": 1}, the second no metadata at all and the third {}. Entries beyond
    // the number of ids are not read.
    if (i >= n_meta) {
      batch[i].metadata = lorq::Json::object();
    } else {
      py::handle meta = PyTuple_GET_ITEM(metas.ptr(), static_cast<Py_ssize_t>(i));
      if (!meta.is_none()) batch[i].metadata = pyobject_to_json(meta);  // None: no metadata
    }
  }
  return write_batch(self, std::move(batch));
}

// Accepts vectors and documents mixed in one list. Documents are gathered first so that all of
// them go through a single embedding call, and the results are then put back at their items'
// positions.
size_t set_list_form(VectorDatabase& self, py::handle list) {
  if (self.is_multi_vector) return set_documents_list(self, list);
  std::vector<ParsedItem> items = parse_batch_items_with_text(list);
  std::vector<size_t> with_document;
  std::vector<std::string> documents;
  for (size_t i = 0; i < items.size(); ++i) {
    // with_document and documents grow together: entry j of one belongs to entry j of the other.
    // If items 1 and 2 of three carry documents, with_document is {1, 2} and embedded[0] goes to
    // item 1.
    if (items[i].document) {
      with_document.push_back(i);
      documents.push_back(*items[i].document);
    }
  }
  // A list that holds only vectors never needs an embedding function.
  if (!with_document.empty()) {
    require_embedding_fn(self);
    auto embedded = call_embedding_fn(self.embedding_fn, documents);
    for (size_t j = 0; j < with_document.size(); ++j) {
      items[with_document[j]].vector = std::move(embedded[j]);
    }
  }
  std::vector<lorq::BatchItem> batch(items.size());
  // From here the parsed items are moved from, field by field, and must not be read again.
  for (size_t i = 0; i < items.size(); ++i) {
    batch[i].id = std::move(items[i].id);
    batch[i].vector = std::move(items[i].vector);
    batch[i].metadata = std::move(items[i].metadata);
    batch[i].text = std::move(items[i].text);
  }
  return write_batch(self, std::move(batch));
}

// Picks one of three forms by which arguments are not None: keyword lists, a single str ID, or a
// list of items. Returns the number of records written as a Python int.
py::int_ set_vectors(VectorDatabase& self, py::object id_or_items, py::object vector,
                     py::object metadata, py::object ids, py::object vectors,
                     py::object metadatas, py::object document, py::object documents) {
  // Tested ahead of the vectors case so that a call with both documents and vectors lands in
  // set_keyword_form with both visible and is refused there. ids given without either falls
  // through to the checks below.
  if (!ids.is_none() && !documents.is_none()) {
    return py::int_(set_keyword_form(self, ids, vectors, documents, metadatas));
  }
  if (!ids.is_none() && !vectors.is_none()) {
    return py::int_(set_keyword_form(self, ids, vectors, py::none(), metadatas));
  }
  if (id_or_items.is_none()) {
    throw py::value_error(
        "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  if (PyUnicode_Check(id_or_items.ptr())) {
    const std::string id = arg_str(id_or_items, "id");
    // The single form takes only a dict or None as metadata, while the list and keyword forms hand
    // any value to pyobject_to_json.
    check_opt_dict(metadata, "metadata");
    if (!vector.is_none() && !document.is_none()) {
      throw py::value_error("Cannot provide both vector and document");
    }
    // Together with the test above this leaves exactly one of vector and document set, which the
    // branches below rely on when they test vector alone.
    if (vector.is_none() && document.is_none()) {
      throw py::value_error("vector or document required when id is a string");
    }
    if (self.is_multi_vector) {
      if (vector.is_none()) throw py::value_error(kDocumentsIntoMultiVector);
      std::optional<lorq::Json> meta =
          metadata.is_none() ? lorq::Json::object() : pyobject_to_json(metadata);
      return py::int_(set_document(self, id, vector, std::move(meta)));
    }
    std::vector<float> values;
    if (vector.is_none()) {
      require_embedding_fn(self);
      // The embedding function is Python code and may be slow, so it runs here, before the write
      // lock is taken.
      values = std::move(call_embedding_fn(self.embedding_fn, {arg_str(document, "document")})[0]);
    } else {
      values = extract_vector(vector, "vector");
    }
    // Unlike a None entry in metadatas, a None here stores an empty object.
    std::optional<lorq::Json> meta =
        metadata.is_none() ? lorq::Json::object() : pyobject_to_json(metadata);
    // Single writes use the durable lock helper, whereas write_batch uses the one that releases
    // the interpreter lock.
    with_write_lock_durable(self, [&](lorq::VectorStore& store) {
      return store.set(id, values, std::move(meta));
    });
    return py::int_(1);
  }
  // Only a real list counts as a batch; a tuple of items falls to the error below.
  if (PyList_Check(id_or_items.ptr())) return py::int_(set_list_form(self, id_or_items));
  throw py::value_error("First argument must be a string (id) or list of dicts");
}

// None means "leave as it is" for each of the three fields, in contrast to set(), where
// metadata=None stores {}. An empty dict is not None, so it counts as a change and replaces the
// old metadata.
void update_record(VectorDatabase& self, py::object id_obj, py::object vector_obj,
                   py::object metadata_obj, py::object text_obj) {
  const std::string id = arg_str(id_obj, "id");
  check_opt_dict(metadata_obj, "metadata");
  if (vector_obj.is_none() && metadata_obj.is_none() && text_obj.is_none()) {
    throw py::value_error("update() requires at least one of vector, metadata, or text");
  }
  std::optional<std::vector<float>> vector;
  if (!vector_obj.is_none()) vector = extract_vector(vector_obj, "vector");
  std::optional<lorq::Json> metadata;
  if (!metadata_obj.is_none()) metadata = pyobject_to_json(metadata_obj);
  const auto text = arg_opt_str(text_obj, "text");

  // text is stored under the metadata key "text", so accepting both would leave two values
  // competing for one key.
  if (text && metadata && metadata->is_object() && metadata->contains("text")) {
    throw py::value_error(
        "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
  }
  // The lambda moves vector and metadata out, so it can run only once and neither may be used
  // after it.
  const bool found = with_write_lock_durable(self, [&](lorq::VectorStore& store) {
    return store.update_with_text(id, std::move(vector), std::move(metadata), text);
  });
  // The wording matters: "not found" is one of the markers in exception_type_for, so convert_error
  // would map this message to ValueError.
  if (!found) throw std::runtime_error("Vector with ID '" + id + "' not found");
}

py::object get_record(const VectorDatabase& self, py::object id_obj) {
  const std::string id = arg_str(id_obj, "id");
  // The record is fetched into found under the read lock, and the Python dict is built only after
  // with_read_lock has returned.
  auto found = with_read_lock(*self.inner, [&](const lorq::VectorStore& store) {
    return store.get(id);
  });
  if (!found) return py::none();
  return item_to_py(id, found->first, found->second);
}

size_t delete_records(VectorDatabase& self, py::object ids_obj) {
  std::vector<std::string> ids;
  // Must be tested first, since a str is also a sequence: "ab" would otherwise delete the records
  // "a" and "b".
  if (PyUnicode_Check(ids_obj.ptr())) {
    ids.push_back(arg_str(ids_obj, "ids"));
  } else {
    if (!PySequence_Check(ids_obj.ptr()) || PyBytes_Check(ids_obj.ptr())) {
      throw py::type_error(std::string("argument 'ids': expected str or a sequence of str, got '") +
                           Py_TYPE(ids_obj.ptr())->tp_name + "'");
    }
    // Each ID is converted before the lock is taken, so one entry of the wrong type raises
    // TypeError and nothing is deleted.
    for (py::handle item : py::iter(ids_obj)) {
      ids.push_back(arg_str(item, "ids"));
    }
  }
  return with_write_lock_durable(self, [&](lorq::VectorStore& store) {
    return store.delete_batch(ids);
  });
}

size_t delete_by_filter(VectorDatabase& self, py::object filter_obj) {
  const lorq::MetadataFilter filter = parse_filter(filter_obj);  // before the lock
  return with_write_lock_durable(self,
                         [&](lorq::VectorStore& store) { return store.delete_by_filter(filter); });
}

size_t length(const VectorDatabase& self) {
  return with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.len(); });
}

// An ID that is not a str raises TypeError instead of giving False, so 5 in db is an error.
bool contains(const VectorDatabase& self, py::object id_obj) {
  const std::string id = arg_str(id_obj, "id");
  return with_read_lock(*self.inner,
                        [&](const lorq::VectorStore& store) { return store.contains(id); });
}

}  // namespace

// Binds the functions above as methods of the Python class. Each method docstring opens with a
// signature line followed by "--", the form CPython uses for text signatures; it is written by
// hand, so it has to change together with the py::arg list beside it.
void register_database(py::module_& m, py::class_<VectorDatabase>& cls) {
  // Each argument defaults to None because set_vectors tells the forms apart by what is None.
  // Everything after kw_only must be named by the caller, so a third positional argument is always
  // metadata.
  cls.def("set", &set_vectors, py::arg("id_or_items") = py::none(),
          py::arg("vector") = py::none(), py::arg("metadata") = py::none(), py::kw_only(),
          py::arg("ids") = py::none(), py::arg("vectors") = py::none(),
          py::arg("metadatas") = py::none(), py::arg("document") = py::none(),
          py::arg("documents") = py::none(),
          "set(self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
          "metadatas=None, document=None, documents=None)\n--\n\n"
          "Insert or replace records; returns how many were written.\n\n"
          "id_or_items: the str ID of one record (with vector or document), or a list of item "
          "dicts: \"id\" (str), \"vector\" or \"document\", and optionally \"metadata\" (any "
          "JSON-like value; None stores none) and \"text\" (a str, kept in the metadata).\n"
          "vector: the record's vector, a sequence of numbers or a NumPy array, stored as "
          "float32.\n"
          "metadata: a dict of JSON-like values (str, int, float, bool, None, list, dict), or "
          "None for {}.\n"
          "ids: with vectors or documents, the IDs of many records (a sequence of str).\n"
          "vectors: one vector per ID: a sequence of sequences or a 2-D NumPy array.\n"
          "metadatas: metadata per ID (any JSON-like value; None stores none); when shorter "
          "than ids the rest get {}.\n"
          "document: text to embed with embedding_fn in place of vector.\n"
          "documents: texts to embed with embedding_fn, one per ID, in place of vectors.\n\n"
          "A single write is logged and durable when the call returns. The list and keyword "
          "forms check every item before writing any and build the graph of new records in "
          "parallel; they become durable at the next flush(), except a list with \"text\" "
          "items, which is written and logged one item at a time.");
  cls.def("update", &update_record, py::arg("id"), py::arg("vector") = py::none(),
          py::arg("metadata") = py::none(), py::arg("text") = py::none(),
          "update(self, id, vector=None, metadata=None, text=None)\n--\n\n"
          "Change part of the stored record id; at least one of the others must be given.\n\n"
          "vector: the new vector (a sequence of numbers or a NumPy array).\n"
          "metadata: the new metadata, a dict; it replaces the old one as a whole.\n"
          "text: a str stored under the metadata's \"text\" key (the metadata given here may "
          "not hold that key too).\n\n"
          "Changing only the metadata keeps the record in place. An ID without a live record "
          "raises an error naming it.");
  cls.def("get", &get_record, py::arg("id"),
          "get(self, id)\n--\n\n"
          "Return {\"id\", \"vector\", \"metadata\"} of the live record with this str ID "
          "(metadata {} when it has none), or None.");
  cls.def("delete", &delete_records, py::arg("ids"),
          "delete(self, ids)\n--\n\n"
          "Delete the records of ids: one ID (a str) or several (a sequence of str). Returns how "
          "many records were deleted; unknown IDs are skipped.");
  cls.def("delete_by_filter", &delete_by_filter, py::arg("filter"),
          "delete_by_filter(self, filter)\n--\n\n"
          "Delete every record whose metadata matches filter, a filter dict as for search(); "
          "returns how many. Records stored without metadata are never matched.");
  cls.def("__len__", &length, "__len__(self, /)\n--\n\nNumber of live records.");
  // Calls length, so it takes the read lock for each truth test and an empty database is false.
  // Callers testing whether they have a database at all need "is not None".
  cls.def(
      "__bool__", [](const VectorDatabase& self) { return length(self) != 0; },
      "__bool__(self, /)\n--\n\nTrue when the database holds at least one record.");
  cls.def("__contains__", &contains, py::arg("id"),
          "__contains__(self, id, /)\n--\n\nWhether a live record has the str ID id.");
  // Reads a field of the VectorDatabase object itself, without taking the store lock; Python code
  // cannot assign to it.
  cls.def_property_readonly(
      "dimensions", [](const VectorDatabase& self) { return self.dimensions; },
      "The vector length of this database.");
}

}  // namespace lorqpy
