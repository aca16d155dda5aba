// Argument conversion with the messages of ordinary extension functions: TypeError naming the
// argument for a wrong type, OverflowError for a negative or too large unsigned value.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lorqpy {

namespace py = pybind11;

// The name of obj's type, as Python messages show it.
inline const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// TypeError "argument '<name>': expected <expected>, got '<type of obj>'".
[[noreturn]] void raise_wrong_type(const char* name, const char* expected, py::handle obj);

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
// A sequence of str (a str or bytes itself is refused with TypeError naming the argument).
std::vector<std::string> arg_str_list(py::handle obj, const char* name);

}  // namespace lorqpy
