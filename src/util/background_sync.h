// BackgroundSync: forces one file to disk on a thread of its own, so that a caller can overlap
// the wait for the disk with work of its own and then wait for the result.
//
// One request at a time: start() then wait(), by one owner (callers serialise).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lorq {

class BackgroundSync {
 public:
  explicit BackgroundSync(int fd);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Starts an fdatasync of the file as it is now (everything written before this call).
  void start();
  // Waits for the sync started last; returns 0 or the errno of the failed sync.
  int wait();

 private:
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace lorq
