// Background merge of frozen segments, its record on disk, and segment ids across managers.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "segment_files_support.h"

namespace lorq::hnsw {
namespace {

using namespace test_support;
using nlohmann::json;

constexpr size_t kDims = 4;

// A manager without merging whose frozen segments hold the given numbers of vectors; slots
// count up from 0 across segments.
SegmentManager manager_with_segments(std::initializer_list<size_t> sizes,
                                     const MergePolicy& policy = no_merging()) {
  SegmentManager manager(small_config(kDims, 100000));
  manager.set_merge_policy(policy);
  uint32_t slot = 0;
  uint32_t seed = 10;
  for (size_t n : sizes) {
    HNSWIndex index = built_index(n, kDims, seed++, slot, small_config(kDims, 0).params);
    const auto slots = slot_range(slot, n);
    manager.add_frozen_from_index(std::move(index), slots);
    slot += static_cast<uint32_t>(n);
  }
  return manager;
}

std::vector<uint64_t> frozen_ids(const SegmentManager& manager) {
  std::vector<uint64_t> ids;
  for (const auto& segment : manager.frozen()) ids.push_back(segment->id());
  return ids;
}

std::vector<size_t> frozen_sizes(const SegmentManager& manager) {
  std::vector<size_t> sizes;
  for (const auto& segment : manager.frozen()) sizes.push_back(segment->len());
  return sizes;
}

// Waits for the merge thread to finish without taking its result over.
void wait_until_finished(const SegmentManager& manager) {
  while (manager.merge_state() == MergeState::Running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every stored vector finds its own slot first.
void expect_finds_every_slot(const SegmentManager& manager) {
  for (const auto& segment : manager.frozen()) {
    const NodeStorage& storage = segment->index().storage();
    for (uint32_t id = 0; id < storage.len(); id += 37) {
      const auto hits = manager.search(storage.vector(id), 1, 64);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].slot, storage.slot(id));
    }
  }
}

// ------------------------------------------------------------------ policy

struct PolicyCase {
  const char* name;
  std::vector<size_t> sizes;
  bool merge;
};

class MergePolicyTable : public testing::TestWithParam<PolicyCase> {};

TEST_P(MergePolicyTable, DecidesFromCountsAndSizes) {
  const PolicyCase& c = GetParam();
  SegmentManager manager(small_config(kDims, 100000));
  manager.set_merge_policy(no_merging());
  uint32_t seed = 20;
  for (size_t n : c.sizes) {
    manager.add_frozen_from_index(built_index(n, kDims, seed++, 0), slot_range(0, n));
  }
  EXPECT_FALSE(manager.should_merge());  // disabled
  manager.set_merge_policy(MergePolicy{});
  EXPECT_EQ(manager.should_merge(), c.merge);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergePolicyTable,
    testing::Values(PolicyCase{"many_vectors", {600, 500}, true},
                    PolicyCase{"ratio_above_threshold", {100, 20}, true},
                    PolicyCase{"ratio_below_threshold", {100, 30}, false},
                    PolicyCase{"eight_tiny_segments", {1, 1, 1, 1, 1, 1, 1, 1}, true},
                    PolicyCase{"seven_tiny_segments", {1, 1, 1, 1, 1, 1, 1}, false},
                    PolicyCase{"single_segment", {5000}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ merging in memory

TEST(BackgroundMerge, MergedSegmentReplacesItsSourcesAndKeepsStoreSlots) {
  SegmentManager manager = manager_with_segments({600, 500}, MergePolicy{});
  // The second segment started a merge of both.
  EXPECT_NE(manager.merge_state(), MergeState::None);
  EXPECT_EQ(manager.next_segment_id(), 3u);
  EXPECT_FALSE(manager.should_merge());
  manager.drain_pending_merge();
  EXPECT_EQ(manager.merge_state(), MergeState::None);
  EXPECT_EQ(frozen_ids(manager), (std::vector<uint64_t>{2}));
  EXPECT_EQ(manager.len(), 1100u);
  expect_finds_every_slot(manager);
  std::vector<uint32_t> slots;
  const NodeStorage& storage = manager.frozen()[0]->index().storage();
  for (uint32_t id = 0; id < storage.len(); ++id) slots.push_back(storage.slot(id));
  EXPECT_EQ(slots, slot_range(0, 1100));  // collected in segment order
}

TEST(BackgroundMerge, OneMergeAtATimeAndNewerSegmentsFollowTheMerged) {
  MergePolicy policy;
  policy.min_vectors = 1'000'000;  // decide by size ratio only
  SegmentManager manager = manager_with_segments({100, 20}, policy);
  ASSERT_NE(manager.merge_state(), MergeState::None);
  manager.try_start_background_merge();  // refused: one is pending
  EXPECT_EQ(manager.next_segment_id(), 3u);
  // A third segment while the merge is pending (or just taken over): [120, 30] has ratio 4, so
  // no second merge starts either way.
  manager.add_frozen_from_index(built_index(30, kDims, 40, 500), slot_range(500, 30));
  manager.drain_pending_merge();
  EXPECT_EQ(frozen_ids(manager), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(frozen_sizes(manager), (std::vector<size_t>{120, 30}));
  EXPECT_EQ(manager.next_segment_id(), 4u);
  EXPECT_FALSE(manager.should_merge());
  expect_finds_every_slot(manager);
}

TEST(BackgroundMerge, FailedMergeIsDroppedAndTheSourcesStay) {
  MergePolicy policy;
  policy.max_segments = 2;
  SegmentManager manager(small_config(kDims, 100000));
  manager.set_merge_policy(policy);
  for (int i = 0; i < 2; ++i) {
    manager.add_frozen_from_index(
        HNSWIndex::create(kDims, small_config(kDims, 0).params, Metric::L2), {});
  }
  ASSERT_NE(manager.merge_state(), MergeState::None);  // nothing to merge: the job fails
  manager.drain_pending_merge();
  EXPECT_EQ(frozen_ids(manager), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(manager.merge_state(), MergeState::None);
  manager.try_start_background_merge();  // a later attempt is allowed
  EXPECT_NE(manager.merge_state(), MergeState::None);
  manager.drain_pending_merge();
  EXPECT_EQ(frozen_ids(manager), (std::vector<uint64_t>{0, 1}));

  const auto e = hnsw_error([&] { SegmentManager::collect_from_segments(manager.frozen()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), HNSWError::Kind::Internal);
  EXPECT_EQ(e->detail(), "No vectors to merge");
}

TEST(BackgroundMerge, ManagerGoingAwayJoinsItsMergeThread) {
  TempDir dir;
  {
    SegmentManager doomed = manager_with_segments({3000, 3000}, MergePolicy{});
    doomed.set_pending_merge_dir(dir.path());
    ASSERT_NE(doomed.merge_state(), MergeState::None);
  }  // destroyed while the merge most likely still runs
  SegmentManager target = manager_with_segments({3000, 2000}, MergePolicy{});
  ASSERT_NE(target.merge_state(), MergeState::None);
  target = manager_with_segments({10});  // assigned over while its merge runs
  EXPECT_EQ(target.merge_state(), MergeState::None);
  EXPECT_EQ(target.len(), 10u);
  // Whatever the first merge left in the directory is a complete file or nothing at all.
  for (const auto& name : entries_of(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST(BackgroundMerge, CollectAndBuildKeepNodeOrderAndSlots) {
  SegmentManager manager = manager_with_segments({3, 2});
  const auto [vectors, slots] = SegmentManager::collect_from_segments(manager.frozen());
  EXPECT_EQ(slots, slot_range(0, 5));
  ASSERT_EQ(vectors.size(), 5 * kDims);
  const auto& second = manager.frozen()[1]->index().storage();
  EXPECT_TRUE(std::equal(second.vector(1).begin(), second.vector(1).end(),
                         vectors.begin() + 4 * kDims));
  const std::vector<uint32_t> new_slots = {50, 40, 30, 20, 10};
  const HNSWIndex merged = SegmentManager::build_merged_index(manager.config(), vectors, new_slots);
  ASSERT_EQ(merged.len(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(merged.storage().slot(i), new_slots[i]);
    EXPECT_TRUE(std::equal(merged.storage().vector(i).begin(), merged.storage().vector(i).end(),
                           vectors.begin() + i * kDims));
  }
}

// ------------------------------------------------------------------ merges recorded on disk

TEST(PendingMergeOnDisk, FinishedMergeIsTakenOverAtTheNextLoad) {
  TempDir dir;
  MergePolicy policy;
  policy.max_segments = 2;
  {
    SegmentManager manager = manager_with_segments({300}, policy);
    manager.set_pending_merge_dir(dir.path());
    const auto flat = random_flat(50, kDims, 60);
    for (uint32_t i = 0; i < 50; ++i) {
      manager.insert_with_slot(std::span<const float>(flat.data() + kDims * i, kDims), 300 + i);
    }
    manager.save(dir.path());  // freezes the second segment, which starts a merge as id 2
    wait_until_finished(manager);
    EXPECT_TRUE(std::filesystem::exists(dir / "segment_2.bin"));
    const json meta = json::parse(read_text(dir / "pending_merge.meta"));
    EXPECT_EQ(meta,
              (json{{"merged_segment_id", 2}, {"source_ids", {0, 1}}, {"total_vectors", 350}}));
  }  // the process "ends" before the merge is taken over
  const std::vector<std::string> before = {"manifest.json", "pending_merge.meta", "segment_0.bin",
                                           "segment_1.bin", "segment_2.bin"};
  ASSERT_EQ(entries_of(dir.path()), before);
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(frozen_ids(loaded), (std::vector<uint64_t>{2}));
  EXPECT_EQ(loaded.len(), 350u);
  expect_finds_every_slot(loaded);
  // Taking the merge over changes nothing on disk: the record and the sources' files stay.
  EXPECT_EQ(entries_of(dir.path()), before);
  const auto stamp = stamp_of(dir / "segment_2.bin");
  loaded.save(dir.path());  // lists the merged segment; its mapped file is kept as it is
  EXPECT_EQ(stamp_of(dir / "segment_2.bin"), stamp);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"manifest.json", "segment_2.bin"}));
  EXPECT_EQ(frozen_ids(SegmentManager::load_mmap(dir.path())), (std::vector<uint64_t>{2}));
}

struct MetaCase {
  const char* name;
  std::string meta;
  uint64_t merged_id;
  bool write_merged;  // whether "segment_{merged_id}.bin" is written first
  bool taken_over;
};

std::string meta_text(uint64_t merged, std::vector<uint64_t> sources, uint64_t total) {
  return json{{"merged_segment_id", merged}, {"source_ids", sources}, {"total_vectors", total}}
      .dump(2);
}

class PendingMergeRecord : public testing::TestWithParam<MetaCase> {};

// Segments 0 (40 vectors) and 1 (30) listed; the manifest's counter has issued id 2.
TEST_P(PendingMergeRecord, IsTakenOverOnlyWhenItBelongsToTheListedSegments) {
  const MetaCase& c = GetParam();
  TempDir dir;
  SegmentManager manager = manager_with_segments({40, 30});
  manager.save(dir.path());
  json manifest = json::parse(read_text(dir / "manifest.json"));
  manifest["next_segment_id"] = 3;
  write_text(dir / "manifest.json", manifest.dump(2));
  const auto merged_path = dir / segment_file::file_name(c.merged_id);
  if (c.write_merged) {
    auto [vectors, slots] = SegmentManager::collect_from_segments(manager.frozen());
    FrozenSegment(SegmentManager::build_merged_index(manager.config(), vectors, slots),
                  c.merged_id)
        .save(merged_path);
  }
  write_text(dir / "pending_merge.meta", c.meta);

  const std::vector<std::string> before = entries_of(dir.path());

  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  // Loading changes nothing on disk, whether the record is taken over or does not fit.
  EXPECT_EQ(entries_of(dir.path()), before);
  EXPECT_TRUE(std::filesystem::exists(dir / "pending_merge.meta"));
  EXPECT_EQ(loaded.len(), 70u);
  const std::vector<uint64_t> listed =
      c.taken_over ? std::vector<uint64_t>{c.merged_id} : std::vector<uint64_t>{0, 1};
  EXPECT_EQ(frozen_ids(loaded), listed);
  if (c.taken_over) EXPECT_GT(loaded.next_segment_id(), c.merged_id);
  expect_finds_every_slot(loaded);

  // The next save's clean-up removes the record and every segment file the new list does not
  // name; the listed segments' files stay.
  loaded.save(dir.path());
  std::vector<std::string> expected = {"manifest.json"};
  for (uint64_t id : listed) expected.push_back(segment_file::file_name(id));
  EXPECT_EQ(entries_of(dir.path()), expected);
  const SegmentManager reloaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(frozen_ids(reloaded), listed);
  expect_finds_every_slot(reloaded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingMergeRecord,
    testing::Values(
        MetaCase{"valid", meta_text(2, {0, 1}, 70), 2, true, true},
        MetaCase{"source_not_listed", meta_text(2, {0, 7}, 70), 2, true, false},
        MetaCase{"total_mismatch", meta_text(2, {0, 1}, 69), 2, true, false},
        MetaCase{"merged_file_missing", meta_text(2, {0, 1}, 70), 2, false, false},
        // An id this manager's counter never issued, or one of its listed segments (whose file
        // must survive): a record of some other manager.
        MetaCase{"merged_id_not_issued", meta_text(5, {0, 1}, 70), 5, true, false},
        MetaCase{"merged_id_is_listed", meta_text(1, {0, 1}, 70), 1, false, false},
        // Unreadable: not taken over.
        MetaCase{"not_json", "{", 2, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ ids across managers

// The directory of a replaced manager: segments 0 and 1 with slots 0..139.
void save_old_manager(const TempDir& dir, uint64_t& next_id, uint64_t& generation) {
  SegmentManager old = manager_with_segments({80, 60});
  old.save(dir.path());
  old.save(dir.path());
  next_id = old.next_segment_id();
  generation = old.generation();
}

class ReplacingManager : public testing::TestWithParam<bool> {};

TEST_P(ReplacingManager, NeverReusesTheFilesOfTheManagerItReplaces) {
  const bool continue_ids = GetParam();
  TempDir dir;
  uint64_t old_next = 0;
  uint64_t old_generation = 0;
  save_old_manager(dir, old_next, old_generation);
  ASSERT_EQ(old_next, 2u);
  ASSERT_EQ(old_generation, 2u);

  // A rebuilt manager starts its own ids at 0: its first segment would be "segment_0.bin".
  SegmentManager fresh(small_config(kDims, 100000));
  fresh.set_merge_policy(no_merging());
  fresh.add_frozen_from_index(built_index(50, kDims, 99, 7000), slot_range(7000, 50));
  ASSERT_EQ(frozen_ids(fresh), (std::vector<uint64_t>{0}));
  if (continue_ids) {
    fresh.continue_ids_from(old_next, old_generation);
    EXPECT_EQ(frozen_ids(fresh), (std::vector<uint64_t>{2}));
    EXPECT_EQ(fresh.generation(), 2u);
  }
  fresh.save(dir.path());
  ASSERT_EQ(fresh.frozen_count(), 1u);
  EXPECT_GE(fresh.frozen()[0]->id(), 2u);
  EXPECT_EQ(fresh.generation(), continue_ids ? 3u : 1u);
  EXPECT_EQ(json::parse(read_text(dir / "manifest.json"))["generation"], fresh.generation());
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"manifest.json",
                                      segment_file::file_name(fresh.frozen()[0]->id())}));

  const SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(loaded.len(), 50u);
  expect_finds_every_slot(loaded);
  const auto hits = loaded.search(std::vector<float>(kDims, 0.0f), 50, 64);
  for (const auto& h : hits) EXPECT_GE(h.slot, 7000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacingManager, testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "continuing_ids" : "fresh_ids");
                         });

}  // namespace
}  // namespace lorq::hnsw
