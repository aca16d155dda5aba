// Token pooling for multi-vector documents: a document's token embeddings are clustered with
// k-means and each cluster is replaced by the mean of its tokens, so that a long document keeps
// about 1 / pool_factor of its tokens.
//
// Tokens are rows of a flat array: token i is values[i * dim, (i + 1) * dim). Everything is
// deterministic (no random start): the first centroid is the token of largest norm, each next one
// the token farthest from those chosen (farthest-first), and ties go to the later token there and
// to the lower centroid when assigning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lorq::muvera {

// The pooled tokens of a document of tokens.size() / dim tokens: unchanged when pool_factor is
// absent or 0, for a single token, and when ⌈n / pool_factor⌉ ≥ n; otherwise one mean per
// non-empty cluster of k-means with k = ⌈n / pool_factor⌉, in cluster order.
std::vector<float> pool_tokens(std::span<const float> tokens, size_t dim,
                               std::optional<uint8_t> pool_factor);

// The steps of pool_tokens, for tests.
// k copies of tokens, chosen farthest-first (see above); k ≤ the token count.
std::vector<float> kmeans_farthest_first_init(std::span<const float> tokens, size_t dim, size_t k);
// At most 10 rounds of assigning each token to its nearest centroid (by ‖c‖² + ‖t‖² − 2 t·c) and
// moving each centroid with members to their mean; stops when no assignment changes, or from the
// fourth round on when the changes stop shrinking. Updates `centroids`; returns the assignment.
std::vector<uint32_t> kmeans_clustering(std::span<const float> tokens, size_t dim,
                                        std::vector<float>& centroids);
// One mean per cluster that has members, clusters in increasing order.
std::vector<float> mean_pool_clusters(std::span<const float> tokens, size_t dim,
                                      std::span<const uint32_t> assignment, size_t clusters);

}  // namespace lorq::muvera
