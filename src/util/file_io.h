// Small POSIX file helpers: whole reads and writes that retry on EINTR and short transfers, and
// errors as StoreError carrying the operating system's text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lorq::file_io {

[[noreturn]] void throw_errno(const std::string& what);

// open(2); throws "Failed to open {path}: {error}".
int open_fd(const std::filesystem::path& path, int flags, mode_t mode);
// The whole file from offset 0.
std::vector<uint8_t> read_all(int fd, const std::filesystem::path& path_for_errors);
void write_all(int fd, const void* data, size_t len, const std::filesystem::path& path_for_errors);
void pwrite_all(int fd, const void* data, size_t len, off_t offset,
                const std::filesystem::path& path_for_errors);
// fsync retried while interrupted; returns 0 or -1 with errno set.
int fsync_retry(int fd);
// fdatasync retried while interrupted; returns 0 or -1 with errno set.
int fdatasync_retry(int fd);
// Writes `bytes` to path + ".tmp", forces it to disk, renames it over `path` and forces the
// directory. On failure the temporary file is removed and `path` is untouched.
void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace lorq::file_io
