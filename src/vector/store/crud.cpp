// Single-record writes and reads of VectorStore.
#include <string>

#include "util/error.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {

void VectorStore::check_vector(std::span<const float> vector) const {
  check_dimensions(records_.dimensions(), vector);
  check_finite(vector);
}

uint32_t VectorStore::set(const std::string& id, std::span<const float> vector,
                          std::optional<Json> metadata) {
  check_vector(vector);
  return records_.set(id, vector, std::move(metadata));
}

size_t VectorStore::delete_batch(std::span<const std::string> ids) {
  size_t deleted = 0;
  for (const auto& id : ids) {
    if (records_.remove(id)) ++deleted;
  }
  return deleted;
}

std::optional<std::pair<Vector, Json>> VectorStore::get(std::string_view id) const {
  auto rec = records_.get(id);
  if (!rec) return std::nullopt;
  const auto& meta = *rec->metadata;
  return std::make_pair(Vector(rec->vector.begin(), rec->vector.end()),
                        meta ? *meta : default_metadata());
}

}  // namespace lorq
