/*
 * Converts Python call arguments into C++ values, throwing an exception that names the argument
 * when the type or range is wrong. Integer conversions all go through arg_usize and string
 * conversions through arg_str, so the narrower, optional and list forms share their checks. The
 * optional forms turn None into nullopt before converting anything. The caller must hold the
 * interpreter lock, since these functions use Python objects throughout.
 */
#include "arguments.h"

#include <limits>

#include "errors.h"

namespace lorqpy {

void raise_wrong_type(const char* name, const char* expected, py::handle obj) {
  raise_error(PyExc_TypeError, std::string("argument '") + name + "': expected " + expected +
                                   ", got '" + type_name(obj) + "'");
}

std::vector<std::string> arg_str_list(py::handle obj, const char* name) {
  // A str is itself a sequence, so without this test "abc" would become the list "a", "b", "c".
  if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
    raise_wrong_type(name, "a sequence of str", obj);
  }
  std::vector<std::string> out;
  for (py::handle item : py::iter(obj)) out.push_back(arg_str(item, name));
  return out;
}

size_t arg_usize(py::handle obj, const char* name) {
  if (PyLong_CheckExact(obj.ptr())) {
    // The common case, a plain non-negative int that fits: no temporary objects.
    int overflow = 0;
    // A value outside long long sets overflow without raising. It falls through to the general
    // path, as negatives do, so 2^63 can still be accepted there and -5 gets its own message.
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0 && v >= 0) return static_cast<size_t>(v);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  // This admits int subclasses, so True becomes 1, and objects with __index__.
  if (!PyIndex_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
    raise_wrong_type(name, "an integer", obj);
  }
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!as_int) throw py::error_already_set();
  // The sign is tested first because the unsigned conversion also fails on negatives, which would
  // then be reported as too big.
  const int sign = PyObject_RichCompareBool(as_int.ptr(), py::int_(0).ptr(), Py_LT);
  if (sign == 1) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
  // The error value equals 2^64 - 1, a legitimate input, so only a pending exception marks
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too big to convert");
  }
  if (v > std::numeric_limits<size_t>::max()) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too big to convert");
  }
  return static_cast<size_t>(v);
}

std::optional<size_t> arg_opt_usize(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_usize(obj, name);
}

uint64_t arg_u64(py::handle obj, const char* name) { return arg_usize(obj, name); }

uint8_t arg_u8(py::handle obj, const char* name) {
  const size_t v = arg_usize(obj, name);
  // Checked before the cast, which would turn 256 into 0.
  if (v > 255) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too big to convert (at most 255)");
  }
  return static_cast<uint8_t>(v);
}

std::string arg_str(py::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, "str", obj);
  Py_ssize_t size = 0;
  // Passing the size keeps embedded NUL characters. Text with no UTF-8 form, such as a lone
  // surrogate, raises Python's own error.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> arg_opt_str(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_str(obj, name);
}

void check_opt_dict(py::handle obj, const char* name) {
  if (!obj.is_none() && !PyDict_Check(obj.ptr())) raise_wrong_type(name, "dict or None", obj);
}

std::optional<bool> arg_opt_bool(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  // Only real bools pass; 0 and 1 are refused.
  if (!PyBool_Check(obj.ptr())) raise_wrong_type(name, "bool", obj);
  return obj.ptr() == Py_True;
}

std::optional<float> arg_opt_f32(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  const double d = PyFloat_AsDouble(obj.ptr());
  // -1.0 is also a valid argument, so the pending exception decides.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_wrong_type(name, "a real number", obj);
  }
  return static_cast<float>(d);
}

}  // namespace lorqpy
