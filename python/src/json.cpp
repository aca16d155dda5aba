#include "json.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "arguments.h"
#include "errors.h"

namespace lorqpy {
namespace {

Json json_from_double(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

Json to_json(py::handle obj, int depth) {
  if (depth > kMaxMetadataDepth) {
    raise_error(PyExc_ValueError, "Metadata is nested too deeply (more than " +
                                      std::to_string(kMaxMetadataDepth) +
                                      " levels) or contains itself");
  }
  PyObject* o = obj.ptr();
  if (o == Py_None) return Json(nullptr);
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw py::error_already_set();
    return Json(std::string(data, static_cast<size_t>(size)));
  }
  if (PyFloat_Check(o)) return json_from_double(PyFloat_AS_DOUBLE(o));
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (as_int) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow == 0) {
        if (v >= 0) return Json(static_cast<uint64_t>(v));
        return Json(static_cast<int64_t>(v));
      }
      // Beyond 64 bits: a float, or null when even a double cannot hold it.
      const double d = PyLong_AsDouble(as_int.ptr());
      if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return Json(nullptr);
      }
      return json_from_double(d);
    }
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
      if (!PyUnicode_Check(key)) {
        raise_error(PyExc_TypeError,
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
  raise_error(PyExc_ValueError,
              std::string("Unsupported type '") + type_name(obj) +
                  "' for metadata. Supported: str, int, float, bool, None, list, dict");
}

// Python strings for metadata keys, made once: the same few keys recur in every hit of every
// search, and a cached string also carries its hash, so filling a result dict neither decodes nor
// hashes them again. Used only with the interpreter lock held. Bounded, so that documents with
// ever-new keys cannot grow it; the strings it holds live until the process ends.
class KeyStrings {
 public:
  // A new reference, or nullptr with a Python error set.
  PyObject* get(const std::string& key) {
    if (key.size() > kMaxKeyBytes) return make(key);
    if (auto it = strings_.find(key); it != strings_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* str = make(key);
    if (str == nullptr) return nullptr;
    PyUnicode_InternInPlace(&str);
    if (strings_.size() < kMaxEntries) {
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

Json pyobject_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_pyobject(const Json& value) {
  PyObject* out = json_to_new_ref(value);
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace lorqpy
