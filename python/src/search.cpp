// VectorDatabase.search.
#include "conversions.h"
#include "database.h"

namespace lorqpy {
void ensure_index_ready(const InnerPtr& inner) {
  const bool needed = with_read_lock(
      *inner, [](const lorq::VectorStore& store) { return store.needs_index_rebuild(); });
  if (needed) with_write_lock_nogil(inner, [](lorq::VectorStore& store) { store.ensure_index_ready(); });
}

namespace {

py::list search(const VectorDatabase& self, py::object query_obj, py::object k_obj,
                py::object ef_obj, py::object filter_obj, py::object max_distance_obj,
                py::object rerank_obj, py::object rerank_factor_obj) {
  const size_t k = arg_usize(k_obj, "k");
  const auto ef = arg_opt_usize(ef_obj, "ef");
  const auto max_distance = arg_opt_f32(max_distance_obj, "max_distance");
  arg_opt_bool(rerank_obj, "rerank");
  arg_opt_usize(rerank_factor_obj, "rerank_factor");

  if (k == 0) throw py::value_error("k must be greater than 0");
  if (ef && *ef < k) {
    throw py::value_error("ef (" + std::to_string(*ef) + ") must be >= k (" + std::to_string(k) +
                          ")");
  }
  // NaN is refused too: it would silently drop every hit.
  if (max_distance && !(*max_distance >= 0.0f)) {
    throw py::value_error("max_distance must be non-negative");
  }
  if (!filter_obj.is_none()) {
    throw py::type_error("search(filter=...) is not supported by this version of lorqdb yet");
  }
  if (PyUnicode_Check(query_obj.ptr())) {
    throw py::type_error("text queries are not supported by this version of lorqdb yet");
  }

  std::vector<float> query = extract_query_vector(query_obj);
  if (self.dimensions != 0 && query.size() != self.dimensions) {
    throw py::value_error("Query vector dimension (" + std::to_string(query.size()) +
                          ") does not match database dimension (" +
                          std::to_string(self.dimensions) + ")");
  }

  ensure_index_ready(self.inner);
  lorq::SearchOptions options;
  options.ef = ef;
  options.max_distance = max_distance;
  auto [hits, metric] = with_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
    return std::make_pair(store.search_with_options(query, k, options), store.metric());
  });
  return results_to_py(hits, metric);
}

}  // namespace

void register_search(py::class_<VectorDatabase>& cls) {
  cls.def("search", &search, py::arg("query"), py::arg("k"), py::arg("ef") = py::none(),
          py::arg("filter") = py::none(), py::arg("max_distance") = py::none(),
          py::arg("rerank") = py::none(), py::arg("rerank_factor") = py::none(),
          "search(self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
          "rerank_factor=None)\n--\n\n"
          "Return the k nearest records to query (a list of floats or a 1-D float32 NumPy "
          "array), nearest first, as dicts with \"id\", \"distance\", \"score\" and "
          "\"metadata\". ef widens the graph search; max_distance drops hits farther away.");
}

}  // namespace lorqpy
