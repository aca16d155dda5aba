/*
 * Checks the graph parameters and turns a generator state into a node level that falls off
 * exponentially.
 */
#include "vector/hnsw/types.h"

#include <algorithm>
#include <cmath>

namespace lorq::hnsw {

std::optional<std::string> HNSWParams::validate() const {
  if (m == 0) return "M must be greater than 0";
  if (ef_construction < m) return "ef_construction must be >= M";
  if (ml <= 0.0f) return "ml must be greater than 0";
  if (max_level == 0) return "max_level must be greater than 0";
  return std::nullopt;
}

uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level) {
  const float u = static_cast<float>(static_cast<uint32_t>(state >> 32)) * 0x1p-32f;
  // With u = 0.01 and ml = 0.36 this is about 1.66, so level 1. A u of 0 gives infinity, which the
  // test against 255 catches before the integer cast.
  float x = -std::log(u) * ml;
  if (!(x > 0.0f)) x = 0.0f;  // also maps a NaN multiplier to level 0
  const unsigned level = x >= 255.0f ? 255u : static_cast<unsigned>(x);
  const unsigned cap = max_level == 0 ? 0u : max_level - 1u;
  return static_cast<uint8_t>(std::min(level, cap));
}

}  // namespace lorq::hnsw
