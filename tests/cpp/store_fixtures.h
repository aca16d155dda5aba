// Helpers shared by the store tests.
#pragma once

#include <string>

#include "util/error.h"
#include "vector/store/store.h"

namespace lorq::test_support {

// The message of the StoreError fn throws, or "" when it throws none.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "";
}

inline VectorStore make_store(uint32_t dims, Metric metric = Metric::L2) {
  VectorStoreOptions options;
  options.set_dimensions(dims).set_metric(metric);
  return options.build();
}

}  // namespace lorq::test_support
