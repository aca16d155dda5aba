// Results for Python: hits and records built as dicts and lists.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "types/metric.h"
#include "vector/store/store.h"

namespace lorqpy {

namespace py = pybind11;

// A list of Python floats, built directly.
py::list floats_to_list(const std::vector<float>& values);
// {"id", "vector", "metadata"} of one record.
py::dict item_to_py(const std::string& id, const std::vector<float>& vector,
                    const lorq::Json& metadata);
// {"id", "distance", "score", "metadata"} of each hit, in order.
py::list results_to_py(const std::vector<lorq::SearchResult>& results, lorq::Metric metric);

}  // namespace lorqpy
