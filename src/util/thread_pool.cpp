#include "util/thread_pool.h"

namespace lorq {

tbb::task_arena& worker_pool() {
  // Sized to the processors available to this process; created on first use.
  static tbb::task_arena arena(tbb::task_arena::automatic);
  return arena;
}

}  // namespace lorq
