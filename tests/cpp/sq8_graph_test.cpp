// Graphs over SQ8 codes: node storage training and encoding, searches with the integer distance,
// quantized segments on disk and in merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "distance/ops.h"
#include "segment_files_support.h"
#include "vector/hnsw/index/parallel.h"
#include "vector/hnsw/segment_manager/segment_manager.h"

namespace lorq::hnsw {
namespace {

using test_support::hnsw_error;
using test_support::random_flat;
using test_support::read_text;
using test_support::slot_range;
using test_support::TempDir;

// n vectors around 20 centres (centres ~ N(0, 1), points = centre + 0.3 N(0, 1)).
std::vector<float> clustered(size_t n, size_t dims, uint32_t seed) {
  // The seed fixes the engine's sequence, but the standard leaves the algorithm of
  // normal_distribution open, so coordinates may differ between libraries. Tests on this data
  // should compare results or set recall bounds, not expect literal values.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(20 * dims);
  for (auto& x : centres) x = normal(gen);
  std::vector<float> flat(n * dims);
  for (size_t i = 0; i < n; ++i) {
    // Each row draws its centre at random, so clusters are mixed along the array. Callers can
    // therefore cut queries off the tail and still get points from the same clusters as the base
    // rows.
    const size_t c = gen() % 20;
    for (size_t j = 0; j < dims; ++j) flat[i * dims + j] = centres[c * dims + j] + 0.3f * normal(gen);
  }
  return flat;
}

// A view into `flat`, not a copy: `flat` must outlive it, and `i` is not checked. With dims = 12,
// row 5 is the floats 60 to 71.
std::span<const float> row(const std::vector<float>& flat, size_t dims, size_t i) {
  return {flat.data() + i * dims, dims};
}

// The k nearest rows (by exact Euclidean distance) among those `accept` admits.
template <typename Accept>
std::vector<uint32_t> exact_nearest(const std::vector<float>& flat, size_t dims,
                                    std::span<const float> query, size_t k, Accept accept) {
  // Pairs sort by distance and then by id, so equal distances list the lower id first. The squared
  // distance ranks like the distance itself, as the root keeps order.
  std::vector<std::pair<float, uint32_t>> all;
  // The row count comes from the size of `flat`. Queries must not be part of it, or each would be
  // its own nearest row at distance 0; callers pass only the base rows.
  for (uint32_t i = 0; i * dims < flat.size(); ++i) {
    if (accept(i)) all.emplace_back(l2_distance_squared(query, row(flat, dims, i)), i);
  }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> out;
  // When `accept` admits fewer than k rows the result is shorter than k, down to empty.
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

std::vector<uint32_t> exact_nearest(const std::vector<float>& flat, size_t dims,
                                    std::span<const float> query, size_t k) {
  return exact_nearest(flat, dims, query, k, [](uint32_t) { return true; });
}

// Recall: the share of `truth` present among the hits, whatever their order, so 9 of 10 gives 0.9.
// `truth` must not be empty, as its size is the divisor, and hit ids must be distinct, as a
// repeated one would count twice.
double overlap(const std::vector<uint32_t>& truth, const std::vector<SearchResult>& hits) {
  const std::set<uint32_t> want(truth.begin(), truth.end());
  size_t found = 0;
  for (const auto& h : hits) found += want.count(h.id);
  return static_cast<double>(found) / static_cast<double>(truth.size());
}

// Stores the first n rows as nodes 0 to n - 1 without linking them. Whether the result is trained
// depends on n: below 256 the floats are still buffered, and a test that needs codes has to flush.
NodeStorage filled_storage(const std::vector<float>& flat, size_t dims, size_t n) {
  NodeStorage s(dims, 16, 8, /*sq8=*/true);
  for (size_t i = 0; i < n; ++i) s.set_vector(s.allocate_node(), row(flat, dims, i));
  return s;
}

TEST(Sq8NodeStorage, BuffersUntilTheTrainingVectorThenEncodesEveryNode) {
  const size_t d = 12;  // not a multiple of any kernel width
  const auto flat = random_flat(300, d, 7);
  NodeStorage s = filled_storage(flat, d, 255);
  // The last term is d rather than 4 * d because a code takes one byte per dimension: 4 + 128 + 12
  // = 144 here.
  EXPECT_EQ(s.layout().metadata_offset, 4 + 8 * 16 + d);
  EXPECT_FALSE(s.is_sq8_trained());
  EXPECT_FALSE(s.prepare_query(row(flat, d, 0)));
  // Until training, reads come from the buffered floats, so the comparison is exact. Afterwards
  // the same call decodes the codes and is lossy.
  const auto buffered = s.get_dequantized(5);
  ASSERT_TRUE(buffered);
  EXPECT_TRUE(std::equal(buffered->begin(), buffered->end(), row(flat, d, 5).begin()));
  // The node's codes stay zero while its floats wait in the buffer, so they carry no information
  // until training has run.
  const auto zero_codes = s.quantized_vector(5);
  EXPECT_TRUE(std::all_of(zero_codes.begin(), zero_codes.end(), [](uint8_t c) { return c == 0; }));

  s.set_vector(s.allocate_node(), row(flat, d, 255));  // the 256th vector trains
  ASSERT_TRUE(s.is_sq8_trained());
  // Recomputed from rows 0 to 255 alone. Equality shows that the vector which triggers training is
  // part of the sample.
  const ScalarParams expected =
      ScalarParams::train(std::span<const float>(flat.data(), 256 * d), 256, d);
  ASSERT_EQ(s.sq8_params(), expected);
  EXPECT_EQ(s.training_buffer_len(), 0u);
  for (size_t i = 256; i < 300; ++i) s.set_vector(s.allocate_node(), row(flat, d, i));
  EXPECT_EQ(s.sq8_params(), expected);  // never retrained
  // Covers both ways to get codes: nodes 0 to 255 were encoded together from the buffer, nodes 256
  // to 299 as each was stored. Norms and sums must describe the codes, not the original floats,
  // since the distance combines them with a dot product of codes.
  for (uint32_t i = 0; i < 300; ++i) {
    const auto codes = s.quantized_vector(i);
    ASSERT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), expected.quantize(row(flat, d, i)))
        << i;
    EXPECT_EQ(s.norms()[i], expected.dequantized_norm_squared(codes));
    EXPECT_EQ(s.sq8_sums()[i], code_sum(codes));
  }
  EXPECT_EQ(*s.get_dequantized(7), expected.dequantize(s.quantized_vector(7)));
}

TEST(Sq8NodeStorage, DistancesNeedTrainedParametersAndAKnownNode) {
  const size_t d = 5;
  const auto flat = random_flat(4, d, 3);
  // Full-precision storage is the wrong mode and throws logic_error. Missing training and an
  // unknown node, checked below, return an empty result instead.
  NodeStorage full(d, 16, 8);
  full.set_vector(full.allocate_node(), row(flat, d, 0));
  const QueryPrep none;
  try {
    (void)full.distance_sq8(none, 0);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "quantized_vector() only available in SQ8 mode");
  }
  EXPECT_THROW((void)full.quantized_vector(0), std::logic_error);

  // Three vectors are too few to start training. Row 3 is left out to serve as the query, which
  // also makes 3 the first id beyond the nodes.
  NodeStorage s = filled_storage(flat, d, 3);
  EXPECT_FALSE(s.distance_sq8(none, 0));  // untrained
  s.flush_sq8_training();                 // trains on the three buffered vectors
  ASSERT_TRUE(s.is_sq8_trained());
  const auto prep = s.prepare_query(row(flat, d, 3));
  ASSERT_TRUE(prep);
  const auto& p = *s.sq8_params();
  const auto codes = s.quantized_vector(1);
  // Spells out the inputs of a distance: the prepared query, the node's stored norm and code sum,
  // and the integer dot product of both code arrays. Exact equality holds only if the storage uses
  // these same values.
  EXPECT_EQ(s.distance_sq8(*prep, 1),
            p.distance(*prep, s.norms()[1], s.sq8_sums()[1],
                       int_dot_product(prep->quantized.data(), codes.data(), d)));
  EXPECT_FALSE(s.distance_sq8(*prep, 3));  // beyond the nodes
}

TEST(Sq8NodeStorage, StorageThatCannotTrainStaysUntrained) {
  // One above the 65,535 dimensions that training accepts.
  const size_t d = 65'536;
  NodeStorage s(d, 4, 8, /*sq8=*/true);
  const std::vector<float> v(d, 0.5f);
  s.set_vector(s.allocate_node(), v);
  try {
    s.train_quantization();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SQ8 quantization supports at most 65,535 dimensions");
  }
  // Unlike train_quantization, the flush does not pass the failure on. The storage stays untrained
  // and its buffered floats remain readable, so no vector is lost.
  s.flush_sq8_training();
  EXPECT_FALSE(s.is_sq8_trained());
  EXPECT_EQ(*s.get_dequantized(0), v);
}

TEST(Sq8NodeStorage, AuxiliaryDataRestoresTheQuantizedState) {
  const size_t d = 9;
  const auto flat = random_flat(10, d, 11);
  NodeStorage s = filled_storage(flat, d, 10);
  s.flush_sq8_training();
  // Gives one node an upper-level list, so that the comparison of upper neighbours below has
  // something to compare.
  s.set_neighbors_at_level(3, 1, std::vector<uint32_t>{1, 2});
  const auto bytes = s.serialize_auxiliary();
  EXPECT_EQ(bytes[0], 1);  // mode: SQ8

  NodeStorage back(d, 16, 8, /*sq8=*/true);
  // The nodes are allocated without vectors: the test covers the state kept beside the node
  // records, so the codes themselves are not compared.
  for (int i = 0; i < 10; ++i) back.allocate_node();
  back.deserialize_auxiliary(bytes);
  EXPECT_TRUE(back.is_sq8_trained());
  EXPECT_EQ(back.sq8_params(), s.sq8_params());
  EXPECT_EQ(back.norms(), s.norms());
  EXPECT_EQ(back.sq8_sums(), s.sq8_sums());
  EXPECT_EQ(back.upper_neighbors(), s.upper_neighbors());

  // Node records laid out for full precision cannot take SQ8 state, and SQ8 nodes need their
  // parameters, norms and code sums.
  NodeStorage full(d, 16, 8);
  for (int i = 0; i < 10; ++i) full.allocate_node();
  // Returns the error text, or an empty string if the data was accepted, so an accepted load fails
  // the comparison too.
  const auto refusal = [&](NodeStorage& target, const std::vector<uint8_t>& data) {
    try {
      target.deserialize_auxiliary(data);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal(full, bytes), "Storage mode SQ8 does not match the node records");
  // Ten vectors without a flush: the state can be serialized, and it is the reader that refuses
  // it.
  NodeStorage untrained = filled_storage(flat, d, 10);
  NodeStorage target(d, 16, 8, /*sq8=*/true);
  for (int i = 0; i < 10; ++i) target.allocate_node();
  EXPECT_EQ(refusal(target, untrained.serialize_auxiliary()),
            "SQ8 storage of 10 nodes has no trained parameters");
}

TEST(Sq8Index, GraphBeforeTrainingSearchesTheBufferedFloats) {
  // 200 vectors stay below the 256 that start training, so every distance here is a float
  // distance.
  const size_t d = 16, n = 200;
  const auto flat = random_flat(n + 5, d, 21);
  HNSWIndex index = HNSWIndex::create(d, HNSWParams{}, Metric::L2, /*quantized=*/true);
  for (size_t i = 0; i < n; ++i) index.insert(row(flat, d, i));
  ASSERT_FALSE(index.storage().is_sq8_trained());
  for (size_t q = n; q < n + 5; ++q) {
    const auto query = row(flat, d, q);
    // The third argument equals the node count, wide enough to expect the exact answer: ids are
    // compared rank by rank instead of by recall.
    const auto hits = index.search(query, 10, n);
    const auto truth = exact_nearest(std::vector<float>(flat.begin(), flat.begin() + n * d), d,
                                     query, 10);
    ASSERT_EQ(hits.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(hits[i].id, truth[i]);
      EXPECT_FLOAT_EQ(hits[i].distance, l2_distance(query, row(flat, d, truth[i])));
    }
  }
}

// The SQ8 distance as geometry, in double: |q|^2 + |x^|^2 - 2 <q^, x^>, with x^ the node's decoded
// codes and q^ the decoded query codes (the float query's own norm stands beside them).
double sq8_geometry(const ScalarParams& p, std::span<const float> query,
                    std::span<const uint8_t> codes) {
  const auto q_hat = p.dequantize(p.quantize(query));
  const auto x_hat = p.dequantize(codes);
  double q_norm = 0, x_norm = 0, dot = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    // Widening before the multiplication keeps float rounding out of the reference value.
    q_norm += double{query[i]} * query[i];
    x_norm += double{x_hat[i]} * x_hat[i];
    dot += double{q_hat[i]} * x_hat[i];
  }
  // This is not a true square, because the query's own norm stands beside a product of decoded
  // codes, and it can be negative. In one dimension with q = 1 and q^ = x^ = 1.1 it is 1 + 1.21 -
  // 2.42 = -0.21, so callers clamp it at 0.
  return q_norm + x_norm - 2 * dot;
}

// Inserted one by one and built in one parallel step, quantized graphs find the true neighbours
// and report the square root of each hit's SQ8 distance.
TEST(Sq8Index, QuantizedGraphsFindTheNearestAndReportTheirDistances) {
  const size_t d = 32, n = 3000, queries = 60;
  const auto flat = clustered(n + queries, d, 5);
  const std::vector<float> base(flat.begin(), flat.begin() + n * d);
  HNSWIndex inserted = HNSWIndex::create(d, HNSWParams{}, Metric::L2, /*quantized=*/true);
  for (size_t i = 0; i < n; ++i) inserted.insert(row(base, d, i));
  HNSWIndex built = build_parallel_flat(d, HNSWParams{}, Metric::L2, /*use_quantization=*/true,
                                        base);
  for (const HNSWIndex* index : {&inserted, &built}) {
    const NodeStorage& s = index->storage();
    ASSERT_TRUE(s.is_sq8() && s.is_sq8_trained());
    EXPECT_EQ(s.layout().node_size, NodeLayout::compute(d, 16, true).node_size);
    double recall = 0;
    for (size_t q = n; q < n + queries; ++q) {
      const auto query = row(flat, d, q);
      const auto hits = index->search(query, 10, 100);
      // The truth uses the original floats, so recall counts what the codes lose as well as what
      // the graph walk misses.
      recall += overlap(exact_nearest(base, d, query, 10), hits);
      for (const auto& h : hits) {  // node i holds slot i
        const double expected = sq8_geometry(*s.sq8_params(), query, s.quantized_vector(h.id));
        // The hit's distance is a root and is squared back. The tolerance grows with the value:
        // 1e-4 at 0, about 0.01 at 99.
        EXPECT_NEAR(double{h.distance} * h.distance, std::max(expected, 0.0),
                    1e-4 * (1 + expected));
      }
    }
    // Codes clip the values outside the 1st and 99th percentiles: a few neighbours are missed
    // before rescoring.
    EXPECT_GE(recall / queries, 0.85);
  }
}

TEST(Sq8Index, FilteredSearchesKeepToTheFilter) {
  const size_t d = 24, n = 3000, queries = 30;
  const auto flat = clustered(n + queries, d, 9);
  const std::vector<float> base(flat.begin(), flat.begin() + n * d);
  const HNSWIndex index = build_parallel_flat(d, HNSWParams{}, Metric::L2, true, base);
  // Half the nodes (the accepting walk), one in fifty (the two-hop walk) and three nodes (the
  // exhaustive fallback).
  const std::vector<uint32_t> every = {2, 50, 1000};
  for (uint32_t step : every) {
    const auto keep = [step](uint32_t slot) { return slot % step == 0; };
    double recall = 0;
    for (size_t q = n; q < n + queries; ++q) {
      const auto query = row(flat, d, q);
      const auto hits = index.search_with_filter(query, 10, 100, keep);
      for (const auto& h : hits) ASSERT_TRUE(keep(h.id)) << h.id;
      const auto truth = exact_nearest(base, d, query, 10, keep);
      // With step 1000 only slots 0, 1000 and 2000 pass, fewer than the 10 asked for. The search
      // must then return all three, not stop short.
      ASSERT_EQ(hits.size(), truth.size());
      recall += overlap(truth, hits);
    }
    EXPECT_GE(recall / queries, 0.85) << "one in " << step;
  }
}

SegmentConfig quantized_config(size_t dims, size_t capacity) {
  SegmentConfig config = test_support::small_config(dims, capacity);
  config.quantization = true;
  return config;
}

TEST(Sq8Segments, FreezingTrainsAndTheFilesKeepTheCodes) {
  const size_t d = 20;
  const auto flat = clustered(700, d, 13);
  // A capacity of 300 splits the 650 vectors into 300, 300 and 50. Merging is switched off so that
  // these three segments can be counted and compared one by one.
  SegmentManager manager(quantized_config(d, 300));
  manager.set_merge_policy(test_support::no_merging());
  // Slots start at 5000 so that they differ from node ids, and a mix-up of the two would show.
  for (uint32_t i = 0; i < 650; ++i) manager.insert_with_slot(row(flat, d, i), 5000 + i);
  TempDir dir;
  manager.save(dir.path());  // freezes the mutable segment's 50 vectors: trained on those
  ASSERT_EQ(manager.frozen().size(), 3u);
  for (const auto& segment : manager.frozen()) {
    EXPECT_TRUE(segment->index().storage().is_sq8_trained());
  }
  EXPECT_NE(read_text(dir / "manifest.json").find("\"quantization_mode\": \"sq8\""),
            std::string::npos);

  // The loaded segments map files in `dir`. `dir` is declared earlier and so destroyed later,
  // which keeps the directory in place while they are in use.
  const SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_TRUE(loaded.config().quantization);
  ASSERT_EQ(loaded.frozen().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const NodeStorage& before = manager.frozen()[i]->index().storage();
    const NodeStorage& after = loaded.frozen()[i]->index().storage();
    EXPECT_TRUE(after.is_sq8() && after.is_mapped());
    EXPECT_EQ(after.sq8_params(), before.sq8_params());
    EXPECT_TRUE(std::ranges::equal(after.node_bytes(), before.node_bytes()));
  }
  for (uint32_t q = 650; q < 700; ++q) {
    const auto a = manager.search(row(flat, d, q), 10, 64);
    const auto b = loaded.search(row(flat, d, q), 10, 64);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].slot, b[i].slot);
      // Exact equality is expected: both sides walk identical node bytes with identical
      // parameters.
      EXPECT_EQ(a[i].distance, b[i].distance);
    }
  }
}

TEST(Sq8Segments, AnUntrainedSegmentIsNotSaved) {
  const size_t d = 65'536;
  MutableSegment segment = MutableSegment::new_quantized(d, HNSWParams{.m = 4, .ef_construction = 8},
                                                         Metric::L2, 10);
  segment.insert_with_slot(std::vector<float>(d, 1.0f), 0);
  // Freezing consumes the mutable segment and does not throw when training fails. The refusal
  // comes at save.
  const auto frozen = std::move(segment).freeze();  // training fails: left untrained
  ASSERT_FALSE(frozen->index().storage().is_sq8_trained());
  TempDir dir;
  const auto error = hnsw_error([&] { frozen->save(dir / "segment_0.bin"); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "Storage error: SQ8 segment of 1 nodes is not trained and cannot be saved");
}

TEST(Sq8Segments, MergedSegmentsStayQuantized) {
  const size_t d = 16;
  const auto flat = clustered(900, d, 17);
  SegmentManager manager(quantized_config(d, 400));
  manager.set_merge_policy(test_support::no_merging());
  // Slots equal row numbers here, so they can be compared directly with the row ids from
  // exact_nearest.
  for (uint32_t i = 0; i < 880; ++i) manager.insert_with_slot(row(flat, d, i), i);
  // Freezes the last 80 vectors, which did not fill a segment: 400 + 400 + 80 makes the three
  // segments to merge.
  manager.flush();
  ASSERT_EQ(manager.frozen().size(), 3u);
  EXPECT_EQ(manager.merge_all_frozen(), 880u);
  ASSERT_EQ(manager.frozen().size(), 1u);
  const NodeStorage& merged = manager.frozen()[0]->index().storage();
  EXPECT_TRUE(merged.is_sq8() && merged.is_sq8_trained());
  const std::vector<float> base(flat.begin(), flat.begin() + 880 * d);
  double recall = 0;
  for (size_t q = 880; q < 900; ++q) {
    const auto hits = manager.search(row(flat, d, q), 10, 100);
    std::vector<SearchResult> as_results;
    // Puts the slot in the id field because `overlap` matches on ids, and the truth is in slots.
    for (const auto& h : hits) as_results.push_back({h.slot, h.distance});
    recall += overlap(exact_nearest(base, d, row(flat, d, q), 10), as_results);
  }
  // Over 20 queries of 10 neighbours, 0.9 allows 20 misses among 200.
  EXPECT_GE(recall / 20, 0.9);
}

}  // namespace
}  // namespace lorq::hnsw
