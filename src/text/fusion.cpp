/*
 * Both public functions run the same pass, fuse(), and differ in how much of its sorted entries
 * they return. fuse() goes through the vector list, then the text list, adds a share to the ID's
 * entry for each position, and sorts at the end. The cut to k must follow that sort: with the
 * defaults, an ID at position 10 of both lists (2 x 0.5 / 71 = 0.0141) beats one at the top of a
 * single list (0.5 / 61 = 0.0082).
 */
#include "text/fusion.h"

#include <algorithm>
#include <unordered_map>

namespace lorq {
namespace {

struct Fused {
  std::vector<HybridResult> entries;  // in order of first appearance
  std::unordered_map<std::string, size_t> position;

  // The map holds an index, which stays right if the vector reallocates; the reference returned
  // may not.
  HybridResult& entry(const std::string& id) {
    auto [it, inserted] = position.try_emplace(id, entries.size());
    if (inserted) entries.push_back(HybridResult{id, 0.0f, std::nullopt, std::nullopt});
    return entries[it->second];
  }
};

Fused fuse(std::span<const RankedHit> vector_hits, std::span<const RankedHit> text_hits,
           std::optional<uint32_t> rrf_k_arg, std::optional<float> alpha_arg) {
  const uint32_t rrf_k = rrf_k_arg.value_or(kDefaultRrfK);
  float alpha = alpha_arg.value_or(kDefaultHybridAlpha);
  // NaN, the one value unequal to itself, is caught first because std::clamp would not replace it.
  alpha = alpha != alpha ? kDefaultHybridAlpha : std::clamp(alpha, 0.0f, 1.0f);
  Fused fused;
  fused.entries.reserve(vector_hits.size() + text_hits.size());
  const auto add = [&](std::span<const RankedHit> hits, float weight, bool keyword) {
    // The divisor is summed in 64 bits, so an rrf_k of 2^32 - 1 cannot wrap it to zero.
    for (size_t i = 0; i < hits.size(); ++i) {
      // The divisor is an integer converted to f32; its reciprocal is taken in f32.
      const float reciprocal = 1.0f / static_cast<float>(uint64_t{rrf_k} + 1 + i);
      HybridResult& e = fused.entry(hits[i].first);
      e.score += weight * reciprocal;
      (keyword ? e.keyword_score : e.semantic_score) = hits[i].second;
    }
  };
  add(vector_hits, alpha, false);
  // With alpha 1 these hits weigh 0 but still get entries, so they can fill the tail of the
  // result.
  add(text_hits, 1.0f - alpha, true);
  // Fused scores are sums of non-negative finite terms: never NaN, so the plain order is total.
  std::stable_sort(fused.entries.begin(), fused.entries.end(),
                   [](const HybridResult& a, const HybridResult& b) { return a.score > b.score; });
  return fused;
}

}  // namespace

std::vector<RankedHit> weighted_reciprocal_rank_fusion(std::span<const RankedHit> vector_hits,
                                                       std::span<const RankedHit> text_hits,
                                                       size_t k, std::optional<uint32_t> rrf_k,
                                                       std::optional<float> alpha) {
  Fused fused = fuse(vector_hits, text_hits, rrf_k, alpha);
  std::vector<RankedHit> out;
  out.reserve(std::min(k, fused.entries.size()));
  for (size_t i = 0; i < fused.entries.size() && i < k; ++i) {
    out.emplace_back(std::move(fused.entries[i].id), fused.entries[i].score);
  }
  return out;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::span<const RankedHit> vector_hits, std::span<const RankedHit> text_hits, size_t k,
    std::optional<uint32_t> rrf_k, std::optional<float> alpha) {
  Fused fused = fuse(vector_hits, text_hits, rrf_k, alpha);
  if (fused.entries.size() > k) fused.entries.resize(k);
  // A member of a local is not moved implicitly on return; without std::move the entries would be
  // copied.
  return std::move(fused.entries);
}

}  // namespace lorq
