/*
 * Sets a Python error and unwinds with error_already_set, choosing ValueError when a store message
 * contains a known marker and RuntimeError otherwise.
 */
#include "errors.h"

namespace lorqpy {

void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

PyObject* exception_type_for(const std::string& message) {
  static const char* const kValueErrorMarkers[] = {
      "dimension", "not found", "does not exist", "k=0", "Requirement: k > 0", "zero vector",
      "NaN or Infinity", "exceeds maximum"};
  // The match is case-sensitive and may fall anywhere, so rewording a store message can change the
  // class Python callers catch.
  for (const char* marker : kValueErrorMarkers) {
    if (message.find(marker) != std::string::npos) return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

void convert_error(const std::exception& error) {
  const std::string message = error.what();
  raise_error(exception_type_for(message), message);
}

}  // namespace lorqpy
