// MetadataFilter: the filter expression tree over the top-level fields of a record's metadata,
// evaluated per record (`matches`) or for many records at once against the field index
// (`evaluate_bitmap`).
//
// A built filter is immutable; evaluation is const and lock-free, so one filter may be shared by
// many search threads. Chains of Not are matched and destroyed without recursion; And/Or nesting
// recurses (filters parsed from Python are at most 256 levels deep).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "vector/store/record_store.h"

namespace lorq {

class MetadataIndex;

// What an equality or range leaf answers when the index holds no slot for its value.
enum class AbsentValues {
  // The index cannot answer; the caller evaluates `matches` record by record.
  Miss,
  // Nothing matches. Sound for an index that holds every live record's metadata, as the store's
  // does: a field's kind fixes which values the index holds (every string of a keyword field, every
  // number of a numeric field, every boolean of a boolean field, and no scalar at all of a field it
  // has never seen), so a value of that kind missing from it is held by no record.
  MatchNothing,
};

// The field index's answer to a whole filter.
struct FilterBitmap {
  Roaring slots;
  // true: `slots` is exactly the set of slots whose metadata matches the filter.
  // false: `slots` is a superset of that set (the index keys numbers by value, so the integer 5 and
  // the float 5.0 share a key; slots whose kind of number is not known, or integers beyond 2^53,
  // need their record read); keep a slot only when `matches` holds for its metadata.
  bool exact = true;
};

class MetadataFilter {
 public:
  // Leaves. Field names are exact top-level keys; a dot has no meaning.
  struct Eq {
    std::string field;
    Json value;
  };
  struct Ne {
    std::string field;
    Json value;
  };
  struct Gte {
    std::string field;
    double threshold;
  };
  struct Lt {
    std::string field;
    double threshold;
  };
  struct Gt {
    std::string field;
    double threshold;
  };
  struct Lte {
    std::string field;
    double threshold;
  };
  struct In {
    std::string field;
    std::vector<Json> values;
  };
  struct Contains {
    std::string field;
    std::string needle;
  };
  // Combinators.
  struct And {
    std::vector<MetadataFilter> children;
  };
  struct Or {
    std::vector<MetadataFilter> children;
  };
  class Not {
   public:
    // The negation of `child`. A named factory rather than a constructor: `Not(x)` with x itself
    // a Not would pick the copy constructor instead of wrapping x.
    static Not of(MetadataFilter child);
    Not(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(const Not& other);
    Not& operator=(Not&&) noexcept = default;
    ~Not();
    const MetadataFilter& child() const { return *child_; }

   private:
    explicit Not(std::unique_ptr<MetadataFilter> child) : child_(std::move(child)) {}
    std::unique_ptr<MetadataFilter> child_;
  };

  using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  // Implicit on purpose: a node is a filter (`MetadataFilter f = MetadataFilter::Eq{"x", 1};`).
  MetadataFilter(Eq node) : node_(std::move(node)) {}
  MetadataFilter(Ne node) : node_(std::move(node)) {}
  MetadataFilter(Gte node) : node_(std::move(node)) {}
  MetadataFilter(Lt node) : node_(std::move(node)) {}
  MetadataFilter(Gt node) : node_(std::move(node)) {}
  MetadataFilter(Lte node) : node_(std::move(node)) {}
  MetadataFilter(In node) : node_(std::move(node)) {}
  MetadataFilter(Contains node) : node_(std::move(node)) {}
  MetadataFilter(And node) : node_(std::move(node)) {}
  MetadataFilter(Or node) : node_(std::move(node)) {}
  MetadataFilter(Not node) : node_(std::move(node)) {}

  const Node& node() const { return node_; }

  // Evaluates against one record's metadata. Metadata that is not an object has no fields.
  // Never throws and never allocates.
  bool matches(const Json& metadata) const noexcept;

  // Answers the filter from the field index, or nullopt when the index cannot answer it (the
  // caller then evaluates `matches` per record). The bitmap is owned: it stays valid after the
  // index's lock is released. An answer that is not exact must be confirmed slot by slot; see
  // `confirm` and `evaluate_exact_bitmap`.
  std::optional<FilterBitmap> evaluate_bitmap(const MetadataIndex& index,
                                              AbsentValues absent = AbsentValues::Miss) const;

  // The slots of `candidates` whose metadata matches. `metadata_of(slot)` returns the record's
  // metadata, or nullptr for a slot whose record is gone or has none (such a slot is dropped).
  template <typename MetadataOf>
  Roaring confirm(const Roaring& candidates, MetadataOf&& metadata_of) const;

  // `evaluate_bitmap` with candidates already confirmed: nullopt when the index cannot answer,
  // otherwise exactly the matching slots. Runs `matches` only for inexact answers.
  template <typename MetadataOf>
  std::optional<Roaring> evaluate_exact_bitmap(const MetadataIndex& index, MetadataOf&& metadata_of,
                                               AbsentValues absent = AbsentValues::Miss) const;

 private:
  Node node_;
};

// JSON equality as filters see it: same kind and same value; an integer never equals a floating
// number (5 is not 5.0), integers compare by value whatever their signedness, objects and arrays
// compare structurally.
bool json_equal(const Json& a, const Json& b) noexcept;

inline MetadataFilter::Not MetadataFilter::Not::of(MetadataFilter child) {
  return Not(std::make_unique<MetadataFilter>(std::move(child)));
}
inline MetadataFilter::Not::Not(const Not& other)
    : child_(std::make_unique<MetadataFilter>(*other.child_)) {}
inline MetadataFilter::Not& MetadataFilter::Not::operator=(const Not& other) {
  if (this != &other) child_ = std::make_unique<MetadataFilter>(*other.child_);
  return *this;
}

template <typename MetadataOf>
Roaring MetadataFilter::confirm(const Roaring& candidates, MetadataOf&& metadata_of) const {
  Roaring out;
  for (const uint32_t slot : candidates) {
    const Json* metadata = metadata_of(slot);
    if (metadata != nullptr && matches(*metadata)) out.add(slot);
  }
  return out;
}

template <typename MetadataOf>
std::optional<Roaring> MetadataFilter::evaluate_exact_bitmap(const MetadataIndex& index,
                                                             MetadataOf&& metadata_of,
                                                             AbsentValues absent) const {
  std::optional<FilterBitmap> answer = evaluate_bitmap(index, absent);
  if (!answer) return std::nullopt;
  if (answer->exact) return std::move(answer->slots);
  return confirm(answer->slots, metadata_of);
}

}  // namespace lorq
