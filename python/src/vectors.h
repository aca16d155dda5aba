// Vectors from Python: NumPy arrays read through their buffers, other sequences item by item.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace lorqpy {

namespace py = pybind11;

// The items of any iterable as a new tuple. Readers walk this copy, never the caller's list: a
// conversion may run Python code (__float__, __index__) that changes or empties that list.
py::tuple sequence_snapshot(py::handle obj);

// A query vector: a 1-D float32 NumPy array is read in place, anything else item by item.
std::vector<float> extract_query_vector(py::handle query);
// A vector given to a write: any sequence of numbers except a str.
std::vector<float> extract_vector(py::handle obj, const char* what = "vector");

// The rows of a two-dimensional float32 NumPy array, read from its buffer. Returns false when obj
// is not such an array; raises ValueError `not_contiguous` for a non-contiguous one.
bool read_float32_matrix(py::handle obj, const char* not_contiguous,
                         std::vector<std::vector<float>>& rows);

}  // namespace lorqpy
