// MuveraEncoder: turns a set of token embeddings into one fixed-dimensional encoding (FDE), so
// that multi-vector documents can be found with an ordinary single-vector graph.
//
// Each of `repetitions` independent repetitions splits the (optionally projected) token space by
// `partition_bits` random hyperplanes into 2^bits partitions, sums the tokens falling into each
// partition (a document averages them; a query keeps the sums), and writes the partition vectors
// one after another. The FDE is the repetitions' blocks concatenated:
//   index of (repetition r, partition p, coordinate d) = (r × 2^bits + p) × proj_dim + d.
//
// Every random matrix comes from a generator seeded by the configuration's seed (the hyperplanes
// of repetition r from seed + r, the projection from seed + 1,000,000, wrapping), so the encoder
// is fully determined by the token dimension and the configuration: a database keeps only those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lorq::muvera {

struct MultiVectorConfig {
  uint8_t repetitions = 8;
  uint8_t partition_bits = 4;
  std::optional<uint8_t> d_proj = 16;  // none: no projection
  uint64_t seed = 42;
  std::optional<uint8_t> pool_factor;  // none or 0: no pooling
  std::optional<uint64_t> max_tokens;

  size_t partitions() const { return size_t{1} << partition_bits; }
  size_t encoded_dimension(size_t dim) const { return repetitions * partitions() * dim; }

  bool operator==(const MultiVectorConfig&) const = default;
};

class MuveraEncoder {
 public:
  // Throws StoreError "d_proj ({}) cannot exceed token_dim ({})".
  MuveraEncoder(size_t token_dim, const MultiVectorConfig& config);

  size_t fde_dimension() const { return fde_dim_; }
  size_t token_dimension() const { return token_dim_; }
  const MultiVectorConfig& config() const { return config_; }
  // Per repetition, partition_bits hyperplanes of proj_dim floats, one after another.
  const std::vector<float>& hyperplanes() const { return hyperplanes_; }

  // `tokens`: rows of token_dimension() floats. No tokens: fde_dimension() zeros.
  std::vector<float> encode_document(std::span<const float> tokens) const;
  std::vector<float> encode_query(std::span<const float> tokens) const;
  std::vector<float> encode(std::span<const float> tokens, bool document) const;

 private:
  MultiVectorConfig config_;
  size_t token_dim_;
  size_t proj_dim_;
  size_t fde_dim_;
  std::vector<float> hyperplanes_;  // per repetition, partition_bits rows of proj_dim
  std::vector<float> projection_;   // d_proj rows of token_dim; empty without a projection
};

}  // namespace lorq::muvera
