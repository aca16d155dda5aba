// VectorDatabase sparse methods: enable_sparse, has_sparse, set_sparse, set_hybrid_sparse,
// sparse_search, hybrid_sparse_search.
#include <utility>
#include <vector>

#include "arguments.h"
#include "database.h"
#include "errors.h"
#include "filters.h"
#include "json.h"
#include "vectors.h"
#include "util/error.h"
#include "vector/sparse/sparse_vector.h"

namespace lorqpy {
namespace {

constexpr const char* kValuesRequired =
    "values required when indices is a list. Use set_sparse(id, indices, values, metadata) or "
    "set_sparse(id, {dim: weight}, metadata)";

// A dimension: an int from 0 to 4294967295 (TypeError for anything else but an int,
// OverflowError outside the range).
uint32_t dimension_of(py::handle obj, const char* name) {
  // A bool is a subclass of int and passes, so True means dimension 1. A float such as 3.0 is
  // refused even though it is whole.
  if (!PyLong_Check(obj.ptr())) raise_wrong_type(name, "int", obj);
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj.ptr());
  // Two failures meet here: -1 or a huge int makes the conversion itself set an error, while
  // 4294967296 converts well but exceeds 32 bits. Both get the same message.
  if (PyErr_Occurred() || value > UINT32_MAX) {
    // The pending error is cleared first because py::repr below calls into Python, which must not
    // happen with an error set.
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, (std::string("argument '") + name +
                                          "': sparse dimensions are integers from 0 to "
                                          "4294967295, got " + py::repr(obj).cast<std::string>())
                                             .c_str());
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(value);
}

// Accepts whatever PyFloat_AsDouble accepts, so ints and objects with __float__ work as well as
// floats. The result is narrowed to 32 bits, and finiteness is not tested here.
float weight_of(py::handle obj, const char* name) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) raise_wrong_type(name, "float", obj);
  const double value = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a legal weight and the failure value of PyFloat_AsDouble, so the pending error
  // has to be consulted to tell them apart.
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_wrong_type(name, "float", obj);
  }
  return static_cast<float>(value);
}

// The items of a sequence argument that is not a str or bytes (TypeError naming it otherwise).
py::tuple sequence_items(py::handle obj, const char* name) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_wrong_type(name, "a sequence", obj);
  }
  return py::reinterpret_steal<py::tuple>(PySequence_Tuple(obj.ptr()));
}

// A sparse vector from {dimension: weight} (values ignored), or from a sequence of dimensions and
// `values` of the same length. Non-finite weights are refused with the vector's own message.
lorq::sparse::SparseVector parse_sparse_vector(py::handle indices_or_dict, py::handle values,
                                               const char* indices_name,
                                               const char* values_name) {
  std::vector<std::pair<uint32_t, float>> pairs;
  // The dict form never looks at values, so whatever is passed there has no effect on the vector.
  if (PyDict_Check(indices_or_dict.ptr())) {
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(indices_or_dict)) {
      pairs.emplace_back(dimension_of(key, indices_name), weight_of(value, values_name));
    }
  } else {
    // The type of the indices is checked before the missing values, so passing 5 gives a
    // wrong-type error and passing [1, 2] alone gives the values-required message.
    const py::tuple indices = sequence_items(indices_or_dict, indices_name);
    if (values.is_none()) throw py::value_error(kValuesRequired);
    const py::tuple weights = sequence_items(values, values_name);
    // Both sides are tuples by now, so the lengths compared here still hold in the loop even if
    // converting an item runs Python code that changes the caller's list. Three indices with two
    // weights report "3 vs 2".
    if (indices.size() != weights.size()) {
      throw py::value_error("indices and values must have the same length: " +
                            std::to_string(indices.size()) + " vs " +
                            std::to_string(weights.size()));
    }
    pairs.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      // Pairs are matched by position: indices [7, 2] with values [0.5, 1.5] give (7, 0.5) and (2,
      // 1.5). They are passed on in the given order, repeated dimensions included; nothing is
      // sorted or merged here.
      pairs.emplace_back(dimension_of(indices[i], indices_name),
                         weight_of(weights[i], values_name));
    }
  }
  // Building the vector here, during argument conversion, means that one it refuses raises before
  // the callers take any store lock.
  try {
    return lorq::sparse::SparseVector::from_pairs(pairs);
  } catch (const lorq::StoreError& e) {
    convert_error(e);
  }
}

// With the {dimension: weight} form the values argument is not used, and the call form the
// values-required message shows, set_sparse(id, {dim: weight}, metadata), puts the metadata
// there: a dict in that place is the metadata when none is given by name.
void take_metadata_from_values(py::handle indices_or_dict, py::object& values,
                               py::object& metadata) {
  // For set_sparse("a", {3: 0.5}, {"lang": "en"}) the second dict moves to metadata and values
  // becomes None. If metadata was also given by name, nothing moves, and the dict in values is
  // ignored by parse_sparse_vector.
  if (PyDict_Check(indices_or_dict.ptr()) && PyDict_Check(values.ptr()) && metadata.is_none()) {
    metadata = values;
    values = py::none();
  }
}

// None gives an empty JSON object, not an empty optional, so the store is handed {} as the
// metadata when the caller passes none.
std::optional<lorq::Json> metadata_of(py::handle obj) {
  check_opt_dict(obj, "metadata");
  if (obj.is_none()) return lorq::Json::object();
  return pyobject_to_json(obj);
}

// An empty result means no filter, and the search methods turn it into a null pointer. The dict
// check comes first so that the error names the argument.
std::optional<lorq::MetadataFilter> filter_of(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyDict_Check(obj.ptr())) raise_wrong_type("filter", "dict", obj);
  return parse_filter(obj);
}

// Shared by both sparse searches, which call it before converting their queries, so k=0 fails
// without parsing a long vector.
size_t k_of(py::handle obj) {
  const size_t k = arg_usize(obj, "k");
  if (k == 0) throw py::value_error("k must be greater than 0");
  return k;
}

// {"id", "score", "metadata"} per hit; the score is the store's distance negated.
py::list scored_to_py(const std::vector<lorq::SearchResult>& hits) {
  // Slots are filled in hit order, so the ranking made by the store is the order Python sees.
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    py::dict d;
    d["id"] = hits[i].id;
    // A distance of -2.5 becomes a score of 2.5, so a larger score means a better hit.
    d["score"] = py::float_(-hits[i].distance);
    d["metadata"] = json_to_pyobject(hits[i].metadata_or_empty());
    out[i] = std::move(d);
  }
  return out;
}

// Takes the exclusive lock because it changes the store. The 0 returned by the lambda carries no
// meaning.
void enable_sparse(VectorDatabase& self) {
  with_write_lock(*self.inner, [](lorq::VectorStore& store) {
    store.enable_sparse();
    return 0;
  });
}

bool has_sparse(const VectorDatabase& self) {
  return with_read_lock(*self.inner,
                        [](const lorq::VectorStore& store) { return store.has_sparse(); });
}

// Every argument is converted before the write lock is requested, since conversion may run Python
// code and can raise; a bad argument therefore leaves the store untouched.
void set_sparse(VectorDatabase& self, py::object id_obj, py::object indices_obj,
                py::object values_obj, py::object metadata_obj) {
  const std::string id = arg_str(id_obj, "id");
  // Must run before metadata_of and parse_sparse_vector, which read the two variables it may
  // rewrite.
  take_metadata_from_values(indices_obj, values_obj, metadata_obj);
  std::optional<lorq::Json> metadata = metadata_of(metadata_obj);
  const auto sparse = parse_sparse_vector(indices_obj, values_obj, "indices_or_dict", "values");
  with_write_lock_durable(self, [&](lorq::VectorStore& store) {
    // The metadata is moved out of the enclosing function, so this lambda is good for a single
    // call. The id and the vector are passed without being moved.
    store.set_sparse(id, sparse, std::move(metadata));
    return 0;
  });
}

// Follows the same conversion order as set_sparse, with the dense vector read right after the id.
// Its length is not compared with the database's dimensions here; the vector goes to the store as
// converted.
void set_hybrid_sparse(VectorDatabase& self, py::object id_obj, py::object vector_obj,
                       py::object indices_obj, py::object values_obj, py::object metadata_obj) {
  const std::string id = arg_str(id_obj, "id");
  const std::vector<float> vector = extract_vector(vector_obj, "vector");
  take_metadata_from_values(indices_obj, values_obj, metadata_obj);
  std::optional<lorq::Json> metadata = metadata_of(metadata_obj);
  const auto sparse = parse_sparse_vector(indices_obj, values_obj, "indices_or_dict", "values");
  with_write_lock_durable(self, [&](lorq::VectorStore& store) {
    // One store call under one exclusive lock writes both vectors, so a reader holding the shared
    // lock cannot meet the new dense vector without its sparse partner.
    store.set_hybrid_sparse(id, vector, sparse, std::move(metadata));
    return 0;
  });
}

// The query is parsed by the same function as stored vectors, so it takes both forms. Unlike
// set_sparse, there is no metadata argument for a dict in values to move to, so such a dict is
// ignored when the query is a dict.
py::list sparse_search(const VectorDatabase& self, py::object indices_obj, py::object values_obj,
                       py::object k_obj, py::object filter_obj) {
  const size_t k = k_of(k_obj);
  const auto query = parse_sparse_vector(indices_obj, values_obj, "indices_or_dict", "values");
  const std::optional<lorq::MetadataFilter> filter = filter_of(filter_obj);
  auto hits = with_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
    // The pointer refers to the local filter, which stays alive until the search has returned.
    return store.sparse_search(query, k, filter ? &*filter : nullptr);
  });
  return scored_to_py(hits);
}

py::list hybrid_sparse_search(const VectorDatabase& self, py::object query_obj,
                              py::object indices_obj, py::object values_obj, py::object k_obj,
                              py::object alpha_obj, py::object filter_obj) {
  const size_t k = k_of(k_obj);
  // None means 0.5, the same value as the default in the registration, so omitting alpha and
  // passing None behave alike.
  const float alpha = arg_opt_f32(alpha_obj, "alpha").value_or(0.5f);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // along with values such as -0.1 and 1.5.
  if (!(alpha >= 0.0f && alpha <= 1.0f)) {
    throw py::value_error("alpha must be between 0.0 and 1.0, got " +
                          py::repr(alpha_obj).cast<std::string>());
  }
  // A str is not embedded here, unlike in search_hybrid; extract_query_vector answers it with a
  // ValueError.
  const std::vector<float> dense = extract_query_vector(query_obj);
  // The names passed in are this method's own keywords, so a conversion error names the argument
  // the caller actually wrote.
  const auto sparse =
      parse_sparse_vector(indices_obj, values_obj, "sparse_indices_or_dict", "sparse_values");
  const std::optional<lorq::MetadataFilter> filter = filter_of(filter_obj);
  auto hits = with_index_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
    return store.hybrid_sparse_search(dense, sparse, k, alpha, filter ? &*filter : nullptr);
  });
  // The fused score is negated like the sparse one, so both methods rely on the store returning a
  // smaller distance for a better hit.
  return scored_to_py(hits);
}

}  // namespace

// The names in py::arg are public keywords, and the functions above repeat them as strings in
// their error messages; renaming one means changing both places.
void register_sparse(py::class_<VectorDatabase>& cls) {
  cls.def("enable_sparse", &enable_sparse,
          "enable_sparse(self)\n--\n\n"
          "Switch on the sparse vector index; nothing happens when it is already on. The first "
          "set_sparse or set_hybrid_sparse switches it on too.");
  cls.def("has_sparse", &has_sparse, "has_sparse(self)\n--\n\nWhether the sparse index is on.");
  cls.def("set_sparse", &set_sparse, py::arg("id"), py::arg("indices_or_dict"),
          py::arg("values") = py::none(), py::arg("metadata") = py::none(),
          "set_sparse(self, id, indices_or_dict, values=None, metadata=None)\n--\n\n"
          "Store a sparse vector for id. An existing record keeps its dense vector and gets the "
          "metadata; a new ID becomes a record with no dense vector (get() shows zeros for it; "
          "vector search never finds it). Durable when it returns.\n\n"
          "indices_or_dict: {dimension: weight}, or a sequence of dimensions (0 to 4294967295).\n"
          "values: the weights of a sequence of dimensions, as many; not used with a dict (a dict "
          "given there is taken as the metadata).\n"
          "metadata: a dict, or None for {}.");
  cls.def("set_hybrid_sparse", &set_hybrid_sparse, py::arg("id"), py::arg("vector"),
          py::arg("indices_or_dict"), py::arg("values") = py::none(),
          py::arg("metadata") = py::none(),
          "set_hybrid_sparse(self, id, vector, indices_or_dict, values=None, metadata=None)\n--\n\n"
          "Store a dense vector and a sparse vector for id, together. Durable when it returns.\n\n"
          "vector: the dense vector, of the database's dimensions.\n"
          "indices_or_dict, values, metadata: as for set_sparse.");
  // The default k of 10 arrives as a Python int and passes through k_of like a value given by the
  // caller.
  cls.def("sparse_search", &sparse_search, py::arg("indices_or_dict"),
          py::arg("values") = py::none(), py::arg("k") = 10, py::arg("filter") = py::none(),
          "sparse_search(self, indices_or_dict, values=None, k=10, filter=None)\n--\n\n"
          "The k records whose sparse vectors have the largest dot product with the query, as "
          "dicts with \"id\", \"score\" (the dot product) and \"metadata\", best first.\n\n"
          "indices_or_dict, values: the query, as for set_sparse.\n"
          "k: how many results at most, at least 1.\n"
          "filter: a metadata filter the results obey.");
  cls.def("hybrid_sparse_search", &hybrid_sparse_search, py::arg("query_vector"),
          py::arg("sparse_indices_or_dict"), py::arg("sparse_values") = py::none(),
          py::arg("k") = 10, py::arg("alpha") = 0.5, py::arg("filter") = py::none(),
          "hybrid_sparse_search(self, query_vector, sparse_indices_or_dict, sparse_values=None, "
          "k=10, alpha=0.5, filter=None)\n--\n\n"
          "Vector search and sparse search fused by reciprocal rank: an ID at rank r gains "
          "alpha / (60 + r) from the vector ranking and (1 - alpha) / (60 + r) from the sparse "
          "one. Returns dicts with \"id\", \"score\" (the fused score) and \"metadata\".\n\n"
          "query_vector: the dense query.\n"
          "sparse_indices_or_dict, sparse_values: the sparse query, as for set_sparse.\n"
          "k: how many results at most, at least 1.\n"
          "alpha: 0.0 to 1.0; 1.0 runs the vector search alone, 0.0 the sparse search alone.\n"
          "filter: a metadata filter both rankings obey.");
}

}  // namespace lorqpy
