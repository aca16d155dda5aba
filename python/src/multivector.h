// Multi-vector databases from Python: token embeddings in set() and search().
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "vector/filter/filter.h"

namespace lorqpy {

// Token embeddings: the rows of a 2-D NumPy array (float32 read from its buffer; other numeric
// types converted) or the rows of a list of sequences. ValueError "multi-vector query must be a
// 2D numpy array or list of lists" for anything else.
std::vector<std::vector<float>> extract_multi_vector_query(py::handle obj);

// Raises the store's message when a database of single vectors is given token embeddings.
void refuse_tokens_for_regular(const VectorDatabase& self, py::handle query);

// The forms of set() on a multi-vector database; each returns the number of documents stored.
// Every document is checked before any is written.
size_t set_documents_list(VectorDatabase& self, py::handle list);
size_t set_document(VectorDatabase& self, const std::string& id, py::handle tokens,
                    std::optional<lorq::Json> metadata);
size_t set_documents_keyword(VectorDatabase& self, const std::vector<std::string>& ids,
                             py::handle vectors, py::handle metadatas);

// search() with token embeddings on a multi-vector database.
py::list search_documents(const VectorDatabase& self, py::handle query, size_t k,
                          std::optional<size_t> ef, std::optional<lorq::MetadataFilter>& filter,
                          std::optional<float> max_distance, std::optional<bool> rerank,
                          std::optional<size_t> rerank_factor);

}  // namespace lorqpy
