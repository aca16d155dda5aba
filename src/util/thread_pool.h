// The process-wide worker pool: one oneTBB task arena shared by every parallel loop (segment
// fan-out, batch searches, graph builds and their pruning passes).
#pragma once

#include <oneapi/tbb/task_arena.h>

namespace lorq {

tbb::task_arena& worker_pool();

// Runs fn inside the worker pool's arena.
template <typename Fn>
void run_in_pool(Fn&& fn) {
  worker_pool().execute(fn);
}

}  // namespace lorq
