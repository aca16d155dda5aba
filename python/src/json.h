// Metadata: Python objects to and from the store's JSON values.
#pragma once

#include <pybind11/pybind11.h>

#include "vector/store/store.h"

namespace lorqpy {

namespace py = pybind11;
using lorq::Json;

// Metadata deeper than this is refused (it also stops self-containing structures).
inline constexpr int kMaxMetadataDepth = 256;

Json pyobject_to_json(py::handle obj);
py::object json_to_pyobject(const Json& value);

}  // namespace lorqpy
