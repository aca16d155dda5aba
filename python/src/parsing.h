// Parsing of the write forms of VectorDatabase.set and the embedding-function call.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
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

// Every element must be a dict with "id" and either "vector" or "document"; the first problem
// raises ValueError (or the conversion error) and nothing is written.
std::vector<ParsedItem> parse_batch_items_with_text(py::handle list);

// Calls embedding_fn(list_of_strings) and converts the result to one vector per string.
std::vector<std::vector<float>> call_embedding_fn(py::handle embedding_fn,
                                                  const std::vector<std::string>& documents);

}  // namespace lorqpy
