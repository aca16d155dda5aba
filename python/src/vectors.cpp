/*
 * Copies Python numbers into float vectors that no longer depend on the Python objects.
 * One-dimensional float32 and float64 arrays are read straight from their buffers; other sequences
 * are first frozen into a tuple and converted item by item. Queries and other vectors share these
 * readers but differ in errors: a query that does not convert gets one general ValueError, other
 * vectors a TypeError naming the argument. Matrices have their own reader, which returns false for
 * input it does not handle so that its caller can try another way.
 */
#include "vectors.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "arguments.h"
#include "errors.h"

namespace lorqpy {
namespace {

// dtype objects compared on every query: built once (the module keeps NumPy loaded).
const py::dtype& float32_dtype() {
  // Allocated once and never deleted, so no Python reference is dropped at process exit, when the
  // interpreter may already be gone.
  static const py::dtype* dtype = new py::dtype(py::dtype::of<float>());
  return *dtype;
}
const py::dtype& float64_dtype() {
  static const py::dtype* dtype = new py::dtype(py::dtype::of<double>());
  return *dtype;
}

// Reads a 1-D array of a floating dtype through its buffer. Returns false when `obj` is not such
// an array.
bool read_numpy_floats(py::handle obj, std::vector<float>& out, bool float32_only) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 1) return false;
  const bool is_f32 = arr.dtype().equal(float32_dtype());
  const bool is_f64 = arr.dtype().equal(float64_dtype());
  // An int64 array, for example, returns false here and is then read by the callers through the
  // sequence protocol.
  if (!is_f32 && (float32_only || !is_f64)) return false;
  const auto n = static_cast<size_t>(arr.shape(0));
  out.resize(n);
  const auto stride = arr.strides(0);
  const auto* base = static_cast<const char*>(arr.data());
  if (is_f32) {
    // With zero or one element the stride does not matter, so the block copy is right whatever it
    // says.
    if (stride == static_cast<py::ssize_t>(sizeof(float)) || n <= 1) {
      if (n) std::memcpy(out.data(), base, n * sizeof(float));
    } else {
      // Strides count bytes: a float32 slice a[::2] has a stride of 8, so item 3 lies 24 bytes
      // from the base.
      for (size_t i = 0; i < n; ++i) std::memcpy(&out[i], base + i * stride, sizeof(float));
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      double d;
      // Copying the bytes avoids a misaligned read, since an array's data need not be aligned for
      // double.
      std::memcpy(&d, base + static_cast<py::ssize_t>(i) * stride, sizeof d);
      out[i] = static_cast<float>(d);
    }
  }
  return true;
}

// Sequence protocol, item by item, over a tuple snapshot (see sequence_snapshot). Returns the
// position of the first item that does not convert, with its Python error cleared, or -1.
Py_ssize_t read_snapshot_floats(const py::tuple& items, std::vector<float>& out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double d = PyFloat_AsDouble(PyTuple_GET_ITEM(items.ptr(), i));
    // -1.0 may be a real item, so the pending error decides. For [1.0, "x", 2.0] the result is 1,
    // and out is then only partly filled.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return i;
    }
    out[static_cast<size_t>(i)] = static_cast<float>(d);
  }
  return -1;
}

}  // namespace

py::tuple sequence_snapshot(py::handle obj) {
  // Converting an item can run Python code that alters the source list; the tuple keeps the length
  // and the items fixed meanwhile.
  auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(obj.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

std::vector<float> extract_query_vector(py::handle query) {
  std::vector<float> out;
  if (py::isinstance<py::array>(query)) {
    auto arr = py::reinterpret_borrow<py::array>(query);
    if (arr.ndim() == 1 && arr.dtype().equal(float32_dtype())) {
      const bool contiguous =
          (arr.flags() & (py::array::c_style | py::array::f_style)) != 0;
      // This refusal covers float32 alone: a float64 slice with gaps is still read, element by
      // element, by read_numpy_floats.
      if (!contiguous) {
        raise_error(PyExc_ValueError, "Invalid numpy array: The given array is not contiguous");
      }
    }
    if (read_numpy_floats(query, out, /*float32_only=*/false)) return out;
  }
  // Without the bytes test, b"ab" would be read as the numbers 97 and 98.
  if (!PyUnicode_Check(query.ptr()) && !PyBytes_Check(query.ptr())) {
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(query.ptr()));
    // The original error is dropped because the general message at the end replaces it.
    if (!items) PyErr_Clear();
    if (items && read_snapshot_floats(items, out) < 0) return out;
  }
  raise_error(PyExc_ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)");
}

std::vector<float> extract_vector(py::handle obj, const char* what) {
  std::vector<float> out;
  if (read_numpy_floats(obj, out, /*float32_only=*/false)) return out;
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_wrong_type(what, "a sequence of numbers", obj);
  }
  const py::tuple items = sequence_snapshot(obj);
  const Py_ssize_t bad = read_snapshot_floats(items, out);
  if (bad >= 0) {
    // For ["a", 1.0] passed as "vector", this reports item 0 and the type str. The tuple still
    // owns the item, so its type can be read here.
    raise_error(PyExc_TypeError, std::string("argument '") + what + "': item " +
                                     std::to_string(bad) + " must be a real number, not '" +
                                     Py_TYPE(PyTuple_GET_ITEM(items.ptr(), bad))->tp_name + "'");
  }
  return out;
}

bool read_float32_matrix(py::handle obj, const char* not_contiguous,
                         std::vector<std::vector<float>>& rows) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 2 || !arr.dtype().equal(float32_dtype())) return false;
  // Either memory order will do; a slice that skips columns has neither and raises the caller's
  // message.
  if ((arr.flags() & (py::array::c_style | py::array::f_style)) == 0) {
    raise_error(PyExc_ValueError, not_contiguous);
  }
  const auto n_rows = static_cast<size_t>(arr.shape(0));
  const auto n_cols = static_cast<size_t>(arr.shape(1));
  const auto* base = static_cast<const char*>(arr.data());
  // Replaces whatever rows held. An array with no rows gives an empty result and still returns
  // true.
  rows.assign(n_rows, std::vector<float>(n_cols));
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < n_cols; ++c) {
      // Using both strides covers both orders: in a 2 by 3 array, element [1][0] lies at byte 12
      // in C order and at byte 4 in Fortran order.
      std::memcpy(&rows[r][c], base + r * arr.strides(0) + c * arr.strides(1), sizeof(float));
    }
  }
  return true;
}
}  // namespace lorqpy
