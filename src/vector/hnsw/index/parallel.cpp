/*
 * Checks the input, then turns a flat array of vectors into a layered neighbour graph and copies
 * it into an index. Each new node searches down from the shared entry point, picks its links from
 * what it found, writes its own lists and then adds itself to its neighbours' lists. Threads share
 * the neighbour tables, the ready bits, the pruning flags and the entry point, while search state
 * is per thread. A node must be fully linked before its ready bit is set, and ready before it can
 * become the entry point. Pruning and conversion run after the inserts have finished.
 */
#include "vector/hnsw/index/parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "distance/ops.h"
#include "util/thread_pool.h"
#include "vector/hnsw/heuristic.h"
#include "vector/hnsw/query_buffers.h"

namespace lorq::hnsw {

namespace {
// Room per list while building, in multiples of m. Level 0 gets twice its final size: enough that
// reverse links rarely force a prune in the middle of the build, small enough that searches during
// the build do not wade through long unpruned lists (measured: 16x room made 20,000-vector builds
// about twice as slow, exactly 1x room over four times as slow).
constexpr size_t kLevel0SlotsPerM = 4;
constexpr size_t kUpperSlotsPerM = 8;
}  // namespace

// Buffers reused from one insert to the next, one set per thread, so searches need no locking for
// them and seldom allocate. A search overwrites all but `entries` and `found`, which belong to
// insert_node.
struct ParallelBuilder::Scratch {
  VisitedList visited;
  std::vector<uint64_t> candidates;  // packed candidates, min-heap
  std::vector<uint64_t> working;     // packed candidates, max-heap
  std::vector<Candidate> results;
  std::vector<uint32_t> list;
  std::vector<uint32_t> entries;
  std::vector<NodeDistance> found;

  static Scratch& for_this_thread() {
    thread_local Scratch scratch;
    return scratch;
  }
};

ParallelBuilder::ParallelBuilder(size_t dimensions, const HNSWParams& params, Metric metric,
                                 std::vector<float> vectors, bool use_quantization)
    : dims_(dimensions),
      quantize_(use_quantization),
      vectors_(std::move(vectors)),
      params_(params),
      metric_(metric),
      rng_state_(params.seed) {}

void ParallelBuilder::allocate_all_nodes() {
  const size_t n = dims_ == 0 ? 0 : vectors_.size() / dims_;
  levels_.resize(n);
  norms_.resize(n);
  norm_sq_.resize(n);
  // The generator state is threaded through the loop in node order, which ties each level to the
  // seed and the node's position. The final state is stored back so that into_index can hand it on
  // and later draws continue the sequence.
  uint64_t state = rng_state_.load();
  for (size_t i = 0; i < n; ++i) {
    state = next_level_state(state);
    levels_[i] = level_from_state(state, params_.ml, params_.max_level);
    norm_sq_[i] = dot_product(vec(static_cast<uint32_t>(i)), vec(static_cast<uint32_t>(i)), dims_);
    norms_[i] = std::sqrt(norm_sq_[i]);
  }
  rng_state_.store(state);
  // The levels must be drawn first, since they decide which lists each node gets. With m = 16 a
  // level-0 list has room for 64 ids and an upper one for 128.
  neighbors_ = std::make_unique<NeighborStorage>(levels_, kLevel0SlotsPerM * params_.m,
                                                 kUpperSlotsPerM * params_.m);
  ready_ = AtomicBitVec(n);
  needs_pruning_ = AtomicBitVec(n);
}

// Best-first search of one level, leaving up to `ef` nodes in s.results, nearest first. A packed
// candidate has the distance in its upper 32 bits and the id in its lower 32, so comparing two
// integers orders by distance and then by id. `entries` may view s.entries, which is why nothing
// here writes to that vector.
template <typename K>
void ParallelBuilder::search_layer(const float* query, float query_norm,
                                   std::span<const uint32_t> entries, size_t ef, size_t level,
                                   bool use_ready_filter, Scratch& s) const {
  s.visited.clear();
  s.visited.reserve(levels_.size());
  s.candidates.clear();
  s.working.clear();
  const auto nearer_on_top = std::greater<uint64_t>();
  auto packed_distance_of = [&](uint32_t id) {
    if constexpr (std::is_same_v<K, Cosine>) {
      return pack_candidate(
          cosine_from_parts(dot_product(query, vec(id), dims_), query_norm, norm_sq_[id]), id);
    } else {
      return pack_candidate(K::distance_precomputed(query, vec(id), dims_, query_norm), id);
    }
  };
  // A node enters both heaps: `candidates` gives the nearest one still to expand, `working`
  // exposes the farthest result kept so far.
  auto push = [&](uint64_t c) {
    s.candidates.push_back(c);
    std::push_heap(s.candidates.begin(), s.candidates.end(), nearer_on_top);
    s.working.push_back(c);
    std::push_heap(s.working.begin(), s.working.end());
  };

  for (uint32_t id : entries) {
    if (use_ready_filter && !ready_.is_set(id)) continue;
    if (!s.visited.visit_unchecked(id)) continue;
    push(packed_distance_of(id));
  }
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), nearer_on_top);
    const uint64_t current = s.candidates.back();
    s.candidates.pop_back();
    // Only the distance halves are compared, so a candidate tied with the farthest result is still
    // expanded. No size check is needed: until `working` overflows ef it contains every candidate,
    // so none can be farther than its front.
    if (!s.working.empty() && (s.working.front() >> 32) < (current >> 32)) break;
    neighbors_->read(static_cast<uint32_t>(current), level, s.list);
    if (!s.candidates.empty()) neighbors_->prefetch(static_cast<uint32_t>(s.candidates.front()), level);
    for (size_t i = 0; i < s.list.size(); ++i) {
      if (i + 3 < s.list.size()) __builtin_prefetch(vec(s.list[i + 3]));
      const uint32_t n = s.list[i];
      if (!s.visited.visit_unchecked(n)) continue;
      // The node is already marked visited here, so one that becomes ready later in this search
      // stays ignored. Unready nodes are not expanded either, because their lists may be
      // incomplete.
      if (use_ready_filter && !ready_.is_set(n)) continue;
      const uint64_t c = packed_distance_of(n);
      // With ef = 3 and results at distances 1, 4 and 6, a node at 5 is pushed and the one at 6 is
      // dropped, while a node at 7 is neither kept nor followed.
      if (s.working.size() < ef || c < s.working.front()) {
        push(c);
        if (s.working.size() > ef) {
          std::pop_heap(s.working.begin(), s.working.end());
          s.working.pop_back();
        }
      }
    }
  }
  std::sort(s.working.begin(), s.working.end());
  s.results.clear();
  for (uint64_t c : s.working) s.results.push_back(unpack_candidate(c));
}

void ParallelBuilder::search_layer_dispatch(const float* query, float query_norm,
                                            std::span<const uint32_t> entries, size_t ef,
                                            size_t level, bool use_ready_filter,
                                            Scratch& s) const {
  switch (metric_) {
    case Metric::L2:
      return search_layer<L2>(query, query_norm, entries, ef, level, use_ready_filter, s);
    case Metric::Cosine:
      return search_layer<Cosine>(query, query_norm, entries, ef, level, use_ready_filter, s);
    default:
      return search_layer<NegDot>(query, query_norm, entries, ef, level, use_ready_filter, s);
  }
}

// Both callers pass the candidates sorted nearest first.
std::vector<uint32_t> ParallelBuilder::select_with_distances(
    std::span<const NodeDistance> candidates, size_t M) const {
  return select_neighbors(candidates, M,
                          [this](uint32_t a, uint32_t b) { return distance_between(a, b); });
}

std::vector<uint32_t> ParallelBuilder::select_for(uint32_t owner, std::span<const uint32_t> ids,
                                                  size_t M) const {
  // A list that already fits is returned in its existing order without computing a distance, so
  // callers can't assume the result is sorted.
  if (ids.size() <= M) return std::vector<uint32_t>(ids.begin(), ids.end());
  std::vector<Candidate> scored;
  scored.reserve(ids.size());
  for (uint32_t id : ids) scored.push_back({distance_between(owner, id), id});
  std::sort(scored.begin(), scored.end());
  std::vector<NodeDistance> pairs;
  pairs.reserve(scored.size());
  for (const auto& c : scored) pairs.emplace_back(c.node_id, c.distance);
  return select_with_distances(pairs, M);
}

// Adds the reverse link from `other` to `id`. The usual case is a cheap append that may exceed the
// final budget and only flags the node; the heuristic runs here only when the table has no room
// left.
void ParallelBuilder::connect(uint32_t other, size_t level, uint32_t id) {
  // A new node can be taller than the neighbour it chose, and a level the neighbour lacks has no
  // list to link from.
  if (!neighbors_->has_level(other, level)) return;
  if (neighbors_->contains(other, level, id)) return;
  const size_t budget = params_.m_for_level(level);
  std::unique_lock lock(neighbors_->lock(other, level));
  if (neighbors_->append_locked(other, level, id)) {
    const uint32_t count = neighbors_->count(other, level);
    lock.unlock();
    // The count was taken under the lock, right after the append. The flag covers the whole node,
    // not one level, so the later pass looks at each of its lists.
    if (count > budget) needs_pruning_.set(other);
    return;
  }
  // Full: shrink with the new id included, all under the lock so no concurrent link is lost.
  std::vector<uint32_t> list;
  neighbors_->read(other, level, list);
  // Repeated because the first look was made before the lock was held.
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(id);
  // The list is cut to the final budget rather than to its capacity, which leaves room for cheap
  // appends again. The new id competes like the others and may be dropped, leaving the link
  // one-way.
  const auto kept = select_for(other, list, budget);
  neighbors_->write_locked(other, level, kept.data(), kept.size());
}

void ParallelBuilder::maybe_update_entry_point(uint32_t id) {
  uint32_t ep = entry_point_.load();
  while (ep == kNoEntryPoint || levels_[ep] < levels_[id]) {
    // On failure the exchange reloads `ep`, so the loop compares levels again with whatever
    // another thread installed. Only a strictly taller node replaces the entry point; on a tie the
    // current one stays.
    if (entry_point_.compare_exchange_weak(ep, id)) return;
  }
}

// Links one node on each of its levels, from the top down. Its own ready bit is still unset, so in
// the parallel phase other threads skip it and it can't find itself through links it has just
// added.
void ParallelBuilder::insert_node(uint32_t id, bool use_ready_filter, Scratch& s) {
  const uint32_t ep = entry_point_.load();
  if (ep == kNoEntryPoint) throw HNSWError::empty_index();
  const float* query = vec(id);
  const float query_norm = norms_[id];
  const size_t level = levels_[id];

  s.entries.assign(1, ep);
  // Above the node's own level one nearest node is enough to steer the descent. With the entry
  // point on level 4 and the node on level 1, this covers levels 4, 3 and 2. It does nothing when
  // the node is at least as tall.
  for (size_t lc = levels_[ep]; lc > level; --lc) {
    search_layer_dispatch(query, query_norm, s.entries, 1, lc, use_ready_filter, s);
    s.entries.clear();
    for (const auto& c : s.results) s.entries.push_back(c.node_id);
  }
  // The test reads lc before decrementing it, so the body sees level, ..., 0 and the unsigned
  // counter ends the loop without running below zero.
  for (size_t lc = level + 1; lc-- > 0;) {
    search_layer_dispatch(query, query_norm, s.entries, params_.ef_construction, lc,
                          use_ready_filter, s);
    s.found.clear();
    for (const auto& c : s.results) s.found.emplace_back(c.node_id, c.distance);
    const auto chosen = select_with_distances(s.found, params_.m_for_level(lc));
    {
      std::lock_guard lock(neighbors_->lock(id, lc));
      // Overwriting the whole list loses no links, because nobody chooses this node as a neighbour
      // before it is ready. The lock is released before connect takes the neighbours' locks, so a
      // thread holds one list lock at a time.
      neighbors_->write_locked(id, lc, chosen.data(),
                               std::min(chosen.size(), neighbors_->capacity(lc)));
    }
    for (uint32_t other : chosen) connect(other, lc, id);
    // The next level starts from everything found here, not just the chosen links, which gives its
    // search a wider start.
    s.entries.clear();
    for (const auto& [n, d] : s.found) s.entries.push_back(n);
  }
}

void ParallelBuilder::prune_all_overflows() {
  std::vector<uint32_t> flagged;
  for (uint32_t i = 0; i < levels_.size(); ++i) {
    if (needs_pruning_.is_set(i)) flagged.push_back(i);
  }
  // Each flagged node goes to one task, and a list is read, reduced and rewritten under its own
  // lock. select_for reads only vectors, so it takes no second lock.
  auto prune = [&](uint32_t p) {
    std::vector<uint32_t> list;
    for (size_t level = 0; level <= levels_[p]; ++level) {
      const size_t budget = params_.m_for_level(level);
      std::lock_guard lock(neighbors_->lock(p, level));
      neighbors_->read(p, level, list);
      if (list.size() <= budget) continue;
      const auto kept = select_for(p, list, budget);
      neighbors_->write_locked(p, level, kept.data(), kept.size());
    }
  };
  run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, flagged.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) prune(flagged[i]);
                      });
  });
}

// Copies levels, vectors and lists into index storage in id order, so node i gets slot i.
// Neighbour ids carry over without translation for the same reason.
HNSWIndex ParallelBuilder::into_index() {
  // A quantized graph is built from the float vectors and stored as codes: the storage trains its
  // parameters on the first vectors and encodes the rest as they arrive.
  NodeStorage storage(dims_, params_.m, params_.max_level, quantize_);
  storage.reserve(levels_.size());
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < levels_.size(); ++i) {
    storage.allocate_node();
    try {
      storage.set_vector(i, std::span<const float>(vec(i), dims_));
    } catch (const std::runtime_error& e) {
      throw HNSWError::storage(e.what());
    }
    storage.set_slot(i, i);
    storage.set_level(i, levels_[i]);
    if (levels_[i] > 0) storage.allocate_upper_levels(i, levels_[i]);
    for (size_t level = 0; level <= levels_[i]; ++level) {
      neighbors_->read(i, level, list);
      const size_t budget = params_.m_for_level(level);
      // Lists within budget pass through as they are; a longer one is reduced before it reaches
      // the storage.
      if (list.size() > budget) list = select_for(i, list, budget);
      storage.set_neighbors_at_level(i, level, list);
    }
  }
  const uint32_t ep = entry_point_.load();
  return HNSWIndex::from_parts(std::move(storage),
                               ep == kNoEntryPoint ? std::nullopt : std::optional<uint32_t>(ep),
                               params_, metric_, rng_state_.load());
}

HNSWIndex ParallelBuilder::build() {
  allocate_all_nodes();
  const size_t n = levels_.size();
  const size_t prefix = std::min(n, kSequentialPrefix);
  Scratch& scratch = Scratch::for_this_thread();
  for (uint32_t i = 0; i < prefix; ++i) {
    // Declared afresh on each pass because a failed exchange overwrites it with the current entry
    // point. The exchange succeeds for node 0 alone, which has nothing to link to and so skips
    // insert_node.
    uint32_t none = kNoEntryPoint;
    if (entry_point_.compare_exchange_strong(none, i)) {
      ready_.set(i);
      continue;
    }
    insert_node(i, false, scratch);
    ready_.set(i);
    maybe_update_entry_point(i);
  }
  if (n > prefix) {
    run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(prefix, n, 16),
                        [&](const tbb::blocked_range<size_t>& r) {
                          Scratch& s = Scratch::for_this_thread();
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                            const auto id = static_cast<uint32_t>(i);
                            insert_node(id, true, s);
                            // The order matters: a filtered search drops unready entries, so an
                            // entry point published before its ready bit would leave other inserts
                            // with no results and therefore no links.
                            ready_.set(id);
                            maybe_update_entry_point(id);
                          }
                        });
    });
  }
  // The parallel loop has returned by now, so no thread is still setting pruning flags or
  // appending links.
  prune_all_overflows();
  return into_index();
}

namespace {

void check_build_inputs(const HNSWParams& params, Metric metric, bool use_quantization) {
  if (auto problem = params.validate()) throw HNSWError::invalid_params(*problem);
  if (use_quantization && metric != Metric::L2) {
    throw HNSWError::invalid_params("SQ8 quantization only supports L2 distance function");
  }
}

// A graph linked with SQ8 distances is built one insert after another into quantized storage.
HNSWIndex build_with_quantized_construction(size_t dimensions, const HNSWParams& params,
                                            const std::vector<float>& flat) {
  HNSWIndex index = HNSWIndex::create(dimensions, params, Metric::L2, /*quantized=*/true);
  const size_t n = dimensions == 0 ? 0 : flat.size() / dimensions;
  for (size_t i = 0; i < n; ++i) {
    index.insert(std::span<const float>(flat.data() + i * dimensions, dimensions));
  }
  return index;
}

// Rejects NaN and infinities up front, as a NaN would break the ordering that the heaps and sorts
// depend on.
void check_values(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) throw HNSWError::invalid_vector();
  }
}

}  // namespace

HNSWIndex build_parallel(size_t dimensions, const HNSWParams& params, Metric metric,
                         bool use_quantization, std::span<const std::vector<float>> vectors) {
  check_build_inputs(params, metric, use_quantization);
  // All vectors are checked before the flat copy is made, so a bad one late in the input costs no
  // build work.
  for (const auto& v : vectors) {
    if (v.size() != dimensions) throw HNSWError::dimension_mismatch(dimensions, v.size());
    check_values(v);
  }
  std::vector<float> flat;
  flat.reserve(vectors.size() * dimensions);
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  if (use_quantization && params.use_quantized_construction) {
    return build_with_quantized_construction(dimensions, params, flat);
  }
  return ParallelBuilder(dimensions, params, metric, std::move(flat), use_quantization).build();
}

HNSWIndex build_parallel_flat(size_t dimensions, const HNSWParams& params, Metric metric,
                              bool use_quantization, std::vector<float> flat) {
  check_build_inputs(params, metric, use_quantization);
  // Zero dimensions are accepted only with no data, and the conditional also keeps the modulo from
  // dividing by zero. For 10 floats at 4 dimensions the error reports 2, the length of the
  // incomplete last vector.
  if (dimensions == 0 ? !flat.empty() : flat.size() % dimensions != 0) {
    throw HNSWError::dimension_mismatch(dimensions, flat.size() % std::max<size_t>(dimensions, 1));
  }
  check_values(flat);
  if (use_quantization && params.use_quantized_construction) {
    return build_with_quantized_construction(dimensions, params, flat);
  }
  return ParallelBuilder(dimensions, params, metric, std::move(flat), use_quantization).build();
}

}  // namespace lorq::hnsw
