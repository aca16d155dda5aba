// Validation helpers shared by the store's write and search paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorq {

// Throws "Vector contains invalid values (NaN or Infinity)" when any element is not finite.
void check_finite(std::span<const float> vector);

// Throws "Vector dimension mismatch: store expects {}, got {}" when `dimensions` is known (not 0)
// and differs from the vector's length, and refuses empty vectors.
void check_dimensions(uint32_t dimensions, std::span<const float> vector);

// Compact JSON text of a record's metadata as it is logged and stored; empty for none.
std::string metadata_text(const std::optional<nlohmann::json>& metadata);

// The largest records the database files can hold. Every write refuses a larger one, with
// "ID length {} bytes exceeds maximum {}", "Vector dimension {} exceeds maximum {}" or
// "Metadata length {} bytes exceeds maximum {}", before anything changes.
void check_record_limits(std::string_view id, size_t vector_len, size_t metadata_bytes);

}  // namespace lorq
