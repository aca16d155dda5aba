// Token pooling: when it leaves a document alone, the farthest-first start, k-means ties, and
// documents whose clusters are plain to see.
#include "vector/muvera/pooling.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lorq::muvera {
namespace {

std::vector<float> flat(const std::vector<std::vector<float>>& tokens) {
  std::vector<float> out;
  for (const auto& t : tokens) out.insert(out.end(), t.begin(), t.end());
  return out;
}

struct KeepCase {
  size_t tokens;
  std::optional<uint8_t> pool_factor;
  size_t expected_tokens;
};

TEST(MuveraPooling, HowManyTokensRemain) {
  const KeepCase cases[] = {
      {5, std::nullopt, 5}, {5, 0, 5}, {5, 1, 5},  // no factor, 0 and 1 never pool
      {1, 2, 1},                                    // a single token stays
      {5, 2, 3}, {6, 2, 3}, {7, 3, 3}, {4, 4, 1}, {3, 255, 1},
  };
  for (const KeepCase& c : cases) {
    std::vector<std::vector<float>> tokens;
    for (size_t i = 0; i < c.tokens; ++i) {
      tokens.push_back({static_cast<float>(i * i), static_cast<float>(i % 2), 1.0f});
    }
    const std::vector<float> input = flat(tokens);
    const std::vector<float> pooled = pool_tokens(input, 3, c.pool_factor);
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens");
    EXPECT_LE(pooled.size() / 3, c.expected_tokens);
    EXPECT_GE(pooled.size() / 3, 1u);
    if (c.expected_tokens == c.tokens) EXPECT_EQ(pooled, input);
  }
}

// Two groups far apart: the group holding the longest token is cluster 0, the other cluster 1,
// and each pooled token is its group's mean.
TEST(MuveraPooling, SeparatedGroupsPoolToTheirMeans) {
  const std::vector<float> tokens = flat({{0.0f, 1.0f}, {10.0f, 0.0f}, {0.0f, 2.0f},
                                          {12.0f, 0.0f}, {0.0f, 3.0f}, {11.0f, 0.0f}});
  const std::vector<float> centroids = kmeans_farthest_first_init(tokens, 2, 2);
  EXPECT_EQ(centroids, (std::vector<float>{12.0f, 0.0f, 0.0f, 3.0f}));  // (0, 3) is farthest
  EXPECT_EQ(pool_tokens(tokens, 2, 3), (std::vector<float>{11.0f, 0.0f, 0.0f, 2.0f}));
}

TEST(MuveraPooling, FarthestFirstTiesGoToTheLaterToken) {
  // Equal norms: the last token starts; (1, 0) and (0, 1) are equally far from (0, -1).
  const std::vector<float> tokens = flat({{1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}});
  EXPECT_EQ(kmeans_farthest_first_init(tokens, 2, 2),
            (std::vector<float>{0.0f, -1.0f, 0.0f, 1.0f}));
}

TEST(MuveraPooling, AssignmentTiesGoToTheLowerCentroidAndEmptyCentroidsStay) {
  const std::vector<float> tokens = flat({{0.0f, 0.0f}, {4.0f, 0.0f}});
  // (2, 0) is as far from both centroids; the third centroid is nobody's nearest.
  std::vector<float> centroids = {0.0f, 0.0f, 4.0f, 0.0f, 100.0f, 100.0f};
  EXPECT_EQ(kmeans_clustering(tokens, 2, centroids), (std::vector<uint32_t>{0, 1}));
  const std::vector<float> middle = flat({{2.0f, 0.0f}});
  std::vector<float> two = {0.0f, 0.0f, 4.0f, 0.0f};
  EXPECT_EQ(kmeans_clustering(middle, 2, two), (std::vector<uint32_t>{0}));
  EXPECT_EQ(two, (std::vector<float>{0.0f, 0.0f, 4.0f, 0.0f}));  // nothing changed: no update
  const std::vector<uint32_t> assignment = {2, 0, 2};
  const std::vector<float> three = flat({{1.0f, 1.0f}, {5.0f, 5.0f}, {3.0f, 3.0f}});
  EXPECT_EQ(mean_pool_clusters(three, 2, assignment, 3),
            (std::vector<float>{5.0f, 5.0f, 2.0f, 2.0f}));
}

}  // namespace
}  // namespace lorq::muvera
