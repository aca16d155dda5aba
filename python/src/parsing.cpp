/*
 * Turns the Python input of a batch write into C++ records, and texts into vectors.
 * parse_batch_items_with_text walks a snapshot of the list, has item_dict check each element and
 * its ID, and reads the remaining fields into a ParsedItem. An item that came with a document
 * leaves here without a vector; call_embedding_fn turns a list of such texts into vectors in the
 * same order. Nothing here writes to a store, so an exception at any item leaves the database as
 * it was.
 */
#include "parsing.h"

#include <pybind11/numpy.h>

#include <cstring>

#include "arguments.h"
#include "json.h"
#include "vectors.h"

namespace lorqpy {

std::pair<py::dict, std::string> item_dict(const py::tuple& elements, size_t i) {
  // A borrowed reference: the tuple keeps the element alive, and the index must be below its size
  // because this macro does no bounds check.
  py::handle element = PyTuple_GET_ITEM(elements.ptr(), static_cast<Py_ssize_t>(i));
  if (!PyDict_Check(element.ptr())) {
    throw py::value_error("Item at index " + std::to_string(i) + " must be a dict");
  }
  auto dict = py::reinterpret_borrow<py::dict>(element);
  if (!dict.contains("id")) {
    throw py::value_error("Item at index " + std::to_string(i) + " missing 'id' field");
  }
  std::string id = arg_str(dict["id"], "id");  // a str, as in every other form
  return {std::move(dict), std::move(id)};
}

std::vector<ParsedItem> parse_batch_items_with_text(py::handle list) {
  const py::tuple elements = sequence_snapshot(list);
  std::vector<ParsedItem> items;
  const auto n = static_cast<size_t>(PyTuple_GET_SIZE(elements.ptr()));
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ParsedItem item;
    auto [dict, id] = item_dict(elements, i);
    item.id = std::move(id);
    if (dict.contains("document")) {
      py::object doc = dict["document"];
      // A document of None counts as absent, so {"vector": [...], "document": None} is a plain
      // vector item.
      if (!doc.is_none()) {
        if (!PyUnicode_Check(doc.ptr())) {
          throw py::value_error("Item '" + item.id + "': 'document' must be a string");
        }
        item.document = doc.cast<std::string>();
      }
    }
    if (dict.contains("vector")) {
      if (item.document) {
        throw py::value_error("Item '" + item.id +
                              "': cannot have both 'vector' and 'document' - use one or the other");
      }
      item.vector = extract_vector(dict["vector"], "vector");
    } else if (!item.document) {
      throw py::value_error("Item '" + item.id + "' must have either 'vector' or 'document' field");
    }
    // An explicit None means "no metadata": get() then reports {} and items() None.
    item.metadata = lorq::Json::object();
    // Three outcomes: no key keeps the empty object set above, None clears the optional, and
    // anything else is converted.
    if (dict.contains("metadata")) {
      py::object meta = dict["metadata"];
      if (meta.is_none()) {
        item.metadata.reset();
      } else {
        item.metadata = pyobject_to_json(meta);
      }
    }
    if (dict.contains("text")) {
      py::object text = dict["text"];
      if (!text.is_none()) {
        if (!PyUnicode_Check(text.ptr())) {
          throw py::value_error("Item '" + item.id + "': 'text' must be a string");
        }
        item.text = text.cast<std::string>();
      }
    }
    // Copies the text into the metadata under "text". With "metadata": None there is no object to
    // add to, so the text stays in item.text alone.
    if (item.text && item.metadata && item.metadata->is_object()) {
      if (item.metadata->contains("text")) {
        throw py::value_error("Item '" + item.id +
                              "': cannot have both 'text' field and 'metadata.text' - use one or "
                              "the other");
      }
      (*item.metadata)["text"] = *item.text;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::vector<float>> call_embedding_fn(py::handle embedding_fn,
                                                  const std::vector<std::string>& documents) {
  py::list batch;
  for (const auto& d : documents) batch.append(py::str(d));
  py::object result = embedding_fn(batch);

  std::vector<std::vector<float>> vectors;
  // A false result means the value was not read as a matrix, and the rows are then converted one
  // by one below.
  const bool converted =
      read_float32_matrix(result, "embedding_fn returned non-contiguous array", vectors);
  if (!converted) {
    const char* const kMessage =
        "embedding_fn must return a 2D numpy array or list of lists of floats";
    // str and bytes pass PySequence_Check as well, and would otherwise be walked character by
    // character.
    if (!PySequence_Check(result.ptr()) || PyUnicode_Check(result.ptr()) ||
        PyBytes_Check(result.ptr())) {
      throw py::value_error(kMessage);
    }
    auto seq = py::reinterpret_borrow<py::sequence>(result);
    for (py::handle row : py::iter(seq)) {
      try {
        vectors.push_back(extract_vector(row, "embedding"));
      } catch (const py::error_already_set& e) {
        // Only a TypeError is replaced by the general message; other errors from a row go through
        // unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::value_error(kMessage);
      }
    }
  }
  // Vectors are matched to documents by position, so 2 vectors for 3 documents cannot be assigned
  // and are refused.
  if (vectors.size() != documents.size()) {
    throw py::value_error("embedding_fn returned " + std::to_string(vectors.size()) +
                          " vectors for " + std::to_string(documents.size()) + " documents");
  }
  return vectors;
}

}  // namespace lorqpy
