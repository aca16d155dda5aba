// The settings a database is created with and keeps: one record, held by the store, read from the
// database file when it is opened and written into it by every commit (header page and
// configuration keys). The vector length is the record table's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "types/metric.h"

namespace lorq {

inline constexpr size_t kDefaultM = 16;
inline constexpr size_t kDefaultEfConstruction = 100;
inline constexpr size_t kDefaultEfSearch = 100;

// The parameters of a multi-vector database's token encoder: the encoder is rebuilt from them
// (and the token dimension) at open, so a database keeps only these.
struct MultiVectorSettings {
  uint8_t repetitions = 0;
  uint8_t partition_bits = 0;
  uint64_t seed = 0;
  uint64_t token_dim = 0;
  std::optional<uint8_t> d_proj;
  std::optional<uint8_t> pool_factor;
  std::optional<uint64_t> max_tokens;

  bool operator==(const MultiVectorSettings&) const = default;
};

struct DatabaseSettings {
  Metric metric = Metric::L2;
  size_t m = kDefaultM;
  size_t ef_construction = kDefaultEfConstruction;
  size_t ef_search = kDefaultEfSearch;
  bool quantization = false;  // SQ8
  // Present exactly for multi-vector databases.
  std::optional<MultiVectorSettings> multi_vector;

  bool operator==(const DatabaseSettings&) const = default;
};

}  // namespace lorq
