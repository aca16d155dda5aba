// Filter dictionaries: the "$"-operator query language of search, count and delete_by_filter,
// turned into the store's MetadataFilter tree.
#pragma once

#include <pybind11/pybind11.h>

#include "vector/filter/filter.h"

namespace lorqpy {

namespace py = pybind11;

// Filters nested deeper than this (through "$and", "$or" and "$not") are refused; the limit also
// stops a dict that contains itself.
inline constexpr int kMaxFilterDepth = 256;

// Converts a filter dict. Raises TypeError naming the argument `filter` when `obj` is not a dict,
// ValueError for a malformed filter and the conversion's own exception for an operand that does
// not convert.
//
// A pure conversion that touches no store state. It may run Python code (an operand's __float__
// or __index__), so it must run with the interpreter lock held and before any store lock is
// taken.
lorq::MetadataFilter parse_filter(py::handle obj);

}  // namespace lorqpy
