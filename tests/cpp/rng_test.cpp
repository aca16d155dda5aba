// The encoder's random source: ChaCha block function, seed expansion, generator stream and the
// ziggurat normal sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "util/rng.h"

namespace lorq {
namespace {

// ---- ChaCha block function ------------------------------------------------------------------

TEST(ChaChaTest, QuarterRoundMatchesRfc7539Vector) {
  // RFC 7539, section 2.1.1.
  uint32_t a = 0x11111111, b = 0x01020304, c = 0x9b8d6f43, d = 0x01234567;
  // The four words are passed by reference and replaced in place, so the checks below read the
  // results from the same variables.
  chacha_quarter_round(a, b, c, d);
  EXPECT_EQ(a, 0xea2a92f4u);
  EXPECT_EQ(b, 0xcb1cf8ceu);
  EXPECT_EQ(c, 0x4581472eu);
  EXPECT_EQ(d, 0x5881c4bbu);
}

// RFC 7539, section 2.3.2: key 00:01:..:1f, block counter 1, nonce
// 00:00:00:09:00:00:00:4a:00:00:00:00.
constexpr std::array<uint32_t, 8> kRfcKey = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                             0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
// The 32-bit counter and the 96-bit nonce expressed as our 64-bit counter and stream.
constexpr uint64_t kRfcCounter = 0x00000001ULL | (uint64_t{0x09000000} << 32);
// The nonce read as little-endian words is 0x09000000, 0x4a000000, 0. Its first word takes the
// upper half of the counter, and the other two form the stream, low word first.
constexpr uint64_t kRfcStream = 0x4a000000ULL | (uint64_t{0x00000000} << 32);

TEST(ChaChaTest, InputStateLayoutMatchesRfc7539) {
  const ChaChaState expected = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  EXPECT_EQ(chacha_input_state(kRfcKey, kRfcCounter, kRfcStream), expected);
}

TEST(ChaChaTest, TwentyRoundBlockMatchesRfc7539Vector) {
  const ChaChaState expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // The round count is a parameter, so the published 20-round result checks the same function that
  // the generator tests use with 12 rounds.
  EXPECT_EQ(chacha_block(chacha_input_state(kRfcKey, kRfcCounter, kRfcStream), 20), expected);
}

TEST(ChaChaTest, TwelveRoundsDifferFromTwentyInEveryWord) {
  const ChaChaState input = chacha_input_state(kRfcKey, kRfcCounter, kRfcStream);
  const ChaChaState b12 = chacha_block(input, 12);
  const ChaChaState b20 = chacha_block(input, 20);
  for (size_t i = 0; i < 16; ++i) EXPECT_NE(b12[i], b20[i]) << "word " << i;
}

TEST(ChaChaTest, CounterAndStreamFillTheirHalves) {
  // The two halves of each argument differ, so swapping the words or mixing up counter and stream
  // would show in the checks.
  const ChaChaState s = chacha_input_state(kRfcKey, 0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  EXPECT_EQ(s[12], 0x89abcdefu);
  EXPECT_EQ(s[13], 0x01234567u);
  EXPECT_EQ(s[14], 0x76543210u);
  EXPECT_EQ(s[15], 0xfedcba98u);
}

// ---- Seed expansion -------------------------------------------------------------------------

// PCG32 steps on four 16-bit limbs (least significant first), independent of the production
// code's native 64-bit arithmetic.
struct Limbs {
  std::array<uint32_t, 4> v{};  // each below 2^16
};

// For example, 0x0123456789abcdef becomes {0xcdef, 0x89ab, 0x4567, 0x0123}.
Limbs to_limbs(uint64_t x) {
  Limbs l;
  for (size_t i = 0; i < 4; ++i) l.v[i] = static_cast<uint32_t>((x >> (16 * i)) & 0xffff);
  return l;
}

uint64_t from_limbs(const Limbs& l) {
  uint64_t x = 0;
  // The test runs before the decrement, so the body sees i = 3, 2, 1, 0 and the unsigned index
  // never wraps inside it. Each step shifts the value up by 16 bits and adds the next lower limb.
  for (size_t i = 4; i-- > 0;) x = x * 65536 + l.v[i];
  return x;
}

// Long multiplication by columns. Stopping after column 3 and dropping the last carry is what
// reduces the product modulo 2^64.
Limbs mul_mod(const Limbs& a, const Limbs& b) {
  Limbs out;
  uint64_t carry = 0;
  for (size_t k = 0; k < 4; ++k) {
    uint64_t sum = carry;
    // Up to four products, each below 2^32, plus the carry stay under 2^35. That needs the 64-bit
    // sum, and the carry itself may be wider than 16 bits.
    for (size_t i = 0; i <= k; ++i) sum += uint64_t{a.v[i]} * b.v[k - i];
    out.v[k] = static_cast<uint32_t>(sum % 65536);
    carry = sum / 65536;
  }
  return out;
}

Limbs add_mod(const Limbs& a, const Limbs& b) {
  Limbs out;
  uint32_t carry = 0;
  for (size_t k = 0; k < 4; ++k) {
    // The sum is at most 0xffff + 0xffff + 1 = 0x1ffff, so the carry is 0 or 1. The carry out of
    // the last limb is dropped, as modulo 2^64 requires.
    const uint32_t sum = a.v[k] + b.v[k] + carry;
    out.v[k] = sum % 65536;
    carry = sum / 65536;
  }
  return out;
}

std::array<uint32_t, 8> reference_key(uint64_t seed) {
  const Limbs mult = to_limbs(0x5851F42D4C957F2DULL);
  const Limbs inc = to_limbs(0xA17654E46FBE17F3ULL);
  Limbs state = to_limbs(seed);
  std::array<uint32_t, 8> key{};
  for (auto& word : key) {
    // The state advances before each word is drawn, so the first word already depends on the
    // multiplier and increment. Drawing first would shift the whole key by one step.
    state = add_mod(mul_mod(state, mult), inc);
    const uint64_t s = from_limbs(state);
    // The shifted value still has up to 37 bits; the cast keeps the low 32.
    uint32_t w = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    // The top five bits of the state give a rotation from 0 to 31.
    const unsigned rot = static_cast<unsigned>(s >> 59);
    for (unsigned k = 0; k < rot; ++k) w = (w >> 1) | ((w & 1u) << 31);  // one bit at a time
    word = w;
  }
  return key;
}

TEST(Pcg32ExpandTest, MatchesStepByStepReference) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Seed 0 makes the first state equal to the increment alone, while the seeds near 2^64 put large
  // values in the limbs and exercise the carries.
  const uint64_t seeds[] = {
      0, 1, 2, 42, 1000000, 0x0123456789abcdefULL, kMax, kMax - 1, uint64_t{1} << 63};
  for (uint64_t seed : seeds) {
    EXPECT_EQ(pcg32_expand_seed(seed), reference_key(seed)) << "seed " << seed;
  }
}

TEST(Pcg32ExpandTest, KeyWordsAreNotDegenerate) {
  // Distinct words within a key and distinct keys for neighbouring seeds.
  const auto k0 = pcg32_expand_seed(0);
  const auto k1 = pcg32_expand_seed(1);
  EXPECT_NE(k0, k1);
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = i + 1; j < 8; ++j) EXPECT_NE(k0[i], k0[j]);
}

// ---- Generator stream -----------------------------------------------------------------------

TEST(ChaCha12RngTest, StreamIsTheTwelveRoundBlocksInOrder) {
  const uint64_t seed = 7;
  ChaCha12Rng rng(seed);
  const auto key = pcg32_expand_seed(seed);
  for (uint64_t counter = 0; counter < 3; ++counter) {
    // The generator must start at block counter 0 on stream 0. Three blocks are 48 words, so the
    // loop also crosses two block boundaries.
    const ChaChaState block = chacha_block(chacha_input_state(key, counter, 0), 12);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(rng.next_u32(), block[i]) << "block " << counter << " word " << i;
    }
  }
}

TEST(ChaCha12RngTest, U64IsLowWordThenHighWordAcrossBlocks) {
  // Starting at an odd word makes one pair straddle the block boundary.
  for (size_t skip : {size_t{0}, size_t{1}}) {
    ChaCha12Rng words(99);
    ChaCha12Rng pairs(99);
    // Both generators give up the same number of words, which keeps them aligned for the
    // comparison.
    for (size_t i = 0; i < skip; ++i) EXPECT_EQ(words.next_u32(), pairs.next_u32());
    // Forty pairs use 80 words, or five blocks. With one word skipped, the eighth pair takes word
    // 15 of the first block as its low half and word 0 of the second as its high half.
    for (int i = 0; i < 40; ++i) {
      const uint64_t low = words.next_u32();
      const uint64_t high = words.next_u32();
      EXPECT_EQ(pairs.next_u64(), low | (high << 32)) << "skip " << skip << " pair " << i;
    }
  }
}

TEST(ChaCha12RngTest, SameSeedSameStreamOtherSeedOtherStream) {
  ChaCha12Rng a(12345), b(12345), c(12346);
  int differing = 0;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    differing += x != c.next_u64() ? 1 : 0;
  }
  EXPECT_EQ(differing, 100);
}

TEST(ChaCha12RngTest, GroupSeedsWrapAroundTwoToThe64) {
  // Groups are seeded from seed + offset with wrapping arithmetic.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Unsigned arithmetic in C++ wraps modulo 2^64, so 2^64 - 2 plus 3 leaves 1, and plus 1,000,000
  // leaves 999,998.
  const uint64_t seed = kMax - 1;
  ChaCha12Rng wrapped(seed + 3);  // == 1
  ChaCha12Rng one(1);
  ChaCha12Rng projection(seed + 1000000);  // == 999998
  ChaCha12Rng direct(999998);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(wrapped.next_u64(), one.next_u64());
    EXPECT_EQ(projection.next_u64(), direct.next_u64());
  }
  ChaCha12Rng top(kMax), below(kMax - 1);
  EXPECT_NE(top.next_u64(), below.next_u64());
}

// ---- Ziggurat tables ------------------------------------------------------------------------

TEST(NormalZigguratTest, TablesAreMonotone) {
  const NormalZiggurat& z = normal_ziggurat();
  constexpr int n = NormalZiggurat::kLayers;
  EXPECT_GT(z.x[0], z.x[1]);
  EXPECT_EQ(z.x[1], NormalZiggurat::kR);
  // The widths shrink from x[0] to 0 at index n, so both tables hold one entry more than there are
  // layers. The curve's height there is exp(0) = 1.
  EXPECT_EQ(z.x[n], 0.0);
  EXPECT_EQ(z.fx[n], 1.0);
  for (int i = 0; i < n; ++i) {
    EXPECT_GT(z.x[i], z.x[i + 1]) << i;
    EXPECT_LT(z.fx[i], z.fx[i + 1]) << i;
    EXPECT_DOUBLE_EQ(z.fx[i], std::exp(-0.5 * z.x[i] * z.x[i])) << i;
  }
}

TEST(NormalZigguratTest, LayersHaveEqualArea) {
  const NormalZiggurat& z = normal_ziggurat();
  constexpr int n = NormalZiggurat::kLayers;
  const double v = NormalZiggurat::kV;
  const double r = NormalZiggurat::kR;
  // Base layer: the rectangle up to r plus the tail integral of exp(-x^2/2) beyond r.
  const double tail = std::sqrt(std::acos(-1.0) / 2.0) * std::erfc(r / std::sqrt(2.0));
  EXPECT_NEAR((r * z.fx[1] + tail) / v, 1.0, 1e-9);
  // x[0] is not a point where the layers meet but the width that gives a rectangle of height fx[1]
  // the full layer area. It exceeds r because the tail's area is folded into it.
  EXPECT_NEAR(z.x[0] * z.fx[1] / v, 1.0, 1e-12);
  for (int i = 1; i < n; ++i) {
    // Layer i is a rectangle of width x[i] between the heights fx[i] and fx[i + 1]. Dividing by
    // the common area turns the tolerance into a relative one.
    EXPECT_NEAR(z.x[i] * (z.fx[i + 1] - z.fx[i]) / v, 1.0, 1e-8) << "layer " << i;
  }
}

// ---- Normal samples -------------------------------------------------------------------------

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(StandardNormalTest, MomentsAndTailsOfAMillionSamples) {
  const NormalZiggurat& z = normal_ziggurat();
  const double r = NormalZiggurat::kR;
  ChaCha12Rng rng(2024);
  constexpr int kSamples = 1000000;
  // Histogram: bins of width 0.25 over [-4, 4) plus the two outer ranges.
  constexpr int kBins = 32;
  // Counter 0 holds values below -4, counters 1 to 32 the inner bins, and counter 33 values from 4
  // up.
  std::vector<int> hist(kBins + 2, 0);
  double sum = 0, sum2 = 0, sum3 = 0, sum4 = 0;
  int beyond3 = 0, tail_pos = 0, tail_neg = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double x = standard_normal(rng);
    // Stops at the first bad sample: a NaN would spoil all the sums and has no defined conversion
    // to the int used for the bin.
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum2 += x * x;
    sum3 += x * x * x;
    sum4 += x * x * x * x;
    beyond3 += std::abs(x) > 3.0 ? 1 : 0;
    tail_pos += x > r ? 1 : 0;
    tail_neg += x < -r ? 1 : 0;
    // For example, -4.0 goes to bin 1, 0.0 to bin 17 and 3.9 to bin 32. Just below 4 the addition
    // can round up to 8.0, which would give 33; std::min keeps such a value in bin 32.
    const int bin = x < -4.0   ? 0
                    : x >= 4.0 ? kBins + 1
                               : std::min(kBins, 1 + static_cast<int>((x + 4.0) / 0.25));
    ++hist[bin];
  }
  const double mean = sum / kSamples;
  const double var = sum2 / kSamples - mean * mean;
  const double sd = std::sqrt(var);
  // Turns the raw third moment into the central one, E[x^3] - 3 * mean * var - mean^3, then
  // divides by the cube of the standard deviation.
  const double skew = (sum3 / kSamples - 3 * mean * var - mean * mean * mean) / (var * sd);
  const double m4 = sum4 / kSamples - 4 * mean * sum3 / kSamples +
                    6 * mean * mean * sum2 / kSamples - 3 * mean * mean * mean * mean;
  const double kurtosis = m4 / (var * var);
  // The standard error of the mean is 1 / sqrt(n) = 0.001, so the tolerance is five of them.
  EXPECT_NEAR(mean, 0.0, 0.005);
  EXPECT_NEAR(var, 1.0, 0.01);
  EXPECT_NEAR(skew, 0.0, 0.015);     // standard error sqrt(6 / n) ~ 0.0025
  EXPECT_NEAR(kurtosis, 3.0, 0.03);  // standard error sqrt(24 / n) ~ 0.005
  const double share3 = static_cast<double>(beyond3) / kSamples;
  // Allows 10 percent either way, which is about 2,430 to 2,970 samples in a million.
  EXPECT_NEAR(share3, 0.0027, 0.1 * 0.0027);
  // About 258 samples beyond r are expected, half on each side.
  EXPECT_GT(tail_pos, 80);
  EXPECT_GT(tail_neg, 80);
  EXPECT_GT(z.x[0], r);

  // Chi-square of the histogram against the normal distribution (33 degrees of freedom; 90 is
  // far beyond the 1e-6 quantile of a correct sampler).
  double chi2 = 0;
  for (int b = 0; b < kBins + 2; ++b) {
    // Bin 1 covers -4 to -3.75 and bin 33 starts at 4, matching the counting above. The infinite
    // outer edges make the expected counts add up to all samples; each outer bin still expects
    // about 32, so the division below is never by a tiny number.
    const double lo = b == 0 ? -INFINITY : -4.0 + 0.25 * (b - 1);
    const double hi = b == kBins + 1 ? INFINITY : -4.0 + 0.25 * b;
    const double expected = kSamples * (normal_cdf(hi) - normal_cdf(lo));
    chi2 += (hist[b] - expected) * (hist[b] - expected) / expected;
  }
  EXPECT_LT(chi2, 90.0);
}

TEST(StandardNormalTest, F32IsTheDoubleRounded) {
  ChaCha12Rng a(5), b(5);
  for (int i = 0; i < 1000; ++i) {
    const double d = standard_normal(a);
    // Both calls must also consume the same number of words from their generators; otherwise every
    // later pair would be compared out of step.
    const float f = standard_normal_f32(b);
    EXPECT_EQ(f, static_cast<float>(d));
  }
}

TEST(StandardNormalTest, SameSeedDrawsTheSameSamples) {
  ChaCha12Rng a(42), b(42);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(standard_normal_f32(a), standard_normal_f32(b)) << i;
}

TEST(StandardNormalTest, FirstSamplesOfSeed42AreUnchanged) {
  // Pins the stream: encoders are rebuilt from their stored seed, so these draws must never
  // change. Recorded from this implementation after the statistics tests above passed.
  constexpr uint32_t kGoldenBits[] = {0x3f303304, 0xbf582668, 0x3f1cc105, 0x3ef8cb9d,
                                      0xbcc8a70e, 0xbf06861f, 0x3e9a3123, 0xbfe5c445};
  ChaCha12Rng rng(42);
  for (size_t i = 0; i < std::size(kGoldenBits); ++i) {
    // Comparing bit patterns leaves no tolerance, so a change in the last bit of any sample fails.
    EXPECT_EQ(std::bit_cast<uint32_t>(standard_normal_f32(rng)), kGoldenBits[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace lorq
