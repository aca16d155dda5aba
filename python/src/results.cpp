/*
 * Converts records and search hits from C++ to Python lists and dicts. item_to_py builds the dict
 * of one stored record and uses floats_to_list for its vector; results_to_py builds a list of hits
 * with the score worked out from the metric. The code calls the Python C API, so the GIL must be
 * held.
 */
#include "results.h"

#include "json.h"

namespace lorqpy {

// A list of Python floats, built directly (one allocation per element, no per-item dispatch).
py::list floats_to_list(const std::vector<float>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) throw py::error_already_set();
  // Takes ownership at once, so the list is freed if a later allocation fails; slots not yet
  // filled are null, which a list allows when it is destroyed.
  auto out = py::reinterpret_steal<py::list>(list);
  for (size_t i = 0; i < values.size(); ++i) {
    // Widening to double is exact, so Python shows the stored float32: 0.1f appears as
    // 0.10000000149011612.
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);  // steals the reference
  }
  return out;
}

// {"id", "vector", "metadata"} of one record.
py::dict item_to_py(const std::string& id, const std::vector<float>& vector,
                    const lorq::Json& metadata) {
  py::dict out;
  out["id"] = py::str(id);
  out["vector"] = floats_to_list(vector);
  out["metadata"] = json_to_pyobject(metadata);
  return out;
}

// Keeps the order of results. An empty input gives an empty list.
py::list results_to_py(const std::vector<lorq::SearchResult>& results, lorq::Metric metric) {
  // Interned keys, built once; the dicts are filled through the C API (this runs per hit).
  static PyObject* const kId = PyUnicode_InternFromString("id");
  static PyObject* const kDistance = PyUnicode_InternFromString("distance");
  static PyObject* const kScore = PyUnicode_InternFromString("score");
  static PyObject* const kMetadata = PyUnicode_InternFromString("metadata");
  py::list out(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    auto hit = py::reinterpret_steal<py::object>(PyDict_New());
    if (!hit) throw py::error_already_set();
    auto id = py::reinterpret_steal<py::object>(
        PyUnicode_FromStringAndSize(r.id.data(), static_cast<Py_ssize_t>(r.id.size())));
    auto distance = py::reinterpret_steal<py::object>(PyFloat_FromDouble(r.distance));
    auto score =
        py::reinterpret_steal<py::object>(PyFloat_FromDouble(lorq::score_of(metric, r.distance)));
    // One test covers all three allocations; those that succeeded are released by their owners.
    if (!id || !distance || !score) throw py::error_already_set();
    py::object metadata = json_to_pyobject(r.metadata_or_empty());
    // PyDict_SetItem takes its own references, so the local objects still drop theirs at the end
    // of the loop body.
    if (PyDict_SetItem(hit.ptr(), kId, id.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kDistance, distance.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kScore, score.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kMetadata, metadata.ptr()) != 0) {
      throw py::error_already_set();
    }
    // PyList_SET_ITEM steals a reference, hence release(): without it the dict would be freed
    // while the list still points to it.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), hit.release().ptr());
  }
  return out;
}

}  // namespace lorqpy
