// Times the graph index on a synthetic Gaussian mixture, one thread throughout.
//
// Usage: bench_hnsw [--n N] [--dim D] [--queries Q] [--clusters C] [--spread S] [--seed X]
//                   [--metric L2|Cosine|InnerProduct]... [--m M] [--ef-construction E]
//                   [--builds B] [--insert-only] [--sq8]
//
// Defaults: 20,000 base vectors of 128 dimensions from 64 clusters (centres ~ N(0, 1), points =
// centre + 0.3 * N(0, 1)), 1,000 queries from the same mixture, all three metrics.
//
// Per metric: incremental insert throughput (one insert call per vector) with m = 16,
// ef_construction = 100 (or as given), the best of B builds (default 1; other work on the machine
// only slows a build down); then, unless --insert-only, for ef in {16, 32, 64, 128, 256}, search
// throughput with k = 10 and recall@10 against an exhaustive ranking by comparison distance (ties
// broken by id). The insert line ends with a fingerprint of the graph built, to compare builds
// across changes, and gives the thread's CPU time next to wall-clock time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "distance/ops.h"
#include "types/metric.h"
#include "vector/hnsw/index/index.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kK = 10;
constexpr size_t kEfs[] = {16, 32, 64, 128, 256};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "bench_hnsw: " << message << "\n";
  std::exit(2);
}

// FNV-1a over the node records, the upper-level lists and the entry point: equal graphs give equal
// fingerprints, so a change to the insert path can be checked to build the very same graph.
uint64_t graph_fingerprint(const lorq::hnsw::HNSWIndex& index) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  };
  mix(index.storage().node_bytes());
  mix(index.storage().serialize_auxiliary());
  const uint32_t ep = index.entry_point().value_or(UINT32_MAX);
  mix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&ep), sizeof ep));
  return h;
}

double elapsed_seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: on a shared machine it leaves out the time other processes held
// the core, which wall-clock time does not.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// splitmix64 bits and Box-Muller normals: the same data on every platform.
class Gaussian {
 public:
  explicit Gaussian(uint64_t seed) : state_(seed) {}

  float next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = (static_cast<double>(next_bits() >> 11) + 1.0) * 0x1p-53;
    const double u2 = static_cast<double>(next_bits() >> 11) * 0x1p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = 2.0 * M_PI * u2;
    spare_ = static_cast<float>(r * std::sin(theta));
    has_spare_ = true;
    return static_cast<float>(r * std::cos(theta));
  }

  uint64_t next_bits() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
  float spare_ = 0.0f;
  bool has_spare_ = false;
};

struct Options {
  size_t n = 20'000;
  size_t dim = 128;
  size_t queries = 1'000;
  size_t clusters = 64;
  float spread = 0.3f;
  uint64_t seed = 20240611;
  size_t builds = 1;
  size_t m = 16;
  size_t ef_construction = 100;
  bool insert_only = false;
  bool sq8 = false;
  std::vector<lorq::Metric> metrics;
};

struct Dataset {
  std::vector<float> base;
  std::vector<float> queries;
};

Dataset make_mixture(const Options& o) {
  Gaussian g(o.seed);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& x : centres) x = g.next();
  auto draw = [&](size_t count) {
    std::vector<float> out(count * o.dim);
    for (size_t i = 0; i < count; ++i) {
      const size_t c = g.next_bits() % o.clusters;
      for (size_t j = 0; j < o.dim; ++j) {
        out[i * o.dim + j] = centres[c * o.dim + j] + o.spread * g.next();
      }
    }
    return out;
  };
  Dataset d;
  d.base = draw(o.n);
  d.queries = draw(o.queries);
  return d;
}

// The k nearest base vectors of every query by comparison distance, ties broken by id.
std::vector<std::vector<uint32_t>> exact_top_k(const Dataset& d, const Options& o,
                                               lorq::Metric metric) {
  const size_t k = std::min(kK, o.n);
  std::vector<std::vector<uint32_t>> truth(o.queries);
  std::vector<std::pair<float, uint32_t>> scored(o.n);
  for (size_t q = 0; q < o.queries; ++q) {
    const float* query = d.queries.data() + q * o.dim;
    for (size_t i = 0; i < o.n; ++i) {
      scored[i] = {lorq::distance_for_comparison(metric, query, d.base.data() + i * o.dim, o.dim),
                   static_cast<uint32_t>(i)};
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                      scored.end());
    truth[q].reserve(k);
    for (size_t i = 0; i < k; ++i) truth[q].push_back(scored[i].second);
  }
  return truth;
}

size_t parse_size(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return static_cast<size_t>(v);
  } catch (const std::exception&) {
    die("bad value for " + flag + ": " + text);
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--n") {
      o.n = parse_size(arg, value());
    } else if (arg == "--dim") {
      o.dim = parse_size(arg, value());
    } else if (arg == "--queries") {
      o.queries = parse_size(arg, value());
    } else if (arg == "--clusters") {
      o.clusters = parse_size(arg, value());
    } else if (arg == "--m") {
      o.m = parse_size(arg, value());
    } else if (arg == "--ef-construction") {
      o.ef_construction = parse_size(arg, value());
    } else if (arg == "--builds") {
      o.builds = parse_size(arg, value());
    } else if (arg == "--insert-only") {
      o.insert_only = true;
    } else if (arg == "--sq8") {
      o.sq8 = true;
    } else if (arg == "--seed") {
      o.seed = parse_size(arg, value());
    } else if (arg == "--spread") {
      const std::string text = value();
      try {
        o.spread = std::stof(text);
      } catch (const std::exception&) {
        die("bad value for --spread: " + text);
      }
    } else if (arg == "--metric") {
      const std::string name = value();
      std::optional<lorq::Metric> metric;
      for (uint8_t code = 0; code < 3; ++code) {
        const auto m = lorq::metric_from_u8(code);
        if (m && name == lorq::metric_name(*m)) metric = m;
      }
      if (!metric) die("unknown metric " + name);
      o.metrics.push_back(*metric);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: bench_hnsw [--n N] [--dim D] [--queries Q] [--clusters C] "
                   "[--spread S] [--seed X] [--metric L2|Cosine|InnerProduct]... [--m M] "
                   "[--ef-construction E] [--builds B] [--insert-only] [--sq8]\n";
      std::exit(0);
    } else {
      die("unknown option " + arg);
    }
  }
  if (o.n == 0 || o.dim == 0 || o.queries == 0 || o.clusters == 0 || o.builds == 0) {
    die("--n, --dim, --queries, --clusters and --builds must be positive");
  }
  if (o.metrics.empty()) {
    o.metrics = {lorq::Metric::L2, lorq::Metric::Cosine, lorq::Metric::InnerProduct};
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  std::printf("distance kernel tier: %s\n", lorq::kernel_tier_name(lorq::active_kernel_tier()));
  std::printf("data: n=%zu dim=%zu queries=%zu clusters=%zu spread=%.3g seed=%llu\n", o.n, o.dim,
              o.queries, o.clusters, static_cast<double>(o.spread),
              static_cast<unsigned long long>(o.seed));
  const Dataset data = make_mixture(o);

  lorq::hnsw::HNSWParams params;
  params.m = o.m;
  params.ef_construction = o.ef_construction;
  if (auto problem = params.validate()) die(*problem);
  std::printf("index: m=%llu ef_construction=%llu k=%zu%s, single thread\n\n",
              static_cast<unsigned long long>(params.m),
              static_cast<unsigned long long>(params.ef_construction), kK,
              o.sq8 ? ", SQ8 codes (distances and recall before any rescoring)" : "");

  struct Row {
    lorq::Metric metric;
    size_t ef;
    double qps;
    double recall;
  };
  std::vector<Row> rows;

  for (const lorq::Metric metric : o.metrics) {
    const char* name = lorq::metric_name(metric);

    struct Build {
      lorq::hnsw::HNSWIndex index;
      double seconds;
      double cpu_seconds;
    };
    auto build = [&] {
      auto index = lorq::hnsw::HNSWIndex::create(o.dim, params, metric, o.sq8);
      const auto insert_start = Clock::now();
      const double cpu_start = thread_cpu_seconds();
      for (size_t i = 0; i < o.n; ++i) {
        index.insert(std::span<const float>(data.base.data() + i * o.dim, o.dim));
      }
      const double cpu = thread_cpu_seconds() - cpu_start;
      return Build{std::move(index), elapsed_seconds(insert_start), cpu};
    };
    Build first = build();
    double insert_seconds = first.seconds;
    double insert_cpu = first.cpu_seconds;
    for (size_t b = 1; b < o.builds; ++b) {
      const Build again = build();
      insert_seconds = std::min(insert_seconds, again.seconds);
      insert_cpu = std::min(insert_cpu, again.cpu_seconds);
    }
    const auto& index = first.index;
    const double per_insert = 1e6 / static_cast<double>(o.n);
    std::printf(
        "insert %-12s %8zu vectors in %8.3f s = %10.0f vectors/s (%.2f us/insert, "
        "%.2f us CPU), graph %016llx\n",
        name, o.n, insert_seconds, static_cast<double>(o.n) / insert_seconds,
        per_insert * insert_seconds, per_insert * insert_cpu,
        static_cast<unsigned long long>(graph_fingerprint(index)));
    std::fflush(stdout);
    if (o.insert_only) continue;

    const auto truth = exact_top_k(data, o, metric);
    const size_t k = std::min(kK, o.n);

    for (const size_t ef : kEfs) {
      // Untimed pass: warms caches and the per-thread query buffers, and gives the recall.
      size_t found = 0;
      for (size_t q = 0; q < o.queries; ++q) {
        const auto hits =
            index.search(std::span<const float>(data.queries.data() + q * o.dim, o.dim), k, ef);
        for (const auto& hit : hits) {
          if (std::find(truth[q].begin(), truth[q].end(), hit.id) != truth[q].end()) ++found;
        }
      }
      // Timed passes: repeat until at least a quarter of a second has gone by.
      size_t searched = 0;
      size_t sink = 0;
      const auto search_start = Clock::now();
      double seconds = 0.0;
      do {
        for (size_t q = 0; q < o.queries; ++q) {
          sink += index.search(std::span<const float>(data.queries.data() + q * o.dim, o.dim), k,
                               ef)
                      .size();
        }
        searched += o.queries;
        seconds = elapsed_seconds(search_start);
      } while (seconds < 0.25);
      if (sink != searched * k) die("a search returned fewer than k hits");
      rows.push_back({metric, ef, static_cast<double>(searched) / seconds,
                      static_cast<double>(found) / static_cast<double>(o.queries * k)});
    }
  }

  std::printf("\n| %-12s | %4s | %10s | %9s |\n", "metric", "ef", "QPS", "recall@10");
  std::printf("|--------------|------|------------|-----------|\n");
  for (const Row& r : rows) {
    std::printf("| %-12s | %4zu | %10.0f | %9.4f |\n", lorq::metric_name(r.metric), r.ef, r.qps,
                r.recall);
  }
  return 0;
}
