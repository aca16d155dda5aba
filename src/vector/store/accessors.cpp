// Counts, listings and figures of VectorStore.
#include "vector/store/store.h"

namespace lorq {

// Walks the records as items() does, so on an unchanged store the two lists line up by position.
std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(records_.len());
  records_.for_each_live([&](uint32_t, const RecordRef& rec) { out.push_back(*rec.id); });
  return out;
}

// Copies everything out, so the result stays valid after later writes. A record without metadata
// gives JSON null here, where get() gives default_metadata().
std::vector<std::tuple<std::string, Vector, Json>> VectorStore::items() const {
  std::vector<std::tuple<std::string, Vector, Json>> out;
  out.reserve(records_.len());
  records_.for_each_live([&](uint32_t, const RecordRef& rec) {
    const auto& meta = *rec.metadata;
    out.emplace_back(*rec.id, Vector(rec.vector.begin(), rec.vector.end()),
                     meta ? *meta : Json(nullptr));
  });
  return out;
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = settings_.metric;
  // Four bytes per float; 4ull makes the product 64-bit. 1,000 records of 128 dimensions give
  // 512,000.
  info.vector_bytes = 4ull * records_.dimensions() * records_.len();
  if (segments_) {
    info.frozen_segment_count = segments_->frozen_count();
    info.mutable_segment_vectors = segments_->mutable_len();
    const uint64_t total = segments_->total_memory();
    // A full-precision graph holds a copy of every vector, counted once in vector_bytes; a
    // quantized one holds codes instead, all of it graph memory.
    if (segments_->config().quantization) {
      info.graph_bytes = total;
    } else {
      // The subtraction is unsigned and would wrap on a smaller total, which can occur because
      // set_record() leaves records without a dense vector out of the graph. A total of 700,000
      // less 512,000 gives 188,000.
      info.graph_bytes = total > info.vector_bytes ? total - info.vector_bytes : 0;
    }
  }
  info.total_memory_bytes = info.graph_bytes + info.vector_bytes;
  info.wal_entries = storage_ ? storage_->wal().len() : 0;
  info.is_persistent = storage_ != nullptr;
  info.hnsw_m = settings_.m;
  info.hnsw_ef_construction = settings_.ef_construction;
  info.hnsw_ef_search = settings_.ef_search;
  info.quantization = settings_.quantization;
  // Without segments the configured capacity is reported, or the default when none was set.
  info.segment_capacity = segments_ ? segments_->config().segment_capacity
                                    : segment_capacity_.value_or(kDefaultSegmentCapacity);
  return info;
}

}  // namespace lorq
