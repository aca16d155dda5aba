/*
 * Scores queries against stored multi-vector documents and keeps the tokens of those documents.
 * Tokens of successive documents lie end to end in one float array, and an entry per document
 * gives its first token and token count. A score looks up a document's span, takes the best
 * product for each query token and adds these up; the serial and parallel batch forms share that
 * path. The storage can be compacted after documents are dropped, and written to and rebuilt from
 * two byte arrays.
 */
#include "vector/muvera/storage.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "distance/ops.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/thread_pool.h"

namespace lorq::muvera {

float maxsim(std::span<const float> query, std::span<const float> document, size_t dim) {
  if (dim == 0) return 0.0f;
  const size_t q_count = query.size() / dim;
  const size_t d_count = document.size() / dim;
  if (d_count == 0) return 0.0f;
  // The document is read in blocks small enough to stay in the first-level cache while every
  // query token is compared with them; each query token's best product is kept across blocks.
  // The products are those of dot_product, so the result does not depend on the blocking.
  constexpr size_t kBlockBytes = 24 * 1024;
  // With 128 dimensions a token takes 512 bytes, so a block holds 48 rows and a document of 100
  // tokens is read as 48, 48 and 4. The lower bound of 1 covers tokens larger than the whole
  // block; the upper bound is valid because empty documents returned earlier.
  const size_t block = std::clamp<size_t>(kBlockBytes / (dim * sizeof(float)), 1, d_count);
  thread_local std::vector<float> best;
  thread_local std::vector<float> products;
  // Products can be negative, so starting from 0 would hide the true best of a query token that
  // matches nothing well.
  best.assign(q_count, -std::numeric_limits<float>::infinity());
  products.resize(block);
  for (size_t first = 0; first < d_count; first += block) {
    const size_t rows = std::min(block, d_count - first);
    const float* base = document.data() + first * dim;
    for (size_t i = 0; i < q_count; ++i) {
      dot_product_batch(query.data() + i * dim, base, dim, rows, dim, products.data());
      // The search stops at `rows` because in a shorter last block the rest of `products` still
      // holds values from an earlier one.
      best[i] = std::max(best[i], *std::max_element(products.begin(), products.begin() + rows));
    }
  }
  float total = 0.0f;
  // Added after the last block and in query order, so the rounding of the sum is also the same for
  // any block size.
  for (size_t i = 0; i < q_count; ++i) total += best[i];
  return total;
}

namespace {

// An index outside the storage scores 0, the same as a document without tokens.
float entry_maxsim(std::span<const float> query, const MultiVecStorage& storage, uint32_t entry) {
  const auto tokens = storage.get_tokens(entry);
  return tokens ? maxsim(query, *tokens, storage.dim()) : 0.0f;
}

}  // namespace

std::vector<float> maxsim_batch(std::span<const float> query, const MultiVecStorage& storage,
                                std::span<const uint32_t> entries) {
  std::vector<float> scores(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) scores[i] = entry_maxsim(query, storage, entries[i]);
  return scores;
}

std::vector<float> maxsim_batch_par(std::span<const float> query, const MultiVecStorage& storage,
                                    std::span<const uint32_t> entries) {
  std::vector<float> scores(entries.size());
  run_in_pool([&] {
    // Tasks write to separate elements of `scores`, so no lock is needed and results stay in the
    // order of `entries`. Ranges of 16 or fewer entries are not split further.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 16),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t i = range.begin(); i != range.end(); ++i) {
                          scores[i] = entry_maxsim(query, storage, entries[i]);
                        }
                      });
  });
  return scores;
}

uint32_t MultiVecStorage::add(std::span<const float> tokens) {
  if (offsets_.size() > std::numeric_limits<uint32_t>::max()) {
    throw StoreError("Multi-vector slot overflow (>4B docs)");
  }
  // Offsets count tokens, not floats: after documents of 100 and 200 tokens, the next one starts
  // at 300 whatever the dimension.
  const size_t offset = dim_ == 0 ? 0 : vectors_.size() / dim_;
  if (offset > std::numeric_limits<uint32_t>::max()) {
    throw StoreError("Multi-vector offset overflow");
  }
  const size_t count = dim_ == 0 ? 0 : tokens.size() / dim_;
  if (count > std::numeric_limits<uint16_t>::max()) {
    throw StoreError("Token count overflow (>65K tokens per doc)");
  }
  // Space for the entry is reserved before the tokens are appended, so a failed allocation cannot
  // leave tokens in vectors_ without an entry.
  offsets_.reserve(offsets_.size() + 1);
  vectors_.insert(vectors_.end(), tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count * dim_));
  offsets_.push_back({static_cast<uint32_t>(offset), static_cast<uint16_t>(count)});
  return static_cast<uint32_t>(offsets_.size() - 1);
}

std::optional<MultiVecStorage::Entry> MultiVecStorage::get(size_t index) const {
  if (index >= offsets_.size()) return std::nullopt;
  return offsets_[index];
}

std::optional<std::span<const float>> MultiVecStorage::get_tokens(size_t index) const {
  if (index >= offsets_.size()) return std::nullopt;
  const Entry& entry = offsets_[index];
  // The span points into vectors_, so a later add or compact can leave it dangling; use it before
  // changing the storage.
  return std::span<const float>(vectors_).subspan(size_t{entry.offset} * dim_,
                                                  size_t{entry.count} * dim_);
}

void MultiVecStorage::compact(const std::unordered_map<uint32_t, uint32_t>& new_index_of) {
  std::vector<std::pair<uint32_t, uint32_t>> kept;  // (new index, old index)
  for (const auto& [old_index, new_index] : new_index_of) {
    // Old indexes beyond the storage are skipped, and entries missing from the map are dropped.
    if (old_index < offsets_.size()) kept.emplace_back(new_index, old_index);
  }
  // The map iterates in no fixed order. Sorting puts entries in place by rank, so new indexes
  // match positions only if they are distinct and run from 0 without gaps: keeping {0→0, 2→1} out
  // of three leaves old entry 2 at position 1.
  std::sort(kept.begin(), kept.end());
  std::vector<float> vectors;
  std::vector<Entry> offsets;
  offsets.reserve(kept.size());
  for (const auto& [new_index, old_index] : kept) {
    const Entry& entry = offsets_[old_index];
    const auto begin = vectors_.begin() + static_cast<std::ptrdiff_t>(size_t{entry.offset} * dim_);
    // Taken before the tokens are appended, so it is the start of this entry in the new array.
    offsets.push_back({static_cast<uint32_t>(dim_ == 0 ? 0 : vectors.size() / dim_), entry.count});
    vectors.insert(vectors.end(), begin, begin + static_cast<std::ptrdiff_t>(size_t{entry.count} * dim_));
  }
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
}

std::vector<uint8_t> MultiVecStorage::vectors_to_bytes() const {
  ByteWriter out;
  out.put_bytes(vectors_.data(), vectors_.size() * sizeof(float));
  return out.take();
}

std::vector<uint8_t> MultiVecStorage::offsets_to_bytes() const {
  ByteWriter out;
  for (const Entry& entry : offsets_) {
    // Written field by field, so a record takes exactly the 6 bytes that from_bytes steps over,
    // with no struct padding.
    out.put<uint32_t>(entry.offset);
    out.put<uint16_t>(entry.count);
  }
  return out.take();
}

MultiVecStorage MultiVecStorage::from_bytes(std::span<const uint8_t> vector_bytes,
                                            std::span<const uint8_t> offset_bytes, size_t dim) {
  if (vector_bytes.size() % sizeof(float) != 0) throw StoreError("Vector bytes not aligned to f32");
  if (offset_bytes.size() % 6 != 0) throw StoreError("Offset bytes not aligned to (u32, u16)");
  MultiVecStorage storage(dim);
  const size_t floats = vector_bytes.size() / sizeof(float);
  // The dimension is tested for 0 first, which keeps the remainder from dividing by zero.
  if (floats > 0 && (dim == 0 || floats % dim != 0)) {
    throw StoreError("Vector count " + std::to_string(floats) + " not divisible by dimension " +
                     std::to_string(dim));
  }
  storage.vectors_.resize(floats);
  if (floats > 0) std::memcpy(storage.vectors_.data(), vector_bytes.data(), vector_bytes.size());
  const size_t tokens = dim == 0 ? 0 : floats / dim;
  storage.offsets_.reserve(offset_bytes.size() / 6);
  for (size_t at = 0; at < offset_bytes.size(); at += 6) {
    const Entry entry{load_le<uint32_t>(offset_bytes.data() + at),
                      load_le<uint16_t>(offset_bytes.data() + at + 4)};
    // Added in 64 bits: offset 4,294,967,295 with count 1 would wrap to 0 in 32 bits and pass.
    // get_tokens and compact rely on this check, as they use the stored ranges without testing
    // them again.
    if (uint64_t{entry.offset} + entry.count > tokens) {
      throw StoreError("Entry " + std::to_string(at / 6) + " holds tokens " +
                       std::to_string(entry.offset) + " to " +
                       std::to_string(uint64_t{entry.offset} + entry.count) + " beyond the " +
                       std::to_string(tokens) + " stored");
    }
    storage.offsets_.push_back(entry);
  }
  return storage;
}

}  // namespace lorq::muvera
