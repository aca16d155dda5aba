// The fixed-dimensional encoding: dimensions and its refusal, determinism by seed, the layout of
// repetitions and partitions, documents averaging and queries summing.
#include "vector/muvera/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "util/error.h"

namespace lorq::muvera {
namespace {

std::vector<float> random_tokens(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(count * dim);
  for (float& x : out) x = normal(rng);
  return out;
}

MultiVectorConfig config(uint8_t repetitions, uint8_t bits, std::optional<uint8_t> d_proj,
                         uint64_t seed = 42) {
  MultiVectorConfig c;
  c.repetitions = repetitions;
  c.partition_bits = bits;
  c.d_proj = d_proj;
  c.seed = seed;
  return c;
}

TEST(MuveraEncoder, DimensionsAndTheProjectionLimit) {
  EXPECT_EQ(MuveraEncoder(128, MultiVectorConfig{}).fde_dimension(), 2048u);  // 8 × 16 × 16
  EXPECT_EQ(MuveraEncoder(10, config(3, 2, std::nullopt)).fde_dimension(), 3u * 4 * 10);
  try {
    MuveraEncoder(8, config(8, 4, 16));
    FAIL() << "a projection wider than the tokens was accepted";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "d_proj (16) cannot exceed token_dim (8)");
  }
}

TEST(MuveraEncoder, TheSeedDeterminesTheEncoding) {
  const std::vector<float> tokens = random_tokens(7, 32, 1);
  const MuveraEncoder a(32, config(4, 3, 8, 42));
  const MuveraEncoder b(32, config(4, 3, 8, 42));
  const MuveraEncoder c(32, config(4, 3, 8, 43));
  EXPECT_EQ(a.encode_document(tokens), b.encode_document(tokens));
  EXPECT_EQ(a.encode_query(tokens), b.encode_query(tokens));
  EXPECT_NE(a.encode_document(tokens), c.encode_document(tokens));
  // Seeds near the top of the range wrap when repetitions and the projection add to them.
  const MuveraEncoder top(32, config(4, 3, 8, UINT64_MAX - 1));
  EXPECT_EQ(top.encode_query(tokens),
            MuveraEncoder(32, config(4, 3, 8, UINT64_MAX - 1)).encode_query(tokens));
}

// Each token lands in exactly one partition of each repetition: a query's partition sums add up
// to the token sum, and a document's blocks hold means. Without hyperplanes (0 bits) and without
// a projection, every repetition is the mean (document) or sum (query) of the tokens.
TEST(MuveraEncoder, PartitionsHoldSumsForQueriesAndMeansForDocuments) {
  const size_t dim = 6;
  const std::vector<float> tokens = random_tokens(9, dim, 2);
  std::vector<float> total(dim, 0.0f);
  for (size_t t = 0; t < 9; ++t) {
    for (size_t d = 0; d < dim; ++d) total[d] += tokens[t * dim + d];
  }
  const MuveraEncoder plain(dim, config(3, 0, std::nullopt));
  const std::vector<float> query = plain.encode_query(tokens);
  const std::vector<float> document = plain.encode_document(tokens);
  for (size_t r = 0; r < 3; ++r) {
    for (size_t d = 0; d < dim; ++d) {
      EXPECT_NEAR(query[r * dim + d], total[d], 1e-4);
      EXPECT_NEAR(document[r * dim + d], total[d] * (1.0f / 9.0f), 1e-5);
    }
  }
  const MuveraEncoder split(dim, config(5, 3, std::nullopt));
  const std::vector<float> parts = split.encode_query(tokens);
  const std::vector<float> means = split.encode_document(tokens);
  for (size_t r = 0; r < 5; ++r) {
    std::vector<float> sum(dim, 0.0f);
    size_t occupied = 0;
    for (size_t p = 0; p < 8; ++p) {
      bool any = false;
      for (size_t d = 0; d < dim; ++d) {
        const float v = parts[(r * 8 + p) * dim + d];
        sum[d] += v;
        any = any || v != 0.0f;
        // A document's partition is the query's divided by the same count for every coordinate.
        if (v != 0.0f && means[(r * 8 + p) * dim + d] != 0.0f) {
          const float count = v / means[(r * 8 + p) * dim + d];
          EXPECT_NEAR(count, std::round(count), 1e-3);
        }
      }
      occupied += any ? 1 : 0;
    }
    EXPECT_GE(occupied, 2u);  // 9 random tokens do not all share one side of 3 hyperplanes
    for (size_t d = 0; d < dim; ++d) EXPECT_NEAR(sum[d], total[d], 1e-4);
  }
}

TEST(MuveraEncoder, EmptyAndSingleTokenDocuments) {
  const MuveraEncoder encoder(16, config(4, 0, 8));
  EXPECT_EQ(encoder.encode_document({}), std::vector<float>(encoder.fde_dimension(), 0.0f));
  // One token, no hyperplanes: every repetition holds the projected token, document or query.
  const std::vector<float> token = random_tokens(1, 16, 3);
  const std::vector<float> document = encoder.encode_document(token);
  EXPECT_EQ(document, encoder.encode_query(token));
  for (size_t r = 1; r < 4; ++r) {
    EXPECT_EQ(std::vector<float>(document.begin() + r * 8, document.begin() + (r + 1) * 8),
              std::vector<float>(document.begin(), document.begin() + 8));
  }
  // A single token fills one partition of each repetition and leaves the others zero.
  const MuveraEncoder split(16, config(2, 2, 8));
  const std::vector<float> fde = split.encode_document(token);
  for (size_t r = 0; r < 2; ++r) {
    size_t nonzero = 0;
    for (size_t p = 0; p < 4; ++p) {
      bool any = false;
      for (size_t d = 0; d < 8; ++d) any = any || fde[(r * 4 + p) * 8 + d] != 0.0f;
      nonzero += any ? 1 : 0;
    }
    EXPECT_EQ(nonzero, 1u);
  }
}

// A token's partition in repetition r is the Gray code of its sign bits against r's hyperplanes,
// the first hyperplane giving the top bit.
TEST(MuveraEncoder, TokensGoToTheGrayCodeOfTheirSigns) {
  const size_t dim = 5, bits = 3;
  const MuveraEncoder encoder(dim, config(4, bits, std::nullopt, 7));
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<float> token = random_tokens(1, dim, 100 + seed);
    const std::vector<float> fde = encoder.encode_document(token);
    for (size_t r = 0; r < 4; ++r) {
      uint32_t code = 0;
      for (size_t h = 0; h < bits; ++h) {
        float product = 0.0f;
        for (size_t d = 0; d < dim; ++d) {
          product += encoder.hyperplanes()[(r * bits + h) * dim + d] * token[d];
        }
        code = 2 * code + (product > 0.0f ? 1 : 0);
      }
      const size_t partition = code ^ (code >> 1);
      const size_t at = (r * 8 + partition) * dim;
      EXPECT_EQ(std::vector<float>(fde.begin() + at, fde.begin() + at + dim), token)
          << "repetition " << r;
    }
  }
}

}  // namespace
}  // namespace lorq::muvera
