/*
 * Every factory here builds its display text up front and hands it, with the raw values, to the
 * private constructor, so what() only returns a stored string and handlers can branch on kind()
 * without parsing text. Numeric kinds store their values in argument order, while message kinds
 * pass two zeros and keep the bare message for detail(). None of the factories checks a condition
 * or throws; the caller decides both.
 */
#include "vector/hnsw/error.h"

namespace lorq::hnsw {

using std::to_string;

HNSWError HNSWError::dimension_mismatch(uint64_t expected, uint64_t actual) {
  return {Kind::DimensionMismatch,
          "Dimension mismatch: expected " + to_string(expected) + ", got " + to_string(actual),
          expected, actual};
}

HNSWError HNSWError::vector_not_found(uint32_t id) {
  return {Kind::VectorNotFound, "Vector not found: id " + to_string(id), id};
}

HNSWError HNSWError::node_not_found(uint32_t id) {
  return {Kind::NodeNotFound, "Node not found: id " + to_string(id), id};
}

HNSWError HNSWError::invalid_level(uint64_t level, uint64_t max_levels) {
  return {Kind::InvalidLevel,
          "Invalid level: " + to_string(level) + " exceeds max_levels " + to_string(max_levels),
          level, max_levels};
}

HNSWError HNSWError::empty_index() { return {Kind::EmptyIndex, "Index is empty (no entry point)"}; }

// With k=10 and ef=5, first() returns 10 and second() returns 5.
HNSWError HNSWError::invalid_search_params(uint64_t k, uint64_t ef) {
  return {Kind::InvalidSearchParams,
          "Invalid search parameters: k=" + to_string(k) + ", ef=" + to_string(ef) +
              ". Requirements: k > 0, ef >= k",
          k, ef};
}

HNSWError HNSWError::invalid_vector() {
  return {Kind::InvalidVector, "Vector contains invalid values (NaN or Infinity)"};
}

HNSWError HNSWError::invalid_batch_size(uint64_t size) {
  return {Kind::InvalidBatchSize,
          "Invalid batch size: " + to_string(size) + ". Must be > 0 and < max_elements", size};
}

// The prefix goes into the text only: for "disk full", what() gives "Storage error: disk full" and
// detail() gives "disk full".
HNSWError HNSWError::storage(const std::string& message) {
  return {Kind::Storage, "Storage error: " + message, 0, 0, message};
}

HNSWError HNSWError::serialization(const std::string& decoder_message) {
  return {Kind::Serialization, "Serialization error: " + decoder_message, 0, 0, decoder_message};
}

HNSWError HNSWError::io(const std::string& system_message) {
  return {Kind::Io, "IO error: " + system_message, 0, 0, system_message};
}

HNSWError HNSWError::invalid_params(const std::string& message) {
  return {Kind::InvalidParams, "Invalid parameters: " + message, 0, 0, message};
}

// The text adds its own full stop after the message, so pass one without it.
HNSWError HNSWError::internal(const std::string& message) {
  return {Kind::Internal, "Internal error: " + message + ". This is a bug, please report it.", 0,
          0, message};
}

}  // namespace lorq::hnsw
