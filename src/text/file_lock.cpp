#include "text/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "util/error.h"

namespace lorq::text {
namespace {

std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The files this process holds, by (device, inode).
std::set<std::pair<dev_t, ino_t>>& held_files() {
  static std::set<std::pair<dev_t, ino_t>> files;
  return files;
}

[[noreturn]] void throw_system(const std::string& what, int error) {
  throw TextIndexError(what + ": " + std::strerror(error));
}

}  // namespace

FileLock::FileLock(const std::string& path) {
  std::lock_guard guard(held_mutex());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && held_files().count({st.st_dev, st.st_ino}) > 0) {
    throw TextIndexError("Text index " + path + " is already open in this process");
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_system("Failed to open the text index " + path, errno);
  // From here the process holds no SQLite lock on this file (it is not in the table), so closing
  // the descriptor on failure cannot drop one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw TextIndexError("Text index " + path + " is locked by another process");
    }
    throw_system("Failed to lock the text index " + path, error);
  }
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw_system("Failed to read the status of the text index " + path, error);
  }
  fd_ = fd;
  key_ = {st.st_dev, st.st_ino};
  held_files().insert(key_);
}

FileLock::~FileLock() {
  std::lock_guard guard(held_mutex());
  ::close(fd_);
  held_files().erase(key_);
}

}  // namespace lorq::text
