// Recall of the graph index on clustered data, for every metric.
//
// 20,000 vectors of 128 dimensions drawn from a mixture of 64 Gaussian clusters are inserted one at
// a time with the default construction parameters (m = 16, ef_construction = 100). 200 further
// points from the same mixture are used as queries; the index's top 10 at ef = 100 (and at ef = 32)
// is compared with an exhaustive ranking by comparison distance (ties broken by node id).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "types/metric.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {
namespace {

constexpr size_t kCount = 20'000;
constexpr size_t kDims = 128;
constexpr size_t kClusters = 64;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kEf = 100;
constexpr size_t kLowEf = 32;
constexpr float kSpread = 0.3f;  // within-cluster standard deviation; centres have deviation 1
constexpr double kMinRecall = 0.95;

// Deterministic on every platform and standard library: splitmix64 for uniform bits, Box-Muller
// for the normal deviates.
class Gaussian {
 public:
  explicit Gaussian(uint64_t seed) : state_(seed) {}

  float next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // u1 in (0, 1], u2 in [0, 1).
    const double u1 = (static_cast<double>(next_bits() >> 11) + 1.0) * 0x1p-53;
    const double u2 = static_cast<double>(next_bits() >> 11) * 0x1p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = 2.0 * M_PI * u2;
    spare_ = static_cast<float>(r * std::sin(theta));
    has_spare_ = true;
    return static_cast<float>(r * std::cos(theta));
  }

  uint64_t next_bits() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
  float spare_ = 0.0f;
  bool has_spare_ = false;
};

struct Mixture {
  std::vector<float> centres;  // kClusters x kDims
  std::vector<float> base;     // kCount x kDims
  std::vector<float> queries;  // kQueries x kDims
  std::vector<uint32_t> base_cluster;
};

Mixture make_mixture() {
  Mixture m;
  Gaussian g(20240611);
  m.centres.resize(kClusters * kDims);
  for (float& x : m.centres) x = g.next();
  auto draw = [&](std::vector<float>& out, size_t count, std::vector<uint32_t>* labels) {
    out.resize(count * kDims);
    for (size_t i = 0; i < count; ++i) {
      const auto c = static_cast<uint32_t>(g.next_bits() % kClusters);
      if (labels) labels->push_back(c);
      for (size_t j = 0; j < kDims; ++j) {
        out[i * kDims + j] = m.centres[c * kDims + j] + kSpread * g.next();
      }
    }
  };
  draw(m.base, kCount, &m.base_cluster);
  draw(m.queries, kQueries, nullptr);
  return m;
}

std::span<const float> row(const std::vector<float>& data, size_t i) {
  return {data.data() + i * kDims, kDims};
}

// The k nearest base vectors by comparison distance, ties broken by id.
std::vector<uint32_t> exact_top_k(const Mixture& m, Metric metric, std::span<const float> query,
                                  size_t k) {
  std::vector<std::pair<float, uint32_t>> scored(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    scored[i] = {distance_for_comparison(metric, query.data(), row(m.base, i).data(), kDims),
                 static_cast<uint32_t>(i)};
  }
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
  std::vector<uint32_t> ids(k);
  for (size_t i = 0; i < k; ++i) ids[i] = scored[i].second;
  return ids;
}

// Generated once per process and shared by every test below.
const Mixture& shared_mixture() {
  static const Mixture mixture = make_mixture();
  return mixture;
}

class HNSWRecall : public ::testing::TestWithParam<Metric> {
 protected:
  static void SetUpTestSuite() { shared_mixture(); }
  static const Mixture& data() { return shared_mixture(); }
};

// Guards against a generator change that would make the data trivial (one blob) or degenerate
// (all clusters empty but one): every cluster is populated and points sit much nearer their own
// centre than the centres sit to each other.
TEST(HNSWRecallData, MixtureIsClustered) {
  const Mixture& m = shared_mixture();
  std::vector<size_t> sizes(kClusters, 0);
  for (uint32_t c : m.base_cluster) ++sizes[c];
  const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
  EXPECT_GT(*smallest, kCount / kClusters / 2);
  EXPECT_LT(*largest, kCount / kClusters * 2);

  double within = 0.0;
  for (size_t i = 0; i < 1000; ++i) {
    within += l2_distance(row(m.base, i).data(), &m.centres[m.base_cluster[i] * kDims], kDims);
  }
  within /= 1000.0;
  double between = 0.0;
  for (size_t c = 1; c < kClusters; ++c) {
    between += l2_distance(&m.centres[0], &m.centres[c * kDims], kDims);
  }
  between /= static_cast<double>(kClusters - 1);
  EXPECT_LT(within * 2.5, between) << "within " << within << ", between " << between;
}

TEST_P(HNSWRecall, RecallAt10) {
  const Metric metric = GetParam();
  const Mixture& m = data();

  HNSWIndex index = HNSWIndex::create(kDims, HNSWParams{}, metric);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(index.insert(row(m.base, i)), i);
  }
  ASSERT_EQ(index.len(), kCount);

  std::vector<std::vector<uint32_t>> truth(kQueries);
  for (size_t q = 0; q < kQueries; ++q) truth[q] = exact_top_k(m, metric, row(m.queries, q), kK);

  // ef = 100 is the figure the index is expected to meet; ef = 32 is checked too because on this
  // data ef = 100 alone leaves a wide margin that a weakened graph could still clear.
  for (const size_t ef : {kEf, kLowEf}) {
    size_t found = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto query = row(m.queries, q);
      const std::vector<SearchResult> hits = index.search(query, kK, ef);
      ASSERT_EQ(hits.size(), kK) << "query " << q << " ef " << ef;

      // Each hit names a real node, reports that node's distance, appears once, and the list is
      // nearest first.
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_LT(hits[i].id, kCount) << "query " << q;
        const float expected = comparison_to_actual(
            metric, distance_for_comparison(metric, query.data(),
                                            row(m.base, hits[i].id).data(), kDims));
        EXPECT_NEAR(hits[i].distance, expected, 1e-4f * std::max(1.0f, std::fabs(expected)))
            << "query " << q << " rank " << i;
        if (i > 0) {
          EXPECT_LE(hits[i - 1].distance, hits[i].distance) << "query " << q << " rank " << i;
        }
        for (size_t j = 0; j < i; ++j) {
          EXPECT_NE(hits[i].id, hits[j].id) << "query " << q;
        }
      }

      for (const SearchResult& hit : hits) {
        if (std::find(truth[q].begin(), truth[q].end(), hit.id) != truth[q].end()) ++found;
      }
    }

    const double recall = static_cast<double>(found) / static_cast<double>(kQueries * kK);
    std::ostringstream text;
    text << std::fixed << std::setprecision(4) << recall;
    RecordProperty("recall_at_10_ef" + std::to_string(ef), text.str());
    std::cout << "[ recall   ] " << metric_name(metric) << " recall@10 (ef=" << ef
              << ") = " << text.str() << "\n";
    EXPECT_GE(recall, kMinRecall) << metric_name(metric) << " ef " << ef;
  }
}

INSTANTIATE_TEST_SUITE_P(AllMetrics, HNSWRecall,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct),
                         [](const ::testing::TestParamInfo<Metric>& info) {
                           return std::string(metric_name(info.param));
                         });

}  // namespace
}  // namespace lorq::hnsw
