/*
 * Exercises a store that keeps records under string IDs in numbered slots. Writing an ID again
 * appends a new slot and leaves a tombstone in the old one, and compaction renumbers the live
 * slots from 0. The tests write records, read them back by ID, by slot or through the in-order
 * visitors, and watch the bitmap of dirty slots. Taking that bitmap also empties it, so some tests
 * do this after their setup to see just the slots that a later step touches.
 */
#include "vector/store/record_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace lorq {
namespace {

std::vector<float> vec(std::initializer_list<float> v) { return std::vector<float>(v); }

TEST(RecordStore, FirstVectorFixesDimensions) {
  // Zero leaves the dimension open until the first vector arrives, here with 3 values.
  RecordStore rs(0);
  EXPECT_EQ(rs.set("a", vec({1, 2, 3}), std::nullopt), 0u);
  EXPECT_EQ(rs.dimensions(), 3u);
  try {
    rs.set("b", vec({1, 2, 3, 4}), std::nullopt);
    FAIL() << "expected a dimension error";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Vector dimension mismatch: expected 3, got 4");
  }
  // The refused write must leave nothing behind, neither a record nor a used slot.
  EXPECT_EQ(rs.len(), 1u);
  EXPECT_EQ(rs.slot_count(), 1u);
}

TEST(RecordStore, ReplaceMovesToNewSlotAndTombstonesOld) {
  RecordStore rs(2);
  rs.set("a", vec({1, 1}), Json{{"v", 1}});
  rs.set("b", vec({2, 2}), std::nullopt);
  // Drops the marks from the two setup writes; otherwise slot 1 would be counted below as well.
  rs.take_dirty_slots();
  EXPECT_EQ(rs.set("a", vec({3, 3}), Json{{"v", 2}}), 2u);
  EXPECT_EQ(rs.len(), 2u);
  EXPECT_EQ(rs.deleted_count(), 1u);
  EXPECT_FALSE(rs.is_live(0));
  EXPECT_TRUE(rs.is_live(2));
  EXPECT_EQ(rs.slot_of("a"), 2u);
  auto rec = rs.get("a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->vector[0], 3.0f);
  EXPECT_EQ((**rec->metadata)["v"], 2);
  // Both the tombstoned and the new slot are dirty.
  EXPECT_EQ(rs.dirty_slots().cardinality(), 2u);
  EXPECT_TRUE(rs.dirty_slots().contains(0));
  EXPECT_TRUE(rs.dirty_slots().contains(2));
  // The tombstone keeps its record until compaction, but is not readable by slot.
  EXPECT_FALSE(rs.get_by_slot(0));
}

TEST(RecordStore, DeleteIsIdempotentAndCountsOnlyLive) {
  RecordStore rs(1);
  rs.set("a", vec({1}), std::nullopt);
  // An unknown ID and a second removal both report false instead of throwing.
  EXPECT_FALSE(rs.remove("zzz"));
  EXPECT_TRUE(rs.remove("a"));
  EXPECT_FALSE(rs.remove("a"));
  EXPECT_EQ(rs.len(), 0u);
  EXPECT_FALSE(rs.get("a"));
  // Re-adding a deleted ID appends a fresh slot.
  EXPECT_EQ(rs.set("a", vec({2}), std::nullopt), 1u);
  EXPECT_EQ(rs.len(), 1u);
}

TEST(RecordStore, ForEachLiveSkipsTombstonesInSlotOrderAcrossChunks) {
  RecordStore rs(4);
  const int n = 2500;  // spans several vector chunks
  for (int i = 0; i < n; ++i) {
    rs.set("id" + std::to_string(i), vec({float(i), 0, 0, 1}), std::nullopt);
  }
  // Removes slots 0, 3, 6 up to 2499, which is 834 records, and leaves 1,666 live.
  for (int i = 0; i < n; i += 3) rs.remove("id" + std::to_string(i));
  std::vector<uint32_t> seen;
  rs.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    // IDs were written in order, so record i sits in slot i and its vector, ID and norm can all be
    // derived from the slot number.
    EXPECT_EQ(rec.vector[0], float(slot));
    EXPECT_EQ(*rec.id, "id" + std::to_string(slot));
    // The largest value, 2499 squared plus 1, is 6,245,002. That is below 2^24, so float holds it
    // exactly and strict equality works.
    EXPECT_EQ(rec.norm_squared, float(slot) * float(slot) + 1.0f);
    seen.push_back(slot);
  });
  ASSERT_EQ(seen.size(), rs.len());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  for (uint32_t s : seen) EXPECT_NE(s % 3, 0u);
}

TEST(RecordStore, UpdateMetadataInPlace) {
  RecordStore rs(1);
  rs.set("a", vec({1}), std::nullopt);
  rs.take_dirty_slots();
  // Metadata is addressed by slot, not by ID, and the record stays in slot 0, which becomes dirty
  // again.
  rs.update_metadata(0, Json{{"x", 1}});
  EXPECT_EQ((**rs.get("a")->metadata)["x"], 1);
  EXPECT_TRUE(rs.dirty_slots().contains(0));
  EXPECT_THROW(rs.update_metadata(7, std::nullopt), StoreError);
  try {
    rs.update_metadata(7, std::nullopt);
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Slot 7 not found");
  }
  // Taking hands the marks to the caller and clears them in the store; restoring puts them back,
  // so a caller that could not use them loses no change.
  Roaring taken = rs.take_dirty_slots();
  EXPECT_TRUE(rs.dirty_slots().isEmpty());
  rs.restore_dirty_slots(taken);
  EXPECT_TRUE(rs.dirty_slots().contains(0));
}

}  // namespace
}  // namespace lorq

namespace lorq {
namespace {

std::vector<uint32_t> dense_slots(const RecordStore& records) {
  std::vector<uint32_t> out;
  records.for_each_dense([&](uint32_t slot, const RecordRef&) { out.push_back(slot); });
  return out;
}

std::vector<uint32_t> live_slots(const RecordStore& records) {
  std::vector<uint32_t> out;
  records.for_each_live([&](uint32_t slot, const RecordRef&) { out.push_back(slot); });
  return out;
}

// A record without a dense vector is a record to every reader but the dense ones; the mark follows
// it through compaction and is gone when the ID is written again with a vector.
TEST(RecordStore, RecordsWithoutDenseVectorsAreLiveButNotDense) {
  RecordStore records(2);
  for (const char* id : {"a", "b", "c", "d"}) records.set(id, std::vector<float>{0, 0}, std::nullopt);
  records.mark_without_dense(1);
  records.mark_without_dense(3);
  EXPECT_EQ(live_slots(records), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(dense_slots(records), (std::vector<uint32_t>{0, 2}));
  EXPECT_FALSE(records.has_dense_vector(1));
  EXPECT_TRUE(records.has_dense_vector(2));
  EXPECT_TRUE(records.get("b").has_value());
  // The first argument of bitmapOf is the number of values that follow, so this is the set {1, 3}.
  EXPECT_EQ(records.live_without_dense(), Roaring::bitmapOf(2, 1, 3));

  records.remove("a");
  records.set("d", std::vector<float>{1, 1}, std::nullopt);  // slot 4, with a vector
  // The old slot of "d", 3, is now a tombstone and drops out of the result, which leaves just slot
  // 1.
  EXPECT_EQ(records.live_without_dense(), Roaring::bitmapOf(1, 1));
  // Slots 1, 2 and 4 are live here and become 0, 1 and 2. The returned table is indexed by old
  // slot, and the mark of "b" moves with it from 1 to 0.
  const std::vector<uint32_t> moved = records.compact();
  EXPECT_EQ(moved[1], 0u);
  EXPECT_EQ(live_slots(records), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(dense_slots(records), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(records.live_without_dense(), Roaring::bitmapOf(1, 0));
  EXPECT_THROW(records.mark_without_dense(9), StoreError);
}

}  // namespace
}  // namespace lorq
