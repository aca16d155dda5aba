// Weighted reciprocal rank fusion: merges a vector ranking and a text ranking by rank alone.
// An ID at 0-based position i of a list gains weight / (rrf_k + 1 + i): alpha for the vector list,
// 1 - alpha for the text list. Raw distances and BM25 scores are never compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lorq {

inline constexpr uint32_t kDefaultRrfK = 60;
inline constexpr float kDefaultHybridAlpha = 0.5f;

using RankedHit = std::pair<std::string, float>;  // (ID, distance or score), best first

struct HybridResult {
  std::string id;
  float score = 0.0f;                   // fused score
  std::optional<float> keyword_score;   // the ID's BM25 score, when the text list holds it
  std::optional<float> semantic_score;  // the ID's distance, when the vector list holds it
};

// The k best IDs by fused score, best first. alpha (default 0.5; NaN counts as absent) is clamped
// into [0, 1]; rrf_k
// defaults to 60. Equal scores keep the order in which the IDs were first met (vector list
// first), so the result does not depend on hashing.
std::vector<RankedHit> weighted_reciprocal_rank_fusion(std::span<const RankedHit> vector_hits,
                                                       std::span<const RankedHit> text_hits,
                                                       size_t k,
                                                       std::optional<uint32_t> rrf_k = {},
                                                       std::optional<float> alpha = {});

// The same, with each ID's value in either list (for an ID listed twice, the later value).
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::span<const RankedHit> vector_hits, std::span<const RankedHit> text_hits, size_t k,
    std::optional<uint32_t> rrf_k = {}, std::optional<float> alpha = {});

}  // namespace lorq
