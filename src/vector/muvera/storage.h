// MultiVecStorage: the token embeddings of multi-vector documents, one entry per record slot, and
// MaxSim, the late-interaction score that reranks documents by their tokens.
//
// All tokens sit end to end in one float array; entry i (record slot i) is (offset, count): its
// tokens are count rows of dim floats starting at token `offset`. Entries of deleted records stay
// until compaction.
//
// Blobs: the vectors as little-endian f32 in order; the offsets as 6 bytes per entry (u32 offset,
// u16 count, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace lorq::muvera {

// Σ over query tokens of the largest dot product with any document token (f32, summed in query
// token order); 0 for a document without tokens. Both are rows of `dim` floats.
float maxsim(std::span<const float> query, std::span<const float> document, size_t dim);

class MultiVecStorage;

// MaxSim of `query` against the tokens of each entry in `entries` (0 for an entry beyond the
// storage), in order; the parallel form scores on the worker pool and gives the same numbers.
std::vector<float> maxsim_batch(std::span<const float> query, const MultiVecStorage& storage,
                                std::span<const uint32_t> entries);
std::vector<float> maxsim_batch_par(std::span<const float> query, const MultiVecStorage& storage,
                                    std::span<const uint32_t> entries);

class MultiVecStorage {
 public:
  struct Entry {
    uint32_t offset = 0;  // in tokens
    uint16_t count = 0;

    bool operator==(const Entry&) const = default;
  };

  explicit MultiVecStorage(size_t dim) : dim_(dim) {}

  size_t dim() const { return dim_; }
  size_t size() const { return offsets_.size(); }
  bool is_empty() const { return offsets_.empty(); }

  // Appends an entry for `tokens` (rows of dim floats) and returns its index. Throws StoreError
  // "Multi-vector slot overflow (>4B docs)", "Multi-vector offset overflow" or "Token count
  // overflow (>65K tokens per doc)" before changing anything.
  uint32_t add(std::span<const float> tokens);
  std::optional<Entry> get(size_t index) const;
  // The entry's tokens (count × dim floats; empty for no tokens), or nullopt beyond the entries.
  std::optional<std::span<const float>> get_tokens(size_t index) const;

  // Keeps the entries whose index the map names, each moved to its new index; the new indexes
  // must be 0 .. n - 1. Tokens are copied in the new order.
  void compact(const std::unordered_map<uint32_t, uint32_t>& new_index_of);

  std::vector<uint8_t> vectors_to_bytes() const;
  std::vector<uint8_t> offsets_to_bytes() const;
  // Throws StoreError "Vector bytes not aligned to f32", "Offset bytes not aligned to (u32,
  // u16)", "Vector count {} not divisible by dimension {}", and "Entry {} holds tokens {} to {}
  // beyond the {} stored" for an entry that points past the vectors: a stored entry is always
  // readable.
  static MultiVecStorage from_bytes(std::span<const uint8_t> vector_bytes,
                                    std::span<const uint8_t> offset_bytes, size_t dim);

 private:
  size_t dim_;
  std::vector<float> vectors_;
  std::vector<Entry> offsets_;
};

}  // namespace lorq::muvera
