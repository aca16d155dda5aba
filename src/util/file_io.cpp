#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"

namespace lorq::file_io {

void throw_errno(const std::string& what) {
  throw StoreError(what + ": " + std::strerror(errno));
}

int open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno("Failed to open " + path.string());
  return fd;
}

std::vector<uint8_t> read_all(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("Failed to stat " + path.string());
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to read " + path.string());
    }
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

void write_all(int fd, const void* data, size_t len, const std::filesystem::path& path) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to write " + path.string());
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void pwrite_all(int fd, const void* data, size_t len, off_t offset,
                const std::filesystem::path& path) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, p, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to write " + path.string());
    }
    p += n;
    offset += n;
    len -= static_cast<size_t>(n);
  }
}

namespace {

// Repeats a system call that returns 0 or -1 while it is interrupted.
template <typename Call>
int retry_interrupted(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int fsync_retry(int fd) { return retry_interrupted([fd] { return ::fsync(fd); }); }

int fdatasync_retry(int fd) { return retry_interrupted([fd] { return ::fdatasync(fd); }); }

void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path tmp(path.string() + ".tmp");
  int fd = open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  try {
    write_all(fd, bytes.data(), bytes.size(), tmp);
    if (fsync_retry(fd) != 0) throw_errno("Failed to sync " + tmp.string());
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw_errno("Failed to close " + tmp.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw StoreError("Failed to rename " + tmp.string() + ": " + std::strerror(err));
  }
  const auto dir = path.parent_path();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw_errno("Failed to open directory " + dir.string());
  const int rc = fsync_retry(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) throw StoreError("Failed to sync directory " + dir.string() + ": " + std::strerror(err));
}

}  // namespace lorq::file_io
