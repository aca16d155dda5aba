// Conversions between Python objects and the store's types, and the mapping of store errors to
// Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "types/metric.h"
#include "vector/store/store.h"

namespace lorqpy {

namespace py = pybind11;
using lorq::Json;

// Metadata deeper than this is refused (it also stops self-containing structures).
inline constexpr int kMaxMetadataDepth = 256;

// Raises ValueError or RuntimeError for a store error, chosen by substrings of its message.
[[noreturn]] void convert_error(const std::exception& error);
// The exception class convert_error picks for a message (PyExc_ValueError or PyExc_RuntimeError).
PyObject* exception_type_for(const std::string& message);

Json pyobject_to_json(py::handle obj);
py::object json_to_pyobject(const Json& value);

// The items of any iterable as a new tuple. Readers walk this copy, never the caller's list: a
// conversion may run Python code (__float__, __index__) that changes or empties that list.
py::tuple sequence_snapshot(py::handle obj);

// A query vector: a 1-D float32 NumPy array is read in place, anything else item by item.
std::vector<float> extract_query_vector(py::handle query);
// A vector given to a write: any sequence of numbers except a str.
std::vector<float> extract_vector(py::handle obj, const char* what = "vector");

// A sequence of str (a str or bytes itself is refused with TypeError naming the argument).
std::vector<std::string> arg_str_list(py::handle obj, const char* name);
// The rows of a two-dimensional float32 NumPy array, read from its buffer. Returns false when obj
// is not such an array; raises ValueError `not_contiguous` for a non-contiguous one.
bool read_float32_matrix(py::handle obj, const char* not_contiguous,
                         std::vector<std::vector<float>>& rows);

// A list of Python floats, built directly.
py::list floats_to_list(const std::vector<float>& values);
// {"id", "vector", "metadata"} of one record.
py::dict item_to_py(const std::string& id, const std::vector<float>& vector,
                    const lorq::Json& metadata);

py::list results_to_py(const std::vector<lorq::SearchResult>& results, lorq::Metric metric);

// TypeError "argument '<name>': expected <expected>, got '<type of obj>'".
[[noreturn]] void raise_wrong_type(const char* name, const char* expected, py::handle obj);

// Argument conversion with the messages of ordinary extension functions: TypeError naming the
// argument for a wrong type, OverflowError for a negative or too large unsigned value.
size_t arg_usize(py::handle obj, const char* name);
std::optional<size_t> arg_opt_usize(py::handle obj, const char* name);
std::string arg_str(py::handle obj, const char* name);
std::optional<std::string> arg_opt_str(py::handle obj, const char* name);
std::optional<bool> arg_opt_bool(py::handle obj, const char* name);
std::optional<float> arg_opt_f32(py::handle obj, const char* name);
// Refuses anything but a dict or None.
void check_opt_dict(py::handle obj, const char* name);
uint8_t arg_u8(py::handle obj, const char* name);
uint64_t arg_u64(py::handle obj, const char* name);

}  // namespace lorqpy
