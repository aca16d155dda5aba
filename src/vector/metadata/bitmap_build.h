// Building Roaring bitmaps of many slots at once.
//
// `Roaring::addMany` inserts value by value (several nanoseconds each, and array containers are
// converted to bitsets on the way). These builders write the bitmap in Roaring's portable layout
// (array containers up to 4,096 values, bitset containers above, no run containers: the container
// choice `add` makes) and read it back, which costs little more than a copy.
#pragma once

#include <cstdint>
#include <span>

#include <roaring/roaring.hh>

namespace lorq {

// The bitmap of slots given in strictly ascending order.
Roaring bitmap_from_sorted(std::span<const uint32_t> slots);

// The bitmap of the set bits of `words`: bit b of words[w] stands for slot 64 * w + b.
Roaring bitmap_from_words(std::span<const uint64_t> words);

}  // namespace lorq
