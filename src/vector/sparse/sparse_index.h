// SparseIndex: an in-memory inverted index from dimension to the record slots that have a weight
// there, scoring a sparse query by dot product with every stored vector that shares a dimension.
//
// Each dimension's posting list is two parallel arrays (slots, weights), so that a query reads
// each of its dimensions' lists front to back. Scores accumulate in a per-thread array indexed by
// slot and are then cut to the best k with a bounded heap. A slot's score is summed in query order
// whatever the order of the posting lists, so the order of a list is not observable: removal
// swaps the list's last element into the hole. Each stored vector keeps the position of each of
// its pairs in the lists (4 bytes a pair), so that removing or moving a vector costs a few steps
// per pair however long the lists are, instead of a scan of each list.
//
// Ranking: larger score first under the IEEE 754 total order of f32, then larger slot first. So
// when equal scores compete for the last place, the larger slots stay; a score of 0 (a vector
// sharing only zero-weight dimensions with the query) is a result like any other.
//
// Threads: insert, remove, remap_slot, compact under the caller's exclusive lock; get, len,
// search, search_with_bitmap and to_bytes may run at once from many threads under a shared lock.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vector/sparse/sparse_vector.h"

namespace lorq::sparse {

struct SparseHit {
  uint32_t slot = 0;
  float score = 0.0f;  // the dot product with the query

  bool operator==(const SparseHit&) const = default;
};

// The k best entries of `scores` under the ranking above, best first.
std::vector<SparseHit> top_k_from_scores(const std::unordered_map<uint32_t, float>& scores,
                                         size_t k);

class SparseIndex {
 public:
  SparseIndex() = default;

  // The vector stored under `slot`, or null.
  const SparseVector* get(uint32_t slot) const;
  // The number of stored vectors.
  size_t len() const { return vectors_.size(); }

  // Stores `vector` under `slot`, replacing (and unindexing) what was there.
  void insert(uint32_t slot, const SparseVector& vector);
  // Forgets the slot's vector and its postings; a posting list left empty is dropped. Nothing to
  // do for a slot without a vector.
  void remove(uint32_t slot);

  // The k best stored vectors by dot product with `query`, best first; only vectors sharing at
  // least one dimension with the query are candidates. Empty for k = 0.
  std::vector<SparseHit> search(const SparseVector& query, size_t k) const;
  // The same, counting only the slots in `allowed`.
  std::vector<SparseHit> search_with_bitmap(const SparseVector& query, size_t k,
                                            const Roaring& allowed) const;

  // Moves the vector of `old_slot` to `new_slot` (a record that got a new slot). Nothing to do
  // when `old_slot` has none. `new_slot` must hold no vector: std::logic_error otherwise.
  void remap_slot(uint32_t old_slot, uint32_t new_slot);
  // Renumbers after the store's compaction: the slots `new_slot_of` maps move to their new
  // numbers, the others are dropped. Two stored vectors mapped to one slot are a std::logic_error,
  // raised before anything changes.
  void compact(const std::unordered_map<uint32_t, uint32_t>& new_slot_of);

  // The compact encoding: the posting lists (dimension, then each (slot, weight)), the vectors
  // (slot, indices, values) and the vector count. Entries are written by ascending dimension and
  // slot, so equal indexes give equal bytes. Nothing in it can fail.
  std::vector<uint8_t> to_bytes() const;
  // Reads what to_bytes wrote; the order of entries is free. Bytes after the vector count are
  // ignored. Throws SparseError: "SparseIndex deserialize: {}" with the decoder's message for
  // data that does not decode, then "Corrupted SparseIndex: vector at slot {} has mismatched
  // lengths" / "... has unsorted indices" / "... has non-finite weight" for the first bad vector,
  // then "Corrupted SparseIndex: ..." for a slot with two vectors, a dimension with two posting
  // lists, a slot twice in one posting list or a non-finite posting weight. The posting lists
  // are not compared with the vectors.
  static SparseIndex from_bytes(std::span<const uint8_t> bytes);

 private:
  struct PostingList {
    std::vector<uint32_t> slots;
    std::vector<float> weights;  // weights[i] belongs to slots[i]
  };
  struct Stored {
    SparseVector vector;
    // Where each pair sits in its dimension's posting list (vector.indices()[i] at positions[i]),
    // so that remove and remap_slot go straight to it; empty while the index is not positioned.
    std::vector<uint32_t> positions;
  };

  // Moves the list's last element into `position`, which holds a pair of dimension `dimension`,
  // and drops the last; when positioned, tells the moved pair's vector where it went.
  void take_out(PostingList& list, uint32_t dimension, uint32_t position);
  // Whether every posting element is a pair of the stored vectors and every pair has one: then
  // records the positions (and returns true); otherwise leaves none.
  bool locate_postings();
  // Calls add(slot, element weight x query weight) for every posting element of every query
  // dimension, in query order.
  template <typename Add>
  void for_each_product(const SparseVector& query, Add&& add) const;
  // search and search_with_bitmap: only slots for which allowed(slot) holds are scored.
  // The k best, counting only the slots in `allowed` (every slot when null).
  std::vector<SparseHit> search_slots(const SparseVector& query, size_t k,
                                      const Roaring* allowed) const;
  // search_slots for a query that reaches a good share of the slots: scores in a plain array,
  // then one pass over the slots.
  std::vector<SparseHit> sweep_slots(const SparseVector& query, size_t k,
                                     const Roaring* allowed) const;
  // Whether a score array indexed by slot is small enough for the slots in use; otherwise the
  // scores go to a hash map (slots far apart, as a hand-made blob may have them).
  bool dense_scores() const;
  // Sets slot_bound_ and posting_count_ from the posting lists.
  void recount();

  std::unordered_map<uint32_t, PostingList> postings_;  // by dimension; empty only if decoded so
  std::unordered_map<uint32_t, Stored> vectors_;        // by slot
  // Whether the posting lists hold exactly the stored pairs, so that `positions` locate them.
  // Always so when built by insert. A decoded index whose lists and vectors disagree (the decoder
  // does not require them to agree) works on without positions, finding a slot in a list by
  // scanning it: its results stay those of the lists as decoded.
  bool positioned_ = true;
  uint64_t slot_bound_ = 0;     // above every slot in a posting list (not lowered by remove)
  uint64_t posting_count_ = 0;  // elements in all posting lists
};

}  // namespace lorq::sparse
