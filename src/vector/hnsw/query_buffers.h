// Per-thread scratch space for graph searches, reused by every search on the thread so that a
// search allocates nothing per visited node.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compression/scalar.h"
#include "vector/hnsw/types.h"

namespace lorq::hnsw {

// Visited marks as generation stamps: clearing for a new search only bumps the generation.
class VisitedList {
 public:
  void clear() {
    if (generation_ == UINT32_MAX) {
      std::fill(stamps_.begin(), stamps_.end(), 0u);
      generation_ = 1;
    } else {
      ++generation_;
    }
  }
  // Makes room for ids below n, so that the hot loop can use the unchecked calls.
  void reserve(size_t n) {
    if (stamps_.size() < n) stamps_.resize(n, 0u);
  }
  bool is_visited(uint32_t id) const { return id < stamps_.size() && stamps_[id] == generation_; }
  void mark(uint32_t id) {
    if (id >= stamps_.size()) stamps_.resize(static_cast<size_t>(id) + 1, 0u);
    stamps_[id] = generation_;
  }
  // Marks and reports whether the id was unvisited; id must be below the reserved size.
  bool visit_unchecked(uint32_t id) {
    if (stamps_[id] == generation_) return false;
    stamps_[id] = generation_;
    return true;
  }
  bool is_visited_unchecked(uint32_t id) const { return stamps_[id] == generation_; }

  uint32_t generation() const { return generation_; }
  size_t size() const { return stamps_.size(); }
  // For tests: pretend that many searches have run.
  void set_generation_for_test(uint32_t g) { generation_ = g; }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
};

struct QueryBuffers {
  VisitedList visited;
  std::vector<uint64_t> candidates;  // packed candidates, min-heap (nearest on top)
  std::vector<uint64_t> working;     // packed candidates, max-heap (farthest on top)
  std::vector<uint32_t> entry_points;
  std::vector<uint32_t> unvisited;
  std::vector<Candidate> results;
  QueryPrep prep;  // the query's SQ8 codes
  // Insertion: the candidates of a level, the neighbours chosen from them, and list scratch.
  std::vector<std::pair<uint32_t, float>> found;
  std::vector<uint32_t> chosen;
  std::vector<uint32_t> list;
  std::vector<uint32_t> discarded;
  std::vector<uint32_t> compared;
  bool in_use = false;
};

// The calling thread's buffers, held for the duration of one layer search.
class QueryBuffersLease {
 public:
  QueryBuffersLease() : buffers_(thread_buffers()) {
    if (buffers_.in_use) throw std::logic_error("Re-entrant graph search on one thread");
    buffers_.in_use = true;
  }
  ~QueryBuffersLease() { buffers_.in_use = false; }
  QueryBuffersLease(const QueryBuffersLease&) = delete;
  QueryBuffersLease& operator=(const QueryBuffersLease&) = delete;

  QueryBuffers& operator*() { return buffers_; }
  QueryBuffers* operator->() { return &buffers_; }

 private:
  static QueryBuffers& thread_buffers() {
    thread_local QueryBuffers buffers;
    return buffers;
  }
  QueryBuffers& buffers_;
};

}  // namespace lorq::hnsw
