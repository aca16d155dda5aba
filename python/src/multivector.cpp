// Multi-vector databases from Python: documents given as token embeddings (a 2-D array or a list
// of lists per document), written through every form of set() and searched with token queries.
#include "multivector.h"

#include <pybind11/numpy.h>

#include "arguments.h"
#include "errors.h"
#include "json.h"
#include "results.h"
#include "vectors.h"
#include "filters.h"
#include "parsing.h"

namespace lorqpy {
namespace {

constexpr const char* kTokensIntoRegularQuery =
    "Cannot query regular store with token embeddings. Pass single vector (&[f32] or Vec<f32>)";

// Whether `obj` looks like token embeddings rather than one vector: a 2-D array, or a list whose
// first element is itself a sequence.
bool looks_like_tokens(py::handle obj) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj).ndim() == 2;
  // An empty list has no first element to judge and does not count as tokens.
  if (!PyList_Check(obj.ptr()) || PyList_GET_SIZE(obj.ptr()) == 0) return false;
  py::handle first = PyList_GET_ITEM(obj.ptr(), 0);
  return py::isinstance<py::array>(first) || PyList_Check(first.ptr()) ||
         PyTuple_Check(first.ptr());
}

// Whether `obj` looks like one vector rather than token embeddings: a 1-D array, or a list or
// tuple whose first element is a number.
bool looks_like_single_vector(py::handle obj) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj).ndim() == 1;
  if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) return false;
  if (PySequence_Size(obj.ptr()) <= 0) return false;
  py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), 0));
  if (!first) throw py::error_already_set();
  // A zero-dimensional array counts as a number too, so a list of such arrays is taken for one
  // vector rather than for rows.
  return PyFloat_Check(first.ptr()) || PyLong_Check(first.ptr()) ||
         (py::isinstance<py::array>(first) && py::reinterpret_borrow<py::array>(first).ndim() == 0);
}

// Uses the same marker table as convert_error, so a check made here raises the same Python class
// as a store error with the same text.
void raise_store_message(const char* message) { raise_error(exception_type_for(message), message); }

// Writes documents with the interpreter lock released; the store checks every item first.
size_t write_documents(VectorDatabase& self, std::vector<lorq::MultiVectorItem> items) {
  return with_write_lock_nogil(self.inner, [&](lorq::VectorStore& store) {
    return store.store_multi_internal(std::move(items));
  });
}

std::vector<std::vector<float>> item_tokens(py::handle obj, const std::string& id) {
  // Tested before extraction, so that a plain vector gets the store's own message instead of a
  // complaint about its shape from the conversion.
  if (looks_like_single_vector(obj)) raise_store_message(lorq::kSingleVectorIntoMultiVector);
  std::vector<std::vector<float>> tokens = extract_multi_vector_query(obj);
  // An empty list passes the test above and extracts to zero rows, so it has to be caught here.
  if (tokens.empty()) throw py::value_error("Item '" + id + "': 'vectors' must not be empty");
  return tokens;
}

}  // namespace

// Tries the forms in turn: a matrix that can be read directly, a 2-D array of another numeric
// type, then a list of rows. A tuple of rows is refused, although a single row may take any form
// extract_vector accepts.
std::vector<std::vector<float>> extract_multi_vector_query(py::handle obj) {
  std::vector<std::vector<float>> rows;
  if (read_float32_matrix(obj, "2D array must be contiguous", rows)) return rows;
  if (py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 2) {
    // Another numeric type (float64 and integers among them): converted to float32 first.
    auto converted = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(obj);
    if (!converted) throw py::error_already_set();
    // The c_style flag made the converted copy contiguous, which is what this read requires.
    read_float32_matrix(converted, "2D array must be contiguous", rows);
    return rows;
  }
  if (!PyList_Check(obj.ptr())) {
    throw py::value_error("multi-vector query must be a 2D numpy array or list of lists");
  }
  // Read from a snapshot: converting a row may run Python code that changes the caller's list.
  const py::tuple snapshot = sequence_snapshot(obj);
  rows.reserve(static_cast<size_t>(PyTuple_GET_SIZE(snapshot.ptr())));
  for (py::handle row : snapshot) rows.push_back(extract_vector(row, "vectors"));
  return rows;
}

// Does nothing on a multi-vector database. On a regular one [[0.1, 0.2]] is refused, while [0.1,
// 0.2] and [] pass through.
void refuse_tokens_for_regular(const VectorDatabase& self, py::handle query) {
  if (!self.is_multi_vector && looks_like_tokens(query)) {
    throw py::value_error(kTokensIntoRegularQuery);
  }
}

// Converts every element while the interpreter lock is held and only then calls write_documents,
// so a malformed item raises before this call has written anything.
size_t set_documents_list(VectorDatabase& self, py::handle list) {
  const py::tuple elements = sequence_snapshot(list);
  const auto n = static_cast<size_t>(PyTuple_GET_SIZE(elements.ptr()));
  std::vector<lorq::MultiVectorItem> items(n);
  for (size_t i = 0; i < n; ++i) {
    lorq::MultiVectorItem& item = items[i];
    auto [dict, id] = item_dict(elements, i);
    // Set before the other fields because the errors below name the item by its ID.
    item.id = std::move(id);
    if (!dict.contains("vectors")) {
      throw py::value_error("Item '" + item.id + "' missing 'vectors' field (multi-vector store)");
    }
    item.tokens = item_tokens(dict["vectors"], item.id);
    // A dict without "metadata" gets an empty object. An explicit None goes through
    // pyobject_to_json and becomes JSON null, whereas set_documents_keyword leaves the metadata
    // unset for None.
    item.metadata = lorq::Json::object();
    if (dict.contains("metadata")) item.metadata = pyobject_to_json(dict["metadata"]);
  }
  return write_documents(self, std::move(items));
}

size_t set_document(VectorDatabase& self, const std::string& id, py::handle tokens,
                    std::optional<lorq::Json> metadata) {
  std::vector<lorq::MultiVectorItem> items(1);
  items[0].id = id;
  items[0].tokens = item_tokens(tokens, id);
  // An absent value stays absent here; it is not replaced by an empty object as in the list form.
  items[0].metadata = std::move(metadata);
  return write_documents(self, std::move(items));
}

size_t set_documents_keyword(VectorDatabase& self, const std::vector<std::string>& ids,
                             py::handle vectors, py::handle metadatas) {
  const py::tuple rows = sequence_snapshot(vectors);
  const auto n = static_cast<size_t>(PyTuple_GET_SIZE(rows.ptr()));
  // The loop below indexes ids by row number without a bounds check, so the lengths must agree
  // before it starts.
  if (ids.size() != n) {
    throw py::value_error("ids and vectors must have same length: " + std::to_string(ids.size()) +
                          " vs " + std::to_string(n));
  }
  py::tuple metas;
  if (!metadatas.is_none()) metas = sequence_snapshot(metadatas);
  // With metadatas None, metas is still the empty tuple and n_meta is 0. The list may be shorter
  // than vectors: for three rows and [{"a": 1}, None], the first item gets the dict, the second
  // has its metadata unset and the third keeps the empty object.
  const auto n_meta = static_cast<size_t>(PyTuple_GET_SIZE(metas.ptr()));
  std::vector<lorq::MultiVectorItem> items(n);
  for (size_t i = 0; i < n; ++i) {
    items[i].id = ids[i];
    items[i].tokens = item_tokens(PyTuple_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)), ids[i]);
    items[i].metadata = lorq::Json::object();
    if (i < n_meta) {
      py::handle meta = PyTuple_GET_ITEM(metas.ptr(), static_cast<Py_ssize_t>(i));
      if (meta.is_none()) {
        items[i].metadata.reset();
      } else {
        items[i].metadata = pyobject_to_json(meta);
      }
    }
  }
  return write_documents(self, std::move(items));
}

py::list search_documents(const VectorDatabase& self, py::handle query, size_t k,
                          std::optional<size_t> ef, std::optional<lorq::MetadataFilter>& filter,
                          std::optional<float> max_distance, std::optional<bool> rerank,
                          std::optional<size_t> rerank_factor) {
  if (looks_like_single_vector(query)) raise_store_message(lorq::kSingleQueryIntoMultiVector);
  const std::vector<std::vector<float>> tokens = extract_multi_vector_query(query);
  lorq::SearchOptions options;
  options.ef = ef;
  options.max_distance = max_distance;
  // Null stands for no filter; otherwise the caller's own filter object is passed by address, so
  // it has to stay alive through the query.
  options.set_filter(filter ? &*filter : nullptr);
  // An unset optional does not equal false, so only an explicit False turns reranking off, and it
  // then wins over any rerank_factor, even 0. With rerank None or True, a factor of 4 selects
  // with_factor(4) and no factor selects on().
  if (rerank == false) {
    options.rerank = lorq::Rerank::off();
  } else if (rerank_factor) {
    if (*rerank_factor == 0) throw py::value_error("rerank_factor must be at least 1");
    options.rerank = lorq::Rerank::with_factor(*rerank_factor);
  } else {
    options.rerank = lorq::Rerank::on();
  }
  // Hits and metric are read under the same lock, so they describe the same state of the store.
  // Building the Python list waits until the call has returned, since it needs the interpreter
  // lock.
  auto [hits, metric] = with_index_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
    return std::make_pair(store.query_with_options(std::span<const lorq::Vector>(tokens), k,
                                                   options),
                          store.metric());
  });
  return results_to_py(hits, metric);
}

}  // namespace lorqpy
