/*
 * Wraps POSIX file calls so that reads, writes and syncs carry on after a signal or a short
 * transfer, and failures surface as exceptions holding the text of errno. Writes, syncs, renames,
 * truncations and removals first pass one process-wide counter, so an armed fault strikes before
 * the system call. Replacing a file chains these pieces in a fixed order: fill a temporary file,
 * sync it, close it, rename it, then sync the directory. Buffered output reaches the disk through
 * File::write, so small writes share one fault point.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/error.h"

namespace lorq::file_io {
namespace faults {
namespace {

// Counts even while disarmed, so a run without faults can show how many points an operation
// passes.
std::atomic<uint64_t> g_passed{0};
std::atomic<uint64_t> g_target{0};  // 0 = disarmed
std::atomic<uint8_t> g_action{0};

}  // namespace

void arm(uint64_t nth, Action action) {
  g_action.store(static_cast<uint8_t>(action));
  g_passed.store(0);
  // The target goes in last, after the action and the zeroed count it is to be used with.
  g_target.store(nth);
}

void disarm() {
  g_target.store(0);
  g_passed.store(0);
}

uint64_t count() { return g_passed.load(); }
void reset_count() { g_passed.store(0); }

// Called before every fault point.
void point(const char* op, const std::filesystem::path& path) {
  // fetch_add returns the count before the addition, so n starts at 1: after arm(3, ...) two
  // points pass and the third matches.
  const uint64_t n = g_passed.fetch_add(1) + 1;
  const uint64_t target = g_target.load(std::memory_order_relaxed);
  if (target == 0 || n != target) return;
  // Disarmed before acting, so clean-up that runs while the exception unwinds does not hit the
  // same fault again.
  g_target.store(0);
  if (static_cast<Action>(g_action.load()) == Action::Exit) ::_exit(kExitCode);
  throw StoreError(std::string("injected fault at ") + op + " of " + path.string());
}

}  // namespace faults

namespace {

// For calls that return 0 on success. Calls that return a descriptor or a byte count need their
// own loops.
template <typename Call>
int retry_interrupted(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void throw_errno(const std::string& what) { throw StoreError(what + ": " + std::strerror(errno)); }

int fsync_retry(int fd) { return retry_interrupted([fd] { return ::fsync(fd); }); }
int fdatasync_retry(int fd) { return retry_interrupted([fd] { return ::fdatasync(fd); }); }

// --- File ---

File::~File() {
  // An error is dropped here. Whoever needs it calls close() first, which leaves fd_ at -1.
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File File::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno("Failed to open " + path.string());
  return File(fd, path);
}

// No mode is passed to open(2), so flags must not include O_CREAT. A missing parent directory also
// gives ENOENT and so an absent result.
std::optional<File> File::open_existing(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("Failed to open " + path.string());
  }
  return File(fd, path);
}

uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_errno("Failed to stat " + path_.string());
  return static_cast<uint64_t>(st.st_size);
}

size_t File::pread(void* out, size_t n, uint64_t off) const {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    // Continues where a short read stopped: if 60 of 100 bytes arrive, the next call asks for 40
    // at off + 60. The file position does not move.
    const ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to read " + path_.string());
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

std::vector<uint8_t> File::read_all() const {
  std::vector<uint8_t> out(static_cast<size_t>(size()));
  // Trims the buffer if the file shrank after its size was taken; bytes added since then are not
  // read.
  out.resize(pread(out.data(), out.size(), 0));
  return out;
}

void File::write(const void* data, size_t n) {
  // Passed once per call, before the first byte, however many system calls the loop needs. If a
  // later one fails, the bytes already written stay in the file.
  faults::point("write", path_);
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to write " + path_.string());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void File::pwrite(const void* data, size_t n, uint64_t off) {
  faults::point("write", path_);
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("Failed to write " + path_.string());
    }
    p += w;
    off += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
}

void File::truncate(uint64_t len) {
  faults::point("truncate", path_);
  if (retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) != 0) {
    throw_errno("Failed to truncate " + path_.string());
  }
}

void File::sync() {
  faults::point("sync", path_);
  if (fsync_retry(fd_) != 0) throw_errno("Failed to sync " + path_.string());
}

void File::sync_data() {
  faults::point("sync", path_);
  if (fdatasync_retry(fd_) != 0) throw_errno("Failed to sync " + path_.string());
}

void File::close() {
  if (fd_ < 0) return;
  // fd_ becomes -1 before the result is known, so the destructor cannot close a number the system
  // may have given out again.
  const int rc = ::close(std::exchange(fd_, -1));  // released even when close reports an error
  if (rc != 0) throw_errno("Failed to close " + path_.string());
}

// --- directory operations ---

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  faults::point("rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("Failed to rename " + from.string());
}

void remove_file(const std::filesystem::path& path) {
  faults::point("remove", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw_errno("Failed to remove " + path.string());
  }
}

void sync_directory(const std::filesystem::path& dir) {
  // The parent path of a bare name such as "data.bin" is empty, which cannot be opened, so the
  // current directory stands in.
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  File d = File::open(target, O_RDONLY | O_DIRECTORY);
  faults::point("sync", target);
  if (fsync_retry(d.fd()) != 0) throw_errno("Failed to sync directory " + target.string());
}

void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(File&)>& fill) {
  // Stays in the same directory, because rename cannot cross file systems. The name is fixed per
  // path, so two writers of one path must not overlap.
  const std::filesystem::path tmp(path.string() + ".tmp");
  try {
    File file = File::open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
    fill(file);
    // Must come before the rename, or a crash could leave the final name on incomplete data.
    file.sync();
    file.close();
    rename_file(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Outside the try block because the temporary name is gone by now. An error here is thrown with
  // the new content already in place.
  sync_directory(path.parent_path());
}

void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  write_file_atomically(path, [&](File& file) { file.write(bytes.data(), bytes.size()); });
}

// --- BufferedWriter ---

void BufferedWriter::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  written_ += n;
  // With capacity 10 and 6 bytes held, 4 more fit exactly, 5 more flush the 6 and are then
  // buffered, and 12 more flush the 6 and go straight to the file.
  if (buffer_.size() + n <= capacity_) {
    buffer_.insert(buffer_.end(), p, p + n);
    return;
  }
  flush();
  if (n >= capacity_) {
    file_.write(p, n);
  } else {
    buffer_.insert(buffer_.end(), p, p + n);
  }
}

// Must be called after the last write, since destruction does not flush. The buffer is cleared
// only once the file write has succeeded.
void BufferedWriter::flush() {
  if (buffer_.empty()) return;
  file_.write(buffer_.data(), buffer_.size());
  buffer_.clear();
}

}  // namespace lorq::file_io
