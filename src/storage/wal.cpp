#include "storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "util/crc.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lorq {
namespace {

using file_io::File;

// Headers are found through a small window at open; replay reads in large chunks so that thousands
// of small entries cost a handful of system calls.
constexpr size_t kScanChunk = 64 * 1024;
constexpr size_t kReadChunk = 1024 * 1024;
constexpr uint8_t kMagic[8] = {'L', 'O', 'R', 'Q', 'W', 'A', 'L', 0};
constexpr size_t kFileHeaderCrcAt = kWalFileHeaderSize - 4;
constexpr size_t kEntryHeaderCrcAt = kWalEntryHeaderSize - 4;

[[noreturn]] void os_error(const std::string& what) {
  throw StoreError("write-ahead log: " + what + " failed: " + std::strerror(errno));
}

[[noreturn]] void suspicious_len(uint64_t len) {
  throw StoreError("WAL entry has suspicious data_len: " + std::to_string(len) +
                   " bytes (max: " + std::to_string(kWalMaxDataLen) + ")");
}

[[noreturn]] void damaged(const std::filesystem::path& path, const std::string& what) {
  throw StoreError("Write-ahead log " + path.string() + " is damaged: " + what);
}

std::filesystem::path legacy_meta_path(const std::filesystem::path& path) {
  std::filesystem::path meta = path;
  meta += ".meta";
  return meta;
}

// A version-1 log kept its epoch here; nothing reads it once the log is converted.
void remove_legacy_meta(const std::filesystem::path& path) {
  const auto meta = legacy_meta_path(path);
  std::error_code ec;
  if (!std::filesystem::exists(meta, ec)) return;
  try {
    file_io::remove_file(meta);
  } catch (const StoreError&) {
    // Best effort: a leftover file is ignored by every later open.
  }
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

// Positioned reads of the log through one reusable chunk buffer.
class LogReader {
 public:
  LogReader(const File& file, uint64_t size, size_t chunk)
      : file_(file), size_(size), chunk_(static_cast<size_t>(std::min<uint64_t>(chunk, size))) {}

  // The n bytes at off (n <= chunk), loading a chunk that starts at off when they are not already
  // buffered. nullptr when the file turns out to end before them.
  const uint8_t* view(uint64_t off, size_t n) {
    if (off < buf_off_ || off + n > buf_off_ + buf_len_) {
      if (buf_.size() < chunk_) buf_.resize(chunk_);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_, size_ - off));
      buf_off_ = off;
      buf_len_ = file_.pread(buf_.data(), want, off);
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
    return file_.pread(out, n, off) == n;
  }

  // The CRC-32 of the n bytes at off, read chunk by chunk; nullopt when the file ends first.
  std::optional<uint32_t> crc(uint64_t off, uint64_t n) {
    uint32_t c = 0;
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(chunk_, n));
      const uint8_t* p = view(off, k);
      if (!p) return std::nullopt;
      c = crc32_ieee_update(c, p, k);
      off += k;
      n -= k;
    }
    return c;
  }

 private:
  const File& file_;
  uint64_t size_;
  size_t chunk_;
  std::vector<uint8_t> buf_;
  uint64_t buf_off_ = 0;
  size_t buf_len_ = 0;
};

enum class EntryFault { None, IncompleteHeader, HeaderChecksum, DataLen, PayloadPastEnd, Payload };

std::string describe(EntryFault fault, const WalEntryHeader& h) {
  switch (fault) {
    case EntryFault::None:
      break;
    case EntryFault::IncompleteHeader:
      return "incomplete entry header";
    case EntryFault::HeaderChecksum:
      return "entry header checksum mismatch";
    case EntryFault::DataLen:
      return "entry data_len " + std::to_string(h.data_len) + " exceeds the maximum " +
             std::to_string(kWalMaxDataLen);
    case EntryFault::PayloadPastEnd:
      return "entry payload of " + std::to_string(h.data_len) +
             " bytes runs past the end of the file";
    case EntryFault::Payload:
      return "entry payload checksum mismatch";
  }
  return "valid entry";
}

// Checks the version-2 entry at pos in full, header and payload; fills h from its header.
EntryFault check_entry(LogReader& reader, uint64_t size, uint64_t pos, WalEntryHeader& h) {
  if (size - pos < kWalEntryHeaderSize) return EntryFault::IncompleteHeader;
  const uint8_t* raw = reader.view(pos, kWalEntryHeaderSize);
  if (!raw) return EntryFault::IncompleteHeader;
  h = decode_wal_header(std::span<const uint8_t, kWalLegacyEntryHeaderSize>(raw, 20));
  if (crc32_ieee(raw, kEntryHeaderCrcAt) != load_le<uint32_t>(raw + kEntryHeaderCrcAt)) {
    return EntryFault::HeaderChecksum;
  }
  if (h.data_len > kWalMaxDataLen) return EntryFault::DataLen;
  if (h.data_len > size - pos - kWalEntryHeaderSize) return EntryFault::PayloadPastEnd;
  const auto crc = reader.crc(pos + kWalEntryHeaderSize, h.data_len);
  if (!crc) return EntryFault::PayloadPastEnd;
  if (*crc != h.checksum) return EntryFault::Payload;
  return EntryFault::None;
}

// Whether a valid entry starts at any byte from `first` on. Only runs once damage is found (or
// once, on a version-1 log), so trying every offset is affordable; the cheap length test comes
// before the checksums.
bool valid_entry_from(LogReader& reader, uint64_t size, uint64_t first) {
  for (uint64_t p = first; p <= size && size - p >= kWalEntryHeaderSize; ++p) {
    const uint8_t* raw = reader.view(p, kWalEntryHeaderSize);
    if (!raw) return false;
    const uint32_t len = load_le<uint32_t>(raw + 12);
    if (len > kWalMaxDataLen || len > size - p - kWalEntryHeaderSize) continue;
    WalEntryHeader h;
    if (check_entry(reader, size, p, h) == EntryFault::None) return true;
  }
  return false;
}

// Walks the entries after the file header, calling visit(header, payload offset) for each valid
// one, and returns where the valid entries end: the file size, or the start of a torn tail. Damage
// followed by a valid entry throws.
template <typename Visit>
uint64_t walk_entries(LogReader& reader, uint64_t size, const std::filesystem::path& path,
                      Visit&& visit) {
  uint64_t pos = kWalFileHeaderSize;
  while (pos < size) {
    WalEntryHeader h;
    const EntryFault fault = check_entry(reader, size, pos, h);
    if (fault != EntryFault::None) {
      if (valid_entry_from(reader, size, pos + 1)) {
        throw StoreError("Write-ahead log " + path.string() + " is damaged at offset " +
                         std::to_string(pos) + ": " + describe(fault, h) + "; later entries exist");
      }
      return pos;
    }
    visit(h, pos + kWalEntryHeaderSize);
    pos += kWalEntryHeaderSize + h.data_len;
  }
  return pos;
}

enum class Layout { Current, Legacy };

// Tells the two layouts apart and checks a version-2 file header. A version-1 log starts with an
// entry of a known type whose bytes 1..3 are zero; a zeroed block is not one, and neither is a
// magic damaged in its first bytes only (its last four bytes are not a plausible first timestamp).
Layout read_layout(const File& file, uint64_t size, WalFileHeader& out) {
  if (size == 0) return Layout::Legacy;
  uint8_t b[kWalFileHeaderSize];
  const size_t n = file.pread(b, std::min<uint64_t>(size, kWalFileHeaderSize), 0);
  if (std::memcmp(b, kMagic, std::min(n, sizeof kMagic)) == 0) {
    if (n < kWalFileHeaderSize) damaged(file.path(), "file shorter than its header");
    if (crc32_ieee(b, kFileHeaderCrcAt) != load_le<uint32_t>(b + kFileHeaderCrcAt)) {
      damaged(file.path(), "header checksum mismatch");
    }
    const uint32_t version = load_le<uint32_t>(b + 8);
    if (version != kWalFormatVersion) {
      throw StoreError("Write-ahead log " + file.path().string() +
                       " has unsupported format version " + std::to_string(version));
    }
    out.truncation_epoch = load_le<uint64_t>(b + 16);
    out.first_timestamp = load_le<uint64_t>(b + 24);
    return Layout::Current;
  }
  if (!is_known_wal_entry_type(b[0]) || (n >= 4 && (b[1] | b[2] | b[3]) != 0) ||
      (n >= 8 && std::memcmp(b + 4, kMagic + 4, 4) == 0)) {
    damaged(file.path(), "unrecognised file header");
  }
  return Layout::Legacy;
}

// The epoch of a version-1 log: 32 bytes of "<path>.meta", anything else is epoch 0.
uint64_t legacy_epoch(const std::filesystem::path& path) {
  auto meta = File::open_existing(legacy_meta_path(path), O_RDONLY);
  if (!meta || meta->size() != kWalLegacyMetaSize) return 0;
  uint8_t b[kWalLegacyMetaSize];
  if (meta->pread(b, kWalLegacyMetaSize, 0) != kWalLegacyMetaSize) return 0;
  return load_le<uint64_t>(b + 24);
}

void put_entry(std::vector<uint8_t>& out, const WalEntryHeader& h, const uint8_t* payload) {
  const auto header = encode_wal_header(h);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload, payload + h.data_len);
}

// Reads a version-1 log with its own rules and replaces it by a version-2 log holding its entries
// (those whose payload checksum matches), its timestamps and its epoch.
void convert_legacy(const File& file, const std::filesystem::path& path) {
  const std::vector<uint8_t> in = file.read_all();
  // A version-2 log whose file header was lost must not be rewritten as if it were this.
  LogReader reader(file, in.size(), kScanChunk);
  if (valid_entry_from(reader, in.size(), 0)) {
    damaged(path, "no valid file header, yet it holds version-2 entries");
  }
  std::vector<uint8_t> out(kWalFileHeaderSize);
  out.reserve(kWalFileHeaderSize + in.size() / kWalLegacyEntryHeaderSize * kWalEntryHeaderSize +
              in.size());
  uint64_t pos = 0;
  uint64_t count = 0;
  uint64_t max_ts = 0;
  while (in.size() - pos >= kWalLegacyEntryHeaderSize) {
    const WalEntryHeader h =
        decode_wal_header(std::span<const uint8_t, kWalLegacyEntryHeaderSize>(in.data() + pos, 20));
    if (h.data_len > kWalMaxDataLen) suspicious_len(h.data_len);
    const uint64_t payload = pos + kWalLegacyEntryHeaderSize;
    if (h.data_len > in.size() - payload) break;  // torn tail
    if (is_known_wal_entry_type(h.raw_type)) {
      max_ts = count == 0 ? h.timestamp : std::max(max_ts, h.timestamp);
      ++count;
    }
    // An entry with a wrong checksum was never replayed: it is dropped, its timestamp stays used.
    if (wal_checksum(std::span(in.data() + payload, h.data_len)) == h.checksum) {
      put_entry(out, h, in.data() + payload);
    }
    pos = payload + h.data_len;
  }
  const WalFileHeader fh{legacy_epoch(path), count == 0 ? 0 : max_ts + 1};
  const auto header = encode_wal_file_header(fh);
  std::copy(header.begin(), header.end(), out.begin());
  file_io::write_file_atomically(path, out);
  remove_legacy_meta(path);
}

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

std::array<uint8_t, kWalEntryHeaderSize> encode_wal_header(const WalEntryHeader& header) {
  std::array<uint8_t, kWalEntryHeaderSize> out{};
  out[0] = static_cast<uint8_t>(header.entry_type);
  std::memcpy(out.data() + 4, &header.timestamp, 8);
  std::memcpy(out.data() + 12, &header.data_len, 4);
  std::memcpy(out.data() + 16, &header.checksum, 4);
  const uint32_t crc = crc32_ieee(out.data(), kEntryHeaderCrcAt);
  std::memcpy(out.data() + kEntryHeaderCrcAt, &crc, 4);
  return out;
}

WalEntryHeader decode_wal_header(std::span<const uint8_t, kWalLegacyEntryHeaderSize> bytes) {
  WalEntryHeader h;
  h.raw_type = bytes[0];
  h.entry_type = static_cast<WalEntryType>(bytes[0]);
  std::memcpy(&h.timestamp, bytes.data() + 4, 8);
  std::memcpy(&h.data_len, bytes.data() + 12, 4);
  std::memcpy(&h.checksum, bytes.data() + 16, 4);
  return h;
}

std::array<uint8_t, kWalFileHeaderSize> encode_wal_file_header(const WalFileHeader& header) {
  std::array<uint8_t, kWalFileHeaderSize> out{};
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::memcpy(out.data() + 8, &kWalFormatVersion, 4);
  std::memcpy(out.data() + 16, &header.truncation_epoch, 8);
  std::memcpy(out.data() + 24, &header.first_timestamp, 8);
  const uint32_t crc = crc32_ieee(out.data(), kFileHeaderCrcAt);
  std::memcpy(out.data() + kFileHeaderCrcAt, &crc, 4);
  return out;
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
                               std::string_view metadata_json, const WalInsertExtras& extras) {
  return make_entry(WalEntryType::InsertNode, encode_wal_insert(id, vector, metadata_json, extras));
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
  file_io::write_file_atomically(path, encode_wal_file_header({epoch, first_timestamp}));
  Wal wal;
  wal.path_ = path;
  wal.file_ = File::open(path, O_RDWR);
  wal.end_ = kWalFileHeaderSize;
  wal.epoch_ = epoch;
  wal.next_timestamp_ = first_timestamp;
  remove_legacy_meta(path);
  return wal;
}

Wal Wal::open(const std::filesystem::path& path) {
  File file = File::open(path, O_RDWR);
  WalFileHeader header;
  if (read_layout(file, file.size(), header) == Layout::Current) {
    return open_current(std::move(file), header);
  }
  convert_legacy(file, path);
  return open(path);  // the converted log has replaced the file just read
}

Wal Wal::open_current(File file, const WalFileHeader& header) {
  Wal wal;
  wal.path_ = file.path();
  wal.file_ = std::move(file);
  wal.epoch_ = header.truncation_epoch;
  const uint64_t size = wal.file_.size();
  LogReader reader(wal.file_, size, kScanChunk);
  uint64_t count = 0;
  uint64_t max_ts = 0;
  const auto visit = [&](const WalEntryHeader& h, uint64_t) {
    if (!is_known_wal_entry_type(h.raw_type)) return;
    max_ts = count == 0 ? h.timestamp : std::max(max_ts, h.timestamp);
    ++count;
  };
  const uint64_t end = walk_entries(reader, size, wal.path_, visit);
  // Cut a torn tail so the next append follows the last valid entry.
  if (end < size) {
    wal.file_.truncate(end);
    wal.file_.sync();
  }
  wal.end_ = end;
  wal.entry_count_ = count;
  wal.next_timestamp_ = count == 0 ? header.first_timestamp
                                   : std::max(header.first_timestamp, max_ts + 1);
  remove_legacy_meta(wal.path_);
  return wal;
}

Wal::Wal(Wal&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      end_(other.end_),
      entry_count_(other.entry_count_),
      next_timestamp_(other.next_timestamp_),
      epoch_(other.epoch_),
      syncer_(std::move(other.syncer_)) {}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this != &other) {
    close_all();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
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
  file_ = File();
}

void Wal::append(WalEntry& entry) {
  if (entry.data.size() > kWalMaxDataLen) suspicious_len(entry.data.size());
  entry.header.timestamp = next_timestamp_++;
  entry.header.raw_type = static_cast<uint8_t>(entry.header.entry_type);
  entry.header.data_len = static_cast<uint32_t>(entry.data.size());
  entry.header.checksum = wal_checksum(entry.data);

  auto header = encode_wal_header(entry.header);
  iovec iov[2] = {{header.data(), header.size()}, {entry.data.data(), entry.data.size()}};
  file_io::faults::point("write", path_);
  if (!pwritev_full(file_.fd(), iov, 2, end_)) {
    const int err = errno;
    try {
      file_.truncate(end_);  // a half entry must not sit before later ones
    } catch (const StoreError&) {
      // Best effort: opening treats what is left as a torn tail, or as damage once more follows.
    }
    errno = err;
    os_error("write");
  }
  end_ += kWalEntryHeaderSize + entry.data.size();
  if (is_known_wal_entry_type(entry.header.raw_type)) ++entry_count_;
}

void Wal::cut_back(const Position& position) {
  if (position.end >= end_) return;
  file_.truncate(position.end);
  end_ = position.end;
  entry_count_ = position.entry_count;
  sync();
}

void Wal::sync() {
  file_io::faults::point("sync", path_);
  if (file_io::fdatasync_retry(file_.fd()) != 0) os_error("sync");
}

void Wal::start_sync() {
  if (!syncer_) syncer_ = std::make_unique<BackgroundSync>(file_.fd());
  syncer_->start();
}

void Wal::wait_sync() {
  const int err = syncer_ ? syncer_->wait() : 0;
  if (err != 0) {
    errno = err;
    os_error("sync");
  }
}

void Wal::truncate() {
  try {
    *this = create(path_, epoch_ + 1, next_timestamp_);
  } catch (...) {
    // Only the directory sync comes after the rename: if the path already holds the new log, the
    // old descriptor leads to a file nobody will read again, so follow the path.
    struct stat ours {};
    struct stat now {};
    const bool replaced = ::fstat(file_.fd(), &ours) != 0 || ::stat(path_.c_str(), &now) != 0 ||
                          ours.st_ino != now.st_ino || ours.st_dev != now.st_dev;
    if (replaced) {
      try {
        *this = open(path_);
      } catch (const StoreError&) {
        close_all();  // appends now fail instead of going to a replaced file
      }
    }
    throw;
  }
}

std::optional<uint64_t> Wal::max_timestamp() const {
  if (entry_count_ == 0) return std::nullopt;
  return next_timestamp_ - 1;
}

std::vector<WalEntry> Wal::entries_after_checkpoint() const {
  const uint64_t size = file_.size();
  LogReader reader(file_, size, kReadChunk);
  std::vector<WalEntry> out;
  walk_entries(reader, size, path_, [&](const WalEntryHeader& h, uint64_t payload) {
    if (!is_known_wal_entry_type(h.raw_type)) return;
    if (h.entry_type == WalEntryType::Checkpoint) {
      out.clear();  // everything before a checkpoint is already in the database file
      return;
    }
    WalEntry e;
    e.header = h;
    e.data.resize(h.data_len);  // within the file: walk_entries checked it
    if (!reader.copy(payload, e.data.data(), h.data_len)) {
      throw StoreError("Failed to read " + path_.string() + ": the file shrank while being read");
    }
    out.push_back(std::move(e));
  });
  return out;
}

}  // namespace lorq
