/*
 * Runs fdatasync on a dedicated thread, with one condition variable carrying both the request and
 * its completion. start raises requested_ for the thread and busy_ for wait; the thread lowers the
 * first on taking the job and the second once error_ holds the result. The flags change under
 * mutex_, which is released during the sync itself.
 */
#include "util/background_sync.h"

#include <cerrno>

#include "util/file_io.h"

namespace lorq {

BackgroundSync::BackgroundSync(int fd) : fd_(fd), thread_([this] { run(); }) {}

BackgroundSync::~BackgroundSync() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundSync::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    // Set here and not by the thread, so that a wait reached before the thread wakes still blocks.
    busy_ = true;
    error_ = 0;
  }
  cv_.notify_all();
}

int BackgroundSync::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !busy_; });
  return error_;
}

void BackgroundSync::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return requested_ || stop_; });
    if (!requested_) return;  // stopping with nothing left to do
    requested_ = false;
    lock.unlock();
    const int err = file_io::fdatasync_retry(fd_) == 0 ? 0 : errno;
    lock.lock();
    error_ = err;
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace lorq
