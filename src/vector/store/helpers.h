// Validation helpers shared by the store's write and search paths.
#pragma once

#include <cstdint>
#include <span>

namespace lorq {

// Throws "Vector contains invalid values (NaN or Infinity)" when any element is not finite.
void check_finite(std::span<const float> vector);

// Throws "Vector dimension mismatch: store expects {}, got {}" when `dimensions` is known (not 0)
// and differs from the vector's length, and refuses empty vectors.
void check_dimensions(uint32_t dimensions, std::span<const float> vector);

}  // namespace lorq
