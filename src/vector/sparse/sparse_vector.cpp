/*
 * Builds a sparse vector from a sorted copy of the pairs, drops repeated dimensions in one pass,
 * then checks the weights that are left.
 */
#include "vector/sparse/sparse_vector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"

namespace lorq::sparse {
namespace {

// A weight that failed the finiteness check, as messages name it.
std::string non_finite_text(float value) {
  // Tested first: NaN > 0 is false, so NaN would read as -inf below.
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

SparseVector SparseVector::from_pairs(std::span<const std::pair<uint32_t, float>> pairs) {
  std::vector<std::pair<uint32_t, float>> sorted(pairs.begin(), pairs.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SparseVector vector;
  vector.indices_.reserve(sorted.size());
  vector.values_.reserve(sorted.size());
  for (const auto& [dimension, weight] : sorted) {
    // Repeats are adjacent after the sort: (7, 0.5), (3, 1), (7, 2) gives indices 3, 7 and values
    // 1, 0.5.
    if (!vector.indices_.empty() && vector.indices_.back() == dimension) continue;
    vector.indices_.push_back(dimension);
    vector.values_.push_back(weight);
  }
  // Runs on the kept weights only, so a NaN in a dropped repeat does not throw.
  vector.validate_finite();
  return vector;
}

void SparseVector::validate_finite() const {
  for (const float weight : values_) {
    if (!std::isfinite(weight)) {
      throw SparseError("sparse vector weights must be finite, found " + non_finite_text(weight));
    }
  }
}

}  // namespace lorq::sparse
