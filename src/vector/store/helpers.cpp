/*
 * Refuses vectors and records the store cannot hold, and turns metadata into text. Each check
 * throws StoreError at the first rule broken and otherwise returns silently; none changes store
 * state, so callers can run them all before writing. The text from metadata_text supplies the byte
 * count that check_record_limits compares.
 */
#include "vector/store/helpers.h"

#include <cmath>
#include <limits>
#include <string>

#include "storage/records_snapshot.h"
#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {

// Built on first use and kept until the program ends, so callers may hold the reference.
const Json& default_metadata() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

void check_finite(std::span<const float> vector) {
  for (float x : vector) {
    if (!std::isfinite(x)) throw StoreError("Vector contains invalid values (NaN or Infinity)");
  }
}

// A dimension of 0 accepts any non-empty length that fits 32 bits: 128 values pass then, while a
// store of 64 refuses them.
void check_dimensions(uint32_t dimensions, std::span<const float> vector) {
  if (vector.empty()) throw StoreError("Vector dimension must be at least 1, got 0");
  if (vector.size() > std::numeric_limits<uint32_t>::max() ||
      (dimensions != 0 && vector.size() != dimensions)) {
    throw StoreError("Vector dimension mismatch: store expects " + std::to_string(dimensions) +
                     ", got " + std::to_string(vector.size()));
  }
}

std::string metadata_text(const std::optional<nlohmann::json>& metadata) {
  if (!metadata) return {};
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return metadata->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void check_record_limits(std::string_view id, size_t vector_len, size_t metadata_bytes) {
  if (id.size() > kMaxIdBytes) {
    throw StoreError("ID length " + std::to_string(id.size()) + " bytes exceeds maximum " +
                     std::to_string(kMaxIdBytes));
  }
  if (vector_len > kMaxVectorValues) {
    throw StoreError("Vector dimension " + std::to_string(vector_len) + " exceeds maximum " +
                     std::to_string(kMaxVectorValues));
  }
  if (metadata_bytes > kMaxMetadataBytes) {
    throw StoreError("Metadata length " + std::to_string(metadata_bytes) +
                     " bytes exceeds maximum " + std::to_string(kMaxMetadataBytes));
  }
}

}  // namespace lorq
