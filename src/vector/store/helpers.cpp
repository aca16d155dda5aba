#include "vector/store/helpers.h"

#include <cmath>
#include <limits>
#include <string>

#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {

const Json& default_metadata() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

void check_finite(std::span<const float> vector) {
  for (float x : vector) {
    if (!std::isfinite(x)) throw StoreError("Vector contains invalid values (NaN or Infinity)");
  }
}

void check_dimensions(uint32_t dimensions, std::span<const float> vector) {
  if (vector.empty()) throw StoreError("Vector dimension must be at least 1, got 0");
  if (vector.size() > std::numeric_limits<uint32_t>::max() ||
      (dimensions != 0 && vector.size() != dimensions)) {
    throw StoreError("Vector dimension mismatch: store expects " + std::to_string(dimensions) +
                     ", got " + std::to_string(vector.size()));
  }
}

}  // namespace lorq
