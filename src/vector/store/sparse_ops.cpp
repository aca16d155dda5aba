// Sparse vectors of VectorStore: writing them alone or with a dense vector, sparse search and
// dense-sparse hybrid search fused by rank.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "text/fusion.h"
#include "util/encoding.h"
#include "util/error.h"
#include "vector/store/helpers.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

constexpr const char* kSparseOff = "Sparse index not enabled. Call enable_sparse() first";

WalInsertExtras sparse_extras(const sparse::SparseVector& sparse, bool no_dense) {
  WalInsertExtras extras;
  extras.has_sparse = true;
  extras.sparse_indices = sparse.indices();
  extras.sparse_values = sparse.values();
  extras.no_dense = no_dense;
  return extras;
}

// The store's sparse blob is the index's own encoding followed by a trailer: the portable bitmap
// of the records that have no dense vector, its byte length (u32) and the four bytes "LND\xD5".
// The index decoder ignores what follows its encoding. The trailer's last byte has its high bit
// set, which the last byte of the index encoding (a varint's) never has, so a blob without a
// trailer is never taken for one with it.
constexpr uint8_t kTrailerMagic[4] = {'L', 'N', 'D', 0xD5};

}  // namespace

std::vector<uint8_t> encode_sparse_blob(const sparse::SparseIndex& index,
                                        const Roaring& without_dense) {
  std::vector<uint8_t> bytes = index.to_bytes();
  const std::vector<uint8_t> bitmap = encode_roaring_portable(without_dense);
  bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
  const auto length = static_cast<uint32_t>(bitmap.size());
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
  bytes.insert(bytes.end(), std::begin(kTrailerMagic), std::end(kTrailerMagic));
  return bytes;
}

SparseBlob decode_sparse_blob(std::span<const uint8_t> bytes) {
  SparseBlob out;
  std::span<const uint8_t> index_bytes = bytes;
  if (bytes.size() >= 8 && std::equal(std::begin(kTrailerMagic), std::end(kTrailerMagic),
                                      bytes.end() - 4)) {
    const uint8_t* at = bytes.data() + bytes.size() - 8;
    const uint32_t length = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
                            uint32_t{at[3]} << 24;
    if (length > bytes.size() - 8) {
      throw StoreError("Failed to deserialize SparseIndex: trailer names " +
                       std::to_string(length) + " bytes, more than the blob holds");
    }
    const size_t bitmap_at = bytes.size() - 8 - length;
    try {
      out.without_dense = decode_roaring_portable(bytes.subspan(bitmap_at, length));
    } catch (const StoreError& e) {
      throw StoreError(std::string("Failed to deserialize SparseIndex: ") + e.what());
    }
    index_bytes = bytes.first(bitmap_at);
  }
  try {
    out.index = sparse::SparseIndex::from_bytes(index_bytes);
  } catch (const StoreError& e) {
    throw StoreError(std::string("Failed to deserialize SparseIndex: ") + e.what());
  }
  return out;
}

void VectorStore::refuse_sparse_if_multi_vector() const {
  if (is_multi_vector()) {
    throw StoreError("Sparse vectors are not supported in multi-vector stores");
  }
}

void VectorStore::enable_sparse() {
  if (!sparse_index_) sparse_index_ = std::make_unique<sparse::SparseIndex>();
}

void VectorStore::set_sparse(const std::string& id, const sparse::SparseVector& sparse,
                             std::optional<Json> metadata) {
  refuse_sparse_if_multi_vector();
  const uint32_t dimensions = records_.dimensions();
  if (dimensions == 0) {
    throw StoreError(
        "A record with only a sparse vector needs the store's dimensions: open the database with "
        "dimensions, or write a dense vector first");
  }
  const std::string meta_text = metadata_text(metadata);
  check_record_limits(id, dimensions, meta_text.size());
  enable_sparse();
  const std::optional<uint32_t> slot = records_.slot_of(id);
  // The log first: a write that cannot be made durable changes nothing.
  if (slot) {
    const bool no_dense = !records_.has_dense_vector(*slot);
    if (storage_) {
      append_insert(id, records_.get_by_slot(*slot)->vector, meta_text,
                    sparse_extras(sparse, no_dense));
      storage_->wal().sync();
    }
    // The record keeps its slot and its dense vector; the metadata is replaced.
    records_.update_metadata(*slot, std::move(metadata));
    reindex_metadata(*slot, *slot);
    sparse_index_->insert(*slot, sparse);
  } else {
    const std::vector<float> zeros(dimensions, 0.0f);
    if (storage_) {
      append_insert(id, zeros, meta_text, sparse_extras(sparse, /*no_dense=*/true));
      storage_->wal().sync();
    }
    const uint32_t new_slot = records_.set(id, zeros, std::move(metadata));
    records_.mark_without_dense(new_slot);
    reindex_metadata(std::nullopt, new_slot);
    sparse_index_->insert(new_slot, sparse);
  }
  maybe_checkpoint_wal();
}

void VectorStore::set_hybrid_sparse(const std::string& id, std::span<const float> vector,
                                    const sparse::SparseVector& sparse,
                                    std::optional<Json> metadata) {
  refuse_sparse_if_multi_vector();
  enable_sparse();
  RecordWrite write;
  write.sparse = &sparse;
  set_record(id, vector, std::move(metadata), write);
}

std::vector<SearchResult> VectorStore::sparse_search(const sparse::SparseVector& query, size_t k,
                                                     const MetadataFilter* filter) const {
  if (!sparse_index_) throw StoreError(kSparseOff);
  // A live record's metadata as filters judge it ({} for none); null for a slot without one.
  const auto metadata_of = [&](uint32_t slot) -> const Json* {
    const auto rec = records_.get_by_slot(slot);
    if (!rec) return nullptr;
    const auto& meta = *rec->metadata;
    return meta ? meta.get() : &default_metadata();
  };
  std::vector<sparse::SparseHit> hits;
  if (!filter) {
    hits = sparse_index_->search(query, k);
  } else if (auto allowed = filter->evaluate_exact_bitmap(metadata_index_, metadata_of,
                                                          AbsentValues::MatchNothing)) {
    if (!records_.deleted().isEmpty()) *allowed -= records_.deleted();
    hits = sparse_index_->search_with_bitmap(query, k, *allowed);
  } else {
    // The field index cannot answer: over-fetch and keep the matches in score order.
    for (const sparse::SparseHit& hit : sparse_index_->search(query, 4 * k)) {
      const Json* meta = metadata_of(hit.slot);
      if (meta == nullptr || !filter->matches(*meta)) continue;
      hits.push_back(hit);
      if (hits.size() == k) break;
    }
  }
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const sparse::SparseHit& hit : hits) {
    const auto rec = records_.get_by_slot(hit.slot);
    if (!rec) continue;
    const MetadataPtr& meta = *rec->metadata;
    out.emplace_back(*rec->id, -hit.score, is_empty_metadata(meta) ? nullptr : meta);
  }
  return out;
}

std::vector<SearchResult> VectorStore::hybrid_sparse_search(std::span<const float> dense_query,
                                                            const sparse::SparseVector& sparse_query,
                                                            size_t k, float alpha,
                                                            const MetadataFilter* filter) const {
  alpha = std::clamp(alpha, 0.0f, 1.0f);
  std::vector<RankedHit> dense_hits;
  std::unordered_map<std::string, MetadataPtr> metadata_of;
  if (alpha > 0.0f && !records_.is_empty()) {
    SearchOptions options;
    options.filter = filter;
    for (auto& hit : search_with_options(dense_query, 4 * k, options)) {
      metadata_of.emplace(hit.id, hit.metadata);
      dense_hits.emplace_back(std::move(hit.id), hit.distance);
    }
  }
  std::vector<RankedHit> sparse_hits;
  if (alpha < 1.0f) {
    for (auto& hit : sparse_search(sparse_query, 4 * k, filter)) {
      metadata_of.emplace(hit.id, hit.metadata);
      sparse_hits.emplace_back(std::move(hit.id), -hit.distance);
    }
  }
  std::vector<SearchResult> out;
  for (auto& [id, score] :
       weighted_reciprocal_rank_fusion(dense_hits, sparse_hits, k, kDefaultRrfK, alpha)) {
    MetadataPtr meta = metadata_of[id];
    out.emplace_back(std::move(id), -score, std::move(meta));
  }
  return out;
}

}  // namespace lorq
