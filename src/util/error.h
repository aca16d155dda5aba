// The store's error type: a message that is part of the interface (the Python layer picks the
// exception class from its text).
#pragma once

#include <stdexcept>
#include <string>

namespace lorq {

class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& message) : std::runtime_error(message) {}
};

// Failures of the full-text index: SQLite's own message for engine failures, ours for refused input
// ("Invalid query: ...", the writer buffer bounds). A StoreError, so the store passes it on as is.
class TextIndexError : public StoreError {
 public:
  using StoreError::StoreError;
};

// Refused sparse vectors (non-finite weights) and sparse index data that does not decode or breaks
// the index's invariants. A StoreError, so the store passes it on or wraps it in its own prefix.
class SparseError : public StoreError {
 public:
  using StoreError::StoreError;
};

}  // namespace lorq
