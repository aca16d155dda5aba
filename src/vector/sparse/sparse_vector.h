// SparseVector: a few (dimension, weight) pairs out of the whole 32-bit dimension space, as learned
// sparse encoders and term weighting produce them. It is both what a record stores beside its dense
// vector and what a sparse query is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lorq::sparse {

class SparseVector {
 public:
  // The empty vector: it shares no dimension with anything.
  SparseVector() = default;

  // Sorts the pairs by dimension, keeping the input order within a dimension, and keeps the first
  // pair of each dimension (the first occurrence in the input wins). Zero weights stay: a zero-
  // weight dimension is still shared with a query that names it. Throws SparseError as
  // validate_finite() does.
  static SparseVector from_pairs(std::span<const std::pair<uint32_t, float>> pairs);

  // Throws SparseError "sparse vector weights must be finite, found {}" with the first NaN or
  // infinite weight in dimension order, written NaN, inf or -inf.
  void validate_finite() const;

  // Strictly increasing.
  const std::vector<uint32_t>& indices() const { return indices_; }
  // One finite weight per index.
  const std::vector<float>& values() const { return values_; }
  size_t size() const { return indices_.size(); }
  bool empty() const { return indices_.empty(); }

  bool operator==(const SparseVector&) const = default;

 private:
  // Only the index's decoder builds a vector without from_pairs, and it checks the invariants
  // before handing one out.
  friend class SparseIndex;
  SparseVector(std::vector<uint32_t> indices, std::vector<float> values)
      : indices_(std::move(indices)), values_(std::move(values)) {}

  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace lorq::sparse
