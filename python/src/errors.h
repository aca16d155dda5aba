// The mapping of store errors to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace lorqpy {

namespace py = pybind11;

// Raises ValueError or RuntimeError for a store error, chosen by substrings of its message.
[[noreturn]] void convert_error(const std::exception& error);
// The exception class convert_error picks for a message (PyExc_ValueError or PyExc_RuntimeError).
PyObject* exception_type_for(const std::string& message);
// Raises `type` with `message`.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);

}  // namespace lorqpy
