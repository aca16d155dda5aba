// VectorDatabase.search.
#include <pybind11/numpy.h>

#include "arguments.h"
#include "errors.h"
#include "results.h"
#include "vectors.h"
#include "filters.h"
#include "parsing.h"
#include "database.h"
#include "multivector.h"

namespace lorqpy {
namespace {

// Holds the converted arguments that search and search_batch have in common. Both callers unpack
// it with a structured binding, which goes by position, so the field order k, ef, max_distance
// must match the names in those bindings.
struct CommonSearchArgs {
  size_t k;
  std::optional<size_t> ef;
  std::optional<float> max_distance;
};

// Converts all three arguments before testing their ranges. The braced initializer evaluates left
// to right, so when several have a wrong type, the error raised is the one for k, then ef, then
// max_distance.
CommonSearchArgs check_common_args(py::handle k_obj, py::handle ef_obj,
                                   py::handle max_distance_obj) {
  CommonSearchArgs args{arg_usize(k_obj, "k"), arg_opt_usize(ef_obj, "ef"),
                        arg_opt_f32(max_distance_obj, "max_distance")};
  if (args.k == 0) throw py::value_error("k must be greater than 0");
  // With k=10, ef=5 is refused and ef=10 passes. An omitted ef skips the test and stays empty in
  // the options.
  if (args.ef && *args.ef < args.k) {
    throw py::value_error("ef (" + std::to_string(*args.ef) + ") must be >= k (" +
                          std::to_string(args.k) + ")");
  }
  // NaN is refused too: it would silently drop every hit.
  if (args.max_distance && !(*args.max_distance >= 0.0f)) {
    throw py::value_error("max_distance must be non-negative");
  }
  return args;
}

// Works in three stages: Python arguments become C++ values, the store is searched under its lock,
// and the hits become Python dicts. The middle stage handles no Python objects.
py::list search(const VectorDatabase& self, py::object query_obj, py::object k_obj,
                py::object ef_obj, py::object filter_obj, py::object max_distance_obj,
                py::object rerank_obj, py::object rerank_factor_obj) {
  const auto [k, ef, max_distance] = check_common_args(k_obj, ef_obj, max_distance_obj);
  // Reranking applies to multi-vector databases only; the arguments are still type-checked.
  const auto rerank = arg_opt_bool(rerank_obj, "rerank");
  const auto rerank_factor = arg_opt_usize(rerank_factor_obj, "rerank_factor");
  // Parsed before any lock: conversion may run Python code.
  std::optional<lorq::MetadataFilter> filter;
  // None leaves the optional empty, which later becomes a null filter pointer in the options.
  if (!filter_obj.is_none()) filter = parse_filter(filter_obj);
  // A str query does not take this branch even on a multi-vector database; it goes on to
  // embed_query below.
  if (self.is_multi_vector && !PyUnicode_Check(query_obj.ptr())) {
    return search_documents(self, query_obj, k, ef, filter, max_distance, rerank, rerank_factor);
  }
  refuse_tokens_for_regular(self, query_obj);
  std::vector<float> query;
  if (PyUnicode_Check(query_obj.ptr())) {
    // The store checks the embedded query's length.
    query = embed_query(self, arg_str(query_obj, "query"), "a vector query");
  } else {
    query = extract_query_vector(query_obj);
    // Dimensions of 0 skip this comparison. With dimensions of 3, a query of 4 numbers is refused
    // here, before any lock is taken.
    if (self.dimensions != 0 && query.size() != self.dimensions) {
      throw py::value_error("Query vector dimension (" + std::to_string(query.size()) +
                            ") does not match database dimension (" +
                            std::to_string(self.dimensions) + ")");
    }
  }

  lorq::SearchOptions options;
  options.ef = ef;
  options.max_distance = max_distance;
  // The options hold a plain pointer into the local filter, so that variable must outlive the
  // search call and must not be reassigned after this.
  options.filter = filter ? &*filter : nullptr;
  // The metric is read under the same lock as the hits, so both describe one state of the store.
  auto [hits, metric] = with_index_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
    return std::make_pair(store.search_with_options(query, k, options), store.metric());
  });
  return results_to_py(hits, metric);
}

// Rows of a 2-D float32 array without per-element Python calls, or any sequence of sequences.
std::vector<std::vector<float>> extract_batch_queries(py::handle obj) {
  std::vector<std::vector<float>> queries;
  // Handles a 2-D float32 array in one go. Other input, such as a float64 matrix or a list of
  // lists, goes through the row loop below.
  if (read_float32_matrix(obj, "2D array must be contiguous", queries)) return queries;
  const char* const kMessage = "queries must be a 2D numpy array or list of lists";
  // A str and a bytes object also satisfy the sequence protocol, so they have to be excluded by
  // name.
  if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
    throw py::value_error(kMessage);
  }
  for (py::handle row : py::iter(obj)) {
    if (!PySequence_Check(row.ptr()) || PyUnicode_Check(row.ptr())) throw py::value_error(kMessage);
    try {
      queries.push_back(extract_vector(row, "queries"));
    } catch (const py::error_already_set& e) {
      // Only a TypeError is reworded. Another exception, for instance one raised by a row's own
      // iterator, reaches the caller unchanged.
      if (!e.matches(PyExc_TypeError)) throw;
      throw py::value_error(kMessage);
    }
  }
  return queries;
}

// Query lengths are not compared with the database's dimensions here. A query that fails in the
// store is reported through the error of its own outcome.
py::list search_batch(const VectorDatabase& self, py::object queries_obj, py::object k_obj,
                      py::object ef_obj, py::object filter_obj, py::object max_distance_obj) {
  const auto [k, ef, max_distance] = check_common_args(k_obj, ef_obj, max_distance_obj);
  auto queries = extract_batch_queries(queries_obj);
  // Parsed once, shared read-only by every query of the batch.
  std::optional<lorq::MetadataFilter> filter;
  if (!filter_obj.is_none()) filter = parse_filter(filter_obj);
  // Comes after the argument checks and the filter parsing, so a bad k or a malformed filter
  // raises even for an empty batch.
  if (queries.empty()) return py::list();
  lorq::SearchOptions options;
  options.ef = ef;
  options.max_distance = max_distance;
  options.filter = filter ? &*filter : nullptr;
  auto [outcomes, metric] =
      with_index_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
        return std::make_pair(store.search_batch_with_filter(queries, k, options), store.metric());
      });
  // The list is created at full size, and slot i receives the results of query i.
  py::list out(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // The first failed outcome in query order ends the whole call; lists already built for earlier
    // queries are dropped with out.
    if (outcomes[i].error) {
      // The Python error must be set before error_already_set is constructed, because its
      // constructor takes over the pending error.
      PyErr_SetString(exception_type_for(*outcomes[i].error), outcomes[i].error->c_str());
      throw py::error_already_set();
    }
    out[i] = results_to_py(outcomes[i].hits, metric);
  }
  return out;
}

}  // namespace

// Binds free functions whose first parameter is the database, so Python calls them as methods. The
// py::arg entries follow the C++ parameters after self in order; changing one side alone would
// attach a name or default to the wrong argument.
void register_search(py::class_<VectorDatabase>& cls) {
  cls.def("search_batch", &search_batch, py::arg("queries"), py::arg("k"),
          py::arg("ef") = py::none(), py::arg("filter") = py::none(),
          py::arg("max_distance") = py::none(),
          "search_batch(self, queries, k, ef=None, filter=None, max_distance=None)\n--\n\n"
          "Search many queries at once, answered in parallel; returns one result list per query, "
          "in query order.\n\n"
          "queries: a 2-D float32 NumPy array (read in place) or a sequence of vectors.\n"
          "k, ef, filter, max_distance: as for search(), applied to every query (the filter is "
          "parsed once).");
  cls.def("search", &search, py::arg("query"), py::arg("k"), py::arg("ef") = py::none(),
          py::arg("filter") = py::none(), py::arg("max_distance") = py::none(),
          py::arg("rerank") = py::none(), py::arg("rerank_factor") = py::none(),
          "search(self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
          "rerank_factor=None)\n--\n\n"
          "Return the k nearest records to query, nearest first, as dicts with \"id\", "
          "\"distance\", \"score\" and \"metadata\".\n\n"
          "query: a sequence of numbers or a 1-D NumPy array (float32 is read in place), or a "
          "str embedded with embedding_fn; on a multi-vector database, token embeddings (a 2-D "
          "array or a list of lists).\n"
          "k: how many hits at most, at least 1.\n"
          "ef: search width for this call, at least k (None: the database's ef_search).\n"
          "filter: a filter dict on the metadata, e.g. {\"year\": {\"$gte\": 2010}, \"lang\": "
          "\"en\"}; a record stored without metadata is judged as {}.\n"
          "max_distance: drop hits farther away than this (non-negative).\n"
          "rerank: multi-vector databases only. False ranks documents by their encodings "
          "alone; otherwise they are ranked by exact MaxSim over their tokens (every document "
          "when at most 5,000 are stored; else k x rerank_factor candidates) and distance is "
          "-MaxSim.\n"
          "rerank_factor: candidates per hit for reranking, at least 1 (None: 20).");
}

}  // namespace lorqpy
