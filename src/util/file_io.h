// Every disk operation of the storage layer goes through here: whole reads and writes that retry on
// EINTR and short transfers, syncs, renames, truncations and removals, with errors as StoreError
// carrying the operating system's text.
//
// Each write, sync, rename, truncate and remove is also a fault point: tests arm the switch below
// to make the Nth point from then on fail (throw) or stop the process (_exit), which is how crash
// safety is tested at every step of a save.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lorq::file_io {

// --- fault injection (tests only) ---
namespace faults {

enum class Action : uint8_t {
  Fail,  // the operation throws StoreError("injected fault at ...") without doing anything
  Exit,  // the process ends at once with kExitCode, as if killed
};
inline constexpr int kExitCode = 86;

// Arms the switch: the nth fault point from now (1 = the next one) fails or exits. Disarms itself
// after firing.
void arm(uint64_t nth, Action action);
void disarm();
// Fault points passed since the last arm(), disarm() or reset_count().
uint64_t count();
void reset_count();
// The fault point itself, for code that makes a system call of its own (the log's vectored append).
void point(const char* op, const std::filesystem::path& path);

}  // namespace faults

[[noreturn]] void throw_errno(const std::string& what);

// An open file descriptor, closed on destruction. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added; throws "Failed to open {path}: {error}".
  static File open(const std::filesystem::path& path, int flags, mode_t mode = 0666);
  // The same, but absent when the file does not exist (and O_CREAT is not given).
  static std::optional<File> open_existing(const std::filesystem::path& path, int flags);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  uint64_t size() const;
  // The whole file from offset 0.
  std::vector<uint8_t> read_all() const;
  // Up to n bytes at off; fewer only when the file ends first.
  size_t pread(void* out, size_t n, uint64_t off) const;

  // Fault point each.
  void write(const void* data, size_t n);  // at the current position
  void pwrite(const void* data, size_t n, uint64_t off);
  void truncate(uint64_t len);
  void sync();       // fsync
  void sync_data();  // fdatasync

  void close();  // reports a failed close; the descriptor is released either way

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// fsync / fdatasync retried while interrupted; 0 or -1 with errno set. No fault point: for the
// log's background sync thread, whose caller reports the error.
int fsync_retry(int fd);
int fdatasync_retry(int fd);

// Fault point each.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing file is not an error.
void remove_file(const std::filesystem::path& path);
// Forces a directory entry change (create, rename, unlink) in `dir` to disk.
void sync_directory(const std::filesystem::path& dir);

// The one way a file is replaced: `fill` writes path + ".tmp" (created empty), which is then
// forced to disk, renamed over `path`, and the directory is forced. On failure the temporary file
// is removed (best effort) and `path` is untouched.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(File&)>& fill);
void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Buffered sequential writer over a File, for files written in one pass.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file, size_t buffer_bytes = 1 << 20)
      : file_(file), capacity_(buffer_bytes) {
    buffer_.reserve(capacity_);
  }
  void write(const void* data, size_t n);
  void flush();
  uint64_t written() const { return written_; }

 private:
  File& file_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

}  // namespace lorq::file_io
