// Parsing of the write forms of VectorDatabase.set and the embedding-function call.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vector/store/store.h"

namespace lorqpy {

namespace py = pybind11;

struct ParsedItem {
  std::string id;
  std::vector<float> vector;  // empty until embedded when the item came with a document
  std::optional<lorq::Json> metadata;  // absent for "metadata": None
  std::optional<std::string> text;
  std::optional<std::string> document;
};

// Element i of a snapshot of a list of items: it must be a dict with an "id" (ValueError "Item at
// index {} must be a dict" / "Item at index {} missing 'id' field"); its ID converts to a str.
std::pair<py::dict, std::string> item_dict(const py::tuple& elements, size_t i);

// Every element must be a dict with "id" and either "vector" or "document"; the first problem
// raises ValueError (or the conversion error) and nothing is written.
std::vector<ParsedItem> parse_batch_items_with_text(py::handle list);

// Calls embedding_fn(list_of_strings) and converts the result to one vector per string.
std::vector<std::vector<float>> call_embedding_fn(py::handle embedding_fn,
                                                  const std::vector<std::string>& documents);

}  // namespace lorqpy
