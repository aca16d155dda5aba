// SQ8 codes: training from percentiles, encoding and decoding, the prepared-query distance, and
// the integer dot product on every instruction-set tier.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/scalar.h"

namespace lorq {
namespace {

std::string training_error(std::span<const float> flat, size_t count, size_t dims) {
  try {
    ScalarParams::train(flat, count, dims);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(ScalarTraining, PercentilesOfTheWholeSmallSample) {
  // 10 vectors of 4: every value sampled; lo = sorted[0], hi = sorted[39].
  std::vector<float> flat(40);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>((i * 17) % 40) - 5.0f;
  const ScalarParams p = ScalarParams::train(flat, 10, 4);
  EXPECT_EQ(p.dimensions, 4u);
  EXPECT_EQ(p.offset, -5.0f);
  EXPECT_EQ(p.scale, (34.0f - -5.0f) / 255.0f);
}

TEST(ScalarTraining, LargeInputsAreSampledWithAStep) {
  // 1,000 x 128 = 128,000 values: step 1, so the first 100,000 values form the sample, and the
  // last 28,000 (all huge) are never seen.
  std::vector<float> flat(128'000);
  for (size_t i = 0; i < flat.size(); ++i) {
    flat[i] = i < 100'000 ? static_cast<float>(i % 1000) / 1000.0f : 1e6f;
  }
  const ScalarParams p = ScalarParams::train(flat, 1000, 128);
  EXPECT_EQ(p.offset, 0.01f);  // sorted[1,000] of 100 copies of each 0.000 .. 0.999
  EXPECT_EQ(p.scale, (0.99f - 0.01f) / 255.0f);
  // 250,000 values: step 2, the even positions.
  std::vector<float> wide(250'000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = i % 2 == 0 ? 1.0f : 50.0f;
  const ScalarParams q = ScalarParams::train(wide, 1000, 250);
  EXPECT_EQ(q.offset, 0.5f);  // all sampled values are 1.0: the constant case
}

TEST(ScalarTraining, ConstantValuesAndTheExampleEncodings) {
  const std::vector<float> twos(12, 2.0f);
  const ScalarParams p = ScalarParams::train(twos, 3, 4);
  EXPECT_EQ(p.scale, 1.0f / 255.0f);
  EXPECT_EQ(p.offset, 1.5f);
  // 2.0 lies half a step above the offset. In float32 the reciprocal of the scale is 254.99998,
  // so the half step comes out as 127.49999 and rounds down; 2.5, one unit above the
  // offset, reaches the top code, and 1.0 below the offset clamps to 0.
  const std::vector<float> values = {2.0f, 1.5f, 2.5f, 1.0f};
  EXPECT_EQ(p.quantize(values), (std::vector<uint8_t>{127, 0, 255, 0}));
  EXPECT_EQ(p.dequantize(p.quantize(values))[0], 1.5f + 127.0f * (1.0f / 255.0f));
  // An exact half step rounds away from zero.
  ScalarParams unit;
  unit.scale = 1.0f;
  unit.offset = 0.0f;
  const std::vector<float> halves = {0.5f, 1.5f, 2.49f, 254.5f};
  EXPECT_EQ(unit.quantize(halves), (std::vector<uint8_t>{1, 2, 2, 255}));

  ScalarParams hundredths;
  hundredths.scale = (2.55f - 0.0f) / 255.0f;
  hundredths.offset = 0.0f;
  hundredths.dimensions = 4;
  const std::vector<float> small = {-1.0f, 0.004f, 0.006f, 3.0f};
  EXPECT_EQ(hundredths.quantize(small), (std::vector<uint8_t>{0, 0, 1, 255}));
}

TEST(ScalarTraining, RefusalsHaveTheirMessages) {
  const std::vector<float> none;
  EXPECT_EQ(training_error(none, 0, 4), "Need at least one vector to train");
  const std::vector<float> ragged(7, 1.0f);
  EXPECT_EQ(training_error(ragged, 2, 4), "All vectors must have same dimensions");
  const std::vector<float> wide(65'536, 1.0f);
  EXPECT_EQ(training_error(wide, 1, 65'536), "SQ8 quantization supports at most 65,535 dimensions");
  const std::vector<std::vector<float>> mixed = {{1.0f, 2.0f}, {1.0f}};
  EXPECT_THROW(ScalarParams::train(mixed), std::invalid_argument);
}

TEST(ScalarDistance, MatchesTheDequantizedGeometry) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const size_t d = 37;
  std::vector<float> flat(200 * d);
  for (auto& x : flat) x = normal(rng);
  const ScalarParams p = ScalarParams::train(flat, 200, d);
  std::vector<float> query(d);
  for (auto& x : query) x = normal(rng);
  const QueryPrep prep = p.prepare_query(query);
  EXPECT_EQ(prep.sum, code_sum(prep.quantized));
  const std::vector<float> q_hat = p.dequantize(prep.quantized);
  for (size_t node = 0; node < 20; ++node) {
    const std::span<const float> x(flat.data() + node * d, d);
    const std::vector<uint8_t> codes = p.quantize(x);
    const std::vector<float> x_hat = p.dequantize(codes);
    double q2 = 0, x2 = 0, qx = 0;
    for (size_t i = 0; i < d; ++i) {
      q2 += double(query[i]) * query[i];
      x2 += double(x_hat[i]) * x_hat[i];
      qx += double(q_hat[i]) * x_hat[i];
    }
    const float got = p.distance(prep, p.dequantized_norm_squared(codes), code_sum(codes),
                                 int_dot_product(prep.quantized.data(), codes.data(), d));
    EXPECT_NEAR(got, q2 + x2 - 2 * qx, 1e-3 * (q2 + x2)) << "node " << node;
    // And it approximates the true squared distance.
    double truth = 0;
    for (size_t i = 0; i < d; ++i) truth += double(query[i] - x[i]) * (query[i] - x[i]);
    EXPECT_NEAR(got, truth, 0.1 * truth + 0.5) << "node " << node;
  }
}

TEST(IntDotProduct, EveryTierAgreesWithThePortableLoop) {
  std::mt19937 rng(9);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1023u, 4097u}) lengths.push_back(n);
  for (KernelTier tier : {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Sse41}) {
    if (!sq8_tier_supported(tier)) continue;
    for (size_t n : lengths) {
      std::vector<uint8_t> a(n + 1), b(n + 1);  // one spare byte: reads must stop at n
      for (size_t i = 0; i <= n; ++i) {
        a[i] = static_cast<uint8_t>(rng());
        b[i] = static_cast<uint8_t>(rng());
      }
      const uint32_t expected = int_dot_product_with(KernelTier::Portable, a.data(), b.data(), n);
      uint64_t exact = 0;
      for (size_t i = 0; i < n; ++i) exact += uint64_t{a[i]} * b[i];
      ASSERT_EQ(expected, exact) << n;
      ASSERT_EQ(int_dot_product_with(tier, a.data(), b.data(), n), expected)
          << kernel_tier_name(tier) << " n=" << n;
    }
  }
  // The largest sum: 65,535 codes of 255 on both sides, 4,261,413,375, fits 32 unsigned bits.
  const std::vector<uint8_t> full(kSq8MaxDimensions, 255);
  for (KernelTier tier :
       {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Sse41, KernelTier::Portable}) {
    if (!sq8_tier_supported(tier)) continue;
    EXPECT_EQ(int_dot_product_with(tier, full.data(), full.data(), full.size()), 4'261'413'375u)
        << kernel_tier_name(tier);
  }
  EXPECT_EQ(int_dot_product(full.data(), full.data(), full.size()), 4'261'413'375u);
}

// A prepared query's dot product (VNNI when the processor has it) is the exact integer sum.
TEST(IntDotProduct, PreparedQueriesGiveTheExactSum) {
  std::mt19937 rng(12);
  ScalarParams p;
  p.scale = 1.0f;
  p.offset = 0.0f;
  for (bool vnni : {true, false}) {
    set_prepared_dot_vnni_for_test(vnni);
    for (size_t n : {0u, 1u, 3u, 63u, 64u, 65u, 127u, 384u, 785u, 4097u}) {
      std::vector<float> query(n);
      std::vector<uint8_t> codes(n);
      for (size_t i = 0; i < n; ++i) {
        query[i] = static_cast<float>(rng() % 256);
        codes[i] = static_cast<uint8_t>(rng());
      }
      codes.resize(n);
      const QueryPrep prep = p.prepare_query(query);
      ASSERT_EQ(prep.quantized.size(), n);
      uint64_t exact = 0;
      for (size_t i = 0; i < n; ++i) exact += uint64_t{prep.quantized[i]} * codes[i];
      EXPECT_EQ(prepared_dot_product(prep, codes.data(), code_sum(codes), n), exact)
          << "n=" << n << (prepared_dot_uses_vnni() ? " vnni" : "");
    }
    // The largest sum.
    const std::vector<float> top(kSq8MaxDimensions, 255.0f);
    const QueryPrep prep = p.prepare_query(top);
    const std::vector<uint8_t> full(kSq8MaxDimensions, 255);
    EXPECT_EQ(prepared_dot_product(prep, full.data(), code_sum(full), full.size()),
              4'261'413'375u);
  }
  set_prepared_dot_vnni_for_test(true);
}

TEST(DecodedDistance, EveryTierMatchesTheDecodedVector) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  const float scale = 0.013f, offset = -1.7f;
  for (KernelTier tier : {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Portable}) {
    float got;
    try {
      got = l2_squared_to_codes_with(tier, nullptr, nullptr, 0, scale, offset);
    } catch (const std::invalid_argument&) {
      continue;  // not on this processor
    }
    EXPECT_EQ(got, 0.0f);
    for (size_t n : {1u, 7u, 15u, 16u, 17u, 31u, 33u, 100u, 384u, 785u}) {
      std::vector<float> query(n);
      std::vector<uint8_t> codes(n);
      for (size_t i = 0; i < n; ++i) {
        query[i] = normal(rng);
        codes[i] = static_cast<uint8_t>(rng());
      }
      double truth = 0;
      for (size_t i = 0; i < n; ++i) {
        const double x = double{static_cast<float>(codes[i]) * scale} + offset;
        truth += (query[i] - x) * (query[i] - x);
      }
      EXPECT_NEAR(l2_squared_to_codes_with(tier, query.data(), codes.data(), n, scale, offset),
                  truth, 1e-5 * truth)
          << kernel_tier_name(tier) << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace lorq
