// FileLock: the claim of one TextIndex on its database file, so that a file is open at most once.
//
// Other processes are kept out by an exclusive flock on the file, held while the lock lives.
// Other opens in this process are kept out by a table of the files (device, inode) this process
// holds, checked before the file is opened at all: SQLite locks with POSIX record locks, which
// belong to the process and are all dropped when any descriptor of the file is closed, so a
// refused second open must never open (and close) a descriptor of a file the process has open.
// For the same reason the lock must be released only after every SQLite connection to the file
// is closed.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace lorq::text {

class FileLock {
 public:
  // Claims `path`, creating an empty file when there is none. Throws TextIndexError
  // "Text index <path> is already open in this process" / "... is locked by another process",
  // or with the system's message.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
  std::pair<dev_t, ino_t> key_;
};

}  // namespace lorq::text
