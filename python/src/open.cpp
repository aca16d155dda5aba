// lorqdb.open(): argument validation and creation of the store.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "arguments.h"
#include "errors.h"
#include "database.h"
#include "storage/database_path.h"
#include "util/error.h"

namespace lorqpy {
namespace {

// Both ends of the range are allowed, and it binds an m given to open() as well as one taken from
// config["hnsw"]. The message in check_m spells out 4 and 64 as text, so a change here needs the
// same change there.
constexpr size_t kMinM = 4;
constexpr size_t kMaxM = 64;
// Stands in when dimensions is 0, which is also the value registered for an omitted argument; 0
// therefore cannot be used to ask for a zero-length vector.
constexpr size_t kDefaultDimensions = 128;

using lorq::muvera::MultiVectorConfig;

// Works on its own copy, so callers keep the user's spelling for their error messages.
std::string lowercase(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and bytes above 127 are negative wherever plain char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void check_m(size_t m) {
  if (m < kMinM || m > kMaxM) {
    throw py::value_error("m must be between 4 and 64, got " + std::to_string(m));
  }
}

// The caller passes the m that will take effect, including the default when none was given.
// Equality passes: ef_construction 16 with m 16 is accepted, 15 is refused.
void check_ef_construction(size_t ef_construction, size_t m) {
  if (ef_construction < m) {
    throw py::value_error("ef_construction (" + std::to_string(ef_construction) +
                          ") must be >= m (" + std::to_string(m) + ")");
  }
}

// Reduces the argument to on or off. Numbers are not read as truth values: 1 is neither a bool nor
// a str, so it ends at the last throw, while "SQ8" is lowercased and accepted.
bool parse_quantization(py::handle obj) {
  if (obj.is_none()) return false;
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (PyUnicode_Check(obj.ptr())) {
    const std::string text = arg_str(obj, "quantization");
    const std::string mode = lowercase(text);
    if (mode == "sq8" || mode == "scalar") return true;
    // Quotes text rather than mode, so the user sees the argument exactly as typed.
    throw py::value_error("Unknown quantization mode: '" + text + "'. Valid: True, 'sq8'");
  }
  throw py::value_error("quantization must be True, False, or 'sq8'");
}

// An empty result means a single-vector database; a present one carries the encoder settings. An
// empty dict therefore still asks for a multi-vector database, with the same settings as True,
// whereas False and None do not.
std::optional<MultiVectorConfig> parse_multi_vector(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyBool_Check(obj.ptr())) {
    if (obj.ptr() == Py_True) return MultiVectorConfig{};
    return std::nullopt;
  }
  if (!PyDict_Check(obj.ptr())) {
    throw py::value_error(
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
        "pool_factor}");
  }
  auto dict = py::reinterpret_borrow<py::dict>(obj);
  // Starts from the defaults of MultiVectorConfig, and a key replaces only its own field. Keys not
  // looked up below are ignored without an error.
  MultiVectorConfig config;
  if (dict.contains("repetitions")) config.repetitions = arg_u8(dict["repetitions"], "repetitions");
  if (dict.contains("partition_bits")) {
    config.partition_bits = arg_u8(dict["partition_bits"], "partition_bits");
  }
  if (dict.contains("seed")) config.seed = arg_u64(dict["seed"], "seed");
  // A missing key and an explicit None differ here: without the key the default of the config
  // stays, while None clears the field, which turns the projection off.
  if (dict.contains("d_proj")) {
    py::object v = dict["d_proj"];
    // The uint8_t is wrapped in std::optional by hand because the conditional operator finds no
    // common type for std::nullopt and a bare integer.
    config.d_proj = v.is_none() ? std::nullopt : std::optional<uint8_t>(arg_u8(v, "d_proj"));
  }
  if (dict.contains("pool_factor")) {
    py::object v = dict["pool_factor"];
    config.pool_factor =
        v.is_none() ? std::nullopt : std::optional<uint8_t>(arg_u8(v, "pool_factor"));
  }
  return config;
}

// No text gives no metric, which leaves the choice to the store. This table knows more spellings
// than open_database lets through, so a new metric name has to be added in both places to reach
// users.
std::optional<lorq::Metric> metric_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string name = lowercase(*text);
  if (name == "l2" || name == "euclidean") return lorq::Metric::L2;
  if (name == "cos" || name == "cosine") return lorq::Metric::Cosine;
  if (name == "ip" || name == "dot" || name == "inner_product") return lorq::Metric::InnerProduct;
  throw py::value_error("Unknown metric: " + *text);
}

// Copies the settings over without range checks; open_database must have made them before. Absent
// optionals stay absent, which lets the config dict fill m, ef_construction and ef_search later.
lorq::VectorStoreOptions build_store_options(size_t dimensions, std::optional<size_t> m,
                                             std::optional<size_t> ef_construction,
                                             std::optional<size_t> ef_search, bool quantization,
                                             const std::optional<std::string>& metric,
                                             std::optional<bool> rescore,
                                             std::optional<float> oversample) {
  lorq::VectorStoreOptions options;
  // The narrowing keeps the value only because open_database refuses anything above 4294967295
  // first; 4294967296 would otherwise wrap to 0.
  options.dimensions = static_cast<uint32_t>(dimensions);
  options.m = m;
  options.ef_construction = ef_construction;
  options.ef_search = ef_search;
  options.quantization = quantization;
  options.metric = metric_from_text(metric);
  options.rescore = rescore;
  options.oversample = oversample;
  return options;
}

// Takes plain Python objects so that the arg_ helpers do the converting and word the errors,
// instead of pybind11 rejecting the call for a signature mismatch. The steps run in a fixed order,
// which decides the error reported when several arguments are wrong: conversions first, then the
// path, then values and combinations, and the disk last.
VectorDatabase open_database(py::object path_obj, py::object dimensions_obj, py::object m_obj,
                             py::object ef_construction_obj, py::object ef_search_obj,
                             py::object quantization_obj, py::object metric_obj,
                             py::object multi_vector_obj, py::object config_obj,
                             py::object embedding_fn, py::object rescore_obj,
                             py::object oversample_obj) {
  // 1. Argument conversion.
  const std::string path = arg_str(path_obj, "path");
  const size_t dimensions_arg = arg_usize(dimensions_obj, "dimensions");
  const auto m = arg_opt_usize(m_obj, "m");
  const auto ef_construction = arg_opt_usize(ef_construction_obj, "ef_construction");
  const auto ef_search = arg_opt_usize(ef_search_obj, "ef_search");
  const auto metric = arg_opt_str(metric_obj, "metric");
  check_opt_dict(config_obj, "config");
  const auto rescore = arg_opt_bool(rescore_obj, "rescore");
  const auto oversample = arg_opt_f32(oversample_obj, "oversample");
  // Comes after the conversions, so an argument of the wrong type is reported before a bad path.
  if (auto problem = lorq::database_path_problem(path)) throw py::value_error(*problem);

  // 2-4. Graph parameters and quantization.
  if (m) check_m(*m);
  const bool quantization = parse_quantization(quantization_obj);
  // Checked against the m the store will really use, so that a bad pair is refused here rather
  // than at the first write.
  if (ef_construction) check_ef_construction(*ef_construction, m.value_or(lorq::kDefaultM));
  // isfinite turns away NaN and both infinities, and the comparison turns away zero and negatives.
  // The message shows the repr of the original object, not the float it was converted to.
  if (oversample && !(std::isfinite(*oversample) && *oversample > 0.0f)) {
    throw py::value_error("oversample must be a positive finite number, got " +
                          py::repr(oversample_obj).cast<std::string>());
  }
  // dimensions_arg is a size_t, but the store options hold 32 bits, so the limit has to be
  // enforced before build_store_options casts.
  if (dimensions_arg > std::numeric_limits<uint32_t>::max()) {
    throw py::value_error("dimensions must be at most 4294967295, got " +
                          std::to_string(dimensions_arg));
  }

  // 5. Metric names accepted from users.
  if (metric) {
    // Lowercased for the comparison only; metric itself keeps the user's spelling and is
    // lowercased again wherever it is compared.
    const std::string name = lowercase(*metric);
    if (name != "l2" && name != "euclidean" && name != "cosine" && name != "dot" && name != "ip") {
      throw py::value_error("Unknown metric: '" + *metric +
                            "'. Valid: l2, euclidean, cosine, dot, ip");
    }
  }

  // 6-9.
  const auto multi_vector = parse_multi_vector(multi_vector_obj);
  // From here on the default has been applied, so the later checks see the real length: an omitted
  // argument gives 128, while 768 stays 768.
  const size_t dimensions = dimensions_arg != 0 ? dimensions_arg : kDefaultDimensions;
  if (multi_vector && quantization) {
    throw py::value_error("Multi-vector stores don't support quantization yet");
  }
  if (quantization) {
    // A missing metric counts as "l2" here, so quantization=True on its own passes, while
    // quantization=True with metric="cosine" is refused.
    const std::string name = metric ? lowercase(*metric) : "l2";
    if (name != "l2" && name != "euclidean") {
      throw py::value_error("Quantization only supports L2 distance, got metric='" +
                            (metric ? *metric : std::string("l2")) + "'");
    }
  }

  // The integer distances of SQ8 codes hold up to 65,535 dimensions.
  if (quantization && dimensions > lorq::kSq8MaxDimensions) {
    throw py::value_error("SQ8 quantization supports at most 65,535 dimensions, got " +
                          std::to_string(dimensions));
  }

  // 10. The store. A multi-vector store compares documents' encodings by inner product: the
  // metric is not passed to it.
  auto options = build_store_options(dimensions, m, ef_construction, ef_search, quantization,
                                     multi_vector ? std::nullopt : metric, rescore, oversample);
  // Optional because each branch below creates the store in its own way; every path that reaches
  // the end of the function must have filled it.
  std::optional<lorq::VectorStore> store;
  size_t db_dimensions = dimensions;
  bool persistent = false;
  if (path == ":memory:") {
    try {
      // Nothing on disk is looked up in this branch, and config_obj, though already checked to be
      // a dict or None, is not read.
      store.emplace(multi_vector ? lorq::VectorStore::multi_vector_with(dimensions, *multi_vector)
                                 : options.build());
    } catch (const lorq::StoreError& e) {
      throw py::value_error(std::string("Failed to create store: ") + e.what());
    }
  } else {
    // The lookup comes before config is read because those older settings count only for a
    // database that does not exist yet.
    const lorq::DatabaseLookup lookup = lorq::look_up_database(path);
    if (lookup.refusal) throw py::value_error(*lookup.refusal);
    if (!lookup.exists && !config_obj.is_none()) {
      auto config = py::reinterpret_borrow<py::dict>(config_obj);
      if (config.contains("hnsw")) {
        py::object hnsw = config["hnsw"];
        // An "hnsw" key that is present must hold a dict; None is refused too, unlike a None for
        // config itself.
        if (!PyDict_Check(hnsw.ptr())) throw py::value_error("'hnsw' must be a dict");
        auto h = py::reinterpret_borrow<py::dict>(hnsw);
        // An argument of open() wins over the config entry of the same name, which is then not
        // even converted.
        if (!options.m && h.contains("m")) options.m = arg_usize(h["m"], "m");
        if (!options.ef_construction && h.contains("ef_construction")) {
          options.ef_construction = arg_usize(h["ef_construction"], "ef_construction");
        }
        if (!options.ef_search && h.contains("ef_search")) {
          options.ef_search = arg_usize(h["ef_search"], "ef_search");
        }
        // The same ranges as the parameters of open() itself: a graph cannot be built outside
        // them.
        if (options.m) check_m(*options.m);
        // Repeated because m may have just come from config. With ef_construction=20 as an
        // argument and "m": 32 in config, the earlier check compared 20 with the default m and
        // passed; this one compares 20 with 32 and refuses.
        if (options.ef_construction) {
          check_ef_construction(*options.ef_construction, options.m.value_or(lorq::kDefaultM));
        }
      }
    }
    // A new multi-vector database records its encoder settings when it is created, so that it
    // reopens as one even if no flush ever ran.
    if (!lookup.exists && multi_vector) {
      // The settings are tried on a temporary store first, so values the encoder refuses raise
      // ValueError here, before open_with_options touches the disk.
      options.multi_vector = *multi_vector;
      try {
        (void)lorq::VectorStore::multi_vector_with(dimensions, *multi_vector);  // the same checks
      } catch (const lorq::StoreError& e) {
        throw py::value_error(std::string("Failed to create store: ") + e.what());
      }
    }
    // Carries the error out of the block below, where the GIL is released and no Python exception
    // may be created. Only the message survives; the type of the original exception is lost.
    std::optional<std::runtime_error> failure;
    {
      // Lets other Python threads run while the store opens. No Python object may be used until
      // this scope ends.
      py::gil_scoped_release release;
      try {
        store.emplace(lorq::VectorStore::open_with_options(path, options));
      } catch (const std::exception& e) {
        failure.emplace(e.what());
      }
    }
    // Runs with the GIL held again. store is still empty after a failure and is dereferenced
    // below, so this call has to leave by throwing.
    if (failure) convert_error(*failure);
    // Only this direction is an error. An existing multi-vector database opened without the
    // argument is accepted and recognised from the store further down.
    if (multi_vector && !store->is_multi_vector()) {
      throw py::value_error("Cannot open existing single-vector database with multi_vector=True");
    }
    // The length recorded in an existing database overrides the argument: reopening a
    // 384-dimension database with dimensions=0 first gives 128, then 384 here. A store reporting 0
    // leaves the requested length in place.
    if (store->user_dimensions() != 0) db_dimensions = store->user_dimensions();
    persistent = true;
  }

  // 11.
  VectorDatabase db;
  db.path = path;
  // The store moves into shared ownership, so the iterators made from this database can be given
  // the store itself. The local store must not be used after this line.
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(*store));
  db.dimensions = db_dimensions;
  db.embedding_fn = embedding_fn;
  db.is_persistent = persistent;
  // Asked of the store, not of the multi_vector argument, so that a reopened database reports what
  // it really holds.
  db.is_multi_vector = db.inner->store.is_multi_vector();
  return db;
}

}  // namespace

void register_open(py::module_& m) {
  m.def("open", &open_database, py::arg("path"), py::arg("dimensions") = 0,
        py::arg("m") = py::none(), py::arg("ef_construction") = py::none(),
        py::arg("ef_search") = py::none(), py::arg("quantization") = py::none(),
        py::arg("metric") = py::none(), py::arg("multi_vector") = py::none(),
        py::arg("config") = py::none(), py::arg("embedding_fn") = py::none(),
        py::arg("rescore") = py::none(), py::arg("oversample") = py::none(),
        "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, "
        "quantization=None, metric=None, multi_vector=None, config=None, embedding_fn=None, "
        "rescore=None, oversample=None)\n--\n\n"
        "Open the database at path, creating it when it does not exist.\n\n"
        "path: the database on disk (\"docs\" and \"docs.lorq\" both name the file docs.lorq "
        "and its siblings; the folder must exist), or \":memory:\" for one that lives only in "
        "this process. An empty path, a directory root or a NUL character raises ValueError.\n"
        "dimensions: the vector length, fixed for the life of the database; 0 means 128.\n"
        "m: graph neighbours per node, 4 to 64 (None: 16).\n"
        "ef_construction: graph build width, at least m (None: 100).\n"
        "ef_search: default search width (None: 100).\n"
        "quantization: True, \"sq8\" or \"scalar\" (any letter case; L2 only, at most 65,535 "
        "dimensions) keeps the graph's vectors as one-byte SQ8 codes, a quarter of the memory; "
        "the full vectors are still stored, and searches fetch oversample x k candidates and "
        "rescore them with those, so reported distances are exact. None or False: off.\n"
        "metric: \"l2\" or \"euclidean\" (None: L2), \"cosine\", \"dot\" or \"ip\", in any "
        "letter case.\n"
        "multi_vector: None or False for single vectors. True or a dict makes a database of "
        "multi-vector documents (each a set of token embeddings of `dimensions` values, searched "
        "by MaxSim): the dict may set \"repetitions\" (8), \"partition_bits\" (4), \"seed\" "
        "(42), \"d_proj\" (16, or None for no projection) and \"pool_factor\" (None: keep "
        "every token) of the document encoding. An existing multi-vector database opens as one "
        "without it.\n"
        "config: a dict of older settings, or None; only config[\"hnsw\"] is read (its \"m\", "
        "\"ef_construction\" and \"ef_search\"), when a new database on disk is created without "
        "the arguments of the same names.\n"
        "embedding_fn: a callable taking a list of str and returning one vector per str (a 2-D "
        "array or a list of lists), used when records or queries are given as text.\n"
        "rescore: whether quantized searches rescore their candidates (None: when quantization "
        "is on).\n"
        "oversample: candidate multiplier for rescoring, a positive number (None: 3.0).\n\n"
        "The settings dimensions, m, ef_construction, metric and quantization are stored when "
        "the database is created; opening an existing one keeps them and ignores those "
        "arguments. ef_search, rescore, oversample and embedding_fn apply to the returned "
        "object.");
}

}  // namespace lorqpy
