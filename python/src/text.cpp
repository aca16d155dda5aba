// VectorDatabase text methods: enable_text_search, has_text_search, search_text, search_hybrid.
#include <cmath>

#include "arguments.h"
#include "database.h"
#include "errors.h"
#include "filters.h"
#include "json.h"
#include "parsing.h"
#include "vectors.h"

namespace lorqpy {
namespace {

// {"id", "score", "metadata"} of each hit, and with `subscores` also "keyword_score" and
// "semantic_score" (None when the ID was not in that ranking).
py::list scored_to_py(const std::vector<lorq::ScoredResult>& hits, bool subscores) {
  py::list out(hits.size());
  // Both branches are wrapped in py::object because the conditional operator needs one common type
  // for a float and None.
  const auto optional_float = [](const std::optional<float>& v) -> py::object {
    return v ? py::object(py::float_(*v)) : py::object(py::none());
  };
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    py::dict d;
    d["id"] = h.id;
    d["score"] = py::float_(h.score);
    // A hit without metadata shows an empty dict, so callers can index the key without testing for
    // None.
    d["metadata"] = h.metadata ? json_to_pyobject(*h.metadata) : py::dict();
    // Without subscores the two keys are absent, not None; None is reserved for an ID missing from
    // one ranking.
    if (subscores) {
      d["keyword_score"] = optional_float(h.keyword_score);
      d["semantic_score"] = optional_float(h.semantic_score);
    }
    out[i] = std::move(d);
  }
  return out;
}

// Runs a text or hybrid search: texts written since the last publish of the text index are
// published first, then the search runs under the shared lock with the interpreter lock released.
// Only the text index is touched: the writes are durable already (logged), and the database file
// is left to flush() and close(), so a search after a few writes costs what they need, and one on
// an unchanged database writes nothing. A large batch of texts is searchable by words at once
// while SQLite commits it in the background.
template <typename Fn>
auto with_committed_text(const VectorDatabase& self, Fn&& fn) {
  // Copied while the interpreter lock is still held. Once it is released other Python threads may
  // run, so everything below goes through this handle and no longer through self.
  InnerPtr keep_alive = self.inner;
  lorq::VectorStore& store = keep_alive->store;
  // Released before any store lock is requested, so a thread waiting for the store does not stall
  // the interpreter. fn therefore must not touch Python objects. Locals are destroyed in reverse
  // order, so the store lock is dropped before this thread waits to get the interpreter back.
  py::gil_scoped_release release;
  bool pending = false;
  {
    // The shared lock is enough to ask whether texts are pending, and it must end with this block:
    // std::shared_mutex cannot be upgraded, so requesting the exclusive lock while still holding
    // it would deadlock.
    std::shared_lock<std::shared_mutex> lock(keep_alive->lock);
    if (!store.has_text_search()) return fn(store);  // raises the not-enabled error
    pending = store.has_pending_text();
  }
  if (pending) {
    // The store is unlocked for a moment between the two blocks, so another search that saw the
    // same pending texts may have published them first.
    std::unique_lock<std::shared_mutex> lock(keep_alive->lock);
    store.publish_text_index();
  }
  // Going back to a shared lock lets searches run side by side. A text written after the publish
  // above is not waited for; a later search picks it up.
  std::shared_lock<std::shared_mutex> lock(keep_alive->lock);
  return fn(static_cast<const lorq::VectorStore&>(store));
}

void enable_text_search(VectorDatabase& self, py::object buffer_mb_obj) {
  const auto buffer_mb = arg_opt_usize(buffer_mb_obj, "buffer_mb");
  std::optional<lorq::TextSearchConfig> config;
  // With no buffer_mb the config stays empty and the store chooses. The size is not range-checked
  // here.
  if (buffer_mb) config = lorq::TextSearchConfig{*buffer_mb};
  with_write_lock(*self.inner, [&](lorq::VectorStore& store) {
    store.enable_text_search(config);
    return 0;
  });
}

bool has_text_search(const VectorDatabase& self) {
  return with_read_lock(*self.inner,
                        [](const lorq::VectorStore& store) { return store.has_text_search(); });
}

// The query is passed on as text and takes no filter. Publishing pending texts is left to
// with_committed_text, so a text written just before this call can be found.
py::list search_text(const VectorDatabase& self, py::object query_obj, py::object k_obj) {
  const std::string query = arg_str(query_obj, "query");
  const size_t k = arg_usize(k_obj, "k");
  if (k == 0) throw py::value_error("k must be greater than 0");
  auto hits = with_committed_text(self, [&](const lorq::VectorStore& store) {
    return store.search_text(query, k);
  });
  return scored_to_py(hits, false);
}

// Types are checked first, then ranges, and only then is the query embedded or read, so a bad
// alpha or rrf_k fails before the embedding work is done.
py::list search_hybrid(const VectorDatabase& self, py::object query_vector_obj,
                       py::object query_text_obj, py::object k_obj, py::object filter_obj,
                       py::object alpha_obj, py::object rrf_k_obj, py::object subscores_obj) {
  const size_t k = arg_usize(k_obj, "k");
  const auto alpha = arg_opt_f32(alpha_obj, "alpha");
  const auto rrf_k = arg_opt_usize(rrf_k_obj, "rrf_k");
  const bool subscores = arg_opt_bool(subscores_obj, "subscores").value_or(false);
  auto query_text = arg_opt_str(query_text_obj, "query_text");
  if (k == 0) throw py::value_error("k must be greater than 0");
  // The negated form also refuses NaN, which fails both comparisons.
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    throw py::value_error("alpha must be between 0.0 and 1.0, got " +
                          py::repr(alpha_obj).cast<std::string>());
  }
  if (rrf_k && *rrf_k == 0) throw py::value_error("rrf_k must be greater than 0");
  // The option is 32 bits wide, and without this test the cast below would turn 4294967296 into 0,
  // a value the line above refuses.
  if (rrf_k && *rrf_k > UINT32_MAX) {
    throw py::value_error("rrf_k must be at most 4294967295, got " + std::to_string(*rrf_k));
  }
  std::vector<float> query;
  if (PyUnicode_Check(query_vector_obj.ptr())) {
    const std::string text = arg_str(query_vector_obj, "query_vector");
    query = embed_query(self, text, "(vector, text) arguments");
    // A str serves as both queries unless query_text was given, in which case it drives the vector
    // side alone.
    if (!query_text) query_text = text;
  } else {
    query = extract_query_vector(query_vector_obj);
    if (!query_text) {
      // Past this point query_text holds a value on both paths, which the dereference in the
      // search lambda depends on.
      throw py::value_error("query_text is required when query_vector is provided");
    }
  }
  std::optional<lorq::MetadataFilter> filter;
  if (!filter_obj.is_none()) filter = parse_filter(filter_obj);

  lorq::HybridOptions options;
  options.alpha = alpha;
  // An omitted rrf_k leaves the default of HybridOptions in place, whereas an omitted alpha is
  // passed on as an empty optional.
  if (rrf_k) options.rrf_k = static_cast<uint32_t>(*rrf_k);
  options.filter = filter ? &*filter : nullptr;
  // The lambda captures the query, text and options by reference. It runs before
  // with_committed_text returns, so these locals and the filter behind the options pointer are
  // still alive.
  auto hits = with_committed_text(self, [&](const lorq::VectorStore& store) {
    return store.search_hybrid(query, *query_text, k, options);
  });
  return scored_to_py(hits, subscores);
}

}  // namespace

// The defaults of alpha, rrf_k and subscores are None, not numbers, so search_hybrid can tell an
// omitted value from a given one.
void register_text(py::class_<VectorDatabase>& cls) {
  cls.def("enable_text_search", &enable_text_search, py::arg("buffer_mb") = py::none(),
          "enable_text_search(self, buffer_mb=None)\n--\n\n"
          "Switch on the full-text index (BM25) for this database; nothing happens when it is "
          "already on. The first record written with a \"text\" switches it on too.\n\n"
          "buffer_mb: the index writer's memory budget in megabytes, at least 15 (None: 50).");
  cls.def("has_text_search", &has_text_search,
          "has_text_search(self)\n--\n\nWhether the full-text index is on.");
  cls.def("search_text", &search_text, py::arg("query"), py::arg("k"),
          "search_text(self, query, k)\n--\n\n"
          "The k records whose text best matches query by BM25, as dicts with \"id\", \"score\" "
          "and \"metadata\", best first.\n\n"
          "query: words (a record matching more of them ranks higher), \"quoted phrases\", "
          "+required and -excluded words. Words are split and lower-cased as texts are; "
          "operators of the underlying engine have no meaning here.");
  cls.def("search_hybrid", &search_hybrid, py::arg("query_vector"),
          py::arg("query_text") = py::none(), py::arg("k") = 10, py::arg("filter") = py::none(),
          py::arg("alpha") = py::none(), py::arg("rrf_k") = py::none(),
          py::arg("subscores") = py::none(),
          "search_hybrid(self, query_vector, query_text=None, k=10, filter=None, alpha=None, "
          "rrf_k=None, subscores=None)\n--\n\n"
          "Vector and keyword search fused by reciprocal rank: an ID at rank r of a ranking "
          "gains weight / (rrf_k + r), alpha for the vector ranking and 1 - alpha for the "
          "keyword ranking. Returns dicts with \"id\", \"score\" and \"metadata\", best first.\n\n"
          "query_vector: a vector, or a str embedded with embedding_fn (then also the keyword "
          "query unless query_text is given).\n"
          "query_text: the keyword query; required with a vector.\n"
          "k: how many results at most, at least 1.\n"
          "filter: a metadata filter both rankings obey.\n"
          "alpha: 0.0 to 1.0 (None: 0.5). rrf_k: at least 1 (None: 60).\n"
          "subscores: also report \"keyword_score\" (BM25) and \"semantic_score\" (distance) of "
          "each ID, None where the ID was not in that ranking.");
}

}  // namespace lorqpy
