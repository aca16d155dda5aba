#include "lorq/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/file_io.h"

namespace lorq {
namespace {

// Headers are found through a small window at open (payloads are skipped, not copied); replay
// reads in large chunks so that thousands of small entries cost a handful of system calls.
constexpr size_t kScanChunk = 64 * 1024;
constexpr size_t kReadChunk = 1024 * 1024;

[[noreturn]] void os_error(const std::string& what) {
  throw StoreError("write-ahead log: " + what + " failed: " + std::strerror(errno));
}

[[noreturn]] void suspicious_len(uint64_t len, bool with_max) {
  std::string msg = "WAL entry has suspicious data_len: " + std::to_string(len) + " bytes";
  if (with_max) msg += " (max: " + std::to_string(kWalMaxDataLen) + ")";
  throw StoreError(msg);
}

int open_retry(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `path` read-write, creating it when missing; `created` tells which happened. -1 on error.
int open_or_create(const std::filesystem::path& path, bool& created) {
  created = false;
  int fd = open_retry(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open_retry(path, O_RDWR | O_CLOEXEC);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);  // no retry on EINTR: the descriptor is released either way on Linux
  fd = -1;
}

uint64_t file_size(int fd, const char* what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) os_error(std::string("stat of ") + what);
  return static_cast<uint64_t>(st.st_size);
}

// Reads up to n bytes at off; fewer only when the file ends first.
size_t pread_full(int fd, uint8_t* out, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      os_error("read");
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Writes all of iov at off, continuing after partial writes. Returns false with errno set.
bool pwritev_full(int fd, iovec* iov, int count, uint64_t off) {
  while (count > 0) {
    const ssize_t w = ::pwritev(fd, iov, count, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool ftruncate_retry(int fd, uint64_t len) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Makes a newly created file's directory entry durable. Best effort: a directory that cannot be
// opened or synced (some file systems refuse) does not stop the log from working.
void sync_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = open_retry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)file_io::fsync_retry(fd);
  close_fd(fd);
}

// Positioned reads of the log through one reusable chunk buffer.
class LogReader {
 public:
  LogReader(int fd, uint64_t size, size_t chunk)
      : fd_(fd), size_(size), chunk_(static_cast<size_t>(std::min<uint64_t>(chunk, size))) {}

  // The n bytes at off (n <= chunk), loading a chunk that starts at off when they are not already
  // buffered. nullptr when the file turns out to end before them.
  const uint8_t* view(uint64_t off, size_t n) {
    if (off < buf_off_ || off + n > buf_off_ + buf_len_) {
      if (buf_.size() < chunk_) buf_.resize(chunk_);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_, size_ - off));
      buf_off_ = off;
      buf_len_ = pread_full(fd_, buf_.data(), want, off);
      if (n > buf_len_) return nullptr;
    }
    return buf_.data() + (off - buf_off_);
  }

  // Copies the n bytes at off to out; false when the file ends first.
  bool copy(uint64_t off, uint8_t* out, size_t n) {
    if (n == 0) return true;
    if (n <= chunk_) {
      const uint8_t* p = view(off, n);
      if (!p) return false;
      std::memcpy(out, p, n);
      return true;
    }
    return pread_full(fd_, out, n, off) == n;
  }

 private:
  int fd_;
  uint64_t size_;
  size_t chunk_;
  std::vector<uint8_t> buf_;
  uint64_t buf_off_ = 0;
  size_t buf_len_ = 0;
};

}  // namespace

bool is_known_wal_entry_type(uint8_t raw_type) {
  switch (static_cast<WalEntryType>(raw_type)) {
    case WalEntryType::InsertNode:
    case WalEntryType::DeleteNode:
    case WalEntryType::InsertEdge:
    case WalEntryType::DeleteEdge:
    case WalEntryType::Checkpoint:
      return true;
  }
  return false;
}

std::array<uint8_t, kWalHeaderSize> encode_wal_header(const WalEntryHeader& header) {
  std::array<uint8_t, kWalHeaderSize> out{};
  out[0] = static_cast<uint8_t>(header.entry_type);
  std::memcpy(out.data() + 4, &header.timestamp, 8);
  std::memcpy(out.data() + 12, &header.data_len, 4);
  std::memcpy(out.data() + 16, &header.checksum, 4);
  return out;
}

WalEntryHeader decode_wal_header(std::span<const uint8_t, kWalHeaderSize> bytes) {
  WalEntryHeader h;
  h.raw_type = bytes[0];
  h.entry_type = static_cast<WalEntryType>(bytes[0]);
  std::memcpy(&h.timestamp, bytes.data() + 4, 8);
  std::memcpy(&h.data_len, bytes.data() + 12, 4);
  std::memcpy(&h.checksum, bytes.data() + 16, 4);
  return h;
}

// ---- entries ----

namespace {

WalEntry make_entry(WalEntryType type, std::vector<uint8_t> data) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.raw_type = static_cast<uint8_t>(type);
  e.header.data_len = static_cast<uint32_t>(data.size());
  e.header.checksum = wal_checksum(data);
  e.data = std::move(data);
  return e;
}

}  // namespace

WalEntry WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                               std::string_view metadata_json) {
  return make_entry(WalEntryType::InsertNode, encode_wal_insert(id, vector, metadata_json));
}

WalEntry WalEntry::delete_node(std::string_view id) {
  return make_entry(WalEntryType::DeleteNode, encode_wal_delete(id));
}

WalEntry WalEntry::insert_edge(std::string_view from, std::string_view to, std::string_view type,
                               float weight, std::optional<std::string_view> metadata_json) {
  return make_entry(WalEntryType::InsertEdge,
                    encode_wal_insert_edge(from, to, type, weight, metadata_json));
}

WalEntry WalEntry::delete_edge(std::string_view from, std::string_view to, std::string_view type) {
  return make_entry(WalEntryType::DeleteEdge, encode_wal_delete_edge(from, to, type));
}

bool WalEntry::checksum_ok() const { return wal_checksum(data) == header.checksum; }

// ---- the log ----

Wal Wal::create(const std::filesystem::path& path, uint64_t epoch, uint64_t first_timestamp) {
  file_io::write_file_atomically(path, std::span<const uint8_t>());
  Wal wal = open(path);
  if (epoch != 0) {
    wal.write_epoch(epoch);
    wal.epoch_ = epoch;
  }
  wal.next_timestamp_ = first_timestamp;
  return wal;
}

Wal Wal::open(const std::filesystem::path& path) {
  Wal wal;  // owns the descriptors from here on, so a failed scan closes them
  wal.path_ = path;
  wal.meta_path_ = path;
  wal.meta_path_ += ".meta";

  bool log_created = false;
  wal.fd_ = open_or_create(wal.path_, log_created);
  if (wal.fd_ < 0) os_error("open of " + wal.path_.string());
  bool meta_created = false;
  wal.meta_fd_ = open_or_create(wal.meta_path_, meta_created);
  if (log_created || meta_created) sync_parent_dir(wal.path_);

  // The epoch is read whatever the log holds: emptying the log must never take it back to 0.
  if (wal.meta_fd_ >= 0 && file_size(wal.meta_fd_, "metadata") == kWalMetaSize) {
    uint8_t meta[kWalMetaSize];
    if (pread_full(wal.meta_fd_, meta, kWalMetaSize, 0) == kWalMetaSize) {
      std::memcpy(&wal.epoch_, meta + 24, 8);
    }
  }

  wal.scan_and_repair();
  return wal;
}

void Wal::scan_and_repair() {
  const uint64_t size = file_size(fd_, "log");
  LogReader reader(fd_, size, kScanChunk);
  uint64_t pos = 0;
  uint64_t count = 0;
  uint64_t max_ts = 0;
  while (size - pos >= kWalHeaderSize) {
    const uint8_t* raw = reader.view(pos, kWalHeaderSize);
    if (!raw) break;
    const WalEntryHeader h = decode_wal_header(std::span<const uint8_t, kWalHeaderSize>(raw, 20));
    if (h.data_len > kWalMaxDataLen) suspicious_len(h.data_len, true);
    if (h.data_len > size - pos - kWalHeaderSize) break;  // torn tail: the payload never made it
    if (is_known_wal_entry_type(h.raw_type)) {
      max_ts = count == 0 ? h.timestamp : std::max(max_ts, h.timestamp);
      ++count;
    }
    pos += kWalHeaderSize + h.data_len;
  }

  // Cut a partial header or payload so the next append follows the last complete entry.
  if (pos < size) {
    if (!ftruncate_retry(fd_, pos)) os_error("cutting the torn tail");
    if (file_io::fsync_retry(fd_) != 0) os_error("sync after cutting the torn tail");
  }
  end_ = pos;
  entry_count_ = count;
  next_timestamp_ = count == 0 ? 0 : max_ts + 1;
}

Wal::Wal(Wal&& other) noexcept
    : path_(std::move(other.path_)),
      meta_path_(std::move(other.meta_path_)),
      fd_(std::exchange(other.fd_, -1)),
      meta_fd_(std::exchange(other.meta_fd_, -1)),
      end_(other.end_),
      entry_count_(other.entry_count_),
      next_timestamp_(other.next_timestamp_),
      epoch_(other.epoch_),
      syncer_(std::move(other.syncer_)) {}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this != &other) {
    close_all();
    path_ = std::move(other.path_);
    meta_path_ = std::move(other.meta_path_);
    fd_ = std::exchange(other.fd_, -1);
    meta_fd_ = std::exchange(other.meta_fd_, -1);
    end_ = other.end_;
    entry_count_ = other.entry_count_;
    next_timestamp_ = other.next_timestamp_;
    epoch_ = other.epoch_;
    syncer_ = std::move(other.syncer_);
  }
  return *this;
}

Wal::~Wal() { close_all(); }

void Wal::close_all() noexcept {
  syncer_.reset();  // joins its thread before the file it syncs is closed
  close_fd(fd_);
  close_fd(meta_fd_);
}

void Wal::append(WalEntry& entry) {
  if (entry.data.size() > kWalMaxDataLen) suspicious_len(entry.data.size(), true);
  entry.header.timestamp = next_timestamp_++;
  entry.header.raw_type = static_cast<uint8_t>(entry.header.entry_type);
  entry.header.data_len = static_cast<uint32_t>(entry.data.size());
  entry.header.checksum = wal_checksum(entry.data);

  auto header = encode_wal_header(entry.header);
  iovec iov[2] = {{header.data(), header.size()}, {entry.data.data(), entry.data.size()}};
  if (!pwritev_full(fd_, iov, 2, end_)) {
    const int err = errno;
    ftruncate_retry(fd_, end_);  // best effort: a half entry must not sit before later ones
    errno = err;
    os_error("write");
  }
  end_ += kWalHeaderSize + entry.data.size();
  if (is_known_wal_entry_type(entry.header.raw_type)) ++entry_count_;
}

void Wal::sync() {
  if (file_io::fdatasync_retry(fd_) != 0) os_error("sync");
}

void Wal::start_sync() {
  if (!syncer_) syncer_ = std::make_unique<BackgroundSync>(fd_);
  syncer_->start();
}

void Wal::wait_sync() {
  const int err = syncer_ ? syncer_->wait() : 0;
  if (err != 0) {
    errno = err;
    os_error("sync");
  }
}

void Wal::write_epoch(uint64_t epoch) {
  uint8_t meta[kWalMetaSize] = {};
  std::memcpy(meta + 24, &epoch, 8);
  iovec iov{meta, kWalMetaSize};
  if (meta_fd_ >= 0) {
    if (!pwritev_full(meta_fd_, &iov, 1, 0)) os_error("metadata write");
    if (!ftruncate_retry(meta_fd_, kWalMetaSize)) os_error("metadata truncate");
    if (file_io::fsync_retry(meta_fd_) != 0) os_error("metadata sync");
    return;
  }
  int fd = open_retry(meta_path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) os_error("creating " + meta_path_.string());
  const bool ok = pwritev_full(fd, &iov, 1, 0) && file_io::fsync_retry(fd) == 0;
  const int err = errno;
  close_fd(fd);
  if (!ok) {
    errno = err;
    os_error("metadata write");
  }
  sync_parent_dir(meta_path_);
}

void Wal::truncate() {
  // Epoch first, then the cut: see the header for why this order is crash-safe.
  const uint64_t new_epoch = epoch_ + 1;
  write_epoch(new_epoch);
  epoch_ = new_epoch;
  if (!ftruncate_retry(fd_, 0)) os_error("truncate");
  end_ = 0;
  entry_count_ = 0;
  if (file_io::fsync_retry(fd_) != 0) os_error("sync after truncate");
}

std::optional<uint64_t> Wal::max_timestamp() const {
  if (entry_count_ == 0) return std::nullopt;
  return next_timestamp_ - 1;
}

std::vector<WalEntry> Wal::entries_after_checkpoint() const {
  const uint64_t size = file_size(fd_, "log");
  LogReader reader(fd_, size, kReadChunk);
  std::vector<WalEntry> out;
  uint64_t pos = 0;
  while (size - pos >= kWalHeaderSize) {
    const uint8_t* raw = reader.view(pos, kWalHeaderSize);
    if (!raw) break;
    WalEntry e;
    e.header = decode_wal_header(std::span<const uint8_t, kWalHeaderSize>(raw, 20));
    const uint32_t len = e.header.data_len;
    const uint64_t payload = pos + kWalHeaderSize;
    const bool known = is_known_wal_entry_type(e.header.raw_type);
    if (len > kWalMaxDataLen) suspicious_len(len, !known);
    if (len > size - payload) break;  // torn tail: return what came before
    pos = payload + len;
    if (!known) continue;
    e.data.resize(len);
    if (!reader.copy(payload, e.data.data(), len)) break;
    if (!e.checksum_ok()) continue;  // a damaged entry is dropped, its neighbours stay
    if (e.header.entry_type == WalEntryType::Checkpoint) {
      out.clear();  // everything before a checkpoint is already in the database file
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace lorq
