/*
 * Shrinks a token list by clustering it and averaging the clusters. pool_tokens works out the
 * number of clusters, seeds the centroids with kmeans_farthest_first_init, lets kmeans_clustering
 * refine them and assign the tokens, and hands the assignment to mean_pool_clusters. The centroids
 * themselves are not the result: the means are computed again from the final assignment. No step
 * draws random numbers, so equal input gives equal output on the same build.
 */
#include "vector/muvera/pooling.h"

#include <algorithm>
#include <limits>

namespace lorq::muvera {
namespace {

constexpr int kMaxIterations = 10;

float dot(const float* a, const float* b, size_t dim) {
  float sum = 0.0f;
  for (size_t d = 0; d < dim; ++d) sum += a[d] * b[d];
  return sum;
}

// Summing squared differences gives exactly 0 for two identical finite vectors, which the
// farthest-first choice relies on to rank chosen tokens last.
float squared_distance(const float* a, const float* b, size_t dim) {
  float sum = 0.0f;
  for (size_t d = 0; d < dim; ++d) {
    const float diff = a[d] - b[d];
    sum += diff * diff;
  }
  return sum;
}

// Per cluster, the mean of its members (sum × 1 / count); `counts` gets the member counts.
std::vector<float> cluster_sums(std::span<const float> tokens, size_t dim,
                                std::span<const uint32_t> assignment, size_t clusters,
                                std::vector<uint32_t>& counts) {
  std::vector<float> sums(clusters * dim, 0.0f);
  counts.assign(clusters, 0);
  for (size_t i = 0; i < assignment.size(); ++i) {
    // Values in `assignment` index the sums directly, so they must be below `clusters`.
    float* sum = sums.data() + assignment[i] * dim;
    const float* token = tokens.data() + i * dim;
    for (size_t d = 0; d < dim; ++d) sum[d] += token[d];
    ++counts[assignment[i]];
  }
  for (size_t c = 0; c < clusters; ++c) {
    // Without this, an empty cluster would multiply its zeros by infinity and turn into NaN.
    if (counts[c] == 0) continue;
    const float scale = 1.0f / static_cast<float>(counts[c]);
    for (size_t d = 0; d < dim; ++d) sums[c * dim + d] *= scale;
  }
  return sums;
}

}  // namespace

std::vector<float> kmeans_farthest_first_init(std::span<const float> tokens, size_t dim,
                                              size_t k) {
  const size_t n = dim == 0 ? 0 : tokens.size() / dim;
  std::vector<float> centroids;
  if (n == 0 || k == 0) return centroids;
  centroids.reserve(k * dim);
  const auto add = [&](size_t token) {
    centroids.insert(centroids.end(), tokens.begin() + static_cast<std::ptrdiff_t>(token * dim),
                     tokens.begin() + static_cast<std::ptrdiff_t>((token + 1) * dim));
  };
  // The largest norm first; among equals, the last.
  size_t first = 0;
  // Starts below any squared norm, so a list of zero vectors still selects a token.
  float largest = -1.0f;
  for (size_t i = 0; i < n; ++i) {
    const float* t = tokens.data() + i * dim;
    const float norm = dot(t, t, dim);
    if (norm >= largest) {
      largest = norm;
      first = i;
    }
  }
  add(first);
  // Holds the squared distance from each token to its nearest chosen centroid. Keeping it between
  // rounds means comparing with the newest centroid alone.
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  while (centroids.size() < k * dim) {
    const float* newest = centroids.data() + centroids.size() - dim;
    size_t farthest = 0;
    float farthest_distance = -1.0f;
    for (size_t i = 0; i < n; ++i) {
      const float distance = squared_distance(tokens.data() + i * dim, newest, dim);
      if (distance < nearest[i]) nearest[i] = distance;
      // For one-dimensional tokens 0, 1, 5, 6 and k = 3, the start is 6 and the next pick is 0.
      // Tokens 1 and 5 then both lie at distance 1, and the later one, 5, is taken. Once the
      // distinct tokens run out, a token equal to a chosen centroid is picked again.
      if (nearest[i] >= farthest_distance) {
        farthest_distance = nearest[i];
        farthest = i;
      }
    }
    add(farthest);
  }
  return centroids;
}

std::vector<uint32_t> kmeans_clustering(std::span<const float> tokens, size_t dim,
                                        std::vector<float>& centroids) {
  const size_t n = dim == 0 ? 0 : tokens.size() / dim;
  const size_t k = dim == 0 ? 0 : centroids.size() / dim;
  std::vector<uint32_t> assignment(n, 0);
  if (n == 0 || k == 0) return assignment;
  std::vector<float> token_norms(n);
  for (size_t i = 0; i < n; ++i) {
    const float* t = tokens.data() + i * dim;
    token_norms[i] = dot(t, t, dim);
  }
  std::vector<float> centroid_norms(k);
  std::vector<uint32_t> counts;
  size_t previous_changes = std::numeric_limits<size_t>::max();
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    // Recomputed each round because the centroids moved at the end of the previous one; the token
    // norms stay fixed.
    for (size_t c = 0; c < k; ++c) {
      const float* centroid = centroids.data() + c * dim;
      centroid_norms[c] = dot(centroid, centroid, dim);
    }
    size_t changes = 0;
    for (size_t i = 0; i < n; ++i) {
      const float* t = tokens.data() + i * dim;
      uint32_t best = 0;
      float best_distance = std::numeric_limits<float>::infinity();
      for (size_t c = 0; c < k; ++c) {
        // Rounding can make this slightly negative for a token on its centroid, which does no harm
        // as the values are only compared.
        const float distance =
            centroid_norms[c] + token_norms[i] - 2.0f * dot(t, centroids.data() + c * dim, dim);
        if (distance < best_distance) {  // on equal values the lower centroid stays
          best_distance = distance;
          best = static_cast<uint32_t>(c);
        }
      }
      // The assignment starts at 0, so in the first round tokens that land in cluster 0 do not
      // count as changes.
      if (best != assignment[i]) ++changes;
      assignment[i] = best;
    }
    if (changes == 0) break;
    // Change counts of 9, 5, 3, 3 stop in the fourth round. Leaving here keeps the new assignment
    // but not the matching centroid move, so on return the centroids need not be the means of
    // their clusters.
    if (iteration >= 4 && changes >= previous_changes) break;
    previous_changes = changes;
    const std::vector<float> means = cluster_sums(tokens, dim, assignment, k, counts);
    for (size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;  // a centroid without members keeps its value
      std::copy(means.begin() + static_cast<std::ptrdiff_t>(c * dim),
                means.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim),
                centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
    }
  }
  return assignment;
}

std::vector<float> mean_pool_clusters(std::span<const float> tokens, size_t dim,
                                      std::span<const uint32_t> assignment, size_t clusters) {
  std::vector<uint32_t> counts;
  const std::vector<float> means = cluster_sums(tokens, dim, assignment, clusters, counts);
  std::vector<float> pooled;
  for (size_t c = 0; c < clusters; ++c) {
    // Empty clusters are left out, so the result can have fewer than `clusters` rows, and a row's
    // position need not be its cluster number.
    if (counts[c] == 0) continue;
    pooled.insert(pooled.end(), means.begin() + static_cast<std::ptrdiff_t>(c * dim),
                  means.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim));
  }
  return pooled;
}

std::vector<float> pool_tokens(std::span<const float> tokens, size_t dim,
                               std::optional<uint8_t> pool_factor) {
  const size_t n = dim == 0 ? 0 : tokens.size() / dim;
  std::vector<float> unchanged(tokens.begin(), tokens.end());
  if (!pool_factor || *pool_factor == 0 || n <= 1) return unchanged;
  // Rounds up: 10 tokens with factor 4 give k = 3. A factor of 1 gives k = n, and the tokens are
  // returned as they came.
  const size_t k = (n + *pool_factor - 1) / *pool_factor;
  if (k >= n) return unchanged;
  std::vector<float> centroids = kmeans_farthest_first_init(tokens, dim, k);
  const std::vector<uint32_t> assignment = kmeans_clustering(tokens, dim, centroids);
  return mean_pool_clusters(tokens, dim, assignment, k);
}

}  // namespace lorq::muvera
