#include "vector/filter/filter.h"

#include <cmath>
#include <map>
#include <limits>
#include <string_view>

#include "vector/metadata/metadata_index.h"

namespace lorq {
namespace {

using Kind = Json::value_t;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The field's value when the metadata is an object holding that key.
const Json* field_of(const Json& metadata, const std::string& field) noexcept {
  if (!metadata.is_object()) return nullptr;
  const auto& object = metadata.get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

bool is_integer(Kind kind) { return kind == Kind::number_unsigned || kind == Kind::number_integer; }

double as_double(const Json& number) noexcept {
  switch (number.type()) {
    case Kind::number_unsigned:
      return static_cast<double>(number.get_ref<const Json::number_unsigned_t&>());
    case Kind::number_integer:
      return static_cast<double>(number.get_ref<const Json::number_integer_t&>());
    default:
      return number.get_ref<const Json::number_float_t&>();
  }
}

// Numeric leaves: false unless the field is present and a number.
template <typename Compare>
bool compare_field(const Json& metadata, const std::string& field, Compare compare) noexcept {
  const Json* value = field_of(metadata, field);
  return value != nullptr && value->is_number() && compare(as_double(*value));
}

bool integers_equal(const Json& a, const Json& b) noexcept {
  // Integers compare by value: the unsigned/signed tag only says how the value is held.
  const bool a_negative =
      a.type() == Kind::number_integer && a.get_ref<const Json::number_integer_t&>() < 0;
  const bool b_negative =
      b.type() == Kind::number_integer && b.get_ref<const Json::number_integer_t&>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) {
    return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
  }
  auto magnitude = [](const Json& v) -> uint64_t {
    return v.type() == Kind::number_unsigned
               ? v.get_ref<const Json::number_unsigned_t&>()
               : static_cast<uint64_t>(v.get_ref<const Json::number_integer_t&>());
  };
  return magnitude(a) == magnitude(b);
}

std::optional<FilterBitmap> nothing_or_miss(AbsentValues absent) {
  if (absent == AbsentValues::MatchNothing) return FilterBitmap{Roaring(), true};
  return std::nullopt;
}

// A field whose index is not of the kind a leaf needs: a field the index has never seen holds no
// scalar in any record; a field of another kind may hold unindexed values of the leaf's kind.
std::optional<FilterBitmap> other_kind_or_unknown(const MetadataIndex& index,
                                                  const std::string& field, AbsentValues absent) {
  if (index.get(field) == nullptr) return nothing_or_miss(absent);
  return std::nullopt;
}

// Below 2^53 in magnitude an integer converts to a double exactly, and no other integer converts
// to the same double: equal keys then mean equal integers.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// The slots holding a number equal to `value` as `json_equal` judges it. The index keys numbers by
// value, so the slots of the key are narrowed to those holding a number of the filter value's kind
// (5 never equals 5.0). Exact unless the key holds slots of unknown kind (decoded from the byte
// form) or the integer is too large for its key to tell it from its neighbours.
std::optional<FilterBitmap> numeric_equal_slots(const NumericIndex& numbers, const Json& value,
                                                AbsentValues absent) {
  const double key = as_double(value);
  Roaring slots = numbers.get_eq(key);
  if (slots.isEmpty()) return nothing_or_miss(absent);
  const bool integer = value.type() != Kind::number_float;
  const Roaring& same_kind = integer ? numbers.integer_slots() : numbers.float_slots();
  const Roaring& other_kind = integer ? numbers.float_slots() : numbers.integer_slots();
  // No integer converts to a fractional or infinite double: such a key holds floats only.
  const bool only_floats = !integer && (std::isinf(key) || std::trunc(key) != key);
  if (only_floats) return FilterBitmap{std::move(slots), true};
  const bool precise = !integer || std::fabs(key) < kExactIntegerLimit;
  // A field holding one kind of number only (the common case) needs no narrowing.
  const size_t values = numbers.value_count();
  if (same_kind.cardinality() == values) return FilterBitmap{std::move(slots), precise};
  if (other_kind.cardinality() == values) return FilterBitmap{Roaring(), true};
  const bool kinds_known =
      slots.and_cardinality(same_kind) + slots.and_cardinality(other_kind) == slots.cardinality();
  if (kinds_known) {
    slots &= same_kind;
    return FilterBitmap{std::move(slots), precise};
  }
  slots -= other_kind;
  return FilterBitmap{std::move(slots), false};
}

std::optional<FilterBitmap> exact(Roaring slots) { return FilterBitmap{std::move(slots), true}; }

std::optional<FilterBitmap> equal_slots(const MetadataIndex& index, const std::string& field,
                                        const Json& value, AbsentValues absent) {
  switch (value.type()) {
    case Kind::boolean: {
      const BooleanIndex* booleans = index.boolean_index(field);
      if (booleans == nullptr) return other_kind_or_unknown(index, field, absent);
      return exact(value.get<bool>() ? booleans->true_docs : booleans->false_docs);
    }
    case Kind::number_unsigned:
    case Kind::number_integer:
    case Kind::number_float: {
      const NumericIndex* numbers = index.numeric_index(field);
      if (numbers == nullptr) return other_kind_or_unknown(index, field, absent);
      return numeric_equal_slots(*numbers, value, absent);
    }
    case Kind::string: {
      const KeywordIndex* keywords = index.keyword_index(field);
      if (keywords == nullptr) return other_kind_or_unknown(index, field, absent);
      const Roaring* slots = keywords->get(value.get_ref<const std::string&>());
      if (slots == nullptr) return nothing_or_miss(absent);
      return exact(*slots);
    }
    default:
      return std::nullopt;  // null, arrays and objects are never indexed
  }
}

std::optional<FilterBitmap> range_slots(const MetadataIndex& index, const std::string& field,
                                        NumericBound lower, NumericBound upper,
                                        AbsentValues absent) {
  const NumericIndex* numbers = index.numeric_index(field);
  if (numbers == nullptr) return other_kind_or_unknown(index, field, absent);
  return exact(numbers->union_range(lower, upper));
}

struct BitmapEvaluator {
  const MetadataIndex& index;
  AbsentValues absent;

  std::optional<FilterBitmap> operator()(const MetadataFilter::Eq& f) const {
    return equal_slots(index, f.field, f.value, absent);
  }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Ne&) const { return std::nullopt; }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Contains&) const {
    return std::nullopt;
  }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Not&) const { return std::nullopt; }

  // A threshold no number can meet is answered without the index: NaN compares false with
  // everything, nothing is above +inf or below -inf.
  std::optional<FilterBitmap> operator()(const MetadataFilter::Gte& f) const {
    if (std::isnan(f.threshold)) return exact(Roaring());
    return range_slots(index, f.field, NumericBound::inclusive(f.threshold),
                       NumericBound::unbounded(), absent);
  }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Gt& f) const {
    if (std::isnan(f.threshold) || f.threshold == kInfinity) return exact(Roaring());
    return range_slots(index, f.field, NumericBound::exclusive(f.threshold),
                       NumericBound::unbounded(), absent);
  }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Lte& f) const {
    if (std::isnan(f.threshold)) return exact(Roaring());
    return range_slots(index, f.field, NumericBound::unbounded(),
                       NumericBound::inclusive(f.threshold), absent);
  }
  std::optional<FilterBitmap> operator()(const MetadataFilter::Lt& f) const {
    if (std::isnan(f.threshold) || f.threshold == -kInfinity) return exact(Roaring());
    return range_slots(index, f.field, NumericBound::unbounded(),
                       NumericBound::exclusive(f.threshold), absent);
  }

  // Answered only when every value is: a value the index cannot look up (null, array, object, a
  // kind the field does not index, and unless absent values match nothing, a value no indexed
  // record holds) may still match records.
  std::optional<FilterBitmap> operator()(const MetadataFilter::In& f) const {
    FilterBitmap out;
    for (const Json& value : f.values) {
      std::optional<FilterBitmap> part = equal_slots(index, f.field, value, absent);
      if (!part) return std::nullopt;
      out.slots |= part->slots;
      out.exact = out.exact && part->exact;
    }
    return out;
  }

  // Lower and upper bounds on one field, gathered from the range leaves of an And.
  struct FieldBounds {
    NumericBound lower = NumericBound::unbounded();
    NumericBound upper = NumericBound::unbounded();
    int leaves = 0;
  };

  // The tighter of two bounds on the same side (an exclusive bound beats an inclusive one at the
  // same value).
  static NumericBound tighter(NumericBound a, NumericBound b, bool lower) {
    if (a.kind == NumericBound::Kind::Unbounded) return b;
    if (b.kind == NumericBound::Kind::Unbounded) return a;
    if (a.value != b.value) return (a.value > b.value) == lower ? a : b;
    return a.kind == NumericBound::Kind::Exclusive ? a : b;
  }

  // Collects a non-NaN range leaf into `bounds`; false for every other kind of child.
  static bool collect_range(const MetadataFilter& child,
                            std::map<std::string, FieldBounds>& bounds) {
    return std::visit(
        [&](const auto& leaf) {
          using T = std::decay_t<decltype(leaf)>;
          constexpr bool is_lower =
              std::is_same_v<T, MetadataFilter::Gte> || std::is_same_v<T, MetadataFilter::Gt>;
          constexpr bool is_upper =
              std::is_same_v<T, MetadataFilter::Lte> || std::is_same_v<T, MetadataFilter::Lt>;
          if constexpr (is_lower || is_upper) {
            if (std::isnan(leaf.threshold)) return false;
            constexpr bool inclusive =
                std::is_same_v<T, MetadataFilter::Gte> || std::is_same_v<T, MetadataFilter::Lte>;
            const NumericBound bound = inclusive ? NumericBound::inclusive(leaf.threshold)
                                                 : NumericBound::exclusive(leaf.threshold);
            FieldBounds& b = bounds[leaf.field];
            if (is_lower) b.lower = tighter(b.lower, bound, true);
            if (is_upper) b.upper = tighter(b.upper, bound, false);
            ++b.leaves;
            return true;
          } else {
            return false;
          }
        },
        child.node());
  }

  std::optional<FilterBitmap> operator()(const MetadataFilter::And& f) const {
    // An empty And matches every record, which the index cannot list.
    if (f.children.empty()) return std::nullopt;
    // Range leaves on one field become one range look-up, so that a two-sided range costs what
    // its answer costs rather than a union over everything on each side.
    std::map<std::string, FieldBounds> bounds;
    for (const MetadataFilter& child : f.children) collect_range(child, bounds);
    std::vector<std::optional<FilterBitmap>> parts;
    for (const auto& [field, b] : bounds) {
      if (b.leaves == 1) continue;  // evaluated below with its own infinity rules
      parts.push_back(range_slots(index, field, b.lower, b.upper, absent));
    }
    for (const MetadataFilter& child : f.children) {
      bool merged = false;
      std::visit(
          [&](const auto& leaf) {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, MetadataFilter::Gte> ||
                          std::is_same_v<T, MetadataFilter::Gt> ||
                          std::is_same_v<T, MetadataFilter::Lte> ||
                          std::is_same_v<T, MetadataFilter::Lt>) {
              auto it = bounds.find(leaf.field);
              merged = !std::isnan(leaf.threshold) && it != bounds.end() && it->second.leaves > 1;
            }
          },
          child.node());
      if (!merged) parts.push_back(child.evaluate_bitmap(index, absent));
    }
    std::optional<FilterBitmap> out;
    for (std::optional<FilterBitmap>& part : parts) {
      if (!part) return std::nullopt;
      if (!out) {
        out = std::move(part);
      } else {
        out->slots &= part->slots;
        out->exact = out->exact && part->exact;
      }
      // Nothing can match once a superset of the answer is empty.
      if (out->slots.isEmpty()) return exact(Roaring());
    }
    return out;
  }

  std::optional<FilterBitmap> operator()(const MetadataFilter::Or& f) const {
    FilterBitmap out;
    for (const MetadataFilter& child : f.children) {
      std::optional<FilterBitmap> part = child.evaluate_bitmap(index, absent);
      if (!part) return std::nullopt;
      out.slots |= part->slots;
      out.exact = out.exact && part->exact;
    }
    return out;
  }
};

}  // namespace

bool json_equal(const Json& a, const Json& b) noexcept {
  const Kind ka = a.type();
  const Kind kb = b.type();
  if (is_integer(ka) && is_integer(kb)) return integers_equal(a, b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.get_ref<const Json::boolean_t&>() == b.get_ref<const Json::boolean_t&>();
    case Kind::number_float:
      return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
    case Kind::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Kind::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      // Both maps are ordered by key, so equal objects line up entry by entry.
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      }
      return true;
    }
    case Kind::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;
  }
}

MetadataFilter::Not::~Not() {
  // A chain of Not nodes is taken apart link by link, so that its length costs no stack.
  std::unique_ptr<MetadataFilter> next = std::move(child_);
  while (next) {
    auto* inner = std::get_if<Not>(&next->node_);
    if (inner == nullptr) break;
    std::unique_ptr<MetadataFilter> rest = std::move(inner->child_);
    next = std::move(rest);
  }
}

bool MetadataFilter::matches(const Json& metadata) const noexcept {
  // A chain of Not nodes is unwound in a loop.
  const MetadataFilter* node = this;
  bool negate = false;
  while (const auto* n = std::get_if<Not>(&node->node_)) {
    node = &n->child();
    negate = !negate;
  }
  const bool result = std::visit(
      [&metadata](const auto& f) noexcept -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Eq>) {
          const Json* value = field_of(metadata, f.field);
          return value != nullptr && json_equal(*value, f.value);
        } else if constexpr (std::is_same_v<T, Ne>) {
          const Json* value = field_of(metadata, f.field);
          return value == nullptr || !json_equal(*value, f.value);
        } else if constexpr (std::is_same_v<T, Gte>) {
          return compare_field(metadata, f.field, [&](double x) { return x >= f.threshold; });
        } else if constexpr (std::is_same_v<T, Lt>) {
          return compare_field(metadata, f.field, [&](double x) { return x < f.threshold; });
        } else if constexpr (std::is_same_v<T, Gt>) {
          return compare_field(metadata, f.field, [&](double x) { return x > f.threshold; });
        } else if constexpr (std::is_same_v<T, Lte>) {
          return compare_field(metadata, f.field, [&](double x) { return x <= f.threshold; });
        } else if constexpr (std::is_same_v<T, In>) {
          const Json* value = field_of(metadata, f.field);
          if (value == nullptr) return false;
          for (const Json& candidate : f.values) {
            if (json_equal(*value, candidate)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Contains>) {
          const Json* value = field_of(metadata, f.field);
          return value != nullptr && value->is_string() &&
                 std::string_view(value->get_ref<const std::string&>()).find(f.needle) !=
                     std::string_view::npos;
        } else if constexpr (std::is_same_v<T, And>) {
          for (const MetadataFilter& child : f.children) {
            if (!child.matches(metadata)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Or>) {
          for (const MetadataFilter& child : f.children) {
            if (child.matches(metadata)) return true;
          }
          return false;
        } else {
          static_assert(std::is_same_v<T, Not>);
          return false;  // unreachable: Not chains were unwound above
        }
      },
      node->node_);
  return result != negate;
}

std::optional<FilterBitmap> MetadataFilter::evaluate_bitmap(const MetadataIndex& index,
                                                            AbsentValues absent) const {
  return std::visit(BitmapEvaluator{index, absent}, node_);
}

}  // namespace lorq
