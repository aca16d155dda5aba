// The settings a database is created with and keeps: one record, held by the store, read from the
// database file when it is opened and written into it by every commit (header page and
// configuration keys). The vector length is the record table's own.
#pragma once

#include <cstddef>

#include "types/metric.h"

namespace lorq {

inline constexpr size_t kDefaultM = 16;
inline constexpr size_t kDefaultEfConstruction = 100;
inline constexpr size_t kDefaultEfSearch = 100;

struct DatabaseSettings {
  Metric metric = Metric::L2;
  size_t m = kDefaultM;
  size_t ef_construction = kDefaultEfConstruction;
  size_t ef_search = kDefaultEfSearch;
  bool quantization = false;  // SQ8

  bool operator==(const DatabaseSettings&) const = default;
};

}  // namespace lorq
