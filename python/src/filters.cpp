/*
 * Turns a Python filter dict into a MetadataFilter tree by recursive descent. parse_filter checks
 * the outermost type and starts parse at depth 0; parse either follows one logical key into nested
 * filters or reads the entries as field conditions, handing operator dicts to parse_operator.
 * Failures leave as C++ exceptions carrying a Python error, so a partly built tree is discarded on
 * the way out. No state is kept between calls.
 */
#include "filters.h"

#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "json.h"

namespace lorqpy {
namespace {

using lorq::MetadataFilter;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string key_to_string(PyObject* key, const char* what) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, std::string(what) + " must be str, not " + Py_TYPE(key)->tp_name);
  }
  Py_ssize_t size = 0;
  // The explicit size keeps NUL characters inside a key. Null means a Python error is already set,
  // as for a lone surrogate that UTF-8 cannot encode.
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// Owned snapshots: converting an operand may run Python code that changes the dict or list being
// walked, so the walk never holds borrowed references into it.
py::list dict_items(py::handle dict) {
  auto items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

py::list list_copy(py::handle list) {
  auto copy = py::reinterpret_steal<py::list>(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
  if (!copy) throw py::error_already_set();
  return copy;
}

// The value under a str key, or a null object when absent.
py::object lookup(py::handle dict, const char* key) {
  const py::str name(key);
  // Null means either an absent key or a failed lookup, and only a pending error tells them apart.
  // The reference is borrowed, so the return below takes its own and the value survives later
  // changes to the dict.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

double threshold(py::handle operand) {
  const double x = PyFloat_AsDouble(operand.ptr());
  // -1.0 is both a valid threshold and the error return, so it counts as failure only with a
  // Python error pending.
  if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

MetadataFilter parse(py::handle dict, int depth);

std::vector<MetadataFilter> parse_children(py::handle list, const char* not_a_list,
                                           const char* not_a_dict, int depth) {
  if (!PyList_Check(list.ptr())) raise(PyExc_ValueError, not_a_list);
  const py::list elements = list_copy(list);
  std::vector<MetadataFilter> children;
  children.reserve(elements.size());
  for (const py::handle element : elements) {
    if (!PyDict_Check(element.ptr())) raise(PyExc_ValueError, not_a_dict);
    children.push_back(parse(element, depth + 1));
  }
  return children;
}

// One condition of an operator dict under `field`.
MetadataFilter parse_operator(const std::string& field, const std::string& op, py::handle operand) {
  if (op == "$eq") return MetadataFilter::Eq{field, pyobject_to_json(operand)};
  if (op == "$ne") return MetadataFilter::Ne{field, pyobject_to_json(operand)};
  // Ordered comparisons take the operand as a double, so an int above 2^53 may be rounded here,
  // while $eq and $ne keep 64-bit integers exact.
  if (op == "$gt") return MetadataFilter::Gt{field, threshold(operand)};
  if (op == "$gte") return MetadataFilter::Gte{field, threshold(operand)};
  if (op == "$lt") return MetadataFilter::Lt{field, threshold(operand)};
  if (op == "$lte") return MetadataFilter::Lte{field, threshold(operand)};
  if (op == "$in") {
    // list_copy needs a real list, so a tuple or set is refused here with a TypeError.
    if (!PyList_Check(operand.ptr())) {
      raise(PyExc_TypeError, std::string("argument '$in': expected list, got '") +
                                 Py_TYPE(operand.ptr())->tp_name + "'");
    }
    const py::list elements = list_copy(operand);
    std::vector<lorq::Json> values;
    values.reserve(elements.size());
    for (const py::handle element : elements) values.push_back(pyobject_to_json(element));
    return MetadataFilter::In{field, std::move(values)};
  }
  if (op == "$contains") return MetadataFilter::Contains{field, arg_str(operand, "$contains")};
  raise(PyExc_ValueError, "Unknown filter operator: " + op);
}

MetadataFilter parse(py::handle dict, int depth) {
  // The outermost dict has depth 0 and each nested filter adds one, so depth 256 is still accepted
  // and 257 is refused.
  if (depth > kMaxFilterDepth) {
    raise(PyExc_ValueError, "Filter is nested too deeply (more than " +
                                std::to_string(kMaxFilterDepth) + " levels) or contains itself");
  }
  // A logical key wins over every other key of the dict, "$and" first, then "$or", then "$not".
  if (py::object children = lookup(dict, "$and")) {
    return MetadataFilter::And{parse_children(children, "$and must be an array of filters",
                                              "Each $and element must be a dict", depth)};
  }
  if (py::object children = lookup(dict, "$or")) {
    return MetadataFilter::Or{parse_children(children, "$or must be an array of filters",
                                             "Each $or element must be a dict", depth)};
  }
  if (py::object child = lookup(dict, "$not")) {
    if (!PyDict_Check(child.ptr())) raise(PyExc_ValueError, "$not must be a filter dict");
    return MetadataFilter::Not::of(parse(child, depth + 1));
  }

  std::vector<MetadataFilter> conditions;
  for (const py::handle item : dict_items(dict)) {
    PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
    const py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    std::string field = key_to_string(key, "filter keys");
    // A value that is not a dict is shorthand for equality: {"a": 1, "b": {"$gt": 2, "$lt": 5}}
    // gives Eq on a, then Gt and Lt on b, three conditions in all.
    if (!PyDict_Check(value.ptr())) {
      conditions.push_back(MetadataFilter::Eq{std::move(field), pyobject_to_json(value)});
      continue;
    }
    for (const py::handle op_item : dict_items(value)) {
      const std::string op = key_to_string(PyTuple_GET_ITEM(op_item.ptr(), 0), "filter operators");
      conditions.push_back(parse_operator(field, op, PyTuple_GET_ITEM(op_item.ptr(), 1)));
    }
  }
  // A lone condition is returned without a wrapper; several are joined by And. Both {} and {"a":
  // {}} produce no condition and so end as an And without children.
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::And{std::move(conditions)};
}

}  // namespace

MetadataFilter parse_filter(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) raise_wrong_type("filter", "dict", obj);
  return parse(obj, 0);
}

}  // namespace lorqpy
