// Construction options of a VectorStore.
#pragma once

#include "storage/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "types/metric.h"
#include "vector/muvera/encoder.h"

namespace lorq {

class VectorStore;

inline constexpr float kDefaultOversample = 3.0f;
inline constexpr size_t kDefaultSegmentCapacity = 100000;

struct TextSearchConfig {
  size_t writer_buffer_mb = 0;
};

struct VectorStoreOptions {
  uint32_t dimensions = 0;                // 0: the first vector written decides
  std::optional<size_t> m;                // graph neighbours per node, default 16
  std::optional<size_t> ef_construction;  // default 100
  std::optional<size_t> ef_search;        // default 100
  bool quantization = false;              // store SQ8 codes in the graph
  std::optional<Metric> metric;           // default L2
  std::optional<TextSearchConfig> text_search_config;
  std::optional<bool> rescore;     // default: the value of `quantization`
  std::optional<float> oversample;  // default 3.0
  std::optional<size_t> max_memory_bytes;
  // A multi-vector store whose tokens have `dimensions` values (which must then be set); its
  // graph uses the inner product and the default graph parameters.
  std::optional<muvera::MultiVectorConfig> multi_vector;

  VectorStoreOptions& set_dimensions(uint32_t v) { dimensions = v; return *this; }
  VectorStoreOptions& set_m(size_t v) { m = v; return *this; }
  VectorStoreOptions& set_ef_construction(size_t v) { ef_construction = v; return *this; }
  VectorStoreOptions& set_ef_search(size_t v) { ef_search = v; return *this; }
  VectorStoreOptions& set_quantization(bool v) { quantization = v; return *this; }
  VectorStoreOptions& set_metric(Metric v) { metric = v; return *this; }
  VectorStoreOptions& set_text_search_config(TextSearchConfig v) { text_search_config = v; return *this; }
  VectorStoreOptions& set_rescore(bool v) { rescore = v; return *this; }
  VectorStoreOptions& set_oversample(float v) { oversample = v; return *this; }
  VectorStoreOptions& set_max_memory_bytes(size_t v) { max_memory_bytes = v; return *this; }
  VectorStoreOptions& set_multi_vector(muvera::MultiVectorConfig v) { multi_vector = v; return *this; }

  // An in-memory store. Throws StoreError when the options are out of range.
  VectorStore build() const;
  // A persistent store at `path` (see VectorStore::open_with_options).
  VectorStore open(const std::string& path) const;
};

}  // namespace lorq
