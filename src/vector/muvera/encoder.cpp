/*
 * Turns a variable number of token vectors into one vector of fixed length by random partitioning.
 * The constructor draws the optional projection and the hyperplanes from seeded generators and
 * fixes the output size; encoding only reads them afterwards. For each repetition, encode finds a
 * token's partition from the signs of its products with the hyperplanes and adds the token to that
 * partition's part of the output. Documents then have their sums divided by the token counts,
 * while queries keep them.
 */
#include "vector/muvera/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"
#include "util/rng.h"

namespace lorq::muvera {
namespace {

// Hyperplane seeds are seed + r with r below 256, so this offset keeps the projection's generator
// apart from theirs.
constexpr uint64_t kProjectionSeedOffset = 1'000'000;

float dot(const float* a, const float* b, size_t dim) {
  float sum = 0.0f;
  for (size_t d = 0; d < dim; ++d) sum += a[d] * b[d];
  return sum;
}

}  // namespace

MuveraEncoder::MuveraEncoder(size_t token_dim, const MultiVectorConfig& config)
    : config_(config), token_dim_(token_dim) {
  if (config.d_proj && token_dim < *config.d_proj) {
    throw StoreError("d_proj (" + std::to_string(*config.d_proj) + ") cannot exceed token_dim (" +
                     std::to_string(token_dim) + ")");
  }
  if (config.d_proj) {
    ChaCha12Rng rng(config.seed + kProjectionSeedOffset);  // wraps
    // With d_proj 16 the factor is 0.25. It offsets the growth in length from summing over more
    // rows, so projected tokens keep their squared length on average.
    const float scale = 1.0f / std::sqrt(static_cast<float>(*config.d_proj));
    projection_.resize(size_t{*config.d_proj} * token_dim);
    for (float& value : projection_) value = standard_normal_f32(rng) * scale;
    proj_dim_ = *config.d_proj;
  } else {
    proj_dim_ = token_dim;
  }
  hyperplanes_.reserve(size_t{config.repetitions} * config.partition_bits * proj_dim_);
  for (uint64_t r = 0; r < config.repetitions; ++r) {
    // A fresh generator per repetition makes its planes independent of how many repetitions are
    // configured. The order of draws matters: changing it changes the planes and so the encodings.
    ChaCha12Rng rng(config.seed + r);  // wraps
    for (size_t i = 0; i < size_t{config.partition_bits} * proj_dim_; ++i) {
      hyperplanes_.push_back(standard_normal_f32(rng));
    }
  }
  // With the default configuration, 8 repetitions × 16 partitions × 16 coordinates give 2,048
  // floats.
  fde_dim_ = config.encoded_dimension(proj_dim_);
}

std::vector<float> MuveraEncoder::encode_document(std::span<const float> tokens) const {
  return encode(tokens, true);
}

std::vector<float> MuveraEncoder::encode_query(std::span<const float> tokens) const {
  return encode(tokens, false);
}

std::vector<float> MuveraEncoder::encode(std::span<const float> tokens, bool document) const {
  std::vector<float> fde(fde_dim_, 0.0f);
  // Rounds down, so trailing floats that do not fill a whole token are ignored.
  const size_t n = token_dim_ == 0 ? 0 : tokens.size() / token_dim_;
  if (n == 0) return fde;
  // The projected tokens, computed once for every repetition.
  std::vector<float> projected;
  std::span<const float> points = tokens.first(n * token_dim_);
  if (!projection_.empty()) {
    projected.resize(n * proj_dim_);
    for (size_t t = 0; t < n; ++t) {
      const float* token = tokens.data() + t * token_dim_;
      for (size_t row = 0; row < proj_dim_; ++row) {
        projected[t * proj_dim_ + row] = dot(projection_.data() + row * token_dim_, token, token_dim_);
      }
    }
    points = projected;
  }
  const size_t partitions = config_.partitions();
  std::vector<uint32_t> counts(partitions);
  for (size_t r = 0; r < config_.repetitions; ++r) {
    float* block = fde.data() + r * partitions * proj_dim_;
    // The counts belong to one repetition; left over from the last one, they would skew the
    // document means.
    std::fill(counts.begin(), counts.end(), 0);
    const float* planes = hyperplanes_.data() + r * config_.partition_bits * proj_dim_;
    for (size_t t = 0; t < n; ++t) {
      const float* x = points.data() + t * proj_dim_;
      uint32_t code = 0;
      for (size_t h = 0; h < config_.partition_bits; ++h) {
        // Zero, negative and NaN products give 0; the first hyperplane is the top bit.
        code = 2 * code + (dot(planes + h * proj_dim_, x, proj_dim_) > 0.0f ? 1 : 0);
      }
      // Signs 1, 0, 1, 1 give code 11 and partition 11 ^ 5 = 14. Consecutive codes land on
      // partitions that differ in one bit: 7 and 8 become 4 and 12.
      const uint32_t partition = code ^ (code >> 1);  // Gray code
      float* sum = block + partition * proj_dim_;
      for (size_t d = 0; d < proj_dim_; ++d) sum[d] += x[d];
      ++counts[partition];
    }
    if (!document) continue;
    for (size_t p = 0; p < partitions; ++p) {
      // An empty partition stays at zeros, and skipping it avoids a division by zero.
      if (counts[p] == 0) continue;
      const float scale = 1.0f / static_cast<float>(counts[p]);
      for (size_t d = 0; d < proj_dim_; ++d) block[p * proj_dim_ + d] *= scale;
    }
  }
  return fde;
}

}  // namespace lorq::muvera
