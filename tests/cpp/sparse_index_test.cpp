// Sparse vectors: building them from pairs.
#include "sparse/sparse_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "error_capture.h"
#include "util/error.h"

namespace lorq::sparse {
namespace {

using test_support::error_of;
using Pairs = std::vector<std::pair<uint32_t, float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

SparseVector vector_of(const Pairs& pairs) { return SparseVector::from_pairs(pairs); }

// ---- SparseVector ----

struct FromPairsCase {
  const char* name;
  Pairs input;
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

TEST(SparseVector, FromPairsSortsAndKeepsTheFirstOccurrence) {
  const FromPairsCase cases[] = {
      {"sorted, first occurrence wins", {{5, 0.1f}, {2, 0.4f}, {5, 0.9f}}, {2, 5}, {0.4f, 0.1f}},
      {"runs of three", {{7, 1}, {7, 2}, {1, 3}, {7, 4}, {1, 5}}, {1, 7}, {3, 1}},
      {"zero weights stay", {{9, 0.0f}, {3, 0.0f}, {4, -2.5f}}, {3, 4, 9}, {0.0f, -2.5f, 0.0f}},
      {"whole dimension range", {{UINT32_MAX, 1}, {0, 2}}, {0, UINT32_MAX}, {2, 1}},
      // Duplicates are resolved before the weights are checked.
      {"dropped duplicate is not checked", {{4, 1}, {4, kNaN}}, {4}, {1}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseVector v = vector_of(c.input);
    EXPECT_EQ(v.indices(), c.indices);
    EXPECT_EQ(v.values(), c.values);
    EXPECT_EQ(v.size(), c.indices.size());
  }
}

TEST(SparseVector, NonFiniteWeightsAreRefused) {
  const std::pair<Pairs, std::string> cases[] = {
      {{{1, 1.0f}, {2, kNaN}}, "sparse vector weights must be finite, found NaN"},
      {{{1, kInf}}, "sparse vector weights must be finite, found inf"},
      {{{1, -kInf}}, "sparse vector weights must be finite, found -inf"},
      // The first in dimension order, not in input order.
      {{{9, kNaN}, {3, -kInf}}, "sparse vector weights must be finite, found -inf"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of<SparseError>([&] { vector_of(input); }), message);
  }
}

}  // namespace
}  // namespace lorq::sparse
