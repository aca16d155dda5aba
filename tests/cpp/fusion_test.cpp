// Weighted reciprocal rank fusion of a vector ranking and a text ranking.
#include "text/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lorq {
namespace {

std::vector<RankedHit> hits(std::initializer_list<const char*> ids, float first_value = 1.0f) {
  std::vector<RankedHit> out;
  float v = first_value;
  for (const char* id : ids) out.emplace_back(id, v++);
  return out;
}

std::vector<std::string> ids_of(const std::vector<RankedHit>& fused) {
  std::vector<std::string> out;
  for (const auto& [id, score] : fused) out.push_back(id);
  return out;
}

TEST(RankFusion, DefaultWeightsAndOffset) {
  const auto fused = weighted_reciprocal_rank_fusion(hits({"both", "vec"}), hits({"both", "txt"}),
                                                     10);
  ASSERT_EQ(ids_of(fused), (std::vector<std::string>{"both", "vec", "txt"}));
  EXPECT_FLOAT_EQ(fused[0].second, 0.5f / 61 + 0.5f / 61);  // about 0.016393
  EXPECT_NEAR(fused[0].second, 0.016393, 1e-6);
  EXPECT_FLOAT_EQ(fused[1].second, 0.5f / 62);
  // First in only one list: about 0.008197.
  const auto single = weighted_reciprocal_rank_fusion(hits({"a"}), {}, 10);
  EXPECT_NEAR(single[0].second, 0.008197, 1e-6);
}

TEST(RankFusion, AlphaWeighsTheLists) {
  const auto vec = hits({"v1", "v2"});
  const auto txt = hits({"t1", "t2"});
  // All weight on the vectors: text-only IDs score 0 and come after every vector hit.
  const auto vector_only = weighted_reciprocal_rank_fusion(vec, txt, 10, {}, 1.0f);
  EXPECT_EQ(ids_of(vector_only), (std::vector<std::string>{"v1", "v2", "t1", "t2"}));
  EXPECT_EQ(vector_only[2].second, 0.0f);
  const auto text_only = weighted_reciprocal_rank_fusion(vec, txt, 10, {}, 0.0f);
  EXPECT_EQ(ids_of(text_only), (std::vector<std::string>{"t1", "t2", "v1", "v2"}));
  // Out of range weights are clamped, NaN means the default.
  EXPECT_EQ(weighted_reciprocal_rank_fusion(vec, txt, 10, {}, 7.0f), vector_only);
  const auto nan = weighted_reciprocal_rank_fusion(vec, txt, 10, {}, std::nanf(""));
  EXPECT_EQ(nan, weighted_reciprocal_rank_fusion(vec, txt, 10));
}

TEST(RankFusion, RankOffsetAndCut) {
  const auto fused = weighted_reciprocal_rank_fusion(hits({"a", "b"}), {}, 10, 1u, 1.0f);
  EXPECT_FLOAT_EQ(fused[0].second, 1.0f / 2);
  EXPECT_FLOAT_EQ(fused[1].second, 1.0f / 3);
  EXPECT_EQ(weighted_reciprocal_rank_fusion(hits({"a", "b", "c"}), hits({"d"}), 2).size(), 2u);
  EXPECT_EQ(weighted_reciprocal_rank_fusion(hits({"a", "b"}), hits({"b", "c"}), 50).size(), 3u);
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 5).empty());
}

TEST(RankFusion, SubscoresNameEachListsValue) {
  // "twice" appears twice in the text list: two contributions, the later value reported.
  const std::vector<RankedHit> vec = {{"both", 0.25f}, {"vec", 0.5f}};
  const std::vector<RankedHit> txt = {{"twice", 9.0f}, {"both", 7.0f}, {"twice", 3.0f}};
  const auto fused = weighted_reciprocal_rank_fusion_with_subscores(vec, txt, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "both");  // 1/61 + 1/62, halved
  EXPECT_FLOAT_EQ(fused[0].score, 0.5f / 61 + 0.5f / 62);
  EXPECT_EQ(fused[0].keyword_score, 7.0f);
  EXPECT_EQ(fused[0].semantic_score, 0.25f);
  EXPECT_EQ(fused[1].id, "twice");  // 1/61 + 1/63, halved
  EXPECT_FLOAT_EQ(fused[1].score, 0.5f / 61 + 0.5f / 63);
  EXPECT_EQ(fused[1].keyword_score, 3.0f);
  EXPECT_EQ(fused[1].semantic_score, std::nullopt);
  EXPECT_EQ(fused[2].id, "vec");
  EXPECT_EQ(fused[2].keyword_score, std::nullopt);
  EXPECT_EQ(fused[2].semantic_score, 0.5f);
  // The plain form ranks the same way.
  const auto plain = weighted_reciprocal_rank_fusion(vec, txt, 10);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].first, fused[i].id);
    EXPECT_EQ(plain[i].second, fused[i].score);
  }
}

}  // namespace
}  // namespace lorq
