// Crash safety of every save. For each operation that writes the database files (flush after
// single writes, after a batch that replaces records, after deletes that trigger compaction, an
// explicit compaction, a log checkpoint, a merge, the first flush of a new database), the process
// is stopped at each of the operation's disk writes, syncs, renames, truncations and removals in
// turn. Reopening must then give exactly the state before or exactly the state after the
// operation, with every acknowledged single write present with its exact vector and metadata.
// The same operation failing at that point and being retried must reach the state after.
//
// Every trial runs in a child process of its own (fork), so that a stopped child is a real process
// end and the test process itself never starts the worker pool, which a fork could not carry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/file_io.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
namespace faults = file_io::faults;

constexpr uint32_t kDims = 6;

using Model = std::map<std::string, std::pair<std::vector<float>, Json>>;

// The records a scenario builds up: `before` is what must survive if the operation never
// happened, `after` what it leaves.
struct Models {
  Model before;
  Model after;
};

struct Scenario {
  const char* name;
  // Builds the state the operation starts from, in a new database, and fills the models.
  std::function<void(VectorStore&, Models&)> prepare;
  std::function<void(VectorStore&)> operation;
};

std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDims);
  for (auto& x : v) x = d(rng);
  return v;
}

void put_single(VectorStore& store, Model& model, const std::string& id, std::mt19937& rng) {
  auto v = random_vector(rng);
  const Json meta = {{"id", id}, {"n", static_cast<int>(rng() % 1000)}};
  store.set(id, v, meta);
  model[id] = {v, meta};
}

void put_batch(VectorStore& store, Model& model, const std::vector<std::string>& ids,
               std::mt19937& rng) {
  std::vector<BatchItem> items;
  for (const auto& id : ids) {
    auto v = random_vector(rng);
    const Json meta = {{"batch", id}};
    items.push_back({id, v, meta});
    model[id] = {v, meta};
  }
  store.set_batch(std::move(items));
}

std::vector<std::string> names(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

void delete_singles(VectorStore& store, Model& model, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    const std::string one[] = {id};
    store.delete_batch(one);
    model.erase(id);
  }
}

const Scenario kScenarios[] = {
    {"FlushAfterSingleWrites",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(1);
       for (const auto& id : names("a", 0, 60)) put_single(s, m.before, id, rng);
       s.flush();
       for (const auto& id : names("b", 0, 40)) put_single(s, m.before, id, rng);
       delete_singles(s, m.before, names("a", 0, 5));
       for (const auto& id : names("a", 10, 13)) {
         const Json meta = {{"updated", id}};
         s.update(id, std::nullopt, meta);
         m.before[id].second = meta;
       }
       m.after = m.before;
     },
     [](VectorStore& s) { s.flush(); }},
    {"FlushAfterReplacingBatch",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(2);
       put_batch(s, m.before, names("r", 0, 150), rng);
       s.flush();
       m.after = m.before;
       // Replaces a fifth: few enough tombstones that the flush does not compact, so the old
       // rows stay where the committed state needs them.
       put_batch(s, m.after, names("r", 0, 30), rng);
       put_batch(s, m.after, names("n", 0, 30), rng);
     },
     [](VectorStore& s) { s.flush(); }},
    {"FlushCompactingDeletes",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(3);
       put_batch(s, m.before, names("d", 0, 200), rng);
       s.flush();
       delete_singles(s, m.before, names("d", 0, 70));  // over a quarter: flush compacts
       put_single(s, m.before, "late", rng);
       m.after = m.before;
     },
     [](VectorStore& s) { s.flush(); }},
    {"CompactThenFlush",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(4);
       put_batch(s, m.before, names("c", 0, 120), rng);
       s.flush();
       m.after = m.before;
       put_batch(s, m.after, names("c", 0, 40), rng);
     },
     [](VectorStore& s) {
       s.compact();
       s.flush();
     }},
    {"LogCheckpoint",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(5);
       for (const auto& id : names("w", 0, 50)) put_single(s, m.before, id, rng);
       s.flush();
       for (const auto& id : names("x", 0, 30)) put_single(s, m.before, id, rng);
       delete_singles(s, m.before, names("w", 0, 3));
       m.after = m.before;
     },
     [](VectorStore& s) { s.checkpoint_wal(); }},
    {"MergeThenFlush",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(6);
       for (int part = 0; part < 4; ++part) {
         put_batch(s, m.before, names(("m" + std::to_string(part) + "_").c_str(), 0, 60), rng);
         s.flush();
       }
       m.after = m.before;
     },
     [](VectorStore& s) {
       s.optimize();
       s.flush();
     }},
    {"FirstFlushOfNewDatabase",
     [](VectorStore& s, Models& m) {
       std::mt19937 rng(7);
       put_batch(s, m.after, names("f", 0, 100), rng);
     },
     [](VectorStore& s) { s.flush(); }},
};

// Runs `body` in a child process; returns its exit code (128 + signal when killed).
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

VectorStore open_store(const fs::path& dir) {
  return VectorStore::open_with_options((dir / "db").string(),
                                        VectorStoreOptions{}.set_dimensions(kDims));
}

Model read_back(const VectorStore& store) {
  Model out;
  for (auto& [id, vector, meta] : store.items()) {
    out[id] = {std::move(vector), meta.is_null() ? Json::object() : std::move(meta)};
  }
  return out;
}

// Exit code 0 when the reopened database holds exactly one of the allowed models and its graph
// finds records by their own vectors.
int verify(const fs::path& dir, const std::vector<const Model*>& allowed) {
  const VectorStore store = open_store(dir);
  const Model found = read_back(store);
  bool matched = false;
  for (const Model* m : allowed) matched = matched || found == *m;
  if (!matched) {
    std::fprintf(stderr, "reopened state has %zu records, matching no allowed state (sizes:",
                 found.size());
    for (const Model* m : allowed) std::fprintf(stderr, " %zu", m->size());
    std::fprintf(stderr, ")\n");
    return 3;
  }
  int checked = 0;
  for (const auto& [id, row] : found) {
    if (++checked > 20) break;
    const auto hits = store.search_with_options(row.first, 1);
    if (hits.empty() || hits[0].id != id) {
      std::fprintf(stderr, "search by its own vector does not find %s\n", id.c_str());
      return 4;
    }
  }
  return 0;
}

class StorageCrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lorq_crash_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path trial_dir(const std::string& name) const {
    const fs::path dir = root_ / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  fs::path root_;
};

TEST_P(StorageCrashTest, EveryStopLeavesTheStateBeforeOrAfter) {
  const Scenario& scenario = GetParam();

  // How many fault points the operation passes.
  const fs::path count_dir = trial_dir("count");
  const fs::path count_file = root_ / "count.txt";
  ASSERT_EQ(in_child([&] {
              VectorStore store = open_store(count_dir);
              Models m;
              scenario.prepare(store, m);
              faults::reset_count();
              scenario.operation(store);
              FILE* f = std::fopen(count_file.c_str(), "w");
              std::fprintf(f, "%llu", static_cast<unsigned long long>(faults::count()));
              std::fclose(f);
              return 0;
            }),
            0);
  unsigned long long points = 0;
  {
    FILE* f = std::fopen(count_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%llu", &points), 1);
    std::fclose(f);
  }
  ASSERT_GT(points, 3u) << "the operation wrote nothing";

  for (unsigned long long n = 1; n <= points; ++n) {
    SCOPED_TRACE("fault point " + std::to_string(n) + " of " + std::to_string(points));
    // Stopped at the nth point: the state before or the state after.
    const fs::path dir = trial_dir("stop");
    const int stopped = in_child([&] {
      VectorStore store = open_store(dir);
      Models m;
      scenario.prepare(store, m);
      faults::arm(n, faults::Action::Exit);
      scenario.operation(store);
      return 0;  // the point was not reached (a background thread's write may shift the count)
    });
    ASSERT_TRUE(stopped == faults::kExitCode || stopped == 0) << "child ended with " << stopped;
    EXPECT_EQ(in_child([&] {
                Models m;
                {
                  // Preparation is deterministic: the models are rebuilt on a throwaway database.
                  const fs::path scratch = root_ / "scratch";
                  fs::remove_all(scratch);
                  fs::create_directories(scratch);
                  VectorStore store = open_store(scratch);
                  scenario.prepare(store, m);
                }
                return verify(dir, {&m.before, &m.after});
              }),
              0);

    // Failed at the nth point and retried: the state after.
    const fs::path retry_dir = trial_dir("retry");
    EXPECT_EQ(in_child([&] {
                Models m;
                {
                  VectorStore store = open_store(retry_dir);
                  scenario.prepare(store, m);
                  faults::arm(n, faults::Action::Fail);
                  try {
                    scenario.operation(store);
                  } catch (const std::exception&) {
                    faults::disarm();
                    scenario.operation(store);
                  }
                  faults::disarm();
                }
                return verify(retry_dir, {&m.after});
              }),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, StorageCrashTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorq
