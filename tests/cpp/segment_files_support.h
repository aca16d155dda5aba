// Helpers shared by the segment file and background merge tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vector/hnsw/index/parallel.h"
#include "vector/hnsw/segment_manager/segment_manager.h"

namespace lorq::hnsw::test_support {

using TempDir = ::lorq::test_support::ScratchDir;

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
void write_at(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// ------------------------------------------------------------------ segment file trailer

// A version 3 segment file ends with u64 content length, u32 CRC-32 (zlib) of the content, "LQSE".
inline constexpr size_t kTrailerBytes = 16;

// What zlib computes as the CRC-32 of bytes [0, n): the reference the files are checked against.
inline uint32_t zlib_crc32(const std::vector<uint8_t>& bytes, size_t n) {
  return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(n)));
}

// A version 3 file without its trailer.
inline std::vector<uint8_t> without_trailer(const std::vector<uint8_t>& file) {
  if (file.size() < kTrailerBytes) throw std::runtime_error("no room for a trailer");
  return {file.begin(), file.end() - kTrailerBytes};
}

// The content followed by a trailer that matches it.
inline std::vector<uint8_t> sealed(std::vector<uint8_t> content) {
  const uint64_t length = content.size();
  const uint32_t crc = zlib_crc32(content, content.size());
  content.resize(length + kTrailerBytes);
  std::memcpy(content.data() + length, &length, 8);
  std::memcpy(content.data() + length + 8, &crc, 4);
  std::memcpy(content.data() + length + 12, "LQSE", 4);
  return content;
}

// Replaces the trailer of a changed version 3 file by one that matches its bytes again, so that
// loading gets past the checksum to the checks of the content.
inline void reseal(std::vector<uint8_t>& file) { file = sealed(without_trailer(file)); }

// The same file as version 2 writes it: no trailer, version field 2.
inline std::vector<uint8_t> as_version_2(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> v2 = without_trailer(file);
  const uint32_t version = 2;
  std::memcpy(v2.data() + 8, &version, 4);
  return v2;
}

// n x dims normally distributed floats.
inline std::vector<float> random_flat(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<float> flat(n * dims);
  for (auto& x : flat) x = dist(gen);
  return flat;
}

// A graph over `flat` built one insert at a time (so it has upper levels), node i with slot
// first_slot + i.
inline HNSWIndex inserted_index(const std::vector<float>& flat, size_t dims, Metric metric,
                                const HNSWParams& params = {}, uint32_t first_slot = 1000) {
  HNSWIndex index = HNSWIndex::create(dims, params, metric);
  for (size_t i = 0; i * dims < flat.size(); ++i) {
    index.insert(std::span<const float>(flat.data() + i * dims, dims));
  }
  std::vector<uint32_t> slots(index.len());
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = first_slot + static_cast<uint32_t>(i);
  index.remap_slots(slots);
  return index;
}

inline std::vector<uint32_t> slot_range(uint32_t first, size_t n) {
  std::vector<uint32_t> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = first + static_cast<uint32_t>(i);
  return slots;
}

// A graph built in parallel over n random vectors, node i with slot first_slot + i.
inline HNSWIndex built_index(size_t n, size_t dims, uint32_t seed, uint32_t first_slot,
                             const HNSWParams& params = {}) {
  HNSWIndex index =
      build_parallel_flat(dims, params, Metric::L2, false, random_flat(n, dims, seed));
  const auto slots = slot_range(first_slot, n);
  index.remap_slots(slots);
  return index;
}

inline MergePolicy no_merging() {
  MergePolicy policy;
  policy.enabled = false;
  return policy;
}

inline SegmentConfig small_config(size_t dims, size_t capacity) {
  HNSWParams p;
  p.m = 8;
  p.ef_construction = 32;
  return SegmentConfig(dims).with_params(p).with_capacity(capacity);
}

// The HNSWError fn throws, or nothing.
template <typename Fn>
std::optional<HNSWError> hnsw_error(Fn&& fn) {
  try {
    fn();
  } catch (const HNSWError& e) {
    return e;
  }
  return std::nullopt;
}

// Slots of a search, nearest first.
inline std::vector<uint32_t> slots_of(const std::vector<SegmentSearchResult>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

struct FileStamp {
  ino_t inode;
  timespec mtime;
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

inline FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
  return {st.st_ino, st.st_mtim};
}

// Names of the directory's entries, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lorq::hnsw::test_support
