// Token storage and MaxSim: entries by slot, compaction, the two blobs and their refusals, and
// MaxSim against its definition.
#include "vector/muvera/storage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error_capture.h"
#include "util/error.h"

namespace lorq::muvera {
namespace {

using test_support::error_of;

std::vector<float> random_rows(size_t rows, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> out(rows * dim);
  for (float& x : out) x = u(rng);
  return out;
}

TEST(MuveraStorage, MaxSimIsTheSumOfBestDotProducts) {
  // Width 3 is not a multiple of four, so a score that dropped leftover coordinates would differ
  // from the plain loop below.
  for (const size_t dim : {size_t{3}, size_t{48}, size_t{128}}) {
    const std::vector<float> query = random_rows(5, dim, 1);
    const std::vector<float> document = random_rows(9, dim, 2);
    double expected = 0.0;
    for (size_t i = 0; i < 5; ++i) {
      // The start lies far below any possible product (at least -128 at width 128), so a query
      // token whose best match is negative still adds that negative value rather than 0.
      double best = -1e30;
      for (size_t j = 0; j < 9; ++j) {
        double dot = 0.0;
        for (size_t d = 0; d < dim; ++d) dot += double{query[i * dim + d]} * document[j * dim + d];
        best = std::max(best, dot);
      }
      expected += best;
    }
    // The reference sums in double, and the tolerance grows with the width because more float
    // products are rounded: 0.0003 at width 3, 0.0128 at 128.
    EXPECT_NEAR(maxsim(query, document, dim), expected, 1e-4 * dim) << dim;
  }
  EXPECT_EQ(maxsim(random_rows(2, 4, 3), {}, 4), 0.0f);
}

// Batch scoring, on one thread or the pool, gives each entry's own MaxSim; entries beyond the
// storage score 0.
TEST(MuveraStorage, BatchScoresMatchOneByOne) {
  MultiVecStorage storage(16);
  // Documents cycle through 1 to 7 tokens, so an entry's start cannot be computed from its slot
  // alone. Document seeds begin at 10, apart from the query's 9.
  for (uint32_t i = 0; i < 300; ++i) storage.add(random_rows(1 + i % 7, 16, 10 + i));
  const std::vector<float> query = random_rows(4, 16, 9);
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < 300; i += 2) entries.push_back(i);
  entries.push_back(1000);
  const std::vector<float> serial = maxsim_batch(query, storage, entries);
  // Compared without a tolerance: spreading entries over threads must change neither their order
  // nor a single bit of a score.
  EXPECT_EQ(maxsim_batch_par(query, storage, entries), serial);
  // Stops before the last entry, 1000, which has no tokens to dereference.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(serial[i], maxsim(query, *storage.get_tokens(entries[i]), 16));
  }
  EXPECT_EQ(serial.back(), 0.0f);
}

TEST(MuveraStorage, EntriesCompactionAndBlobs) {
  MultiVecStorage storage(2);
  EXPECT_TRUE(storage.is_empty());
  EXPECT_EQ(storage.add(std::vector<float>{1, 2, 3, 4}), 0u);
  EXPECT_EQ(storage.add(std::vector<float>{}), 1u);
  EXPECT_EQ(storage.add(std::vector<float>{5, 6}), 2u);
  // Starts and counts are in tokens, not floats: entry 0 holds two tokens and entry 1 none, so
  // entry 2 starts at token 2 and holds one.
  EXPECT_EQ(storage.get(2), (MultiVecStorage::Entry{2, 1}));
  EXPECT_EQ(std::vector<float>(storage.get_tokens(0)->begin(), storage.get_tokens(0)->end()),
            (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(storage.get_tokens(1)->empty());
  // A slot past the end gives no value, unlike the empty document in slot 1, which gives an empty
  // span.
  EXPECT_FALSE(storage.get_tokens(3).has_value());

  const MultiVecStorage back =
      MultiVecStorage::from_bytes(storage.vectors_to_bytes(), storage.offsets_to_bytes(), 2);
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back.vectors_to_bytes(), storage.vectors_to_bytes());
  EXPECT_EQ(back.offsets_to_bytes(), storage.offsets_to_bytes());

  // Entry 1 dropped, 2 before 0: tokens copied in the new order.
  storage.compact({{2, 0}, {0, 1}});
  // Each pair is old slot, then new slot. Old entry 2 brings one token to the front, so old entry
  // 0 now starts at token 1 with its two tokens.
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(std::vector<float>(storage.get_tokens(0)->begin(), storage.get_tokens(0)->end()),
            (std::vector<float>{5, 6}));
  EXPECT_EQ(std::vector<float>(storage.get_tokens(1)->begin(), storage.get_tokens(1)->end()),
            (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(storage.get(1), (MultiVecStorage::Entry{1, 2}));
}

TEST(MuveraStorage, MalformedBlobsAreRefused) {
  const std::vector<uint8_t> two_floats(8, 0);
  // Six bytes per entry, low byte first: a u32 start, then a u16 token count.
  const std::vector<uint8_t> one_entry = {0, 0, 0, 0, 1, 0};  // offset 0, one token
  struct Case {
    std::vector<uint8_t> vectors, offsets;
    size_t dim;
    std::string message;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(7, 0), one_entry, 2, "Vector bytes not aligned to f32"},
      {two_floats, std::vector<uint8_t>(5, 0), 2, "Offset bytes not aligned to (u32, u16)"},
      {two_floats, one_entry, 3, "Vector count 2 not divisible by dimension 3"},
      {two_floats, one_entry, 0, "Vector count 2 not divisible by dimension 0"},
      {two_floats, {1, 0, 0, 0, 1, 0}, 2, "Entry 0 holds tokens 1 to 2 beyond the 1 stored"},
      {two_floats, {0, 0, 0, 0, 0xFF, 0xFF}, 1,
       "Entry 0 holds tokens 0 to 65535 beyond the 2 stored"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim); }),
              c.message);
  }
  MultiVecStorage wide(1);
  // At dimension 1, 65536 floats are 65536 tokens, one more than the u16 count can hold. The
  // refused add must leave no entry behind.
  EXPECT_EQ(error_of([&] { wide.add(std::vector<float>(65536, 1.0f)); }),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_TRUE(wide.is_empty());
}

}  // namespace
}  // namespace lorq::muvera
