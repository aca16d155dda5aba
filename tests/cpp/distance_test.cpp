// Distance kernels: every instruction-set tier must reproduce, bit for bit, the evaluation order
// written out in `reference_kernel` below.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "distance/ops.h"
#include "types/metric.h"

namespace lorq {
namespace {

// The order carries meaning: ActiveTierIsSupportedAndBest walks this array from the front as best
// to worst, with Portable last. A new tier has to be inserted at its rank.
constexpr KernelTier kAllTiers[] = {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Sse41,
                                    KernelTier::Portable};
// The lengths sit on and next to the points where reference_kernel changes path: 4, 8 and 16
// elements change the lane count, and 64 is the first length that fills all four accumulators.
// 1000 gives 62 chunks of 16, two of them leftover, plus a tail of 8; 1536 has neither leftover
// chunks nor a tail.
constexpr size_t kLengths[] = {0,  1,  2,  3,  4,   5,   7,   8,    9,   15,  16, 17,
                               31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 1536};

enum class Op { Dot, L2 };
constexpr Op kOps[] = {Op::Dot, Op::L2};

// Comparing bit patterns tells +0.0 from -0.0, which compare equal as floats, and lets two NaNs
// with the same pattern match, which as floats never do.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

std::string op_name(Op op) { return op == Op::Dot ? "Dot" : "L2"; }

// Random floats with random signs and binary exponents in [-10, 10], built directly from the
// generator's output so the data are the same with every standard library.
std::vector<float> wide_range_vector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) {
    // The three draws are separate statements so that their order is fixed; merged into one
    // expression, the order of the calls would be unspecified and the data could change between
    // compilers.
    const uint32_t mantissa = rng() & 0x7fffffu;
    // The biased exponent runs from 117 (2^-10) to 137 (2^10), so no value is zero, subnormal,
    // infinite or NaN.
    const uint32_t exponent = 127u - 10u + rng() % 21u;
    const uint32_t sign = rng() & 1u;
    x = std::bit_cast<float>((sign << 31) | (exponent << 23) | mantissa);
  }
  return v;
}

struct Inputs {
  std::vector<float> a;
  std::vector<float> b;
};

// Each length is checked on several independent data sets.
constexpr uint32_t kDataSetsPerLength = 8;

// Seeds never collide across lengths while data_set stays below 32: each length owns 64 seeds and
// each data set uses two. Length 3 with data set 7 uses 206 and 207, and length 4 starts at 256.
Inputs inputs_for(size_t n, uint32_t data_set = 0) {
  const uint32_t seed = static_cast<uint32_t>(n) * 64u + data_set * 2u;
  return {wide_range_vector(n, seed), wide_range_vector(n, seed + 1u)};
}

// ---------------------------------------------------------------------------------------------
// Reference: the documented order, written as plain scalar loops. The knobs select deliberately
// wrong orders, used to show that the test data notice each kind of reordering.

struct Order {
  // With every knob false the order is the documented one, which is what the default argument of
  // reference_kernel relies on.
  bool leftover_chunks_round_robin = false;  // leftover chunks spread over acc0..acc3
  bool pairwise_lane_sum = false;            // lanes added as a tree instead of left to right
  bool tail_to_narrower_kernels = false;     // 16-lane tail handed to the 8- and 4-lane kernels
  bool accumulators_summed_in_lane_loop = false;  // acc0 lanes first, then acc1 lanes, ...
  bool fused_scalar_kernel = false;               // n < 4 with fused multiply-adds
  bool no_four_lane_kernel = false;               // 4 <= n < 8 through the scalar loop
};

// For L2 the difference is rounded to float first; only the squaring and the addition share a
// single rounding. A kernel has to round at the same two places to match.
float fused_term(Op op, float x, float y, float acc) {
  if (op == Op::L2) {
    const float d = x - y;
    return std::fma(d, d, acc);
  }
  return std::fma(x, y, acc);
}

float scalar_reference(Op op, const float* a, const float* b, size_t n, bool fused) {
  // -0.0 is the true identity of addition: -0.0 + x is x even when x is -0.0, whereas starting
  // from +0.0 would turn a -0.0 result into +0.0. It also makes the empty sum -0.0.
  float total = -0.0f;
  for (size_t k = 0; k < n; ++k) {
    if (fused) {
      total = fused_term(op, a[k], b[k], total);
      continue;
    }
    const float product = op == Op::L2 ? (a[k] - b[k]) * (a[k] - b[k]) : a[k] * b[k];
    total = total + product;
  }
  return total;
}

// Elements are folded chunk by chunk into four accumulators, these are added lane by lane, the
// lanes are added to one total, and the tail is folded into that total. For n = 100 there are 16
// lanes and 6 chunks: chunks 0 to 3 go to acc0 to acc3, chunks 4 and 5 both to acc0, and elements
// 96 to 99 form the tail.
float reference_kernel(Op op, const float* a, const float* b, size_t n, const Order& order = {}) {
  if (n < 4 || (n < 8 && order.no_four_lane_kernel)) {
    return scalar_reference(op, a, b, n, order.fused_scalar_kernel);
  }
  // The width is chosen once from the full length and kept for the tail, so n = 31 runs one chunk
  // of 16 and then 15 single steps, not an 8-lane pass.
  const size_t lanes = n >= 16 ? 16 : n >= 8 ? 8 : 4;
  const size_t chunks = n / lanes;
  // The accumulators start at +0.0, unlike the scalar total. With fewer than four chunks acc1 to
  // acc3 stay +0.0 but are still added below, which turns a lane of -0.0 into +0.0.
  std::vector<std::vector<float>> acc(4, std::vector<float>(lanes, 0.0f));
  for (size_t c = 0; c < chunks; ++c) {
    const bool leftover = c >= chunks / 4 * 4;
    // With 7 chunks, 0 to 3 fill one group and 4, 5 and 6 all go to acc0; round robin would send
    // them to acc0, acc1 and acc2. The first leftover chunk lands in acc0 either way, so the knob
    // matters only from two leftover chunks on.
    const size_t target = leftover && !order.leftover_chunks_round_robin ? 0 : c % 4;
    for (size_t lane = 0; lane < lanes; ++lane) {
      const size_t k = c * lanes + lane;
      acc[target][lane] = fused_term(op, a[k], b[k], acc[target][lane]);
    }
  }
  float total;
  if (order.accumulators_summed_in_lane_loop) {
    total = 0.0f;
    for (size_t i = 0; i < 4; ++i) {
      for (size_t lane = 0; lane < lanes; ++lane) total += acc[i][lane];
    }
  } else {
    std::vector<float> sum(lanes);
    for (size_t lane = 0; lane < lanes; ++lane) {
      // Float addition is not associative, so the bracketing is part of the contract: acc0 + acc1
      // first, then acc2, then acc3.
      sum[lane] = ((acc[0][lane] + acc[1][lane]) + acc[2][lane]) + acc[3][lane];
    }
    if (order.pairwise_lane_sum) {
      // Each round adds the upper half onto the lower half in place. With 4 lanes the result is
      // (s0 + s2) + (s1 + s3); with 8, the first round pairs lane 0 with 4, 1 with 5, and so on.
      // The loop ends when width 1 is halved to 0.
      for (size_t width = lanes / 2; width >= 1; width /= 2) {
        for (size_t lane = 0; lane < width; ++lane) sum[lane] = sum[lane] + sum[lane + width];
      }
      total = sum[0];
    } else {
      // Starting from lane 0 instead of 0.0f keeps the sign when every lane is -0.0; a +0.0 start
      // would lose it.
      total = sum[0];
      for (size_t lane = 1; lane < lanes; ++lane) total = total + sum[lane];
    }
  }
  size_t k = chunks * lanes;
  // The inner call uses the default order, so it recurses only once. For n = 31 the 15 tail
  // elements are summed on their own with 8 lanes and added as one term, instead of being folded
  // in one at a time.
  if (order.tail_to_narrower_kernels && n - k >= 4) {
    total = total + reference_kernel(op, a + k, b + k, n - k);
    return total;
  }
  // Tail elements are fused into the already reduced total, not into a lane, so each of them is
  // rounded against the full running sum.
  for (; k < n; ++k) total = fused_term(op, a[k], b[k], total);
  return total;
}

// The length comes from a alone, so b must hold at least as many elements; inputs_for makes both
// the same size.
float reference_kernel(Op op, const Inputs& in, const Order& order = {}) {
  return reference_kernel(op, in.a.data(), in.b.data(), in.a.size(), order);
}

// Callers check kernel_tier_supported first and skip the test otherwise; a new caller must do the
// same.
float tier_kernel(KernelTier tier, Op op, const float* a, const float* b, size_t n) {
  return op == Op::Dot ? dot_product_with(tier, a, b, n) : l2_distance_squared_with(tier, a, b, n);
}

// Goes through the entry points that take no tier, so the library's own choice of kernel is what
// gets tested.
float dispatched_kernel(Op op, const float* a, const float* b, size_t n) {
  return op == Op::Dot ? dot_product(a, b, n) : l2_distance_squared(a, b, n);
}

// ---------------------------------------------------------------------------------------------
// Every supported tier against the reference.

using TierCase = std::tuple<KernelTier, size_t, Op>;

class TierMatchesReference : public ::testing::TestWithParam<TierCase> {};

TEST_P(TierMatchesReference, BitIdentical) {
  const auto [tier, n, op] = GetParam();
  // An unsupported tier is skipped, not failed, so a run proves bit identity only for the tiers
  // its machine offers.
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  for (uint32_t data_set = 0; data_set < kDataSetsPerLength; ++data_set) {
    const Inputs in = inputs_for(n, data_set);
    const float expected = reference_kernel(op, in);
    const float actual = tier_kernel(tier, op, in.a.data(), in.b.data(), n);
    EXPECT_EQ(bits_of(actual), bits_of(expected))
        << "data set " << data_set << ": expected " << expected << ", got " << actual;
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so dots in a tier
// name are replaced. The tier, operation and length together keep each name unique, which
// GoogleTest also requires.
std::string tier_case_name(const ::testing::TestParamInfo<TierCase>& info) {
  std::string tier = kernel_tier_name(std::get<0>(info.param));
  std::replace(tier.begin(), tier.end(), '.', '_');
  return tier + "_" + op_name(std::get<2>(info.param)) + "_n" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllTiers, TierMatchesReference,
                         ::testing::Combine(::testing::ValuesIn(kAllTiers),
                                            ::testing::ValuesIn(kLengths),
                                            ::testing::ValuesIn(kOps)),
                         tier_case_name);

using LengthCase = std::tuple<size_t, Op>;

std::string length_case_name(const ::testing::TestParamInfo<LengthCase>& info) {
  return op_name(std::get<1>(info.param)) + "_n" + std::to_string(std::get<0>(info.param));
}

class DispatchedMatchesReference : public ::testing::TestWithParam<LengthCase> {};

// There is no skip here, since no tier is requested. The inputs are those of TierMatchesReference,
// so a failure here alone points at the dispatch and not at a kernel.
TEST_P(DispatchedMatchesReference, BitIdentical) {
  const auto [n, op] = GetParam();
  for (uint32_t data_set = 0; data_set < kDataSetsPerLength; ++data_set) {
    const Inputs in = inputs_for(n, data_set);
    EXPECT_EQ(bits_of(dispatched_kernel(op, in.a.data(), in.b.data(), n)),
              bits_of(reference_kernel(op, in)))
        << "data set " << data_set;
  }
}

INSTANTIATE_TEST_SUITE_P(AllLengths, DispatchedMatchesReference,
                         ::testing::Combine(::testing::ValuesIn(kLengths),
                                            ::testing::ValuesIn(kOps)),
                         length_case_name);

// ---------------------------------------------------------------------------------------------
// The test data distinguish the documented order from plausible wrong ones.

struct WrongOrder {
  // Becomes part of the GoogleTest parameter name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  float (*compute)(Op op, const Inputs& in);
};

// One running total in index order with separate multiplication and addition: the plain loop,
// without lanes or accumulators.
float sequential_unfused(Op op, const Inputs& in) {
  float total = 0.0f;
  for (size_t k = 0; k < in.a.size(); ++k) {
    const float d = in.a[k] - in.b[k];
    total = total + (op == Op::L2 ? d * d : in.a[k] * in.b[k]);
  }
  return total;
}

// The same plain loop with fused steps, so from n = 4 on it departs from the reference through the
// missing lanes alone.
float sequential_fused(Op op, const Inputs& in) {
  float total = 0.0f;
  for (size_t k = 0; k < in.a.size(); ++k) total = fused_term(op, in.a[k], in.b[k], total);
  return total;
}

// The L2 difference is still taken in float, as in the reference, and only then widened. A product
// of two floats is exact in double, so rounding happens in the double additions and in the one
// narrowing at the end.
float sequential_in_double(Op op, const Inputs& in) {
  double total = 0.0;
  for (size_t k = 0; k < in.a.size(); ++k) {
    const double d = op == Op::L2 ? static_cast<double>(in.a[k] - in.b[k]) : in.a[k];
    total += op == Op::L2 ? d * d : d * in.b[k];
  }
  return static_cast<float>(total);
}

// Takes effect only with two or more leftover chunks, which among kLengths means 32, 33, 63, 127
// and 1000.
float round_robin_leftovers(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.leftover_chunks_round_robin = true});
}

float pairwise_lanes(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.pairwise_lane_sum = true});
}

// Needs a tail of at least 4 elements after an 8- or 16-lane pass: lengths 15, 31, 63, 127 and
// 1000 provide one. Dropping these from kLengths would leave this order undetected.
float narrower_tail(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.tail_to_narrower_kernels = true});
}

// Below 64 elements only acc0 holds data, and both orders then add its lanes from left to right.
// The longer lengths are what expose this order.
float accumulators_one_after_another(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.accumulators_summed_in_lane_loop = true});
}

// Applies to n < 4 only. A single term is rounded the same way fused or not, so lengths 2 and 3
// have to reveal the difference.
float fused_scalar_kernel(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.fused_scalar_kernel = true});
}

// Touches only lengths 4, 5 and 7 of kLengths.
float scalar_for_four_to_seven(Op op, const Inputs& in) {
  return reference_kernel(op, in, {.no_four_lane_kernel = true});
}

const WrongOrder kWrongOrders[] = {
    {"SequentialUnfused", sequential_unfused},
    {"SequentialFused", sequential_fused},
    {"SequentialInDouble", sequential_in_double},
    {"LeftoverChunksRoundRobin", round_robin_leftovers},
    {"PairwiseLaneSum", pairwise_lanes},
    {"TailToNarrowerKernels", narrower_tail},
    {"AccumulatorsOneAfterAnother", accumulators_one_after_another},
    {"FusedScalarKernel", fused_scalar_kernel},
    {"ScalarForFourToSeven", scalar_for_four_to_seven},
};

class TestDataCatchReordering : public ::testing::TestWithParam<std::tuple<WrongOrder, Op>> {};

// The same lengths and data sets as TierMatchesReference, so a kernel that used one of these
// orders would fail there.
TEST_P(TestDataCatchReordering, SomeInputDiffers) {
  const auto [wrong, op] = GetParam();
  // Mismatches are counted over all inputs instead of being required for each, because most of the
  // wrong orders coincide with the reference at some lengths.
  int differing = 0;
  for (size_t n : kLengths) {
    for (uint32_t data_set = 0; data_set < kDataSetsPerLength; ++data_set) {
      const Inputs in = inputs_for(n, data_set);
      if (bits_of(wrong.compute(op, in)) != bits_of(reference_kernel(op, in))) ++differing;
    }
  }
  EXPECT_GT(differing, 0) << wrong.name << " agrees with the reference on every input";
}

INSTANTIATE_TEST_SUITE_P(
    WrongOrders, TestDataCatchReordering,
    ::testing::Combine(::testing::ValuesIn(kWrongOrders), ::testing::ValuesIn(kOps)),
    [](const ::testing::TestParamInfo<std::tuple<WrongOrder, Op>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + op_name(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------------------------
// Fused multiply-adds must be exact on every tier, including the ones without FMA hardware.
//
// c = 1 + 2^-23 (odd last bit) and p = (1 + 2^-18) * 2^-24 (1 - 2^-18) = 2^-24 - 2^-60.
// c + p lies just below the midpoint between c and its successor: the exact result is c. Rounding
// c + p to double first lands exactly on the midpoint, which then rounds to even: c + 2^-23.

constexpr float kOddOne = 1.0f + 0x1p-23f;
constexpr float kTrapX = 1.0f + 0x1p-18f;
// Both factors are exact floats: 1 - 2^-18 fits in the significand, and multiplying by 2^-24
// changes only the exponent. The product 2^-24 - 2^-60 therefore carries no earlier rounding.
constexpr float kTrapY = 0x1p-24f * (1.0f - 0x1p-18f);

// Index first must be folded before second and reach the same lane or total, so that the
// accumulator holds exactly kOddOne when the trap product arrives. Otherwise the product would be
// rounded on its own and the test would check nothing.
struct FmaTrap {
  const char* name;
  size_t n;
  size_t first;   // receives kOddOne * 1
  size_t second;  // receives kTrapX * kTrapY, folded into the same accumulator lane or total
};

// The index pairs follow the layout in reference_kernel. For n = 80, element 3 is lane 3 of chunk
// 0 and element 67 is lane 3 of chunk 4, a leftover chunk that returns to acc0. For n = 128,
// elements 18 and 82 are lane 2 of chunks 1 and 5, both in acc1. For n = 17, element 16 is the
// tail and meets the reduced total.
const FmaTrap kFmaTraps[] = {
    {"FourLaneTail", 5, 0, 4},
    {"EightLaneTail", 11, 2, 10},
    {"EightLaneLeftoverChunk", 40, 0, 32},
    {"SixteenLaneTail", 17, 0, 16},
    {"SixteenLaneLeftoverChunk", 80, 3, 67},
    {"SixteenLaneSecondGroup", 128, 18, 82},
    {"SixteenLaneLongTail", 1536 + 15, 7, 1536 + 14},
};

class FusedMultiplyAddIsExact
    : public ::testing::TestWithParam<std::tuple<KernelTier, FmaTrap>> {};

TEST_P(FusedMultiplyAddIsExact, DotProduct) {
  const auto [tier, trap] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  // The trap is real: the exact and the double-rounded results differ.
  const float exact = std::fma(kTrapX, kTrapY, kOddOne);
  // The product is exact in double, but near 1 a double has a spacing of 2^-52, so the sum loses
  // the 2^-60 part and lands on the midpoint before it is narrowed.
  const float double_rounded =
      static_cast<float>(static_cast<double>(kTrapX) * kTrapY + static_cast<double>(kOddOne));
  // Fatal assertions: if the two roundings agreed in this build, the kernel checks below would
  // pass without proving anything.
  ASSERT_EQ(bits_of(exact), bits_of(kOddOne));
  ASSERT_NE(bits_of(exact), bits_of(double_rounded));

  // All other elements are zero, so they leave the accumulators unchanged and the reduction
  // returns the value of the one trapped lane or total.
  std::vector<float> a(trap.n, 0.0f), b(trap.n, 0.0f);
  a[trap.first] = kOddOne;
  b[trap.first] = 1.0f;
  a[trap.second] = kTrapX;
  b[trap.second] = kTrapY;
  EXPECT_EQ(bits_of(dot_product_with(tier, a.data(), b.data(), trap.n)), bits_of(exact));
  // The reference is checked as well, since its std::fma calls have to be exact for the bit
  // comparisons in the other suites to mean anything.
  EXPECT_EQ(bits_of(reference_kernel(Op::Dot, a.data(), b.data(), trap.n)), bits_of(exact));
}

INSTANTIATE_TEST_SUITE_P(
    AllTiers, FusedMultiplyAddIsExact,
    ::testing::Combine(::testing::ValuesIn(kAllTiers), ::testing::ValuesIn(kFmaTraps)),
    [](const ::testing::TestParamInfo<std::tuple<KernelTier, FmaTrap>>& info) {
      std::string tier = kernel_tier_name(std::get<0>(info.param));
      std::replace(tier.begin(), tier.end(), '.', '_');
      return tier + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------------------------
// Special values on every tier.

class TierSpecialValues : public ::testing::TestWithParam<std::tuple<KernelTier, Op>> {};

TEST_P(TierSpecialValues, EmptyInputIsNegativeZero) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP();
  const float x = 1.0f;
  // Both pointers are valid and only the length is zero. The bit comparison is needed because -0.0
  // and +0.0 compare equal as floats.
  EXPECT_EQ(bits_of(tier_kernel(tier, op, &x, &x, 0)), bits_of(-0.0f));
}

TEST_P(TierSpecialValues, NaNInputGivesNaN) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP();
  for (size_t n : {1, 3, 4, 7, 8, 15, 16, 100}) {
    // First, middle and last position reach different paths: with n = 100 they are in chunk 0, in
    // chunk 3 and in the tail. For n = 1 all three are the same element.
    for (size_t pos : {size_t{0}, n / 2, n - 1}) {
      // The inputs are rebuilt for each position so that exactly one NaN is present at a time.
      Inputs in = inputs_for(n);
      in.b[pos] = std::numeric_limits<float>::quiet_NaN();
      EXPECT_TRUE(std::isnan(tier_kernel(tier, op, in.a.data(), in.b.data(), n)))
          << "n=" << n << " pos=" << pos;
    }
  }
}

TEST_P(TierSpecialValues, InfinityPropagates) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP();
  for (size_t n : {2, 5, 9, 20, 100}) {
    std::vector<float> a(n, 1.0f), b(n, 1.0f);
    // The infinity is the last element: in the scalar loop for n = 2 and in the tail for the other
    // lengths. All other terms are finite, so no infinity minus infinity can turn the result into
    // NaN.
    a[n - 1] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(tier_kernel(tier, op, a.data(), b.data(), n), std::numeric_limits<float>::infinity())
        << "n=" << n;
  }
}

// Products that underflow to -0.0 meet the +0.0 accumulators and the zero accumulators of the
// lane-wise reduction: the sign of a zero result depends on every step of the order.
TEST_P(TierSpecialValues, UnderflowingProductsMatchReference) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP();
  for (size_t n : {1, 3, 4, 5, 8, 11, 16, 33, 64, 100}) {
    // For Dot each exact product is -2^-200, which rounds to -0.0. With n = 4 the reduction adds
    // the untouched +0.0 accumulators and gives +0.0; with n = 5 the fused tail step turns that
    // into -0.0; with n = 64 all four accumulators hold -0.0 and the sign survives. For L2 the
    // squares are positive and the result is +0.0.
    std::vector<float> a(n, 0x1p-100f), b(n, -0x1p-100f);
    const float expected = reference_kernel(op, a.data(), b.data(), n);
    EXPECT_EQ(bits_of(tier_kernel(tier, op, a.data(), b.data(), n)), bits_of(expected))
        << "n=" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, TierSpecialValues,
                         ::testing::Combine(::testing::ValuesIn(kAllTiers),
                                            ::testing::ValuesIn(kOps)),
                         [](const ::testing::TestParamInfo<std::tuple<KernelTier, Op>>& info) {
                           std::string tier = kernel_tier_name(std::get<0>(info.param));
                           std::replace(tier.begin(), tier.end(), '.', '_');
                           return tier + "_" + op_name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------------------------
// Derived distances.

class DerivedDistances : public ::testing::TestWithParam<size_t> {};

TEST_P(DerivedDistances, NormSquaredIsDotWithItself) {
  const Inputs in = inputs_for(GetParam());
  // Checked against both the public dot product and the reference, so the two library functions
  // cannot drift away from the documented order together.
  EXPECT_EQ(bits_of(norm_squared(in.a)), bits_of(dot_product(in.a, in.a)));
  EXPECT_EQ(bits_of(norm_squared(in.a)), bits_of(reference_kernel(Op::Dot, in.a.data(),
                                                                  in.a.data(), in.a.size())));
}

TEST_P(DerivedDistances, L2DistanceIsRootOfSquared) {
  const Inputs in = inputs_for(GetParam());
  // IEEE square root is correctly rounded, so exact bits can be demanded. It also maps -0.0 to
  // -0.0, which covers the empty length.
  EXPECT_EQ(bits_of(l2_distance(in.a, in.b)), bits_of(std::sqrt(l2_distance_squared(in.a, in.b))));
}

TEST_P(DerivedDistances, CosineFollowsDotProducts) {
  const size_t n = GetParam();
  const Inputs in = inputs_for(n);
  // Empty vectors have zero norms, so no cosine is defined and the result has to be NaN.
  if (n == 0) {
    EXPECT_TRUE(std::isnan(cosine_distance(in.a, in.b)));
    return;
  }
  const float d = reference_kernel(Op::Dot, in.a.data(), in.b.data(), n);
  const float na = reference_kernel(Op::Dot, in.a.data(), in.a.data(), n);
  const float nb = reference_kernel(Op::Dot, in.b.data(), in.b.data(), n);
  // The two roots are taken separately and then multiplied. Taking one root of na * nb would round
  // differently and fail the bit comparison.
  const float expected = 1.0f - d / (std::sqrt(na) * std::sqrt(nb));
  EXPECT_EQ(bits_of(cosine_distance(in.a, in.b)), bits_of(expected));
  // With |a| supplied as the root of its squared norm, the precomputed form is the same value.
  EXPECT_EQ(bits_of(cosine_distance_precomputed(in.a, in.b, std::sqrt(na))), bits_of(expected));
  // Half the true norm shows that the supplied value is really used: the quotient doubles, so a
  // function that recomputed |a| would give a different distance.
  const float half_norm = std::sqrt(na) * 0.5f;
  EXPECT_EQ(bits_of(cosine_distance_precomputed(in.a, in.b, half_norm)),
            bits_of(1.0f - d / (half_norm * std::sqrt(nb))));
}

TEST_P(DerivedDistances, CosineOfVectorWithItselfIsNearZero) {
  const size_t n = GetParam();
  const Inputs in = inputs_for(n);
  if (n == 0) {
    EXPECT_TRUE(std::isnan(cosine_distance(in.a, in.a)));
    return;
  }
  // A tolerance is used because the rounded product of the two roots need not equal the rounded
  // dot product, so the quotient can miss 1 slightly.
  EXPECT_NEAR(cosine_distance(in.a, in.a), 0.0f, 1e-6f);
  std::vector<float> negated(in.a);
  for (float& x : negated) x = -x;
  EXPECT_NEAR(cosine_distance(in.a, negated), 2.0f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(AllLengths, DerivedDistances, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "n" + std::to_string(info.param);
                         });

TEST(Cosine, EmptyCosineIsNaN) {
  const std::vector<float> empty;
  EXPECT_TRUE(std::isnan(cosine_distance(empty, empty)));
  // The supplied norm of 1 is valid, so the NaN has to come from the zero norm of the empty second
  // vector.
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(empty, empty, 1.0f)));
  EXPECT_EQ(bits_of(dot_product(empty, empty)), bits_of(-0.0f));
  EXPECT_EQ(bits_of(l2_distance_squared(empty, empty)), bits_of(-0.0f));
}

TEST(Cosine, OrthogonalIsOne) {
  // The nonzero entries are at different indices, so the dot product is exactly 0 and 1 - 0 / (1 *
  // 3) is exactly 1; no tolerance is needed.
  const std::vector<float> x = {1, 0, 0, 0, 0}, y = {0, 0, 3, 0, 0};
  EXPECT_EQ(cosine_distance(x, y), 1.0f);
}

struct ZeroCase {
  const char* name;
  std::vector<float> a;
  std::vector<float> b;
};

class CosineWithZeroVector : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(CosineWithZeroVector, IsCanonicalNaN) {
  const ZeroCase& c = GetParam();
  // One exact NaN pattern is required, not just some NaN. On x86 dividing zero by zero yields a
  // NaN with the sign bit set, so the raw quotient would not match.
  const uint32_t canonical = bits_of(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(bits_of(cosine_distance(c.a, c.b)), canonical);
  EXPECT_EQ(bits_of(cosine_distance(c.b, c.a)), canonical);
  const float b_norm = std::sqrt(norm_squared(c.b));
  const float a_norm = std::sqrt(norm_squared(c.a));
  // Swapping the arguments puts the zero vector on both sides: once its norm is the supplied one,
  // once it is the norm computed inside the function.
  EXPECT_EQ(bits_of(cosine_distance_precomputed(c.a, c.b, a_norm)), canonical);
  EXPECT_EQ(bits_of(cosine_distance_precomputed(c.b, c.a, b_norm)), canonical);
}

// Values are 0.25, 0.5, 0.75 and so on, all exact and none of them zero, so a ramp never has a
// zero norm itself.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i + 1);
  return v;
}

// The lengths take different paths: 3 is scalar, 6 uses four lanes, and 20, 37 and 40 use sixteen
// lanes with a tail. Negative zeros square to +0.0, so their norm is zero too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CosineWithZeroVector,
    ::testing::Values(ZeroCase{"Short", std::vector<float>(3, 0.0f), ramp(3)},
                      ZeroCase{"FourLane", std::vector<float>(6, 0.0f), ramp(6)},
                      ZeroCase{"SixteenLane", std::vector<float>(37, 0.0f), ramp(37)},
                      ZeroCase{"NegativeZeros", std::vector<float>(40, -0.0f), ramp(40)},
                      ZeroCase{"BothZero", std::vector<float>(20, 0.0f),
                               std::vector<float>(20, 0.0f)}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

TEST(Cosine, ZeroPrecomputedNormIsNaN) {
  const std::vector<float> v = ramp(10);
  // The vector itself has a nonzero norm, so only the supplied zero, of either sign, can cause the
  // NaN.
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v, v, 0.0f)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v, v, -0.0f)));
}

TEST(Cosine, NaNInputGivesNaN) {
  std::vector<float> a = ramp(24);
  const std::vector<float> b = ramp(24);
  a[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(cosine_distance(a, b)));
  EXPECT_TRUE(std::isnan(cosine_distance(b, a)));
  // Here the NaN can arrive only through the vector data, as the supplied norm is finite; on the
  // next line the norm is NaN as well.
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(b, a, 1.0f)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(a, b, std::sqrt(norm_squared(a)))));
  EXPECT_TRUE(std::isnan(dot_product(a, b)));
  EXPECT_TRUE(std::isnan(l2_distance_squared(a, b)));
}

// ---------------------------------------------------------------------------------------------
// Tiers and metrics.

TEST(KernelTiers, ActiveTierIsSupportedAndBest) {
  const KernelTier active = active_kernel_tier();
  EXPECT_TRUE(kernel_tier_supported(active));
  EXPECT_TRUE(kernel_tier_supported(KernelTier::Portable));
  // Tiers are ordered best first: nothing better than the active one is supported.
  for (KernelTier tier : kAllTiers) {
    if (tier == active) break;
    EXPECT_FALSE(kernel_tier_supported(tier)) << kernel_tier_name(tier);
  }
  // A better tier implies every lower one except the portable one, which needs nothing.
  bool better_supported = false;
  for (KernelTier tier : kAllTiers) {
    // The check comes before the update, so the first supported tier is not tested against itself.
    // Support of {no, yes, yes, yes} passes, while {yes, no, yes, yes} fails at the second tier.
    if (better_supported) EXPECT_TRUE(kernel_tier_supported(tier)) << kernel_tier_name(tier);
    better_supported = better_supported || kernel_tier_supported(tier);
  }
}

TEST(KernelTiers, NamesAreDistinct) {
  std::vector<std::string> names;
  for (KernelTier tier : kAllTiers) names.emplace_back(kernel_tier_name(tier));
  // Sorting brings equal names together, so adjacent_find needs to look only at neighbours.
  // Distinct names also keep the parameterized test names above unique.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

struct MetricCase {
  Metric metric;
  uint8_t code;
  const char* name;
};

const MetricCase kMetricCases[] = {
    {Metric::L2, 0, "L2"},
    {Metric::Cosine, 1, "Cosine"},
    {Metric::InnerProduct, 2, "InnerProduct"},
};

class MetricTable : public ::testing::TestWithParam<MetricCase> {};

TEST_P(MetricTable, NameAndCode) {
  const MetricCase& c = GetParam();
  EXPECT_STREQ(metric_name(c.metric), c.name);
  // Pins the numeric value of each metric, so reordering the enumerators fails here even if
  // metric_from_u8 is changed to match.
  EXPECT_EQ(static_cast<uint8_t>(c.metric), c.code);
  EXPECT_EQ(metric_from_u8(c.code), std::optional<Metric>(c.metric));
}

TEST_P(MetricTable, ComparisonDistance) {
  const MetricCase& c = GetParam();
  // 129 elements give two full groups of four 16-lane chunks and a tail of one.
  const Inputs in = inputs_for(129);
  const float* a = in.a.data();
  const float* b = in.b.data();
  const size_t n = in.a.size();
  float expected = 0.0f;
  switch (c.metric) {
    case Metric::L2:
      expected = l2_distance_squared(a, b, n);
      break;
    case Metric::Cosine:
      expected = cosine_distance(a, b, n);
      break;
    case Metric::InnerProduct:
      // The inner product is negated so that, as with the other metrics, a smaller value means a
      // closer match.
      expected = -dot_product(a, b, n);
      break;
  }
  EXPECT_EQ(bits_of(distance_for_comparison(c.metric, a, b, n)), bits_of(expected));
  // Only cosine looks at the supplied norm: a deliberately wrong one changes nothing else.
  const float wrong_norm = 3.0f;
  const float precomputed = distance_for_comparison_precomputed(c.metric, a, b, n, wrong_norm);
  if (c.metric == Metric::Cosine) {
    EXPECT_EQ(bits_of(precomputed), bits_of(cosine_distance_precomputed(a, b, n, wrong_norm)));
    EXPECT_EQ(bits_of(distance_for_comparison_precomputed(c.metric, a, b, n,
                                                          std::sqrt(norm_squared(a, n)))),
              bits_of(expected));
  } else {
    EXPECT_EQ(bits_of(precomputed), bits_of(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(AllMetrics, MetricTable, ::testing::ValuesIn(kMetricCases),
                         [](const ::testing::TestParamInfo<MetricCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Metric, UnknownCodesAreRejected) {
  // 3 is the first code after InnerProduct and 255 the largest a uint8_t holds. The loop variable
  // is an int so that a failure prints a number, not a character.
  for (int code : {3, 4, 127, 255}) {
    EXPECT_FALSE(metric_from_u8(static_cast<uint8_t>(code)).has_value()) << code;
  }
}

TEST(Metric, ScoreGrowsAsDistanceShrinks) {
  // The expected scores fit 1 / (1 + d) for L2, 1 - d for cosine and -d for inner product. All
  // values are exact in binary, so plain equality works.
  EXPECT_EQ(score_of(Metric::L2, 0.0f), 1.0);
  EXPECT_EQ(score_of(Metric::L2, 3.0f), 0.25);
  EXPECT_EQ(score_of(Metric::Cosine, 0.25f), 0.75);
  EXPECT_EQ(score_of(Metric::InnerProduct, -2.5f), 2.5);
}

struct ActualCase {
  Metric metric;
  float comparison;
  float actual;
};

class ComparisonToActual : public ::testing::TestWithParam<ActualCase> {};

// L2 turns the squared distance into its root, so 25 becomes 5. The other metrics must pass
// through unchanged: 25 stays 25 for cosine, and an inner product of -25 keeps its negated sign.
TEST_P(ComparisonToActual, Converts) {
  const ActualCase& c = GetParam();
  EXPECT_EQ(bits_of(comparison_to_actual(c.metric, c.comparison)), bits_of(c.actual));
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparisonToActual,
                         ::testing::Values(ActualCase{Metric::L2, 25.0f, 5.0f},
                                           ActualCase{Metric::L2, 0.0f, 0.0f},
                                           ActualCase{Metric::L2, 2.0f, std::sqrt(2.0f)},
                                           ActualCase{Metric::Cosine, 0.25f, 0.25f},
                                           ActualCase{Metric::Cosine, 25.0f, 25.0f},
                                           ActualCase{Metric::InnerProduct, -25.0f, -25.0f},
                                           ActualCase{Metric::InnerProduct, 4.0f, 4.0f}));

// all_finite over every length up to 40 (whole vector blocks and every tail): one NaN or
// infinity anywhere makes it false; the largest, smallest, subnormal and signed-zero values do not.
class AllFinite : public ::testing::TestWithParam<float> {};

TEST_P(AllFinite, OneNonFiniteValueAnywhereIsFound) {
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t pos = 0; pos < n; ++pos) {
      // Every other element is an ordinary finite number, so a miss at this position cannot be
      // hidden by another bad value.
      std::vector<float> v(n, 1.5f);
      v[pos] = GetParam();
      EXPECT_FALSE(all_finite(v.data(), n)) << "n=" << n << " pos=" << pos;
    }
  }
}

// Both signs of NaN and infinity are included because the sign bit must not affect the answer.
INSTANTIATE_TEST_SUITE_P(NonFinite, AllFinite,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                           -std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::signaling_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity()));

TEST(AllFiniteValues, ExtremeFiniteValuesPass) {
  const std::vector<float> v = {std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::lowest(),
                                std::numeric_limits<float>::min(),
                                std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::denorm_min(),
                                0.0f,
                                -0.0f};
  // Each longer prefix adds one more extreme value, so the first failing length names the culprit.
  // Length 0 must also count as finite.
  for (size_t n = 0; n <= v.size(); ++n) EXPECT_TRUE(all_finite(v.data(), n)) << n;
}

}  // namespace
}  // namespace lorq
