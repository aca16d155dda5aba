/*
 * Carries values between Python objects and the store's C++ types. Inbound, metadata is walked
 * recursively into Json, vectors are read either from a NumPy buffer or item by item from a tuple
 * snapshot, and scalar arguments are checked and narrowed. Outbound, Json, float vectors and
 * search hits become new Python dicts and lists, with metadata keys drawn from one shared cache. A
 * failure sets a Python error and then throws py::error_already_set, except in the helpers that
 * return new references, which report it as nullptr to their caller. The code works on Python
 * objects directly, so the interpreter lock must be held while it runs.
 */
#include "conversions.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace lorqpy {
namespace {

// dtype objects compared on every query: built once (the module keeps NumPy loaded).
const py::dtype& float32_dtype() {
  // Left on the heap on purpose of lifetime: a static object would drop its Python reference
  // during process exit, when the interpreter may already be gone.
  static const py::dtype* dtype = new py::dtype(py::dtype::of<float>());
  return *dtype;
}
const py::dtype& float64_dtype() {
  static const py::dtype* dtype = new py::dtype(py::dtype::of<double>());
  return *dtype;
}

const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Sets the Python error first, because the error_already_set constructor picks up whatever error
// is pending. The message is copied into a Python string, so a temporary std::string is fine here.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// NaN and both infinities have no JSON form, so they turn into null and come back to Python as
// None.
Json json_from_double(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

// Checks types from specific to general, and the order matters. depth is 0 for the outermost value
// and grows by one for each dict or list entered, so a number inside 256 nested lists is at depth
// 256 and passes, while inside 257 it is refused. A list that contains itself ends the same way
// instead of exhausting the stack.
Json to_json(py::handle obj, int depth) {
  if (depth > kMaxMetadataDepth) {
    raise(PyExc_ValueError, "Metadata is nested too deeply (more than " +
                                std::to_string(kMaxMetadataDepth) +
                                " levels) or contains itself");
  }
  PyObject* o = obj.ptr();
  if (o == Py_None) return Json(nullptr);
  // Must come before the integer test: bool is a subclass of int, so True would otherwise be
  // stored as the number 1.
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    // Fails for a str that has no UTF-8 form, such as one holding a lone surrogate; the Python
    // error is passed on unchanged.
    if (data == nullptr) throw py::error_already_set();
    return Json(std::string(data, static_cast<size_t>(size)));
  }
  if (PyFloat_Check(o)) return json_from_double(PyFloat_AS_DOUBLE(o));
  // PyIndex_Check admits integer-like objects, such as NumPy integers, that are not int
  // subclasses. PyNumber_Index then gives a real int for the range checks below.
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (as_int) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
      // -1 is both a legal value and the error mark, so only a pending Python error tells them
      // apart.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow == 0) {
        // Non-negative values are kept as unsigned and negative ones as signed: 5 becomes
        // number_unsigned, -5 number_integer. json_to_new_ref turns both back into a Python int.
        if (v >= 0) return Json(static_cast<uint64_t>(v));
        return Json(static_cast<int64_t>(v));
      }
      // Beyond 64 bits: a float, or null when even a double cannot hold it.
      const double d = PyLong_AsDouble(as_int.ptr());
      // For example 2**63 does not fit in long long and becomes the float 9223372036854775808.0,
      // while 10**400 makes PyLong_AsDouble raise OverflowError, which is cleared and stored as
      // null.
      if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return Json(nullptr);
      }
      return json_from_double(d);
    }
    // A real int has no other conversion to fall back on, so its error is final. For other objects
    // the error has to be cleared before going on, since later checks read PyErr_Occurred as their
    // own failure.
    if (PyLong_Check(o)) throw py::error_already_set();
    PyErr_Clear();  // an __index__ that refuses: try the other conversions
  }
  if (PyDict_Check(o)) {
    // Walked over an owned snapshot of the items: converting a value may run Python code that
    // changes the dict.
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(o));
    if (!items) throw py::error_already_set();
    Json out = Json::object();
    for (const py::handle item : items) {
      PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
      // Keys are not converted: {1: "a"} raises TypeError rather than being stored under "1".
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError,
              std::string("metadata keys must be str, not ") + Py_TYPE(key)->tp_name);
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) throw py::error_already_set();
      std::string name(data, static_cast<size_t>(size));
      out[std::move(name)] = to_json(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1);
    }
    return out;
  }
  if (PyList_Check(o)) {
    Json out = Json::array();
    const Py_ssize_t n = PyList_GET_SIZE(o);
    out.get_ref<Json::array_t&>().reserve(static_cast<size_t>(n));
    // The size is read again on each pass and the item is held by its own reference, because
    // converting an item may run Python code that shrinks the list or drops the item. The reserve
    // above is only a size hint.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      out.push_back(to_json(item, depth + 1));
    }
    return out;
  }
  // Other numbers (NumPy floats, Decimal, objects with __float__).
  if (Py_TYPE(o)->tp_as_number != nullptr && Py_TYPE(o)->tp_as_number->nb_float != nullptr) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return json_from_double(d);
  }
  // Reached by a tuple or a set, for example: neither is a list or dict, nor has a float
  // conversion.
  raise(PyExc_ValueError, std::string("Unsupported type '") + type_name(obj) +
                              "' for metadata. Supported: str, int, float, bool, None, list, dict");
}

// Reads a 1-D array of a floating dtype through its buffer. Returns false when `obj` is not such
// an array.
bool read_numpy_floats(py::handle obj, std::vector<float>& out, bool float32_only) {
  // The false returns happen before out is touched, so a caller can go on to another way of
  // reading with the same vector.
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 1) return false;
  // The dtype must match exactly, byte order included. An integer array or a byte-swapped float
  // array gives false here and is left to the item-by-item readers.
  const bool is_f32 = arr.dtype().equal(float32_dtype());
  const bool is_f64 = arr.dtype().equal(float64_dtype());
  if (!is_f32 && (float32_only || !is_f64)) return false;
  const auto n = static_cast<size_t>(arr.shape(0));
  out.resize(n);
  const auto stride = arr.strides(0);
  const auto* base = static_cast<const char*>(arr.data());
  if (is_f32) {
    // A packed array is copied in one block. With at most one element the stride is never used, so
    // its value does not matter; the inner test keeps memcpy away from the possibly null pointers
    // of an empty array.
    if (stride == static_cast<py::ssize_t>(sizeof(float)) || n <= 1) {
      if (n) std::memcpy(out.data(), base, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) std::memcpy(&out[i], base + i * stride, sizeof(float));
    }
  } else {
    // Each double has to be narrowed to float, so there is no block copy even for packed data.
    // Copying through d also avoids reading a double from an address that may not be aligned for
    // it.
    for (size_t i = 0; i < n; ++i) {
      double d;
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
    // A genuine -1.0 item passes, since no error is pending then. On a real failure out keeps its
    // full length with only the items before i filled in, so its content must not be used.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return i;
    }
    out[static_cast<size_t>(i)] = static_cast<float>(d);
  }
  return -1;
}

}  // namespace

void raise_wrong_type(const char* name, const char* expected, py::handle obj) {
  raise(PyExc_TypeError, std::string("argument '") + name + "': expected " + expected + ", got '" +
                             type_name(obj) + "'");
}

// The match is a case-sensitive substring search over the whole message: "Vector with ID 'a' not
// found" holds "not found" and gives ValueError, and a text with none of the markers gives
// RuntimeError. Rewording a store message can therefore change the exception class that Python
// callers catch.
PyObject* exception_type_for(const std::string& message) {
  static const char* const kValueErrorMarkers[] = {
      "dimension", "not found", "does not exist", "k=0", "Requirement: k > 0", "zero vector",
      "NaN or Infinity", "exceeds maximum"};
  for (const char* marker : kValueErrorMarkers) {
    if (message.find(marker) != std::string::npos) return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

void convert_error(const std::exception& error) {
  const std::string message = error.what();
  raise(exception_type_for(message), message);
}

Json pyobject_to_json(py::handle obj) { return to_json(obj, 0); }

py::tuple sequence_snapshot(py::handle obj) {
  auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(obj.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

namespace {

// Python strings for metadata keys, made once: the same few keys recur in every hit of every
// search, and a cached string also carries its hash, so filling a result dict neither decodes nor
// hashes them again. Used only with the interpreter lock held. Bounded, so that documents with
// ever-new keys cannot grow it; the strings it holds live until the process ends.
class KeyStrings {
 public:
  // A new reference, or nullptr with a Python error set.
  PyObject* get(const std::string& key) {
    // Long keys skip the cache and get a fresh string each time, which bounds the bytes held as
    // well as the number of entries.
    if (key.size() > kMaxKeyBytes) return make(key);
    if (auto it = strings_.find(key); it != strings_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* str = make(key);
    if (str == nullptr) return nullptr;
    // May swap str for an equal string that is interned already, so the pointer must be stored and
    // returned only after this call.
    PyUnicode_InternInPlace(&str);
    if (strings_.size() < kMaxEntries) {
      // The map owns one reference and the caller gets another. Once the map is full, new keys are
      // still interned and returned but no longer kept here.
      Py_INCREF(str);
      strings_.emplace(key, str);
    }
    return str;
  }

 private:
  static constexpr size_t kMaxKeyBytes = 64;
  static constexpr size_t kMaxEntries = 4096;
  static PyObject* make(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  std::unordered_map<std::string, PyObject*> strings_;
};

KeyStrings& key_strings() {
  static KeyStrings* const strings = new KeyStrings();  // never destroyed: see above
  return *strings;
}

// A new reference, or nullptr with a Python error set.
PyObject* json_to_new_ref(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: {
      const auto v = value.get<uint64_t>();
      // 2**63 and above come out as a float, matching how to_json treats large ints. to_json
      // itself never makes such an unsigned value, because it goes through long long.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(v));
      }
      return PyLong_FromLongLong(static_cast<long long>(v));
    }
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<int64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (list == nullptr) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = json_to_new_ref(items[i]);
        if (item == nullptr) {
          // Releasing a half-filled list is allowed: the slots not yet set are null, and the list
          // skips them when it is freed.
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Json::value_t::object: {
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        PyObject* k = key_strings().get(key);
        PyObject* v = k == nullptr ? nullptr : json_to_new_ref(item);
        // Unlike PyList_SET_ITEM, PyDict_SetItem takes its own references, so k and v are released
        // on success and failure alike. The XDECREF forms accept the nullptr left by a failed
        // step.
        const bool ok = v != nullptr && PyDict_SetItem(dict, k, v) == 0;
        Py_XDECREF(k);
        Py_XDECREF(v);
        if (!ok) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
    default:
      Py_RETURN_NONE;
  }
}

}  // namespace

// The point where the nullptr convention of json_to_new_ref becomes a C++ exception; the new
// reference is handed to the returned object without another increment.
py::object json_to_pyobject(const Json& value) {
  PyObject* out = json_to_new_ref(value);
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// Tries the NumPy buffer, then any iterable, and reports every conversion failure with the one
// message at the end. Generators are accepted here, while extract_vector insists on a sequence.
std::vector<float> extract_query_vector(py::handle query) {
  std::vector<float> out;
  if (py::isinstance<py::array>(query)) {
    auto arr = py::reinterpret_borrow<py::array>(query);
    if (arr.ndim() == 1 && arr.dtype().equal(float32_dtype())) {
      const bool contiguous =
          (arr.flags() & (py::array::c_style | py::array::f_style)) != 0;
      // Applies to 1-D float32 arrays alone: a[::2] of a float32 array is refused, whereas the
      // same slice of a float64 array is read through its stride below.
      if (!contiguous) {
        raise(PyExc_ValueError, "Invalid numpy array: The given array is not contiguous");
      }
    }
    if (read_numpy_floats(query, out, /*float32_only=*/false)) return out;
  }
  // bytes would otherwise pass as a vector, since iterating it yields ints, and an empty str would
  // pass as an empty vector.
  if (!PyUnicode_Check(query.ptr()) && !PyBytes_Check(query.ptr())) {
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(query.ptr()));
    if (!items) PyErr_Clear();
    if (items && read_snapshot_floats(items, out) < 0) return out;
  }
  raise(PyExc_ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)");
}

// Reads any 1-D float32 or float64 array, strided ones included, and otherwise goes through a
// snapshot. Errors name the argument and the zero-based position: [0.5, "x"] gives "argument
// 'vector': item 1 must be a real number, not 'str'".
std::vector<float> extract_vector(py::handle obj, const char* what) {
  std::vector<float> out;
  if (read_numpy_floats(obj, out, /*float32_only=*/false)) return out;
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_wrong_type(what, "a sequence of numbers", obj);
  }
  const py::tuple items = sequence_snapshot(obj);
  const Py_ssize_t bad = read_snapshot_floats(items, out);
  if (bad >= 0) {
    raise(PyExc_TypeError, std::string("argument '") + what + "': item " + std::to_string(bad) +
                               " must be a real number, not '" +
                               Py_TYPE(PyTuple_GET_ITEM(items.ptr(), bad))->tp_name + "'");
  }
  return out;
}

std::vector<std::string> arg_str_list(py::handle obj, const char* name) {
  // A str is itself a sequence of str, so without this test "ab" would be taken as the two entries
  // "a" and "b".
  if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
    raise_wrong_type(name, "a sequence of str", obj);
  }
  std::vector<std::string> out;
  for (py::handle item : py::iter(obj)) out.push_back(arg_str(item, name));
  return out;
}

bool read_float32_matrix(py::handle obj, const char* not_contiguous,
                         std::vector<std::vector<float>>& rows) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 2 || !arr.dtype().equal(float32_dtype())) return false;
  // Either memory order will do, because elements are located by both strides. In a 2x3 float32
  // array, row 1 column 0 lies at byte 12 in C order and at byte 4 in Fortran order.
  if ((arr.flags() & (py::array::c_style | py::array::f_style)) == 0) {
    raise(PyExc_ValueError, not_contiguous);
  }
  const auto n_rows = static_cast<size_t>(arr.shape(0));
  const auto n_cols = static_cast<size_t>(arr.shape(1));
  const auto* base = static_cast<const char*>(arr.data());
  rows.assign(n_rows, std::vector<float>(n_cols));
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < n_cols; ++c) {
      std::memcpy(&rows[r][c], base + r * arr.strides(0) + c * arr.strides(1), sizeof(float));
    }
  }
  return true;
}

// A list of Python floats, built directly (one allocation per element, no per-item dispatch).
py::list floats_to_list(const std::vector<float>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) throw py::error_already_set();
  // Ownership passes to out before the loop, so an exception on a later element frees the list and
  // the floats already in it.
  auto out = py::reinterpret_steal<py::list>(list);
  for (size_t i = 0; i < values.size(); ++i) {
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

py::list results_to_py(const std::vector<lorq::SearchResult>& results, lorq::Metric metric) {
  // Interned keys, built once; the dicts are filled through the C API (this runs per hit).
  static PyObject* const kId = PyUnicode_InternFromString("id");
  static PyObject* const kDistance = PyUnicode_InternFromString("distance");
  static PyObject* const kScore = PyUnicode_InternFromString("score");
  static PyObject* const kMetadata = PyUnicode_InternFromString("metadata");
  // The list starts with its final length and empty slots, and each hit is moved into its slot
  // once complete. It must not reach other Python code before the loop ends.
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
    if (!id || !distance || !score) throw py::error_already_set();
    // Conversion errors throw here; the handles above then release the hit dict and its values.
    py::object metadata = json_to_pyobject(r.metadata_or_empty());
    if (PyDict_SetItem(hit.ptr(), kId, id.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kDistance, distance.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kScore, score.ptr()) != 0 ||
        PyDict_SetItem(hit.ptr(), kMetadata, metadata.ptr()) != 0) {
      throw py::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), hit.release().ptr());
  }
  return out;
}

// Plain ints from 0 to 2**63-1 return from the first branch. Everything else, including bool, int
// subclasses, negatives and larger ints, takes the general path, which accepts up to 2**64-1 where
// size_t has 64 bits.
size_t arg_usize(py::handle obj, const char* name) {
  if (PyLong_CheckExact(obj.ptr())) {
    // The common case, a plain non-negative int that fits: no temporary objects.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0 && v >= 0) return static_cast<size_t>(v);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  if (!PyIndex_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
    raise_wrong_type(name, "an integer", obj);
  }
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!as_int) throw py::error_already_set();
  const int sign = PyObject_RichCompareBool(as_int.ptr(), py::int_(0).ptr(), Py_LT);
  if (sign == 1) {
    raise(PyExc_OverflowError,
          std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The error from Python is replaced so that the message names the argument.
    PyErr_Clear();
    raise(PyExc_OverflowError, std::string("argument '") + name + "': int too big to convert");
  }
  if (v > std::numeric_limits<size_t>::max()) {
    raise(PyExc_OverflowError, std::string("argument '") + name + "': int too big to convert");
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
  // 255 passes and 256 raises; negative values were already refused by arg_usize.
  if (v > 255) {
    raise(PyExc_OverflowError,
          std::string("argument '") + name + "': int too big to convert (at most 255)");
  }
  return static_cast<uint8_t>(v);
}

std::string arg_str(py::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, "str", obj);
  Py_ssize_t size = 0;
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
  // Strict: the ints 0 and 1 are refused, not read as truth values.
  if (!PyBool_Check(obj.ptr())) raise_wrong_type(name, "bool", obj);
  return obj.ptr() == Py_True;
}

std::optional<float> arg_opt_f32(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  // Takes ints and objects with __float__ too. Whatever error the conversion raised is replaced by
  // a TypeError naming the argument, and the result is narrowed to float.
  const double d = PyFloat_AsDouble(obj.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_wrong_type(name, "a real number", obj);
  }
  return static_cast<float>(d);
}

}  // namespace lorqpy
