/*
 * Stores a database as one main file (header page, manifest, footer) with sibling files for the
 * log, raw vectors and a records snapshot. The main file's descriptor carries an exclusive lock
 * for as long as the object lives, and it is rewritten only by filling a locked temporary file and
 * renaming it into place. A checkpoint writes the manifest together with the log's epoch, then
 * drops the records snapshot, then truncates the log. Opening goes the other way: footer,
 * manifest, then configuration values laid over the header. The recorded epoch later decides
 * whether a records snapshot is still newer than the main file.
 */
#include "lorq/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "util/crc.h"
#include "util/error.h"
#include "util/file_io.h"
#include "vector/store/record_store.h"

namespace lorq {
namespace {

// Manifest offset used by checkpoints, while create() puts the manifest right behind the header
// page. Both layouts open alike because open() follows the offset stored in the footer.
constexpr size_t kSegmentAlign = 8192;
// First value that no longer fits in 32 bits; it bounds both the manifest length and the
// configuration values copied into 32-bit header fields.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// Appends to the whole name instead of replacing the extension, so "a.lorq" gives "a.lorq.tmp" in
// the same directory. That keeps the later rename within one directory.
std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  return std::filesystem::path(p.string() + suffix);
}

// Opens `path` with `flags`, takes the exclusive lock and makes sure the locked file is still the
// one the path names (a rewrite by another holder may have renamed a new file over it meanwhile).
int open_locked(const std::filesystem::path& path, int flags) {
  // A lock belongs to the opened file, not to its name. If the holder renames a new file into
  // place between our open and flock, we get the lock on a file nobody can reach by path, so the
  // loop starts over, up to eight times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = file_io::open_fd(path, flags | O_RDWR | O_CLOEXEC, 0666);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw StoreError("Database is locked by another process");
      throw StoreError("Failed to lock " + path.string() + ": " + std::strerror(err));
    }
    struct stat by_fd {}, by_path {};
    // Device and inode together identify a file, so equality means the path still leads to the
    // locked descriptor. A failed stat, for instance because the path is gone, counts as a
    // mismatch and retries.
    if (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
        by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev) {
      return fd;
    }
    ::close(fd);  // replaced under us: lock the new file instead
  }
  throw StoreError("Database is locked by another process");
}


}  // namespace

// Adds ".lorq" unless the file name already ends in it: "db" and "db.v2" become "db.lorq" and
// "db.v2.lorq", while "db.lorq" is kept. The match is case-sensitive, and a file named just
// ".lorq" has its dot at index 0, so it becomes ".lorq.lorq" and the base name is not left empty.
std::string compute_lorq_path(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.substr(dot) == ".lorq" && name != "..") {
    return path;
  }
  return path + ".lorq";
}

// Derives every sibling path from one base, so "db" and "db.lorq" lead to the same set of files.
// The paths are made absolute here, so a later change of working directory does not move them.
LorqPaths LorqPaths::resolve(const std::string& path) {
  LorqPaths out;
  out.given = path;
  std::filesystem::path lorq = std::filesystem::absolute(compute_lorq_path(path));
  out.lorq = lorq;
  std::string base = lorq.string();
  // Relies on compute_lorq_path returning a name that ends in these five characters.
  base.resize(base.size() - 5);  // strip ".lorq"
  out.base = base;
  out.wal = base + ".wal";
  out.vecs = base + ".vecs";
  out.records = base + ".records";
  out.segments = base + ".segments";
  return out;
}

// Makes renames and removals inside `dir` durable; syncing a file's own contents does not cover
// its directory entry. An empty path means the current directory.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw StoreError("Failed to open directory " + dir.string() + ": " + std::strerror(errno));
  }
  const int rc = file_io::fsync_retry(fd);
  // Taken before close(), which could replace the error of the failed sync.
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    throw StoreError("Failed to sync directory " + dir.string() + ": " + std::strerror(err));
  }
}

// Closing fd_ also gives up the database lock.
LorqFile::~LorqFile() {
  if (vecs_fd_ >= 0) ::close(vecs_fd_);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LorqFile> LorqFile::create(const LorqPaths& paths, const LorqHeader& header,
                                           const std::map<std::string, uint64_t>& config) {
  // The lock comes before the log is opened or anything is written, so a second process fails here
  // without touching the files. From the next line on the object owns the descriptor, and an
  // exception closes it.
  const int fd = open_locked(paths.lorq, O_CREAT);
  std::unique_ptr<LorqFile> file(new LorqFile(paths, fd));
  file->header_ = header;
  file->config_ = config;
  file->wal_ = std::make_unique<Wal>(Wal::open(paths.wal));
  // A leftover log under this path stays as it is (it is replayed into the new database), so
  // the file records no highest timestamp.
  LorqManifest manifest;
  manifest.config = file->config_;
  // These keys repeat header fields and overwrite equal keys supplied by the caller, since open()
  // lets the configuration win over the header.
  manifest.config["count"] = 0;
  manifest.config["dimensions"] = header.dimensions;
  manifest.config["hnsw_m"] = header.hnsw_m;
  manifest.config["hnsw_ef_construction"] = header.hnsw_ef_construction;
  manifest.config["hnsw_ef_search"] = header.hnsw_ef_search;
  manifest.config["metric"] = static_cast<uint64_t>(header.metric);
  manifest.config["manifest_wal_epoch"] = file->wal_->truncation_epoch();
  file->replace_database_file(file->encode_file(manifest, LorqHeader::kSize));
  file->manifest_ = std::move(manifest);
  return file;
}

std::unique_ptr<LorqFile> LorqFile::open(const LorqPaths& paths) {
  const int fd = open_locked(paths.lorq, 0);
  std::unique_ptr<LorqFile> file(new LorqFile(paths, fd));
  const std::vector<uint8_t> bytes = file_io::read_all(fd, paths.lorq);
  const size_t len = bytes.size();
  constexpr char kFooterMessage[] =
      "Invalid or missing LorqFooter. Legacy V1 files are no longer supported.";
  // Guarantees that the footer and header slices taken below stay within the buffer and do not
  // overlap.
  if (len < LorqHeader::kSize + LorqFooter::kSize) throw StoreError(kFooterMessage);
  const auto footer = LorqFooter::decode_verified(
      std::span<const uint8_t>(bytes).subspan(len - LorqFooter::kSize));
  if (!footer) throw StoreError(kFooterMessage);
  file->header_ = LorqHeader::decode(std::span<const uint8_t>(bytes).first(LorqHeader::kSize));
  file->wal_ = std::make_unique<Wal>(Wal::open(paths.wal));

  const uint64_t o = footer->manifest_offset;
  // Checked before the addition: an offset near 2^64 would wrap around and pass the bounds test
  // that follows.
  if (o > std::numeric_limits<uint64_t>::max() - 8) throw StoreError("Manifest offset overflow");
  if (o + 8 > len) throw StoreError("Manifest header out of bounds");
  const auto mh = ManifestHeader::decode(std::span<const uint8_t>(bytes).subspan(o, 8));
  const uint64_t end = o + 8 + mh.length;  // cannot overflow: o + 8 <= len < 2^63
  if (end > len) throw StoreError("Manifest data out of bounds");
  const auto manifest_bytes = std::span<const uint8_t>(bytes).subspan(o + 8, mh.length);
  // The checksum is verified before decoding, so damaged bytes are reported as corruption and not
  // as a decoding error.
  if (crc32_ieee(manifest_bytes) != mh.crc) {
    throw StoreError("Manifest CRC mismatch - data may be corrupted");
  }
  try {
    file->manifest_ = LorqManifest::decode(manifest_bytes);
  } catch (const StoreError& e) {
    throw StoreError(std::string("Failed to decode manifest: ") + e.what());
  }
  file->config_ = file->manifest_.config;
  auto& h = file->header_;
  const auto& c = file->config_;
  if (auto it = c.find("count"); it != c.end()) h.count = it->second;
  // A missing key or a value of 2^32 or more leaves the header's own value in place, so nothing is
  // silently cut to 32 bits.
  auto override32 = [&](const char* key, uint32_t& field) {
    if (auto it = c.find(key); it != c.end() && it->second < kU32Limit) {
      field = static_cast<uint32_t>(it->second);
    }
  };
  override32("dimensions", h.dimensions);
  override32("hnsw_m", h.hnsw_m);
  override32("hnsw_ef_construction", h.hnsw_ef_construction);
  override32("hnsw_ef_search", h.hnsw_ef_search);
  if (auto it = c.find("metric"); it != c.end()) {
    // Any value other than 1 or 2 selects L2.
    h.metric = it->second == 1   ? Metric::Cosine
               : it->second == 2 ? Metric::InnerProduct
                                 : Metric::L2;
  }
  file->open_vecs_if_present();
  return file;
}

// Opens the raw vector file only when the manifest recorded one, so a stray file at that path is
// ignored. If the open fails, vecs_fd_ is left unchanged and no error is raised here.
void LorqFile::open_vecs_if_present() {
  if (get_config("vec_file") != std::optional<uint64_t>(1)) return;
  const int fd = ::open(paths_.vecs.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) vecs_fd_ = fd;
}

// Frees the per-record parts of the manifest, which write_lorq_manifest rebuilds from the record
// store each time. The configuration and the sparse index and edge store bytes are kept.
void LorqFile::release_manifest_records() {
  manifest_.id_to_index.clear();
  manifest_.index_to_id.clear();
  manifest_.metadata.clear();
  manifest_.deleted = Roaring();
  manifest_.metadata_index.reset();
}

std::optional<uint64_t> LorqFile::get_config(const std::string& key) const {
  auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

// Changes memory only; the mode reaches the disk with the next write_lorq_manifest, which encodes
// both config_ and header_.
void LorqFile::put_quantization_mode() {
  config_["quantization"] = 1;
  header_.quantization = QuantizationCode::Sq8;
}

// The log position the main file was written at. Without a recorded epoch there is no cutoff; the
// timestamp may be absent on its own when the log had none.
std::optional<ReplayCutoff> LorqFile::manifest_wal_replay_cutoff() const {
  auto epoch = get_config("manifest_wal_epoch");
  if (!epoch) return std::nullopt;
  return ReplayCutoff{*epoch, get_config("manifest_wal_max_ts")};
}

// Builds the complete file image in memory. `manifest_offset` must be at least the encoded
// header's size, and the gap between them stays zero. With offset 8192 and a 100-byte manifest,
// the 8-byte manifest header sits at 8192, the data at 8200 to 8299, and the footer starts at
// 8300.
std::vector<uint8_t> LorqFile::encode_file(const LorqManifest& manifest,
                                           size_t manifest_offset) const {
  const std::vector<uint8_t> encoded = manifest.encode();
  // The manifest header stores the length in 32 bits, so the cast below needs this check.
  if (encoded.size() >= kU32Limit) throw StoreError("Segment data exceeds u32::MAX bytes");
  std::vector<uint8_t> out(manifest_offset, 0);
  const auto page = header_.encode();
  std::copy(page.begin(), page.end(), out.begin());
  const auto mh = ManifestHeader{static_cast<uint32_t>(encoded.size()), crc32_ieee(encoded)}.encode();
  out.insert(out.end(), mh.begin(), mh.end());
  out.insert(out.end(), encoded.begin(), encoded.end());
  LorqFooter footer;
  footer.manifest_offset = manifest_offset;
  // Measured before the footer is appended, so the footer's own bytes are not counted.
  footer.total_len = out.size();
  const auto fb = footer.encode();
  out.insert(out.end(), fb.begin(), fb.end());
  return out;
}

// Swaps in a complete new main file: readers of the path see either the old contents or the new.
// Until the rename succeeds, an error leaves the old file, fd_ and its lock as they were.
void LorqFile::replace_database_file(const std::vector<uint8_t>& bytes) {
  const auto tmp = with_suffix(paths_.lorq, ".tmp");
  int tmp_fd = -1;
  try {
    tmp_fd = file_io::open_fd(tmp, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Lock the new file before it takes the database file's name, so that the database is never
    // without a lock holder.
    if (::flock(tmp_fd, LOCK_EX | LOCK_NB) != 0) {
      throw StoreError("Database is locked by another process");
    }
    // Emptied only once the lock is held, which is why the open above does not pass O_TRUNC: that
    // would wipe a temporary file another process is still writing.
    if (::ftruncate(tmp_fd, 0) != 0) file_io::throw_errno("Failed to truncate " + tmp.string());
    file_io::write_all(tmp_fd, bytes.data(), bytes.size(), tmp);
    // Must precede the rename, or a crash could leave the database name pointing at contents that
    // never reached the disk.
    if (file_io::fsync_retry(tmp_fd) != 0) file_io::throw_errno("Failed to sync " + tmp.string());
    if (::rename(tmp.c_str(), paths_.lorq.c_str()) != 0) {
      file_io::throw_errno("Failed to rename " + tmp.string());
    }
  } catch (...) {
    if (tmp_fd >= 0) ::close(tmp_fd);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
  ::close(fd_);
  // The descriptor follows the file through the rename, so the lock taken on the temporary file
  // now guards the database.
  fd_ = tmp_fd;
  // The new file is in place; make the rename durable before anything relies on it.
  sync_directory(paths_.lorq.parent_path());
}

// Checkpoint: rewrites the main file from the live records and then empties the log. The order
// matters, since the log may lose its entries only after the file holding their effect is durable.
void LorqFile::write_lorq_manifest(const RecordStore& records, const CheckpointOptions& options) {
  LorqManifest manifest;
  manifest.deleted = records.deleted();
  uint32_t max_slot = 0;
  records.for_each_live([&](uint32_t slot, const RecordRef& rec) {
    manifest.id_to_index.emplace(*rec.id, slot);
    manifest.index_to_id.emplace(slot, *rec.id);
    max_slot = std::max(max_slot, slot);
    if (*rec.metadata) {
      // Compact output; invalid UTF-8 is substituted instead of throwing, so one bad string cannot
      // block a checkpoint.
      const std::string text = (**rec.metadata).dump(-1, ' ', false, Json::error_handler_t::replace);
      manifest.metadata.emplace(slot, text);
    }
  });
  manifest.max_node_id = max_slot;
  manifest.metadata_index = options.metadata_index_bytes;
  manifest.sparse_index_bytes = options.sparse_index_bytes;
  manifest.edge_store_bytes = options.edge_store_bytes;
  manifest.config = config_;
  auto& c = manifest.config;
  c["count"] = records.len();
  c["dimensions"] = header_.dimensions;
  c["hnsw_m"] = header_.hnsw_m;
  c["hnsw_ef_construction"] = header_.hnsw_ef_construction;
  c["hnsw_ef_search"] = header_.hnsw_ef_search;
  c["metric"] = static_cast<uint64_t>(header_.metric);
  // Epoch and highest timestamp describe the log before the truncation below, so they have to be
  // read here.
  c["manifest_wal_epoch"] = wal_->truncation_epoch();
  if (auto ts = wal_->max_timestamp()) {
    c["manifest_wal_max_ts"] = *ts;
  } else {
    // config_ may still carry the value of an earlier checkpoint, which would be a wrong cutoff
    // for this one.
    c.erase("manifest_wal_max_ts");
  }
  if (has_vecs()) {
    c["vec_file"] = 1;
  } else {
    c.erase("vec_file");
  }
  const uint64_t saved_count = header_.count;
  // encode_file writes header_ itself, so the new count is set beforehand and put back if the
  // write throws.
  header_.count = records.len();
  try {
    replace_database_file(encode_file(manifest, kSegmentAlign));
  } catch (...) {
    header_.count = saved_count;
    throw;
  }
  // Copied before the manifest is moved from on the next line.
  config_ = manifest.config;
  manifest_ = std::move(manifest);
  release_manifest_records();
  // The records snapshot, if any, is superseded by the file just written.
  std::error_code ignored;
  // Done while the log is still at the recorded epoch: if a crash leaves an unreadable snapshot
  // behind, load_fresh_records_snapshot can then tell that it is superseded. The directory is
  // synced only if a file was really removed.
  if (std::filesystem::remove(paths_.records, ignored)) sync_directory(paths_.lorq.parent_path());
  wal_->truncate();
}

// --- raw vector file ---

void LorqFile::write_vecs_full(const RecordStore& records) {
  const uint32_t dims = records.dimensions();
  const uint32_t n = records.slot_count();
  const auto tmp = with_suffix(paths_.vecs, ".tmp");
  int fd = file_io::open_fd(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  try {
    std::vector<float> buffer;
    constexpr size_t kBufferFloats = 1 << 18;  // 1 MiB
    // The buffer is flushed once it reaches the limit, so it never exceeds it by more than one row
    // and does not reallocate. With 768 dimensions the flush comes after 342 rows, at 262,656
    // floats.
    buffer.reserve(kBufferFloats + dims);
    for (uint32_t slot = 0; slot < n; ++slot) {
      const auto rec = records.get_by_slot(slot);
      if (rec && rec->vector.size() == dims) {
        buffer.insert(buffer.end(), rec->vector.begin(), rec->vector.end());
      } else {
        // A row's position in the file is its slot number, so a slot without a usable vector still
        // needs a full row of zeros; skipping it would shift all later rows.
        buffer.insert(buffer.end(), dims, 0.0f);
      }
      if (buffer.size() >= kBufferFloats) {
        file_io::write_all(fd, buffer.data(), buffer.size() * sizeof(float), tmp);
        buffer.clear();
      }
    }
    file_io::write_all(fd, buffer.data(), buffer.size() * sizeof(float), tmp);
    if (file_io::fsync_retry(fd) != 0) file_io::throw_errno("Failed to sync " + tmp.string());
    if (::rename(tmp.c_str(), paths_.vecs.c_str()) != 0) {
      file_io::throw_errno("Failed to rename " + tmp.string());
    }
  } catch (...) {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
  if (vecs_fd_ >= 0) ::close(vecs_fd_);
  // The descriptor still refers to the renamed file, so it serves later reads and updates without
  // reopening. On failure the previous descriptor stays in use.
  vecs_fd_ = fd;
  sync_directory(paths_.vecs.parent_path());
}

// Updates rows in place, without a temporary file. Slots at or beyond slot_count are ignored.
void LorqFile::write_vecs_dirty(const RecordStore& records, const Roaring& dirty) {
  const uint32_t dims = records.dimensions();
  const uint32_t n = records.slot_count();
  if (dims == 0 || n == 0) return;
  if (vecs_fd_ < 0) throw StoreError(".vecs file not open");
  const size_t row = static_cast<size_t>(dims) * sizeof(float);
  const off_t needed = static_cast<off_t>(n) * static_cast<off_t>(row);
  struct stat st {};
  if (::fstat(vecs_fd_, &st) != 0) file_io::throw_errno("Failed to stat " + paths_.vecs.string());
  // Only ever grows the file; the added range reads as zeros until rows are written to it.
  if (st.st_size < needed && ::ftruncate(vecs_fd_, needed) != 0) {
    file_io::throw_errno("Failed to extend " + paths_.vecs.string());
  }
  // Consecutive dirty slots are written with one call.
  std::vector<float> run;
  uint32_t run_start = 0;
  // Writes the collected rows at the offset of the first one. With 4 dimensions (16 bytes a row)
  // and dirty slots 3, 4 and 7, slots 3 and 4 go out as 32 bytes at offset 48, and slot 7 as 16
  // bytes at offset 112.
  auto flush_run = [&] {
    if (run.empty()) return;
    file_io::pwrite_all(vecs_fd_, run.data(), run.size() * sizeof(float),
                        static_cast<off_t>(run_start) * static_cast<off_t>(row), paths_.vecs);
    run.clear();
  };
  for (uint32_t slot : dirty) {
    // Stopping here relies on the bitmap yielding slots in ascending order, as does the merging of
    // neighbours.
    if (slot >= n) break;
    if (!run.empty() && slot != run_start + run.size() / dims) flush_run();
    if (run.empty()) run_start = slot;
    const auto rec = records.get_by_slot(slot);
    if (rec && rec->vector.size() == dims) {
      run.insert(run.end(), rec->vector.begin(), rec->vector.end());
    } else {
      run.insert(run.end(), dims, 0.0f);
    }
    // Bounds the memory of a long run; the next slot then starts a new one.
    if (run.size() >= (1u << 18)) flush_run();
  }
  flush_run();
  if (file_io::fsync_retry(vecs_fd_) != 0) {
    file_io::throw_errno("Failed to sync " + paths_.vecs.string());
  }
}

// Returns the rows back to back, slot 0 first, or nothing when no file is open. An incomplete row
// at the end is dropped: 100 bytes at 4 dimensions give 6 rows, 24 floats.
std::vector<float> LorqFile::read_vecs(uint32_t dimensions) const {
  if (vecs_fd_ < 0 || dimensions == 0) return {};
  const std::vector<uint8_t> bytes = file_io::read_all(vecs_fd_, paths_.vecs);
  const size_t row = static_cast<size_t>(dimensions) * sizeof(float);
  const size_t slots = bytes.size() / row;
  std::vector<float> out(slots * dimensions);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// --- records snapshot ---

void LorqFile::write_records_snapshot(const RecordStore& records, const Roaring& dirty,
                                      uint64_t epoch) {
  // The snapshot holds no vectors; it carries `dirty`, the set of slots changed since the last
  // flush, alongside ids and metadata.
  SlimRecordsSnapshot snap;
  snap.deleted = records.deleted();
  snap.dirty_since_flush = dirty;
  snap.wal_truncation_epoch = epoch;
  const uint32_t n = records.slot_count();
  for (uint32_t slot = 0; slot < n; ++slot) {
    const auto rec = records.record_at(slot);
    if (!rec) continue;
    // Ids are listed for live slots only, whereas metadata is kept for every slot that still has a
    // record.
    if (records.is_live(slot)) snap.id_to_slot.emplace(*rec->id, slot);
    if (*rec->metadata) {
      snap.metadata.emplace(slot,
                            (**rec->metadata).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  const std::vector<uint8_t> bytes = encode_records_snapshot(snap);
  file_io::write_file_atomically(paths_.records, bytes);
}

std::optional<SlimRecordsSnapshot> LorqFile::load_fresh_records_snapshot() const {
  std::error_code ec;
  if (!std::filesystem::exists(paths_.records, ec)) return std::nullopt;
  std::optional<SlimRecordsSnapshot> snap;
  try {
    const int fd = file_io::open_fd(paths_.records, O_RDONLY | O_CLOEXEC, 0);
    std::vector<uint8_t> bytes;
    try {
      bytes = file_io::read_all(fd, paths_.records);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    snap = decode_records_snapshot(bytes);
  } catch (const StoreError& e) {
    // Unreadable: harmless only when the database file is known to be newer.
    const auto cutoff = manifest_wal_replay_cutoff();
    // With no recorded epoch, or a log that has moved past it, the snapshot may hold the only copy
    // of truncated entries, so loading must fail. If the epochs are equal, the log has not been
    // truncated since the main file was written, and the snapshot can be ignored.
    const bool may_be_newer = !cutoff || cutoff->epoch < wal_->truncation_epoch();
    if (may_be_newer) {
      throw StoreError("Records snapshot " + paths_.records.string() +
                       " cannot be read: " + e.what());
    }
    return std::nullopt;
  }
  if (!snap) return std::nullopt;
  // A snapshot is written at log epoch E and the log truncated to E + 1 right after; a rewrite of
  // the database file at a later epoch supersedes it.
  const auto cutoff = manifest_wal_replay_cutoff();
  // With a main file at epoch 4, a snapshot from epoch 5 is used; once the file is rewritten at
  // epoch 6, the same snapshot is dropped. Equal epochs also favour the main file.
  if (cutoff && snap->wal_truncation_epoch <= cutoff->epoch) return std::nullopt;
  return snap;
}

}  // namespace lorq
