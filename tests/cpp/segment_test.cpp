/*
 * Exercises a segment manager that collects vectors in one mutable segment, turns it into a frozen
 * one when it is full or flushed, and answers a search by merging hits from both kinds. Each
 * vector is inserted with a caller-chosen slot number, and hits report that slot, so the tests use
 * slots that differ from insertion positions to expose a wrong mapping. Every test builds its own
 * manager through a shared config helper, so no state carries over between them.
 */
#include "vector/hnsw/segment_manager/segment_manager.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace lorq::hnsw {
namespace {

// Capacity counts vectors per mutable segment, so it decides after how many inserts a freeze
// happens.
SegmentConfig config(size_t dims, size_t capacity) {
  HNSWParams p;
  p.m = 4;
  p.ef_construction = 16;
  return SegmentConfig(dims).with_params(p).with_capacity(capacity);
}

TEST(SegmentManager, FreezesAtCapacityAndReportsStoreSlots) {
  SegmentManager manager(config(1, 3));
  EXPECT_TRUE(manager.search(std::vector<float>{0}, 5, 10).empty());
  // The fourth insert finds three vectors in place, so those freeze as segment 0 and the new one
  // starts the next mutable segment.
  for (uint32_t i = 0; i < 4; ++i) manager.insert_with_slot(std::vector<float>{float(i)}, 100 + i);
  EXPECT_EQ(manager.len(), 4u);
  EXPECT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.mutable_len(), 1u);
  EXPECT_EQ(manager.frozen()[0]->id(), 0u);
  EXPECT_EQ(manager.next_segment_id(), 1u);

  const auto hits = manager.search(std::vector<float>{1.1f}, 4, 10);
  ASSERT_EQ(hits.size(), 4u);
  std::vector<uint32_t> slots;
  for (const auto& h : hits) slots.push_back(h.slot);
  // From 1.1 the stored values 0, 1, 2 and 3 lie 1.1, 0.1, 0.9 and 1.9 away, which gives this
  // order across both segments.
  EXPECT_EQ(slots, (std::vector<uint32_t>{101, 102, 100, 103}));
  // Reported distances are square-rooted: a squared one would be 0.01 here.
  EXPECT_FLOAT_EQ(hits[0].distance, 0.1f);
}

TEST(SegmentManager, MutableHitsComeFirstOnEqualDistances) {
  SegmentManager manager(config(2, 2));
  manager.insert_with_slot(std::vector<float>{1, 0}, 7);
  manager.insert_with_slot(std::vector<float>{5, 5}, 8);
  manager.insert_with_slot(std::vector<float>{1, 0}, 9);  // freezes 7 and 8 first
  const auto hits = manager.search(std::vector<float>{1, 0}, 2, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].slot, 9u);
  EXPECT_EQ(hits[1].slot, 7u);
}

TEST(SegmentManager, FlushOnEmptyMutableChangesNothing) {
  SegmentManager manager(config(1, 10));
  manager.flush();
  EXPECT_EQ(manager.frozen_count(), 0u);
  manager.insert_with_slot(std::vector<float>{1}, 0);
  manager.flush();
  EXPECT_EQ(manager.frozen_count(), 1u);
  manager.flush();
  EXPECT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.next_segment_id(), 1u);
}

TEST(SegmentManager, FailedInsertKeepsSlotsInStep) {
  SegmentManager manager(config(2, 100));
  manager.insert_with_slot(std::vector<float>{0, 0}, 10);
  EXPECT_THROW(manager.insert_with_slot(std::vector<float>{0, NAN}, 11), HNSWError);
  manager.insert_with_slot(std::vector<float>{3, 3}, 12);
  // A slot left behind by the rejected vector would shift later ones, and the search below would
  // return 11 instead of 12.
  EXPECT_EQ(manager.mutable_segment().slots().size(), manager.mutable_len());
  const auto hits = manager.search(std::vector<float>{3, 3}, 1, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 12u);
  manager.flush();
  EXPECT_EQ(manager.search(std::vector<float>{3, 3}, 1, 10)[0].slot, 12u);
}

TEST(SegmentManager, ParallelFanOutMatchesSequentialMerge) {
  // Eight frozen segments are searched concurrently; the merged hits equal an exhaustive answer.
  std::mt19937 gen(4);
  std::normal_distribution<float> dist;
  SegmentManager manager(config(8, 50));
  std::vector<std::vector<float>> data;
  for (uint32_t i = 0; i < 420; ++i) {
    std::vector<float> v(8);
    for (auto& x : v) x = dist(gen);
    manager.insert_with_slot(v, 1000 + i);
    data.push_back(v);
  }
  // 420 inserts at 50 per segment leave 8 frozen segments and 20 vectors still mutable.
  EXPECT_EQ(manager.frozen_count(), 8u);
  std::vector<float> q(8);
  for (auto& x : q) x = dist(gen);
  // The search width of 200 exceeds the 50 vectors a segment can hold.
  const auto hits = manager.search(q, 5, 200);
  std::vector<std::pair<float, uint32_t>> exact;
  for (uint32_t i = 0; i < data.size(); ++i) {
    exact.emplace_back(std::sqrt(l2_distance_squared(q.data(), data[i].data(), 8)), 1000 + i);
  }
  std::sort(exact.begin(), exact.end());
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hits[i].slot, exact[i].second);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
}

TEST(SegmentManager, BuiltInParallelWithSlots) {
  std::vector<float> flat;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 600; ++i) {
    flat.push_back(float(i));
    slots.push_back(5 * i);
  }
  auto manager = SegmentManager::build_parallel_with_slots(config(1, 10), flat, slots);
  EXPECT_EQ(manager.len(), 600u);
  EXPECT_EQ(manager.frozen_count(), 0u);
  // The bulk build keeps all 600 vectors in one mutable segment and does not apply the configured
  // capacity of 10.
  EXPECT_EQ(manager.mutable_segment().capacity(), kDefaultSegmentCapacity);
  // The nearest value is 42, stored with slot 5 * 42 = 210.
  EXPECT_EQ(manager.search(std::vector<float>{42.2f}, 1, 20)[0].slot, 210u);
  // Further inserts continue in the same mutable segment.
  manager.insert_with_slot(std::vector<float>{42.25f}, 9999);
  EXPECT_EQ(manager.search(std::vector<float>{42.26f}, 1, 20)[0].slot, 9999u);
  EXPECT_GT(manager.total_memory(), 600u * 4);
}

}  // namespace
}  // namespace lorq::hnsw
