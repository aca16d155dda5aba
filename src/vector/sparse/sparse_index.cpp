#include "vector/sparse/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/encoding.h"
#include "util/error.h"

namespace lorq::sparse {
namespace {

// ---- ranking ----

// A (score, slot) pair as one integer whose unsigned order is the ranking: the score's bits mapped
// to the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN) above the slot.
uint64_t rank_key(float score, uint32_t slot) {
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  const uint32_t ordered = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
  return (static_cast<uint64_t>(ordered) << 32) | slot;
}

SparseHit hit_of(uint64_t key) {
  const auto ordered = static_cast<uint32_t>(key >> 32);
  const uint32_t bits = (ordered & 0x80000000u) ? ordered & 0x7FFFFFFFu : ~ordered;
  return {static_cast<uint32_t>(key), std::bit_cast<float>(bits)};
}

// The k best of the pairs pushed: a min-heap of at most k keys, so that the weakest is the one
// dropped when a better pair comes.
class TopK {
 public:
  TopK(size_t k, size_t candidates) : k_(k) { heap_.reserve(std::min(k, candidates)); }

  void push(uint32_t slot, float score) {
    const uint64_t key = rank_key(score, slot);
    if (heap_.size() < k_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (k_ > 0 && key > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }

  std::vector<SparseHit> take() {
    std::sort(heap_.begin(), heap_.end(), std::greater<>());
    std::vector<SparseHit> hits;
    hits.reserve(heap_.size());
    for (const uint64_t key : heap_) hits.push_back(hit_of(key));
    return hits;
  }

 private:
  size_t k_;
  std::vector<uint64_t> heap_;
};

// ---- score accumulation ----

// A slot's running score. `mark` says which query last touched it, so the array never needs
// clearing: a slot whose mark is not the current query's has no score yet. A zero score cannot
// stand for "untouched", since zero-weight dimensions give real results of 0.
struct Accumulator {
  float score;
  uint32_t mark;
};

// A thread's score array, indexed by slot, and the slots the current query touched.
struct Scratch {
  std::vector<Accumulator> slots;
  std::vector<uint32_t> touched;
  uint32_t mark = 0;

  // Starts a query over slots below `bound`. Returns the mark of its scored slots; the mark after
  // it flags the slots a filter refused, so that the filter is asked once per slot and query.
  uint32_t begin(size_t bound) {
    if (slots.size() < bound) slots.resize(bound, Accumulator{0.0f, 0});
    touched.clear();
    if (mark >= UINT32_MAX - 2) {
      for (Accumulator& slot : slots) slot.mark = 0;
      mark = 0;
    }
    mark += 2;
    return mark;
  }
};

thread_local Scratch scratch;

// A thread's arrays for sweeping queries: a score and a seen flag per slot, all zero between
// queries.
struct Sweep {
  std::vector<float> scores;
  std::vector<uint8_t> seen;
};

thread_local Sweep sweep;

// A query sweeps when its posting lists hold at least one element per this many slots.
constexpr uint64_t kSweepShare = 4;

// A score array up to this many slots (8 bytes each) is always fine; past it, only while it stays
// within a few times the postings themselves.
constexpr uint64_t kDenseScoreSlots = 1u << 16;
constexpr uint64_t kDenseSlotsPerPosting = 4;

// ---- encoding ----

// The fewest bytes each item of a sequence can take, for checking decoded counts.
constexpr size_t kPostingListMinBytes = 2;     // dimension, element count
constexpr size_t kPostingElementMinBytes = 5;  // slot, f32 weight
constexpr size_t kVectorMinBytes = 3;          // slot, indices count, values count
constexpr size_t kIndexMinBytes = 1;
constexpr size_t kValueBytes = 4;

std::string corrupted(const std::string& what) { return "Corrupted SparseIndex: " + what; }

std::string bad_vector(uint32_t slot, const char* problem) {
  return corrupted("vector at slot " + std::to_string(slot) + " has " + problem);
}

// Why a decoded vector breaks the SparseVector invariants, or empty when it does not.
std::string vector_problem(uint32_t slot, const std::vector<uint32_t>& indices,
                           const std::vector<float>& values) {
  if (indices.size() != values.size()) return bad_vector(slot, "mismatched lengths");
  for (size_t i = 1; i < indices.size(); ++i) {
    if (indices[i - 1] >= indices[i]) return bad_vector(slot, "unsorted indices");
  }
  for (const float value : values) {
    if (!std::isfinite(value)) return bad_vector(slot, "non-finite weight");
  }
  return {};
}

// Whether some slot occurs twice in the list. The encoder writes slots ascending, which is checked
// in one pass; any other order is sorted first.
bool repeats_a_slot(const std::vector<uint32_t>& slots) {
  if (std::adjacent_find(slots.begin(), slots.end(), std::greater_equal<>()) == slots.end()) {
    return false;
  }
  std::vector<uint32_t> sorted = slots;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

std::vector<SparseHit> top_k_from_scores(const std::unordered_map<uint32_t, float>& scores,
                                         size_t k) {
  TopK top(k, scores.size());
  for (const auto& [slot, score] : scores) top.push(slot, score);
  return top.take();
}

const SparseVector* SparseIndex::get(uint32_t slot) const {
  const auto it = vectors_.find(slot);
  return it == vectors_.end() ? nullptr : &it->second.vector;
}

void SparseIndex::insert(uint32_t slot, const SparseVector& vector) {
  remove(slot);
  const auto& indices = vector.indices();
  const auto& values = vector.values();
  Stored stored{vector, {}};
  if (positioned_) stored.positions.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    PostingList& list = postings_[indices[i]];
    if (positioned_) stored.positions.push_back(static_cast<uint32_t>(list.slots.size()));
    list.slots.push_back(slot);
    list.weights.push_back(values[i]);
  }
  if (!indices.empty()) slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{slot} + 1);
  posting_count_ += indices.size();
  vectors_.emplace(slot, std::move(stored));
}

void SparseIndex::take_out(PostingList& list, uint32_t dimension, uint32_t position) {
  const size_t last = list.slots.size() - 1;
  if (position != last) {
    const uint32_t moved = list.slots[last];
    list.slots[position] = moved;
    list.weights[position] = list.weights[last];
    if (positioned_) {
      Stored& other = vectors_.at(moved);
      const auto& indices = other.vector.indices();
      const auto pair = std::lower_bound(indices.begin(), indices.end(), dimension);
      other.positions[pair - indices.begin()] = position;
    }
  }
  list.slots.pop_back();
  list.weights.pop_back();
  --posting_count_;
}

void SparseIndex::remove(uint32_t slot) {
  const auto node = vectors_.extract(slot);
  if (node.empty()) return;
  const Stored& stored = node.mapped();
  const auto& indices = stored.vector.indices();
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto it = postings_.find(indices[i]);
    if (it == postings_.end()) continue;
    PostingList& list = it->second;
    if (positioned_) {
      take_out(list, indices[i], stored.positions[i]);
    } else {
      // Without positions the slot may even be in the list twice (a stray decoded element and
      // one added since), and every occurrence goes.
      for (size_t position = list.slots.size(); position-- > 0;) {
        if (list.slots[position] == slot) {
          take_out(list, indices[i], static_cast<uint32_t>(position));
        }
      }
    }
    if (list.slots.empty()) postings_.erase(it);
  }
}

void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  if (old_slot == new_slot || !vectors_.contains(old_slot)) return;
  if (vectors_.contains(new_slot)) {
    throw std::logic_error("SparseIndex::remap_slot: the new slot already holds a vector");
  }
  auto node = vectors_.extract(old_slot);
  const Stored& stored = node.mapped();
  const auto& indices = stored.vector.indices();
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto it = postings_.find(indices[i]);
    if (it == postings_.end()) continue;
    auto& slots = it->second.slots;
    if (positioned_) {
      slots[stored.positions[i]] = new_slot;
    } else if (const auto element = std::find(slots.begin(), slots.end(), old_slot);
               element != slots.end()) {
      *element = new_slot;
    }
  }
  if (!indices.empty()) slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{new_slot} + 1);
  node.key() = new_slot;
  vectors_.insert(std::move(node));
}

void SparseIndex::compact(const std::unordered_map<uint32_t, uint32_t>& new_slot_of) {
  // The vectors that stay, as (new slot, old slot), checked before anything changes.
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  moves.reserve(vectors_.size());
  for (const auto& [slot, stored] : vectors_) {
    const auto it = new_slot_of.find(slot);
    if (it != new_slot_of.end()) moves.emplace_back(it->second, slot);
  }
  std::sort(moves.begin(), moves.end());
  const auto same_target = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (std::adjacent_find(moves.begin(), moves.end(), same_target) != moves.end()) {
    throw std::logic_error("SparseIndex::compact: two vectors map to one slot");
  }

  std::unordered_map<uint32_t, PostingList> postings;
  postings.reserve(postings_.size());
  for (const auto& [dimension, list] : postings_) {
    PostingList kept;
    for (size_t i = 0; i < list.slots.size(); ++i) {
      const auto it = new_slot_of.find(list.slots[i]);
      if (it == new_slot_of.end()) continue;
      kept.slots.push_back(it->second);
      kept.weights.push_back(list.weights[i]);
    }
    if (!kept.slots.empty()) postings.emplace(dimension, std::move(kept));
  }
  std::unordered_map<uint32_t, Stored> vectors;
  vectors.reserve(moves.size());
  for (const auto& [new_slot, old_slot] : moves) {
    vectors.emplace(new_slot, std::move(vectors_.at(old_slot)));
  }
  postings_ = std::move(postings);
  vectors_ = std::move(vectors);
  recount();
  // Filtering kept every list's order but moved elements; a decoded index whose stray elements
  // were all dropped becomes positioned here.
  positioned_ = locate_postings();
}

bool SparseIndex::locate_postings() {
  uint64_t pairs = 0;
  for (auto& [slot, stored] : vectors_) {
    stored.positions.assign(stored.vector.size(), 0);
    pairs += stored.vector.size();
  }
  // With no slot twice in a list and one list per dimension, every element is a distinct
  // (dimension, slot): if each is a stored pair and there are as many as pairs, each pair has one.
  bool matched = pairs == posting_count_;
  for (auto list = postings_.begin(); matched && list != postings_.end(); ++list) {
    const uint32_t dimension = list->first;
    const auto& slots = list->second.slots;
    for (size_t position = 0; matched && position < slots.size(); ++position) {
      const auto stored = vectors_.find(slots[position]);
      if (stored == vectors_.end()) {
        matched = false;
        break;
      }
      const auto& indices = stored->second.vector.indices();
      const auto pair = std::lower_bound(indices.begin(), indices.end(), dimension);
      matched = pair != indices.end() && *pair == dimension;
      if (matched)
        stored->second.positions[pair - indices.begin()] = static_cast<uint32_t>(position);
    }
  }
  if (!matched) {
    for (auto& [slot, stored] : vectors_) stored.positions = {};
  }
  return matched;
}

void SparseIndex::recount() {
  slot_bound_ = 0;
  posting_count_ = 0;
  for (const auto& [dimension, list] : postings_) {
    for (const uint32_t slot : list.slots)
      slot_bound_ = std::max<uint64_t>(slot_bound_, slot + 1ull);
    posting_count_ += list.slots.size();
  }
}

// ---- search ----

template <typename Add>
void SparseIndex::for_each_product(const SparseVector& query, Add&& add) const {
  const auto& dimensions = query.indices();
  const auto& weights = query.values();
  const size_t n = std::min(dimensions.size(), weights.size());
  for (size_t i = 0; i < n; ++i) {
    const auto it = postings_.find(dimensions[i]);
    if (it == postings_.end()) continue;
    const float query_weight = weights[i];
    const uint32_t* slots = it->second.slots.data();
    const float* element_weights = it->second.weights.data();
    const size_t length = it->second.slots.size();
    for (size_t j = 0; j < length; ++j) add(slots[j], element_weights[j] * query_weight);
  }
}

bool SparseIndex::dense_scores() const {
  return slot_bound_ <= std::max(kDenseScoreSlots, kDenseSlotsPerPosting * posting_count_);
}

std::vector<SparseHit> SparseIndex::search_slots(const SparseVector& query, size_t k,
                                                 const Roaring* allowed) const {
  if (k == 0 || vectors_.empty()) return {};
  const auto admits = [&](uint32_t slot) { return allowed == nullptr || allowed->contains(slot); };
  if (dense_scores()) {
    // A query whose lists reach a good share of the slots sweeps: every product is added without
    // a test, and one pass over the slots (or the allowed ones) then picks the best.
    uint64_t reach = 0;
    const auto& dimensions = query.indices();
    for (size_t i = 0; i < std::min(dimensions.size(), query.values().size()); ++i) {
      if (const auto it = postings_.find(dimensions[i]); it != postings_.end()) {
        reach += it->second.slots.size();
      }
    }
    if (reach * kSweepShare >= slot_bound_) return sweep_slots(query, k, allowed);

    const uint32_t scored = scratch.begin(slot_bound_);
    const uint32_t refused = scored + 1;
    Accumulator* accumulators = scratch.slots.data();
    std::vector<uint32_t>& touched = scratch.touched;
    for_each_product(query, [&](uint32_t slot, float product) {
      Accumulator& accumulator = accumulators[slot];
      if (accumulator.mark != scored) {
        if (accumulator.mark == refused) return;
        if (!admits(slot)) {
          accumulator.mark = refused;
          return;
        }
        accumulator = {0.0f, scored};
        touched.push_back(slot);
      }
      accumulator.score += product;
    });
    TopK top(k, touched.size());
    for (const uint32_t slot : touched) top.push(slot, accumulators[slot].score);
    return top.take();
  }
  // Slots too far apart for an array: the same in a map, whose entries start at 0 for a slot
  // `allowed` admits and are absent from the scores for one it refuses.
  std::unordered_map<uint32_t, std::optional<float>> scores;
  for_each_product(query, [&](uint32_t slot, float product) {
    auto [entry, first] = scores.try_emplace(slot);
    if (first && admits(slot)) entry->second = 0.0f;
    if (entry->second) *entry->second += product;
  });
  TopK top(k, scores.size());
  for (const auto& [slot, score] : scores) {
    if (score) top.push(slot, *score);
  }
  return top.take();
}

std::vector<SparseHit> SparseIndex::sweep_slots(const SparseVector& query, size_t k,
                                                const Roaring* allowed) const {
  std::vector<float>& scores = sweep.scores;
  std::vector<uint8_t>& seen = sweep.seen;
  if (scores.size() < slot_bound_) {
    scores.resize(slot_bound_, 0.0f);
    seen.resize(slot_bound_, 0);
  }
  // Both arrays are all zero between queries, whatever happens in this one.
  struct Clear {
    std::vector<float>& scores;
    std::vector<uint8_t>& seen;
    size_t bound;
    ~Clear() {
      std::fill(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(bound), 0.0f);
      std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(bound), 0);
    }
  } clear{scores, seen, static_cast<size_t>(slot_bound_)};
  float* score = scores.data();
  uint8_t* hit = seen.data();
  for_each_product(query, [&](uint32_t slot, float product) {
    score[slot] += product;
    hit[slot] = 1;
  });
  TopK top(k, k);
  if (allowed != nullptr) {
    for (const uint32_t slot : *allowed) {
      if (slot >= slot_bound_) break;
      if (hit[slot]) top.push(slot, score[slot]);
    }
  } else {
    for (uint32_t slot = 0; slot < slot_bound_; ++slot) {
      if (hit[slot]) top.push(slot, score[slot]);
    }
  }
  return top.take();
}

std::vector<SparseHit> SparseIndex::search(const SparseVector& query, size_t k) const {
  return search_slots(query, k, nullptr);
}

std::vector<SparseHit> SparseIndex::search_with_bitmap(const SparseVector& query, size_t k,
                                                       const Roaring& allowed) const {
  if (allowed.isEmpty()) return {};
  return search_slots(query, k, &allowed);
}

// ---- encoding ----

std::vector<uint8_t> SparseIndex::to_bytes() const {
  CompactWriter out;
  std::vector<uint32_t> dimensions;
  dimensions.reserve(postings_.size());
  for (const auto& [dimension, list] : postings_) dimensions.push_back(dimension);
  std::sort(dimensions.begin(), dimensions.end());
  out.varint(dimensions.size());
  std::vector<std::pair<uint32_t, float>> elements;
  for (const uint32_t dimension : dimensions) {
    const PostingList& list = postings_.at(dimension);
    elements.clear();
    for (size_t i = 0; i < list.slots.size(); ++i)
      elements.emplace_back(list.slots[i], list.weights[i]);
    std::sort(elements.begin(), elements.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.varint(dimension);
    out.varint(elements.size());
    for (const auto& [slot, weight] : elements) {
      out.varint(slot);
      out.f32(weight);
    }
  }

  std::vector<uint32_t> slots;
  slots.reserve(vectors_.size());
  for (const auto& [slot, stored] : vectors_) slots.push_back(slot);
  std::sort(slots.begin(), slots.end());
  out.varint(slots.size());
  for (const uint32_t slot : slots) {
    const SparseVector& vector = vectors_.at(slot).vector;
    out.varint(slot);
    out.varint(vector.indices().size());
    for (const uint32_t index : vector.indices()) out.varint(index);
    out.varint(vector.values().size());
    for (const float value : vector.values()) out.f32(value);
  }
  out.varint(vectors_.size());
  return out.take();
}

SparseIndex SparseIndex::from_bytes(std::span<const uint8_t> bytes) {
  // Beyond the vectors' own checks, the decoded index must hold what insert guarantees and the
  // searches rely on: a slot at most once in a posting list (or its score counts a dimension
  // twice), one list per dimension and one vector per slot (or the map silently keeps one of
  // them), and finite posting weights (a NaN score has no place in a ranking). A blob breaking
  // them is refused rather than loaded into an index whose results would be quietly wrong.
  // Problems are reported once the whole blob has decoded: undecodable data first, then the
  // first bad vector, then the first broken invariant.
  SparseIndex index;
  std::string vector_error;
  std::string invariant_error;
  const auto note = [](std::string& error, std::string problem) {
    if (error.empty()) error = std::move(problem);
  };
  try {
    CompactReader in(bytes);
    const size_t list_count = in.count(kPostingListMinBytes);
    index.postings_.reserve(list_count);
    for (size_t l = 0; l < list_count; ++l) {
      const uint32_t dimension = in.varint_u32();
      PostingList list;
      const size_t length = in.count(kPostingElementMinBytes);
      list.slots.reserve(length);
      list.weights.reserve(length);
      for (size_t i = 0; i < length; ++i) {
        list.slots.push_back(in.varint_u32());
        list.weights.push_back(in.f32());
        if (!std::isfinite(list.weights.back())) {
          note(invariant_error, corrupted("posting list of dimension " + std::to_string(dimension) +
                                          " has non-finite weight"));
        }
      }
      if (repeats_a_slot(list.slots)) {
        note(invariant_error, corrupted("posting list of dimension " + std::to_string(dimension) +
                                        " names a slot twice"));
      }
      if (!index.postings_.emplace(dimension, std::move(list)).second) {
        note(invariant_error,
             corrupted("dimension " + std::to_string(dimension) + " has two posting lists"));
      }
    }

    const size_t vector_count = in.count(kVectorMinBytes);
    index.vectors_.reserve(vector_count);
    for (size_t v = 0; v < vector_count; ++v) {
      const uint32_t slot = in.varint_u32();
      std::vector<uint32_t> indices(in.count(kIndexMinBytes));
      for (uint32_t& dimension : indices) dimension = in.varint_u32();
      std::vector<float> values(in.count(kValueBytes));
      for (float& value : values) value = in.f32();
      std::string problem = vector_problem(slot, indices, values);
      if (!problem.empty()) {
        note(vector_error, std::move(problem));
      } else if (!index.vectors_
                      .try_emplace(slot,
                                   Stored{SparseVector(std::move(indices), std::move(values)), {}})
                      .second) {
        note(invariant_error, corrupted("slot " + std::to_string(slot) + " has two vectors"));
      }
    }
    in.varint_u64();  // the stored count, not trusted: len() counts the vectors
  } catch (const DecodeError& e) {
    throw SparseError(std::string("SparseIndex deserialize: ") + e.what());
  }
  if (!vector_error.empty()) throw SparseError(vector_error);
  if (!invariant_error.empty()) throw SparseError(invariant_error);
  index.recount();
  index.positioned_ = index.locate_postings();
  return index;
}

}  // namespace lorq::sparse
