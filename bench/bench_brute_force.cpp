// Times exhaustive k-nearest-neighbour search over a RecordStore, one query at a time.
//
// Usage: bench_brute_force DATA_FILE [--k K] [--repeats R] [--metric L2|Cosine|InnerProduct]...
//
// DATA_FILE (little-endian):
//   char[4] "LQBF", uint32 version = 1, uint32 N, uint32 D, uint32 Q,
//   float32[N * D] base vectors (row-major), float32[Q * D] queries.
// Base vector i is stored under the ID "i".
//
// Output, one record per line, `key=value` fields separated by spaces:
//   tier name=avx512
//   load n=... dim=... seconds=...
//   result metric=L2 queries=Q repeats=R k=K mean_ms=... median_ms=... min_ms=... max_ms=...
//   topk metric=L2 query=0 ids=17,4,...        (nearest first, from the first repeat)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "distance/ops.h"
#include "types/metric.h"
#include "vector/store/record_store.h"
#include "vector/store/search.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both arrays are flat: vector i begins at float i * dim, so with dim = 4 vector 2 occupies
// elements 8 to 11. Spans into them are handed out below, so a Dataset must outlive the searches
// that use it.
struct Dataset {
  uint32_t n = 0;
  uint32_t dim = 0;
  uint32_t queries = 0;
  std::vector<float> base;
  std::vector<float> query;
};

// Ends the process with status 2. Being noreturn, it can close a failed check inside a function or
// lambda that must return a value.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "bench_brute_force: " << message << "\n";
  std::exit(2);
}

// Reads the fields strictly in file order. The bytes are copied straight into host integers and
// floats, so the host must be little-endian like the file. Each failure ends in die(), so a
// returned Dataset is complete and has dim > 0; n and queries may still be zero.
Dataset read_dataset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path);
  char magic[4];
  uint32_t header[4];
  in.read(magic, sizeof magic);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || std::memcmp(magic, "LQBF", 4) != 0) die(path + ": not a LQBF file");
  if (header[0] != 1) die(path + ": unsupported version " + std::to_string(header[0]));
  Dataset data;
  data.n = header[1];
  data.dim = header[2];
  data.queries = header[3];
  if (data.dim == 0) die(path + ": zero dimensions");
  // The product is formed in size_t: 100,000 vectors of 50,000 dimensions make 5,000,000,000
  // floats, which would wrap in 32 bits.
  data.base.resize(static_cast<size_t>(data.n) * data.dim);
  data.query.resize(static_cast<size_t>(data.queries) * data.dim);
  in.read(reinterpret_cast<char*>(data.base.data()),
          static_cast<std::streamsize>(data.base.size() * sizeof(float)));
  in.read(reinterpret_cast<char*>(data.query.data()),
          static_cast<std::streamsize>(data.query.size() * sizeof(float)));
  // A short read leaves the stream failed and later reads then do nothing, so this one test covers
  // both arrays. Bytes after the queries are not looked at.
  if (!in) die(path + ": truncated");
  return data;
}

double elapsed_seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  size_t k = 10;
  int repeats = 3;
  std::vector<lorq::Metric> metrics;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the current flag and moves the loop's own i onto it. For "--k 5" at
    // i = 1 it returns argv[2] and leaves i = 2, so the loop goes on at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--k") {
      k = std::stoul(value());
    } else if (arg == "--repeats") {
      repeats = std::stoi(value());
    } else if (arg == "--metric") {
      const std::string name = value();
      std::optional<lorq::Metric> metric;
      // The accepted spellings come from metric_name itself, so a name printed in the output can
      // be passed back as an option. The match is exact, including case.
      for (uint8_t code = 0; code < 3; ++code) {
        const auto m = lorq::metric_from_u8(code);
        if (m && name == lorq::metric_name(*m)) metric = m;
      }
      if (!metric) die("unknown metric " + name);
      metrics.push_back(*metric);
    } else if (!arg.empty() && arg[0] == '-') {
      die("unknown option " + arg);
    } else {
      // With several positional arguments the last one is used.
      path = arg;
    }
  }
  if (path.empty()) {
    die("usage: bench_brute_force DATA_FILE [--k K] [--repeats R] [--metric NAME]...");
  }
  if (k == 0 || repeats < 1) die("--k and --repeats must be positive");
  // Metrics given on the command line run in that order, and one given twice is measured twice.
  if (metrics.empty()) {
    metrics = {lorq::Metric::L2, lorq::Metric::Cosine, lorq::Metric::InnerProduct};
  }

  const Dataset data = read_dataset(path);
  std::cout << "tier name=" << lorq::kernel_tier_name(lorq::active_kernel_tier()) << "\n";

  // The file is already in memory here, so the load time covers building the ID strings and
  // filling the store, but no reading from disk.
  const auto load_start = Clock::now();
  lorq::RecordStore store(data.dim);
  for (uint32_t i = 0; i < data.n; ++i) {
    const std::span<const float> v(data.base.data() + static_cast<size_t>(i) * data.dim,
                                   data.dim);
    store.set(std::to_string(i), v, std::nullopt);
  }
  std::cout << "load n=" << data.n << " dim=" << data.dim
            << " seconds=" << elapsed_seconds(load_start) << "\n";

  for (lorq::Metric metric : metrics) {
    // Warm-up: one query, so that page faults and kernel selection are not timed.
    if (data.queries > 0) {
      const std::span<const float> q0(data.query.data(), data.dim);
      // The volatile result keeps the otherwise unused search from being optimised away.
      volatile size_t sink = lorq::brute_force_search(store, q0, k, metric).size();
      (void)sink;
    }
    std::vector<double> times_ms;
    // Hits are kept as slots and turned into IDs only when printed, which keeps that lookup out of
    // the timings.
    std::vector<std::vector<lorq::SlotHit>> first_hits(data.queries);
    for (int r = 0; r < repeats; ++r) {
      for (uint32_t qi = 0; qi < data.queries; ++qi) {
        const std::span<const float> q(data.query.data() + static_cast<size_t>(qi) * data.dim,
                                       data.dim);
        const auto start = Clock::now();
        std::vector<lorq::SlotHit> hits = lorq::brute_force_search(store, q, k, metric);
        // The elapsed time is computed before push_back runs, so growth of times_ms is not
        // measured. Each sample is one query in milliseconds, giving repeats * queries samples per
        // metric.
        times_ms.push_back(elapsed_seconds(start) * 1e3);
        if (r == 0) first_hits[qi] = std::move(hits);
      }
    }
    double sum = 0.0;
    for (double t : times_ms) sum += t;
    // A file without queries yields no samples, so the mean, median, minimum and maximum are
    // reported as zero instead of dividing by zero or dereferencing an end iterator.
    const double mean = times_ms.empty() ? 0.0 : sum / static_cast<double>(times_ms.size());
    const auto [min_it, max_it] = std::minmax_element(times_ms.begin(), times_ms.end());
    std::vector<double> sorted(times_ms);
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle samples, not their average: six
    // samples give index 3, the fourth smallest.
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    char line[256];
    std::snprintf(line, sizeof line,
                  "result metric=%s queries=%u repeats=%d k=%zu mean_ms=%.4f median_ms=%.4f "
                  "min_ms=%.4f max_ms=%.4f",
                  lorq::metric_name(metric), data.queries, repeats, k, mean, median,
                  times_ms.empty() ? 0.0 : *min_it, times_ms.empty() ? 0.0 : *max_it);
    std::cout << line << "\n";
    for (uint32_t qi = 0; qi < data.queries; ++qi) {
      std::cout << "topk metric=" << lorq::metric_name(metric) << " query=" << qi << " ids=";
      const auto results = lorq::slots_to_search_results(store, first_hits[qi]);
      for (size_t j = 0; j < results.size(); ++j) {
        std::cout << (j ? "," : "") << results[j].id;
      }
      std::cout << "\n";
    }
  }
  return 0;
}
