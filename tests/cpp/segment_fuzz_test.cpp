// Seeded mutations of a segment file: flipped bytes, cut and lengthened files. Loading never
// crashes: the checksum refuses every change of a sealed file, and a changed file re-sealed (so
// that its content reaches the structural checks) either loads into a graph that answers
// searches or is refused with a segment error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "segment_files_support.h"

namespace lorq::hnsw {
namespace {

using namespace test_support;

std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      bytes.resize(rng() % bytes.size());
      break;
    case 1:
      bytes.resize(bytes.size() + 1 + rng() % 64, static_cast<uint8_t>(rng()));
      break;
    default: {
      // 1 to 4 distinct bytes changed, each to another value.
      const size_t flips = 1 + rng() % 4;
      std::vector<size_t> at;
      while (at.size() < flips) {
        const size_t i = rng() % bytes.size();
        if (std::find(at.begin(), at.end(), i) == at.end()) at.push_back(i);
      }
      for (size_t i : at) bytes[i] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
  }
  return bytes;
}

TEST(SegmentFileFuzz, MutatedFilesAreRefusedOrLoadIntoAWorkingGraph) {
  TempDir dir;
  const auto path = dir / "segment_3.bin";
  const auto segment = std::make_shared<const FrozenSegment>(
      inserted_index(random_flat(60, 4, 11), 4, Metric::L2), 3);
  segment->save(path);
  const std::vector<uint8_t> valid = read_bytes(path);
  const std::vector<float> query = {0.1f, -0.2f, 0.3f, 0.0f};

  int resealed_loaded = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(i));
      std::vector<uint8_t> bytes = mutate(valid, rng);
      write_bytes(path, bytes);
      ASSERT_TRUE(hnsw_error([&] { FrozenSegment::load_mmap(path); }))
          << "a changed file loaded despite its checksum";
      if (bytes.size() <= kTrailerBytes) continue;
      reseal(bytes);
      write_bytes(path, bytes);
      std::shared_ptr<const FrozenSegment> loaded;
      const auto error = hnsw_error([&] { loaded = FrozenSegment::load_mmap(path); });
      if (error) continue;
      ++resealed_loaded;
      // A loaded graph answers with its own nodes' slots only, and never more than asked for.
      const HNSWIndex& index = loaded->index();
      std::vector<uint32_t> own;
      for (uint32_t node = 0; node < index.len(); ++node) own.push_back(index.storage().slot(node));
      const auto hits = index.search(query, 5, 16);
      EXPECT_LE(hits.size(), 5u);
      for (const auto& hit : hits) {
        EXPECT_NE(std::find(own.begin(), own.end(), hit.id), own.end()) << hit.id;
      }
    }
  }
  // Much damage lands in vector values, which any float allows.
  EXPECT_GT(resealed_loaded, 0);
}

}  // namespace
}  // namespace lorq::hnsw
