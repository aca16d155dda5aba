// VectorDatabase: reading many records, existence tests, counting, listings, iteration, the
// diagnostic dictionaries info() and stats(), and the properties ef_search, embedding_fn and
// is_multi_vector.
#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "results.h"
#include "database.h"
#include "filters.h"
#include "types/metric.h"

namespace lorqpy {


namespace {

// Takes the shared lock itself, so it must not be called from inside another with_read_lock block.
// count() and stats() both rely on it.
size_t live_count(const VectorDatabase& self) {
  return with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.len(); });
}

// Works in three stages: convert the IDs, copy all the records in one locked pass, then build the
// Python objects from those copies. The answer thus reflects one state of the store, and no Python
// object is created under the lock.
py::list get_batch(const VectorDatabase& self, py::object ids_obj) {
  const std::vector<std::string> ids = arg_str_list(ids_obj, "ids");
  using Found = std::optional<std::pair<lorq::Vector, lorq::Json>>;
  // The lambda uses only C++ data, as code that runs without the GIL must. ids and found are
  // locals of this call, so no other thread can alter them meanwhile.
  std::vector<Found> found =
      with_read_lock_nogil(self.inner, [&](const lorq::VectorStore& store) {
        std::vector<Found> out;
        out.reserve(ids.size());
        for (const auto& id : ids) out.push_back(store.get(id));
        return out;
      });
  // The list is created at full size with empty slots, so the loop has to fill each one; a missing
  // record gets None and keeps the positions aligned with ids.
  py::list result(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i]) result[i] = item_to_py(ids[i], found[i]->first, found[i]->second);
    else result[i] = py::none();
  }
  return result;
}

bool exists(const VectorDatabase& self, py::object id_obj) {
  const std::string id = arg_str(id_obj, "id");
  return with_read_lock(*self.inner,
                        [&](const lorq::VectorStore& store) { return store.contains(id); });
}

// count(filter=...): the filter dict is parsed into a MetadataFilter before the shared lock is
// taken (a parse error is raised as it is), then counted by the store's count_by_filter under the
// shared lock.
size_t count_matching(const VectorDatabase& self, py::handle filter_obj) {
  const lorq::MetadataFilter filter = parse_filter(filter_obj);  // before the lock
  return with_read_lock(*self.inner, [&](const lorq::VectorStore& store) {
    return store.count_by_filter(filter);
  });
}

// Only None means "no filter". An empty dict is still passed to parse_filter and takes the
// filtered path.
size_t count(const VectorDatabase& self, py::object filter_obj) {
  if (filter_obj.is_none()) return live_count(self);
  return count_matching(self, filter_obj);
}

// Copies the IDs under the lock and lets go of it before the iterator exists, so a slow or
// abandoned loop in Python does not block writers.
py::object ids(const VectorDatabase& self) {
  std::vector<std::string> snapshot =
      with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.ids(); });
  return make_id_iterator(self.inner, std::move(snapshot));
}

// Differs from ids() only in the iterator it makes. The snapshot holds IDs, not records, so the
// vectors are not all copied up front as they are in items().
py::object iterate(const VectorDatabase& self) {
  std::vector<std::string> snapshot =
      with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.ids(); });
  return make_item_iterator(self.inner, std::move(snapshot));
}

// Copies every record in a single locked pass, then converts without the lock. Memory grows with
// the whole database; __iter__ is the form that fetches one record at a time.
py::list items(const VectorDatabase& self) {
  auto records = with_read_lock_nogil(
      self.inner, [](const lorq::VectorStore& store) { return store.items(); });
  py::list result(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // Bound by reference, so the clearing below empties the entry in records itself and not a copy
    // of it.
    auto& [id, vector, metadata] = records[i];
    result[i] = item_to_py(id, vector, metadata);
    // Free each copy once converted, so the C++ and Python copies do not both peak.
    lorq::Vector().swap(vector);
    // Replaces the converted metadata with an empty value, so the old content is released now and
    // not when records goes out of scope.
    metadata = lorq::Json();
  }
  return result;
}

bool is_empty(const VectorDatabase& self) {
  return with_read_lock(*self.inner,
                        [](const lorq::VectorStore& store) { return store.is_empty(); });
}

// All the figures come from one StoreInfo taken under a single lock, so they belong to the same
// moment; the dict is built after the lock is released. The keys are visible to Python callers, so
// renaming one breaks them.
py::dict info(const VectorDatabase& self) {
  const lorq::StoreInfo s =
      with_read_lock(*self.inner, [](const lorq::VectorStore& store) { return store.info(); });
  py::dict out;
  out["vector_count"] = py::int_(s.vector_count);
  out["deleted_count"] = py::int_(s.deleted_count);
  out["dimensions"] = py::int_(s.dimensions);
  out["metric"] = py::str(lorq::metric_name(s.metric));
  out["frozen_segment_count"] = py::int_(s.frozen_segment_count);
  out["mutable_segment_vectors"] = py::int_(s.mutable_segment_vectors);
  out["vector_bytes"] = py::int_(s.vector_bytes);
  out["graph_bytes"] = py::int_(s.graph_bytes);
  out["total_memory_bytes"] = py::int_(s.total_memory_bytes);
  out["wal_entries"] = py::int_(s.wal_entries);
  out["is_persistent"] = py::bool_(s.is_persistent);
  out["hnsw_m"] = py::int_(s.hnsw_m);
  out["hnsw_ef_construction"] = py::int_(s.hnsw_ef_construction);
  out["hnsw_ef_search"] = py::int_(s.hnsw_ef_search);
  out["quantization"] = py::bool_(s.quantization);
  out["segment_capacity"] = py::int_(s.segment_capacity);
  return out;
}

// Only the count is read from the store. The dimensions and the path come from the database
// object, where open_database set them, so the dimensions are those of the existing database when
// one was reopened.
py::dict stats(const VectorDatabase& self) {
  const size_t n = live_count(self);
  py::dict out;
  out["dimensions"] = py::int_(self.dimensions);
  out["count"] = py::int_(n);
  out["path"] = py::str(self.path);
  return out;
}

size_t get_ef_search(const VectorDatabase& self) {
  return with_read_lock(*self.inner,
                        [](const lorq::VectorStore& store) { return store.ef_search(); });
}

// The value is converted before the lock is taken, so a bad one raises without holding up other
// threads and leaves the old width in place.
void set_ef_search(VectorDatabase& self, py::object value) {
  const size_t ef = arg_usize(value, "ef_search");
  // Needs the exclusive lock, since searches under the shared lock may be reading the width.
  with_write_lock(*self.inner, [&](lorq::VectorStore& store) { store.set_ef_search(ef); });
}

// Serves as the deleter of the ef_search property. It takes any object and ignores it, because its
// only job is to raise the AttributeError.
void delete_ef_search(py::object) { throw py::attribute_error("can't delete attribute"); }

}  // namespace

// Adds these methods to a class created elsewhere. Each docstring opens with a signature line
// closed by "--", the form from which Python takes __text_signature__, so that line has to follow
// the arguments.
void register_reading(py::class_<VectorDatabase>& cls) {
  cls.def("get_batch", &get_batch, py::arg("ids"),
          "get_batch(self, ids)\n--\n\n"
          "Return one entry per ID of ids (a sequence of str), in order: {\"id\", \"vector\", "
          "\"metadata\"} of the live record, or None when there is none. Duplicated IDs give "
          "duplicated entries.");
  cls.def("exists", &exists, py::arg("id"),
          "exists(self, id)\n--\n\n"
          "Whether a live record has the str ID id.");
  cls.def("count", &count, py::arg("filter") = py::none(),
          "count(self, filter=None)\n--\n\n"
          "Number of live records; with filter (a filter dict as for search()), the number of "
          "records stored with metadata that match it (records without metadata never count).");
  cls.def("ids", &ids,
          "ids(self)\n--\n\n"
          "Return a lazy iterator over the IDs of the live records. It works on a snapshot of the "
          "IDs: records added later are not visited, records deleted meanwhile are skipped.");
  cls.def("items", &items,
          "items(self)\n--\n\n"
          "Return {\"id\", \"vector\", \"metadata\"} of every live record, all at once; "
          "\"metadata\" is None for a record stored without metadata.");
  cls.def("__iter__", &iterate,
          "__iter__(self, /)\n--\n\n"
          "Return a lazy iterator over the live records as {\"id\", \"vector\", \"metadata\"} "
          "dicts, fetched one at a time from a snapshot of the IDs.");
  cls.def("is_empty", &is_empty,
          "is_empty(self)\n--\n\n"
          "Whether the database holds no live record.");
  cls.def("info", &info,
          "info(self)\n--\n\n"
          "Return a dict describing the store: record counts, dimensions, metric, segments, "
          "memory figures and index parameters.");
  cls.def("stats", &stats,
          "stats(self)\n--\n\n"
          "Return {\"dimensions\", \"count\", \"path\"}.");

  // Built as a plain property so that deleting it can raise the message of a read-only attribute.
  py::object property = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(&PyProperty_Type));
  // The arguments of property are positional: getter, setter, deleter, docstring. Each function is
  // wrapped in py::cpp_function because property is an ordinary Python type and needs Python
  // callables.
  py::setattr(cls, "ef_search",
              property(py::cpp_function(&get_ef_search), py::cpp_function(&set_ef_search),
                       py::cpp_function(&delete_ef_search),
                       "Default search width (ef) of graph searches that do not pass ef. "
                       "Settable with a non-negative int."));
  cls.def_property_readonly(
      "embedding_fn", [](const VectorDatabase& self) {
        // A default-constructed py::object holds a null pointer, which is not the same as None, so
        // it is turned into a real None before it goes back to Python.
        return self.embedding_fn ? self.embedding_fn : py::object(py::none());
      },
      "The embedding function given when the database was opened, or None.");
  // Reads the flag stored when the database was opened, so it takes no lock.
  cls.def_property_readonly(
      "is_multi_vector", [](const VectorDatabase& self) { return self.is_multi_vector; },
      "Whether the database stores multi-vector documents.");
}

}  // namespace lorqpy
