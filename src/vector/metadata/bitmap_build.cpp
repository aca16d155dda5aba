/*
 * Builds a Roaring bitmap by writing its serialized form into a per-thread buffer and letting the
 * library read it back. Both builders first split the input into chunks of 65,536 slots and count
 * each one, then layout() writes the header and fixes where each container's data goes, and last
 * the builders fill in that data. Sizes and offsets follow from the cardinalities alone, so the
 * counts must match the values written afterwards.
 */
#include "vector/metadata/bitmap_build.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace lorq {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the portable layout is written with native stores");

constexpr uint32_t kNoRunCookie = 12346;  // portable layout without run containers
constexpr uint32_t kArrayMax = 4096;      // larger containers are bitsets
constexpr size_t kChunkWords = 1024;      // one container: 65,536 slots
constexpr size_t kBitsetBytes = kChunkWords * 8;

struct Container {
  uint16_t key;
  uint32_t cardinality;
  size_t first;  // index of the container's first value (sorted) or word (words)
};

// Reusing the buffer saves an allocation per build, but old bytes survive in it, so every byte of
// the new layout has to be written. A pointer into it holds only until the next layout() on the
// same thread.
std::vector<char>& scratch_bytes() {
  thread_local std::vector<char> bytes;
  return bytes;
}

template <typename T>
void store(char* at, T value) {
  // Array containers can leave later data at offsets not aligned for T, so the value is copied
  // instead of stored through a cast pointer.
  std::memcpy(at, &value, sizeof value);
}

// Writes the header and offsets for `containers`; returns the buffer, sized to hold every
// container's data after them.
char* layout(const std::vector<Container>& containers, std::vector<size_t>& offsets) {
  // Eight fixed bytes, then four per container for key and cardinality and four for its offset.
  // Two containers of 3 and 5,000 values give a 24-byte header, offsets 24 and 30, and 8,222 bytes
  // in all.
  const size_t header = 8 + containers.size() * 8;
  size_t size = header;
  offsets.clear();
  for (const Container& c : containers) {
    offsets.push_back(size);
    size += c.cardinality > kArrayMax ? kBitsetBytes : size_t{2} * c.cardinality;
  }
  std::vector<char>& bytes = scratch_bytes();
  bytes.resize(size);
  char* out = bytes.data();
  store<uint32_t>(out, kNoRunCookie);
  store<uint32_t>(out + 4, static_cast<uint32_t>(containers.size()));
  for (size_t i = 0; i < containers.size(); ++i) {
    store<uint16_t>(out + 8 + 4 * i, containers[i].key);
    // Stored minus one so that a full container of 65,536 fits in 16 bits; a container with no
    // values must therefore never get here.
    store<uint16_t>(out + 10 + 4 * i, static_cast<uint16_t>(containers[i].cardinality - 1));
    store<uint32_t>(out + 8 + 4 * containers.size() + 4 * i, static_cast<uint32_t>(offsets[i]));
  }
  return out;
}

}  // namespace

Roaring bitmap_from_sorted(std::span<const uint32_t> slots) {
  if (slots.empty()) return Roaring();
  thread_local std::vector<Container> containers;
  thread_local std::vector<size_t> offsets;
  containers.clear();
  for (size_t i = 0; i < slots.size();) {
    // The high 16 bits choose the container and the low 16 are the value in it: slot 65,541 is
    // value 5 of container 1. Ascending input makes each container one contiguous run, and a
    // repeated slot would be counted twice.
    const uint32_t key = slots[i] >> 16;
    size_t j = i;
    while (j < slots.size() && (slots[j] >> 16) == key) ++j;
    containers.push_back({static_cast<uint16_t>(key), static_cast<uint32_t>(j - i), i});
    i = j;
  }
  char* out = layout(containers, offsets);
  for (size_t c = 0; c < containers.size(); ++c) {
    const Container& container = containers[c];
    char* data = out + offsets[c];
    const uint32_t* values = slots.data() + container.first;
    if (container.cardinality > kArrayMax) {
      // The bits are set by OR, which needs zeroed words, and the scratch buffer may still hold an
      // earlier build.
      uint64_t words[kChunkWords] = {};
      for (uint32_t i = 0; i < container.cardinality; ++i) {
        const uint32_t low = values[i] & 0xFFFF;
        words[low >> 6] |= uint64_t{1} << (low & 63);
      }
      std::memcpy(data, words, kBitsetBytes);
    } else {
      for (uint32_t i = 0; i < container.cardinality; ++i) {
        store<uint16_t>(data + 2 * i, static_cast<uint16_t>(values[i] & 0xFFFF));
      }
    }
  }
  return Roaring::read(out, /*portable=*/true);
}

Roaring bitmap_from_words(std::span<const uint64_t> words) {
  thread_local std::vector<Container> containers;
  thread_local std::vector<size_t> offsets;
  containers.clear();
  for (size_t first = 0; first < words.size(); first += kChunkWords) {
    const size_t last = std::min(words.size(), first + kChunkWords);
    uint32_t cardinality = 0;
    for (size_t w = first; w < last; ++w)
      cardinality += static_cast<uint32_t>(std::popcount(words[w]));
    if (cardinality != 0) {
      // Empty chunks get no container. The key has 16 bits, so the input may span at most 65,536
      // chunks, the whole 32-bit slot range.
      containers.push_back({static_cast<uint16_t>(first / kChunkWords), cardinality, first});
    }
  }
  if (containers.empty()) return Roaring();
  char* out = layout(containers, offsets);
  for (size_t c = 0; c < containers.size(); ++c) {
    const Container& container = containers[c];
    char* data = out + offsets[c];
    // The last chunk may be short: of 1,500 words, the second container has only 476.
    const size_t count = std::min(kChunkWords, words.size() - container.first);
    if (container.cardinality > kArrayMax) {
      std::memcpy(data, words.data() + container.first, count * 8);
      // Clears the tail a short chunk leaves, where stale scratch bytes would otherwise show up as
      // set slots.
      std::memset(data + count * 8, 0, kBitsetBytes - count * 8);
    } else {
      for (size_t w = 0; w < count; ++w) {
        // Clearing the lowest set bit each round yields the values in ascending order, as an array
        // container requires. Bit 5 of word 2 is stored as 133.
        for (uint64_t bits = words[container.first + w]; bits != 0; bits &= bits - 1) {
          store<uint16_t>(data, static_cast<uint16_t>(w * 64 + std::countr_zero(bits)));
          data += 2;
        }
      }
    }
  }
  return Roaring::read(out, /*portable=*/true);
}

}  // namespace lorq
