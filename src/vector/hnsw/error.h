// HNSWError: the error of every graph-index operation, with fixed display texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace lorq::hnsw {

class HNSWError : public std::exception {
 public:
  enum class Kind : uint8_t {
    DimensionMismatch = 0,
    VectorNotFound = 1,
    NodeNotFound = 2,
    InvalidLevel = 3,
    EmptyIndex = 4,
    InvalidSearchParams = 5,
    InvalidVector = 6,
    InvalidBatchSize = 7,
    Storage = 8,
    Serialization = 9,
    Io = 10,
    InvalidParams = 11,
    Internal = 12,
  };

  static HNSWError dimension_mismatch(uint64_t expected, uint64_t actual);
  static HNSWError vector_not_found(uint32_t id);
  static HNSWError node_not_found(uint32_t id);
  static HNSWError invalid_level(uint64_t level, uint64_t max_levels);
  static HNSWError empty_index();
  static HNSWError invalid_search_params(uint64_t k, uint64_t ef);
  static HNSWError invalid_vector();
  static HNSWError invalid_batch_size(uint64_t size);
  static HNSWError storage(const std::string& message);
  static HNSWError serialization(const std::string& decoder_message);
  static HNSWError io(const std::string& system_message);
  static HNSWError invalid_params(const std::string& message);
  static HNSWError internal(const std::string& message);

  Kind kind() const { return kind_; }
  // The numeric fields of the variant (expected/actual, k/ef, level/max_levels, id, size), 0 when
  // unused.
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }
  // The wrapped message of the string variants (and the cause of Io/Serialization).
  const std::string& detail() const { return detail_; }

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HNSWError(Kind kind, std::string text, uint64_t first = 0, uint64_t second = 0,
            std::string detail = {})
      : kind_(kind), first_(first), second_(second), detail_(std::move(detail)),
        text_(std::move(text)) {}

  Kind kind_;
  uint64_t first_;
  uint64_t second_;
  std::string detail_;
  std::string text_;
};

}  // namespace lorq::hnsw
