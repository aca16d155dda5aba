// Helpers shared by the store tests.
#pragma once

#include <string>

#include "error_capture.h"
#include "util/error.h"
#include "vector/store/store.h"

namespace lorq::test_support {

inline VectorStore make_store(uint32_t dims, Metric metric = Metric::L2) {
  VectorStoreOptions options;
  options.set_dimensions(dims).set_metric(metric);
  return options.build();
}

}  // namespace lorq::test_support
