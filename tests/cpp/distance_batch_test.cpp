// Batch distance kernels (one query against many rows): every row's result must be the bits of the
// single-pair kernel of the same tier, whatever the length, row count, stride and alignment. Also
// checks that the exhaustive search built on them walks the record table correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "distance/ops.h"
#include "types/metric.h"
#include "vector/store/record_store.h"
#include "vector/store/search.h"

namespace lorq {
namespace {

constexpr KernelTier kAllTiers[] = {KernelTier::Avx512, KernelTier::Avx2, KernelTier::Sse41,
                                    KernelTier::Portable};

enum class Op { Dot, L2 };
constexpr Op kOps[] = {Op::Dot, Op::L2};

std::string op_name(Op op) { return op == Op::Dot ? "Dot" : "L2"; }

std::string tier_label(KernelTier tier) {
  std::string name = kernel_tier_name(tier);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// Every length from 0 to 40 (all kernel widths, leftover chunks without a full group, every tail
// length), one and two full groups of 64 with and without tails, and long rows.
std::vector<size_t> batch_lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {63, 64, 65, 80, 127, 128, 129, 1000, 1536}) lengths.push_back(n);
  return lengths;
}

// 0 and 1 rows, fewer than one block of four, exactly one block, one block plus one, several blocks
// with a remainder, and enough rows for the prefetching to reach rows that are processed later.
constexpr size_t kCounts[] = {0, 1, 3, 4, 5, 17, 61};

// Random signs and binary exponents in [-10, 10]: sums of such terms round differently in almost
// every order, so a batch kernel that reorders anything for any row gives different bits.
void fill_wide_range(float* v, size_t n, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t mantissa = rng() & 0x7fffffu;
    const uint32_t exponent = 127u - 10u + rng() % 21u;
    const uint32_t sign = rng() & 1u;
    v[i] = std::bit_cast<float>((sign << 31) | (exponent << 23) | mantissa);
  }
}

float single(KernelTier tier, Op op, const float* a, const float* b, size_t n) {
  return op == Op::Dot ? dot_product_with(tier, a, b, n) : l2_distance_squared_with(tier, a, b, n);
}

void batch(KernelTier tier, Op op, const float* query, const float* base, size_t stride,
           size_t count, size_t n, float* out) {
  if (op == Op::Dot) {
    dot_product_batch_with(tier, query, base, stride, count, n, out);
  } else {
    l2_distance_squared_batch_with(tier, query, base, stride, count, n, out);
  }
}

// A signalling-NaN pattern that no kernel produces: marks output entries that must stay untouched.
constexpr uint32_t kUntouched = 0x7fa5a5a5u;

struct BatchCase {
  size_t n;
  size_t count;
  size_t stride;
  size_t offset;  // floats between an aligned allocation and the query / the first row
};

std::string describe(const BatchCase& c) {
  return "n=" + std::to_string(c.n) + " count=" + std::to_string(c.count) +
         " stride=" + std::to_string(c.stride) + " offset=" + std::to_string(c.offset);
}

// Runs one case and compares every row with the single-pair kernel of the same tier. The buffers
// end exactly at the end of the query and of the last row, so that reading past them is an error
// under AddressSanitizer; the gaps between rows hold other random values, which no row may read.
void expect_batch_matches_single(KernelTier tier, Op op, const BatchCase& c, std::mt19937& rng) {
  std::vector<float> query_buffer(c.offset + c.n);
  std::vector<float> base_buffer(c.offset + (c.count == 0 ? 0 : (c.count - 1) * c.stride + c.n));
  fill_wide_range(query_buffer.data(), query_buffer.size(), rng);
  fill_wide_range(base_buffer.data(), base_buffer.size(), rng);
  const float* query = query_buffer.data() + c.offset;
  const float* base = base_buffer.data() + c.offset;

  std::vector<float> out(c.count + 2, std::bit_cast<float>(kUntouched));
  batch(tier, op, query, base, c.stride, c.count, c.n, out.data() + 1);

  EXPECT_EQ(bits_of(out.front()), kUntouched) << describe(c) << ": wrote before out";
  EXPECT_EQ(bits_of(out.back()), kUntouched) << describe(c) << ": wrote past out + count";
  for (size_t r = 0; r < c.count; ++r) {
    const float expected = single(tier, op, query, base + r * c.stride, c.n);
    const float actual = out[r + 1];
    EXPECT_EQ(bits_of(actual), bits_of(expected))
        << describe(c) << " row " << r << ": expected " << expected << ", got " << actual;
  }
  // The check is only as strong as the rows are different from one another: results that were
  // swapped between rows must show up.
  if (c.count >= 2 && c.n >= 1 && c.stride > 0) {
    EXPECT_NE(bits_of(single(tier, op, query, base, c.n)),
              bits_of(single(tier, op, query, base + c.stride, c.n)))
        << describe(c);
  }
}

class BatchMatchesSinglePair : public ::testing::TestWithParam<std::tuple<KernelTier, Op>> {};

TEST_P(BatchMatchesSinglePair, EveryRowBitIdentical) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  std::mt19937 rng(static_cast<uint32_t>(tier) * 16u + static_cast<uint32_t>(op));
  for (size_t n : batch_lengths()) {
    // Dense rows, rows one float apart from each other's ends (so no row after the first starts
    // aligned), and a wide odd gap.
    for (size_t stride : {n, n + 1, n + 37}) {
      for (size_t count : kCounts) {
        for (size_t offset : {size_t{0}, size_t{3}}) {
          expect_batch_matches_single(tier, op, {n, count, stride, offset}, rng);
        }
      }
    }
  }
}

TEST_P(BatchMatchesSinglePair, RowsSharingMemory) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  std::mt19937 rng(99);
  // Stride 0 (every row is the same vector) and strides shorter than the row (overlapping rows).
  for (size_t n : {5, 16, 33, 128, 131}) {
    for (size_t stride : {size_t{0}, size_t{1}, n / 2}) {
      expect_batch_matches_single(tier, op, {n, 9, stride, 1}, rng);
    }
  }
}

// Products that underflow to -0.0 meet the +0.0 accumulators: the sign of each zero result depends
// on every step of the order. Empty rows give -0.0.
TEST_P(BatchMatchesSinglePair, SignedZeros) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  for (size_t n : {0, 1, 3, 4, 5, 8, 11, 16, 17, 33, 64, 100, 131}) {
    const size_t count = 7;
    std::vector<float> query(n, 0x1p-100f);
    std::vector<float> base(count * n + 1);
    for (size_t i = 0; i < base.size(); ++i) base[i] = i % 3 == 0 ? 0x1p-100f : -0x1p-100f;
    std::vector<float> out(count);
    batch(tier, op, query.data(), base.data(), n, count, n, out.data());
    for (size_t r = 0; r < count; ++r) {
      EXPECT_EQ(bits_of(out[r]), bits_of(single(tier, op, query.data(), base.data() + r * n, n)))
          << "n=" << n << " row " << r;
    }
  }
}

// NaN and infinity in some rows stay in those rows and come out as the single-pair kernel's bits.
TEST_P(BatchMatchesSinglePair, NonFiniteValuesStayInTheirRow) {
  const auto [tier, op] = GetParam();
  if (!kernel_tier_supported(tier)) GTEST_SKIP() << kernel_tier_name(tier) << " not supported";
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf,
                           std::bit_cast<float>(0xffc12345u)};
  std::mt19937 rng(7);
  for (size_t n : {3, 7, 12, 16, 29, 64, 130}) {
    const size_t count = 9;
    std::vector<float> query(n);
    std::vector<float> base(count * n);
    fill_wide_range(query.data(), n, rng);
    fill_wide_range(base.data(), base.size(), rng);
    // Rows 1, 4 and 6 get a special value at the start, the middle, and the last element.
    base[1 * n] = special[n % 4];
    base[4 * n + n / 2] = special[(n + 1) % 4];
    base[6 * n + n - 1] = special[(n + 2) % 4];
    std::vector<float> out(count);
    batch(tier, op, query.data(), base.data(), n, count, n, out.data());
    for (size_t r = 0; r < count; ++r) {
      const float expected = single(tier, op, query.data(), base.data() + r * n, n);
      EXPECT_EQ(bits_of(out[r]), bits_of(expected)) << "n=" << n << " row " << r;
      EXPECT_EQ(std::isfinite(out[r]), r != 1 && r != 4 && r != 6) << "n=" << n << " row " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, BatchMatchesSinglePair,
                         ::testing::Combine(::testing::ValuesIn(kAllTiers),
                                            ::testing::ValuesIn(kOps)),
                         [](const ::testing::TestParamInfo<std::tuple<KernelTier, Op>>& info) {
                           return tier_label(std::get<0>(info.param)) + "_" +
                                  op_name(std::get<1>(info.param));
                         });

// The dispatching batch entry points use the same tier as the dispatching single-pair ones.
TEST(DispatchedBatch, MatchesDispatchedSinglePair) {
  std::mt19937 rng(3);
  for (size_t n : batch_lengths()) {
    const size_t count = 23;
    const size_t stride = n + 2;
    std::vector<float> query(n);
    std::vector<float> base(count * stride);
    fill_wide_range(query.data(), query.size(), rng);
    fill_wide_range(base.data(), base.size(), rng);
    std::vector<float> dots(count), l2s(count);
    dot_product_batch(query.data(), base.data(), stride, count, n, dots.data());
    l2_distance_squared_batch(query.data(), base.data(), stride, count, n, l2s.data());
    for (size_t r = 0; r < count; ++r) {
      const float* row = base.data() + r * stride;
      EXPECT_EQ(bits_of(dots[r]), bits_of(dot_product(query.data(), row, n)))
          << "n=" << n << " row " << r;
      EXPECT_EQ(bits_of(l2s[r]), bits_of(l2_distance_squared(query.data(), row, n)))
          << "n=" << n << " row " << r;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exhaustive search walks the vector chunks in runs of live slots; it must report exactly what
// computing every live record's distance one by one and sorting would.

struct ScanCase {
  uint32_t dims;
  Metric metric;
};

class ExhaustiveScan : public ::testing::TestWithParam<ScanCase> {};

std::vector<SlotHit> expected_hits(const RecordStore& rs, Metric metric,
                                   const std::vector<float>& query, size_t k) {
  const float qn = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotHit> all;
  rs.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    all.emplace_back(slot, compute_distance(metric, query, rec.vector.data(), qn));
  });
  std::stable_sort(all.begin(), all.end(), [](const SlotHit& a, const SlotHit& b) {
    return total_order_key(a.second) < total_order_key(b.second);
  });
  all.resize(std::min(k, all.size()));
  return all;
}

void expect_same_hits(const std::vector<SlotHit>& got, const std::vector<SlotHit>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " rank " << i;
    EXPECT_EQ(bits_of(got[i].second), bits_of(want[i].second)) << what << " rank " << i;
  }
}

TEST_P(ExhaustiveScan, MatchesPerRecordDistancesAcrossChunksAndTombstones) {
  const auto [dims, metric] = GetParam();
  constexpr uint32_t kChunk = RecordStore::vector_chunk_slots();
  const uint32_t records = 2 * kChunk + 300;  // three chunks, the last one partly filled
  RecordStore rs(dims);
  std::mt19937 rng(dims * 3u + static_cast<uint32_t>(metric));
  // Small integers (many exact ties, broken by slot) mixed with wide-range values; a few zero
  // vectors, which are NaN under cosine and must sort last, and a few vectors so short that their
  // squared norm underflows to zero while their dot product with the query does not (also NaN),
  // and a few with huge entries of alternating sign, whose products with the huge query below
  // overflow to +inf and -inf (a NaN that must come out canonical).
  std::uniform_int_distribution<int> small(-2, 2);
  std::vector<float> v(dims);
  for (uint32_t i = 0; i < records; ++i) {
    if (i % 97 == 5) {
      std::fill(v.begin(), v.end(), 0.0f);
    } else if (i % 89 == 7) {
      std::fill(v.begin(), v.end(), 0x1p-80f);
    } else if (i % 101 == 9) {
      for (uint32_t j = 0; j < dims; ++j) v[j] = j % 2 == 0 ? 0x1p70f : -0x1p70f;
    } else if (i % 2 == 0) {
      for (float& x : v) x = static_cast<float>(small(rng));
    } else {
      fill_wide_range(v.data(), dims, rng);
    }
    rs.set("r" + std::to_string(i), v, std::nullopt);
  }
  // Tombstones: single slots, a long run, the first and last slot of the table, a run around the
  // first chunk boundary, and replaced IDs (whose new slots come after the original table). Around
  // the second chunk boundary a run of live slots continues into the next chunk.
  std::vector<uint32_t> removed = {0, records - 1};
  for (uint32_t i = 10; i < records; i += 37) removed.push_back(i);
  for (uint32_t i = 400; i < 700; ++i) removed.push_back(i);
  for (uint32_t i = kChunk - 3; i < kChunk + 2; ++i) removed.push_back(i);
  ASSERT_NE((2 * kChunk - 10) % 37, 0u);
  ASSERT_NE((2 * kChunk - 1 - 10) % 37, 0u);
  for (uint32_t i : removed) rs.remove("r" + std::to_string(i));
  for (uint32_t i = 1; i < records; i += 211) {
    fill_wide_range(v.data(), dims, rng);
    rs.set("r" + std::to_string(i), v, std::nullopt);
  }

  for (int q = 0; q < 5; ++q) {
    std::vector<float> query(dims);
    if (q == 0) {
      for (float& x : query) x = static_cast<float>(small(rng));
      query[0] = 1.0f;  // never the zero vector
    } else if (q == 3) {
      // Huge entries: products with the huge records overflow with both signs.
      fill_wide_range(query.data(), dims, rng);
      query[0] = 0x1p70f;
      query[1] = 0x1p70f;
    } else if (q == 4) {
      // A query whose norm underflows to zero: NaN for every record under cosine.
      std::fill(query.begin(), query.end(), 0x1p-80f);
    } else {
      fill_wide_range(query.data(), dims, rng);
    }
    // Bounded-heap selection (n > 4k) and the full sort (n <= 4k).
    for (size_t k : {size_t{1}, size_t{10}, size_t{200}, size_t{rs.len() / 4}, size_t{1000},
                     size_t{rs.len()}, size_t{rs.len() + 5}}) {
      expect_same_hits(brute_force_search(rs, query, k, metric), expected_hits(rs, metric, query, k),
                       "query " + std::to_string(q) + " k=" + std::to_string(k));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    DimsAndMetrics, ExhaustiveScan,
    ::testing::Values(ScanCase{5, Metric::L2}, ScanCase{5, Metric::Cosine},
                      ScanCase{5, Metric::InnerProduct}, ScanCase{16, Metric::L2},
                      ScanCase{130, Metric::L2}, ScanCase{130, Metric::Cosine},
                      ScanCase{130, Metric::InnerProduct}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
      return std::string(metric_name(info.param.metric)) + "_d" + std::to_string(info.param.dims);
    });

}  // namespace
}  // namespace lorq
