/*
 * Stores a database as one file that is replaced whole by each commit, next to its write-ahead log
 * and raw vector files numbered by generation. Opening locks the database file, then works from
 * the footer at its end to the manifest, checking bounds and checksums before it attaches the log
 * and lets configuration keys override the header page. A commit writes the vectors first, renames
 * a synced new database file over the old one, and then empties the log and removes superseded
 * files. An interruption before the rename therefore leaves the previous manifest in force, with
 * the rows it refers to unchanged. The in-memory header is altered early in a commit and put back
 * on failure, while the configuration and manifest are replaced after the rename.
 */
#include "storage/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "util/crc.h"
#include "util/error.h"

namespace lorq {
namespace {

// commit() records the token segment at this offset and encode_file() copies the tokens to it, so
// both must use the same constant.
constexpr size_t kSegmentAlign = 8192;
constexpr uint64_t kU32Limit = uint64_t{1} << 32;
constexpr size_t kVectorChunkFloats = 1 << 18;  // 1 MiB of rows per write
// put_settings() erases these keys before writing the current ones. An optional key missing from
// this list would survive from an earlier commit after its setting was dropped.
constexpr const char* kMultiVectorKeys[] = {
    "muvera_repetitions", "muvera_partition_bits", "muvera_seed",      "muvera_token_dim",
    "muvera_d_proj",      "muvera_pool_factor",    "muvera_max_tokens"};
// CRC-32 of the token segment, kept with the configuration keys.
constexpr const char* kTokensCrcKey = "multivec_crc";

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  return std::filesystem::path(p.string() + suffix);
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Opens `path` with `flags`, takes the exclusive lock and makes sure the locked file is still the
// one the path names (a rewrite by another holder may have renamed a new file over it meanwhile).
file_io::File open_locked(const std::filesystem::path& path, int flags) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    file_io::File file = file_io::File::open(path, flags | O_RDWR, 0666);
    // The lock belongs to the opened file, not to its name, which is why the name is compared
    // again below. LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) throw StoreError("Database is locked by another process");
      throw StoreError("Failed to lock " + path.string() + ": " + std::strerror(err));
    }
    struct stat by_fd {}, by_path {};
    // Inode numbers are unique only within one device, so both fields must match. A failed stat,
    // for example when the name is gone for a moment, also leads to another try.
    if (::fstat(file.fd(), &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
        by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev) {
      return file;
    }
    // replaced under us: lock the new file instead
  }
  throw StoreError("Database is locked by another process");
}

// The header page's settings fields and the configuration keys that carry the settings.
void put_settings(LorqHeader& header, std::map<std::string, uint64_t>& c, uint32_t dimensions,
                  const DatabaseSettings& settings) {
  // Saturates instead of wrapping: a plain cast would turn 2^32 + 16 into 16, while this stores
  // UINT32_MAX.
  auto u32 = [](size_t v) { return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX)); };
  header.dimensions = dimensions;
  header.metric = settings.metric;
  header.hnsw_m = u32(settings.m);
  header.hnsw_ef_construction = u32(settings.ef_construction);
  header.hnsw_ef_search = u32(settings.ef_search);
  header.quantization = settings.quantization ? QuantizationCode::Sq8 : QuantizationCode::F32;
  c["dimensions"] = header.dimensions;
  c["hnsw_m"] = header.hnsw_m;
  c["hnsw_ef_construction"] = header.hnsw_ef_construction;
  c["hnsw_ef_search"] = header.hnsw_ef_search;
  c["metric"] = static_cast<uint64_t>(header.metric);
  // In a commit the map starts as a copy of the previous configuration, so a setting that is now
  // off needs its key erased, not merely left unwritten.
  if (settings.quantization) {
    c["quantization"] = 1;
  } else {
    c.erase("quantization");
  }
  for (const char* key : kMultiVectorKeys) c.erase(key);
  if (const auto& mv = settings.multi_vector) {
    c["muvera_repetitions"] = mv->repetitions;
    c["muvera_partition_bits"] = mv->partition_bits;
    c["muvera_seed"] = mv->seed;
    c["muvera_token_dim"] = mv->token_dim;
    if (mv->d_proj) c["muvera_d_proj"] = *mv->d_proj;
    if (mv->pool_factor) c["muvera_pool_factor"] = *mv->pool_factor;
    if (mv->max_tokens) c["muvera_max_tokens"] = *mv->max_tokens;
  }
}

// The multi-vector settings the configuration keys hold, when they hold any; throws naming the
// file for a value out of its range.
std::optional<MultiVectorSettings> read_multi_vector_settings(
    const std::map<std::string, uint64_t>& c, const std::filesystem::path& path) {
  // This key marks the whole group as present, since put_settings() writes it whenever there are
  // multi-vector settings. The unconditional dereference for the repetitions below relies on this
  // test.
  if (!c.contains("muvera_repetitions")) return std::nullopt;
  auto get = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
    auto it = c.find(key);
    if (it == c.end()) return std::nullopt;
    // The check comes before the narrowing casts below; without it a stored 256 would become 0 in
    // a uint8_t field.
    if (it->second > max) {
      throw StoreError("Database file " + path.string() + " is damaged: setting " + key + " = " +
                       std::to_string(it->second) + " is out of range");
    }
    return it->second;
  };
  MultiVectorSettings mv;
  mv.repetitions = static_cast<uint8_t>(*get("muvera_repetitions", 255));
  mv.partition_bits = static_cast<uint8_t>(get("muvera_partition_bits", 255).value_or(0));
  mv.seed = get("muvera_seed", UINT64_MAX).value_or(0);
  mv.token_dim = get("muvera_token_dim", UINT32_MAX).value_or(0);
  if (auto v = get("muvera_d_proj", 255)) mv.d_proj = static_cast<uint8_t>(*v);
  if (auto v = get("muvera_pool_factor", 255)) mv.pool_factor = static_cast<uint8_t>(*v);
  mv.max_tokens = get("muvera_max_tokens", UINT64_MAX);
  return mv;
}

void put_log_cutoff(std::map<std::string, uint64_t>& c, uint64_t count, const Wal& wal) {
  c["count"] = count;
  c["manifest_wal_epoch"] = wal.truncation_epoch();
  // The log has no highest timestamp while it is empty. The key is then erased, because a value
  // carried over from an earlier commit would belong to another generation of the log.
  if (auto ts = wal.max_timestamp()) {
    c["manifest_wal_max_ts"] = *ts;
  } else {
    c.erase("manifest_wal_max_ts");
  }
  // Format 1.0's raw vector flag and segment generation: the manifest's files say it now.
  c.erase("vec_file");
  c.erase("segments_generation");
}

}  // namespace

std::string compute_lorq_path(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // A name that already ends in ".lorq" is kept, so "a" and "a.lorq" lead to the same file, while
  // "a.b" becomes "a.b.lorq". A file named just ".lorq" has its dot at position 0, counts as
  // having no extension, and becomes ".lorq.lorq".
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.substr(dot) == ".lorq" && name != "..") {
    return path;
  }
  return path + ".lorq";
}

LorqPaths LorqPaths::resolve(const std::string& path) {
  LorqPaths out;
  out.given = path;
  // Made absolute once here, so a later change of the working directory does not move the sibling
  // files away from the database file.
  std::filesystem::path lorq = std::filesystem::absolute(compute_lorq_path(path));
  out.lorq = lorq;
  std::string base = lorq.string();
  // Cutting five characters relies on compute_lorq_path() returning a path that ends in ".lorq".
  // Both "/data/a" and "/data/a.lorq" end up with the base "/data/a" and the log "/data/a.wal".
  base.resize(base.size() - 5);  // strip ".lorq"
  out.base = base;
  out.wal = base + ".wal";
  out.segments = base + ".segments";
  out.text = base + ".text";
  out.legacy_vecs = base + ".vecs";
  out.legacy_records = base + ".records";
  return out;
}

std::filesystem::path LorqPaths::vecs(uint64_t generation) const {
  return base.string() + ".vecs." + std::to_string(generation);
}

// Looks at the directory rather than the manifest, so files left behind by interrupted commits are
// found too. The order is whatever the directory yields, and a read error ends the scan with the
// files found so far.
std::vector<std::pair<uint64_t, std::filesystem::path>> LorqPaths::vecs_files() const {
  std::vector<std::pair<uint64_t, std::filesystem::path>> out;
  const std::string prefix = base.filename().string() + ".vecs.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    uint64_t generation = 0;
    const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    // The whole remainder must be a number that fits 64 bits: "a.vecs.12" is generation 12, while
    // "a.vecs.", "a.vecs.12.bak" and "a.vecs.x" are passed over.
    if (err == std::errc() && ptr == digits.data() + digits.size() && !digits.empty()) {
      out.emplace_back(generation, it->path());
    }
  }
  return out;
}

bool LorqPaths::data_files_exist() const {
  if (path_exists(legacy_vecs) || path_exists(legacy_records) || !vecs_files().empty() ||
      path_exists(text)) {
    return true;
  }
  std::error_code ec;
  // The first entry decides, so a segments directory that exists but is empty does not count as
  // data.
  for (std::filesystem::directory_iterator it(segments, ec), end; !ec && it != end;
       it.increment(ec)) {
    return true;
  }
  return false;
}

std::vector<std::filesystem::path> LorqPaths::existing_files() const {
  std::vector<std::filesystem::path> out;
  // The database file must stay first in this list, because remove_database() walks the result
  // backwards to delete it last.
  for (const auto& p : {lorq, with_suffix(lorq, ".tmp"), wal, with_suffix(wal, ".tmp"),
                        with_suffix(wal, ".meta"), legacy_vecs, legacy_records,
                        with_suffix(legacy_records, ".tmp"), segments, text,
                        with_suffix(text, "-wal"), with_suffix(text, "-shm")}) {
    if (path_exists(p)) out.push_back(p);
  }
  for (auto& [generation, path] : vecs_files()) out.push_back(std::move(path));
  return out;
}

void remove_database(const LorqPaths& paths) {
  std::vector<std::filesystem::path> files = paths.existing_files();
  std::reverse(files.begin(), files.end());  // the database file last
  for (const auto& path : files) {
    std::error_code ec;
    // Handles single files and the segments directory alike, and a path that has vanished
    // meanwhile is not an error. Since the database file goes last, a failure on an earlier path
    // leaves it in place and the removal can be repeated.
    std::filesystem::remove_all(path, ec);
    if (ec) throw StoreError("Failed to remove " + path.string() + ": " + ec.message());
  }
  file_io::sync_directory(paths.lorq.parent_path());
}

// ---- open and create ----

std::unique_ptr<LorqFile> LorqFile::create(const LorqPaths& paths, uint32_t dimensions,
                                           const DatabaseSettings& settings) {
  // The lock is taken before the log is touched. O_CREAT provides a file to lock, whose contents
  // arrive only with replace_database_file() below.
  std::unique_ptr<LorqFile> file(new LorqFile(paths, open_locked(paths.lorq, O_CREAT)));
  // The log first: a database file of this format always has one beside it. A log left under
  // this path stays as it is and is replayed into the new database, so the file records no
  // highest timestamp for it.
  file->wal_ = std::make_unique<Wal>(path_exists(paths.wal) ? Wal::open(paths.wal)
                                                        : Wal::create(paths.wal, 0, 0));
  LorqManifest manifest;
  put_settings(file->header_, manifest.config, dimensions, settings);
  put_log_cutoff(manifest.config, 0, *file->wal_);
  // Takes back what put_log_cutoff() may just have stored: with a leftover log ending at timestamp
  // 9, a recorded 9 would mark its entries as already absorbed and they would not be replayed.
  manifest.config.erase("manifest_wal_max_ts");
  // Present even though it lists no data, because read_vectors() dereferences it for any database
  // that is not legacy. With generation 1 here, the first commit gets generation 2.
  manifest.files = CommittedFiles{};
  manifest.files->generation = 1;
  file->replace_database_file(file->encode_file(manifest, LorqHeader::kSize));
  file->config_ = manifest.config;
  file->multi_vector_ = settings.multi_vector;
  file->manifest_ = std::move(manifest);
  return file;
}

std::unique_ptr<LorqFile> LorqFile::open(const LorqPaths& paths) {
  std::unique_ptr<LorqFile> file(new LorqFile(paths, open_locked(paths.lorq, 0)));
  const std::vector<uint8_t> bytes = file->file_.read_all();
  const size_t len = bytes.size();
  constexpr char kFooterMessage[] =
      "Invalid or missing LorqFooter. Legacy V1 files are no longer supported.";
  // Must come before the footer is cut out, since the subtraction of its size from a shorter
  // length would wrap around.
  if (len < LorqHeader::kSize + LorqFooter::kSize) throw StoreError(kFooterMessage);
  const auto footer = LorqFooter::decode_verified(
      std::span<const uint8_t>(bytes).subspan(len - LorqFooter::kSize));
  if (!footer) throw StoreError(kFooterMessage);
  file->header_ = LorqHeader::decode(std::span<const uint8_t>(bytes).first(LorqHeader::kSize));
  const auto& h0 = file->header_;
  // A lower minor version is accepted, and whether it is at least 1 is passed on to the manifest
  // decoder below; a higher minor or a different major version is refused.
  if (h0.version_major != LorqHeader::kVersionMajor || h0.version_minor > LorqHeader::kVersionMinor) {
    throw StoreError("Database file " + paths.lorq.string() + " has format " +
                     std::to_string(h0.version_major) + "." + std::to_string(h0.version_minor) +
                     ", which this version of lorqdb cannot read (it reads up to " +
                     std::to_string(LorqHeader::kVersionMajor) + "." +
                     std::to_string(LorqHeader::kVersionMinor) + ")");
  }

  const uint64_t o = footer->manifest_offset;
  // The offset comes from the file and may hold any value. With 2^64 - 4 the sum o + 8 would wrap
  // to 4 and slip through the bounds check on the next line.
  if (o > std::numeric_limits<uint64_t>::max() - 8) throw StoreError("Manifest offset overflow");
  if (o + 8 > len) throw StoreError("Manifest header out of bounds");
  const auto mh = ManifestHeader::decode(std::span<const uint8_t>(bytes).subspan(o, 8));
  const uint64_t end = o + 8 + mh.length;  // cannot overflow: o + 8 <= len < 2^63
  if (end > len) throw StoreError("Manifest data out of bounds");
  const auto manifest_bytes = std::span<const uint8_t>(bytes).subspan(o + 8, mh.length);
  if (crc32_ieee(manifest_bytes) != mh.crc) {
    throw StoreError("Manifest CRC mismatch - data may be corrupted");
  }
  try {
    file->manifest_ = LorqManifest::decode(manifest_bytes, h0.version_minor >= 1);
  } catch (const StoreError& e) {
    throw StoreError(std::string("Failed to decode manifest: ") + e.what());
  }

  // The log. A database file of this format is never without one (it is created first and only
  // ever replaced by rename); an older database gets an empty one.
  std::error_code ec;
  if (!file->is_legacy() && path_exists(paths.wal) && std::filesystem::file_size(paths.wal, ec) == 0 &&
      !ec) {
    // A log of this format always holds its header; an empty one has lost its entries.
    throw StoreError("Write-ahead log " + paths.wal.string() +
                     " is empty; the database cannot be opened without its entries");
  }
  // Wal::open() creates a log that is not there, so absence has to be noticed here. Otherwise a
  // lost log would turn into an empty one and the writes it held would disappear without an error.
  if (path_exists(paths.wal)) {
    file->wal_ = std::make_unique<Wal>(Wal::open(paths.wal));
  } else if (file->is_legacy()) {
    file->wal_ = std::make_unique<Wal>(Wal::create(paths.wal, 0, 0));
  } else {
    throw StoreError("Write-ahead log " + paths.wal.string() +
                     " is missing; the database cannot be opened without it");
  }

  file->config_ = file->manifest_.config;
  // The configuration keys that carry settings win over the header page's fields.
  auto& h = file->header_;
  const auto& c = file->config_;
  if (auto it = c.find("count"); it != c.end()) h.count = it->second;
  auto override32 = [&](const char* key, uint32_t& field) {
    // A value that does not fit 32 bits leaves the header page's field in force; cast directly,
    // 2^32 would become 0.
    if (auto it = c.find(key); it != c.end() && it->second < kU32Limit) {
      field = static_cast<uint32_t>(it->second);
    }
  };
  override32("dimensions", h.dimensions);
  override32("hnsw_m", h.hnsw_m);
  override32("hnsw_ef_construction", h.hnsw_ef_construction);
  override32("hnsw_ef_search", h.hnsw_ef_search);
  // Codes other than 1 and 2 are read as L2 and not reported as damage.
  if (auto it = c.find("metric"); it != c.end()) {
    h.metric = it->second == 1   ? Metric::Cosine
               : it->second == 2 ? Metric::InnerProduct
                                 : Metric::L2;
  }
  if (c.contains("quantization")) {
    h.quantization = c.at("quantization") == 1 ? QuantizationCode::Sq8 : QuantizationCode::F32;
  }
  file->multi_vector_ = read_multi_vector_settings(c, paths.lorq);
  // The token segment: within the file, before the manifest, and as its checksum says.
  for (const NodeLocation& node : file->manifest_.nodes) {
    if (node.segment_type != SegmentType::MultiVectors) continue;
    // Comparing against the space left avoids a sum that could overflow. With the manifest at
    // 24576 and a segment at 8192, lengths up to 16384 pass.
    if (node.offset > o || node.length > o - node.offset) {
      throw StoreError("Database file " + paths.lorq.string() +
                       " is damaged: its token segment lies outside the file");
    }
    const auto tokens = std::span<const uint8_t>(bytes).subspan(node.offset, node.length);
    const auto crc = c.find(kTokensCrcKey);
    // A segment without a stored checksum is treated like one that does not match, as commit()
    // writes the two together.
    if (crc == c.end() || crc32_ieee(tokens) != crc->second) {
      throw StoreError("Database file " + paths.lorq.string() +
                       " is damaged: its token segment does not match its checksum");
    }
    // Copied because the buffer holding the file is freed when this method returns.
    file->multivec_bytes_.emplace(tokens.begin(), tokens.end());
  }
  return file;
}

DatabaseSettings LorqFile::settings() const {
  DatabaseSettings s;
  s.metric = header_.metric;
  // A stored 0 means the value was not set, and the default takes its place; the same holds for
  // the two search and construction sizes below.
  s.m = header_.hnsw_m != 0 ? header_.hnsw_m : kDefaultM;
  s.ef_construction =
      header_.hnsw_ef_construction != 0 ? header_.hnsw_ef_construction : kDefaultEfConstruction;
  s.ef_search = header_.hnsw_ef_search != 0 ? header_.hnsw_ef_search : kDefaultEfSearch;
  // Taken from the configuration key and not from the header field, so a missing key means off
  // whatever the header page says.
  s.quantization = get_config("quantization") == std::optional<uint64_t>(1);
  s.multi_vector = multi_vector_;
  return s;
}

// Frees the bulky per-record parts once their contents are held elsewhere; they cannot be read
// from this object afterwards. The configuration and the list of committed files stay, since
// read_vectors() and the next commit() build on them.
void LorqFile::release_manifest_records() {
  manifest_.id_to_index.clear();
  manifest_.index_to_id.clear();
  manifest_.metadata.clear();
  manifest_.deleted = Roaring();
  manifest_.metadata_index.reset();
  manifest_.multivec_offsets.reset();
  multivec_bytes_.reset();
}

std::optional<uint64_t> LorqFile::get_config(const std::string& key) const {
  auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

std::optional<ReplayCutoff> LorqFile::manifest_wal_replay_cutoff() const {
  auto epoch = get_config("manifest_wal_epoch");
  if (!epoch) return std::nullopt;
  // The timestamp may be absent while the epoch is known, as after create() or a commit made with
  // an empty log: the file has then absorbed no entries of that epoch.
  return ReplayCutoff{*epoch, get_config("manifest_wal_max_ts")};
}

const std::optional<std::string>& LorqFile::segment_list() const {
  // Gives the method something to return a reference to when the manifest lists no files.
  static const std::optional<std::string> kNone;
  return manifest_.files ? manifest_.files->segments : kNone;
}

// ---- reading the committed state ----

std::vector<float> LorqFile::read_vectors(uint32_t dimensions) const {
  // Also protects the division by the row size further down, which would otherwise be by zero.
  if (dimensions == 0) return {};
  const size_t row = static_cast<size_t>(dimensions) * sizeof(float);
  if (is_legacy()) {
    // Format 1.0: a flat file without checksum, every whole row of it.
    if (get_config("vec_file") != std::optional<uint64_t>(1)) return {};
    auto vecs = file_io::File::open_existing(paths_.legacy_vecs, O_RDONLY);
    if (!vecs) return {};
    const std::vector<uint8_t> bytes = vecs->read_all();
    // Integer division drops a partial last row: with 3 dimensions a row is 12 bytes, so a file of
    // 40 bytes yields 3 rows, or 9 floats.
    std::vector<float> out(bytes.size() / row * dimensions);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }
  const CommittedFiles& f = *manifest_.files;
  if (f.vecs_generation == 0 || f.vecs_slots == 0) return {};
  const auto path = paths_.vecs(f.vecs_generation);
  auto vecs = file_io::File::open_existing(path, O_RDONLY);
  if (!vecs) {
    throw StoreError("Raw vector file " + path.string() + " is missing; the database file "
                     "needs its " + std::to_string(f.vecs_slots) + " rows");
  }
  const uint64_t need = f.vecs_slots * row;
  const uint64_t have = vecs->size();
  // Only a shorter file is an error. A longer one is expected after an interrupted append, and the
  // rows beyond the committed slots are not read.
  if (have < need) {
    throw StoreError("Raw vector file " + path.string() + " is truncated: " +
                     std::to_string(have) + " bytes, the database file needs " +
                     std::to_string(need));
  }
  std::vector<float> out(static_cast<size_t>(f.vecs_slots) * dimensions);
  if (vecs->pread(out.data(), need, 0) != need) {
    throw StoreError("Raw vector file " + path.string() + " is truncated");
  }
  // Covers exactly the committed rows, matching the running checksum that write_vectors() extends
  // with each append.
  if (crc32_ieee(out.data(), need) != f.vecs_crc) {
    throw StoreError("Raw vector file " + path.string() +
                     " is damaged: checksum mismatch - data may be corrupted");
  }
  return out;
}

std::optional<SlimRecordsSnapshot> LorqFile::load_legacy_records_snapshot() const {
  if (!is_legacy()) return std::nullopt;
  auto file = file_io::File::open_existing(paths_.legacy_records, O_RDONLY);
  if (!file) return std::nullopt;
  // A snapshot is written at log epoch E and the log truncated to E + 1 right after; a rewrite of
  // the database file at a later epoch supersedes it.
  const auto cutoff = manifest_wal_replay_cutoff();
  // Unreadable, it is damage only while it may hold writes the log no longer has: when the log
  // was emptied after the database file was written.
  const bool may_hold_writes = !cutoff || cutoff->epoch < wal_->truncation_epoch();
  std::optional<SlimRecordsSnapshot> snap;
  std::string problem;
  try {
    snap = decode_records_snapshot(file->read_all());
    if (!snap) problem = "not a records snapshot of a known version";
  } catch (const StoreError& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    // If the database file was written at epoch 4 and the log is still at 4, the log has not been
    // emptied since and the unreadable snapshot can be ignored. With the log at 5 the snapshot may
    // hold the only copy of those writes, so opening fails.
    if (!may_hold_writes) return std::nullopt;
    throw StoreError("Records snapshot " + paths_.legacy_records.string() +
                     " cannot be read: " + problem);
  }
  // With a cutoff epoch of 4, a snapshot from epoch 4 is already contained in the database file
  // and is dropped, while one from epoch 5 is returned.
  if (cutoff && snap->wal_truncation_epoch <= cutoff->epoch) return std::nullopt;
  return snap;
}

// ---- commit ----

std::vector<uint8_t> LorqFile::encode_file(const LorqManifest& manifest, size_t manifest_offset,
                                           std::span<const uint8_t> tokens) const {
  const std::vector<uint8_t> encoded = manifest.encode();
  // The manifest header stores the length in 32 bits, so a larger manifest could not be described.
  if (encoded.size() >= kU32Limit) throw StoreError("Segment data exceeds u32::MAX bytes");
  // Zeros fill the gaps around the header page and the tokens. The caller must choose an offset
  // that leaves room for both, because the copies below do not check it.
  std::vector<uint8_t> out(manifest_offset, 0);
  const auto page = header_.encode();
  std::copy(page.begin(), page.end(), out.begin());
  if (!tokens.empty()) std::copy(tokens.begin(), tokens.end(), out.begin() + kSegmentAlign);
  const auto mh =
      ManifestHeader{static_cast<uint32_t>(encoded.size()), crc32_ieee(encoded)}.encode();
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

void LorqFile::replace_database_file(const std::vector<uint8_t>& bytes) {
  const auto tmp = with_suffix(paths_.lorq, ".tmp");
  file_io::File next;
  try {
    next = file_io::File::open(tmp, O_RDWR | O_CREAT, 0666);
    // Lock the new file before it takes the database file's name, so that the database is never
    // without a lock holder.
    if (::flock(next.fd(), LOCK_EX | LOCK_NB) != 0) {
      throw StoreError("Database is locked by another process");
    }
    // Emptied only once the lock is held, rather than with O_TRUNC at opening, so a temporary file
    // that another process is writing is not cut.
    next.truncate(0);
    next.write(bytes.data(), bytes.size());
    // Must precede the rename: otherwise a crash could leave the database's name on a file whose
    // contents never reached the disk.
    next.sync();
    file_io::rename_file(tmp, paths_.lorq);
  } catch (...) {
    if (next.is_open()) ::unlink(tmp.c_str());
    throw;
  }
  // The handle moves along with the name, so the lock this object holds is on the file that
  // open_locked() in another process will find.
  file_ = std::move(next);
  // The new file is in place; make the rename durable before anything relies on it.
  file_io::sync_directory(paths_.lorq.parent_path());
}

CommittedFiles LorqFile::write_vectors(const CommitRequest& request, uint64_t generation) {
  CommittedFiles out;
  const uint32_t dims = request.dimensions;
  const uint32_t n = request.slot_count;
  // Without rows the generation stays 0, which read_vectors() takes as having no vector file.
  if (dims == 0 || n == 0) return out;
  const uint64_t row = static_cast<uint64_t>(dims) * sizeof(float);
  const CommittedFiles before = manifest_.files.value_or(CommittedFiles{});

  std::vector<float> buffer;
  // The buffer is checked after a whole row is added, so it can pass the chunk size by almost one
  // row. With 768 dimensions it is written out after 342 rows, at 262656 floats instead of 262144.
  buffer.reserve(kVectorChunkFloats + dims);
  uint32_t crc = 0;
  // Rows [from, n) in slot order, written through `sink(bytes, offset)`.
  auto write_rows = [&](uint32_t from, const auto& sink) {
    uint64_t offset = from * row;
    for (uint32_t slot = from; slot < n; ++slot) {
      const std::span<const float> v = request.vector_of(slot);
      // A slot without a vector of the right size still takes up a full row of zeros, which keeps
      // each later slot at its number times the row size.
      if (v.size() == dims) {
        buffer.insert(buffer.end(), v.begin(), v.end());
      } else {
        buffer.insert(buffer.end(), dims, 0.0f);
      }
      // The second condition writes out the last, partly filled chunk, which would otherwise be
      // lost.
      if (buffer.size() >= kVectorChunkFloats || slot + 1 == n) {
        const size_t bytes = buffer.size() * sizeof(float);
        crc = crc32_ieee_update(crc, buffer.data(), bytes);
        sink(buffer.data(), bytes, offset);
        offset += bytes;
        buffer.clear();
      }
    }
  };

  // Appending does not revisit committed rows, so a caller that changed one of them or the
  // dimensions must ask for a rewrite. Fewer slots than before also lead to a new file, since
  // shortening the old one would destroy rows the current manifest needs.
  const bool append = !request.rewrite_vectors && before.vecs_generation != 0 &&
                      before.vecs_slots <= n;
  if (append) {
    // Rows of the committed state are never touched: new slots go after them. Whatever a failed
    // or interrupted commit left past them is overwritten.
    const auto path = paths_.vecs(before.vecs_generation);
    file_io::File vecs = file_io::File::open(path, O_RDWR);
    // Continuing from the committed checksum gives one that covers the file from row 0 without
    // reading the old rows again.
    crc = before.vecs_crc;
    write_rows(static_cast<uint32_t>(before.vecs_slots),
               [&](const float* data, size_t bytes, uint64_t offset) {
                 vecs.pwrite(data, bytes, offset);
               });
    // If 100 rows were committed, an interrupted attempt wrote up to 150 and this one needs 120,
    // rows 100 to 119 have been overwritten and the remaining 30 are cut off here.
    if (vecs.size() != n * row) vecs.truncate(n * row);
    vecs.sync_data();
    out.vecs_generation = before.vecs_generation;
  } else {
    // A new file under a name no committed state uses.
    const auto path = paths_.vecs(generation);
    try {
      // A failed commit does not advance the generation, so the next attempt may meet its leftover
      // under the same name; O_TRUNC clears it.
      file_io::File vecs = file_io::File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
      file_io::BufferedWriter w(vecs);
      write_rows(0, [&](const float* data, size_t bytes, uint64_t) { w.write(data, bytes); });
      w.flush();
      vecs.sync();
      vecs.close();
      // The new name has to be durable before a database file that refers to it is renamed into
      // place.
      file_io::sync_directory(path.parent_path());
    } catch (...) {
      ::unlink(path.c_str());
      throw;
    }
    out.vecs_generation = generation;
  }
  out.vecs_slots = n;
  out.vecs_crc = crc;
  return out;
}

void LorqFile::commit(CommitRequest&& request) {
  const CommittedFiles before = manifest_.files.value_or(CommittedFiles{});
  const bool was_legacy = is_legacy();
  const uint64_t generation = before.generation + 1;

  // Done while the old manifest is still in force. A failure here leaves at most extra rows or an
  // unreferenced file, which the committed state does not read.
  CommittedFiles next = write_vectors(request, generation);
  next.generation = generation;
  next.slot_count = request.slot_count;
  switch (request.segments) {
    case CommitRequest::Segments::Keep:
      next.segments = before.segments;
      break;
    case CommitRequest::Segments::Replace:
      next.segments = request.segment_list;
      break;
    case CommitRequest::Segments::Clear:
      break;
  }

  LorqManifest manifest;
  manifest.deleted = request.records.deleted;
  manifest.max_node_id = request.records.max_node_id;
  manifest.metadata_index = request.records.metadata_index;
  manifest.sparse_index_bytes = request.records.sparse_index_bytes;
  manifest.multivec_offsets = request.records.multivec_offsets;
  manifest.config = config_;
  const uint64_t count = request.records.id_to_index.size();
  // Both put_settings() and encode_file() work on the member itself, so a copy is kept for
  // restoring it when the commit fails.
  const LorqHeader saved_header = header_;
  put_settings(header_, manifest.config, request.dimensions, request.settings);
  // Must run before the log is emptied below. The file records the epoch before that step, so
  // entries added afterwards belong to a later epoch and are not taken for absorbed ones.
  put_log_cutoff(manifest.config, count, *wal_);
  // The token segment sits at the first data boundary, the manifest after it.
  size_t manifest_offset = kSegmentAlign;
  // Inherited from the previous configuration, so it has to go when this commit carries no tokens.
  manifest.config.erase(kTokensCrcKey);
  if (request.multivec_bytes) {
    const std::vector<uint8_t>& tokens = *request.multivec_bytes;
    if (tokens.size() >= kU32Limit) throw StoreError("Segment data exceeds u32::MAX bytes");
    manifest.nodes.push_back(NodeLocation{kSegmentAlign, static_cast<uint32_t>(tokens.size()),
                                          SegmentType::MultiVectors});
    manifest.config[kTokensCrcKey] = crc32_ieee(tokens);
    // Rounds the end of the tokens up to the next boundary: 10000 bytes starting at 8192 end at
    // 18192, and the manifest goes to 24576.
    manifest_offset = (kSegmentAlign + tokens.size() + kSegmentAlign - 1) / kSegmentAlign *
                      kSegmentAlign;
  }
  manifest.files = next;
  // The record maps are large: moved, not copied.
  manifest.id_to_index = std::move(request.records.id_to_index);
  manifest.index_to_id = std::move(request.records.index_to_id);
  manifest.metadata = std::move(request.records.metadata);
  header_.count = count;
  header_.version_major = LorqHeader::kVersionMajor;
  header_.version_minor = LorqHeader::kVersionMinor;
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_file(manifest, manifest_offset,
                        request.multivec_bytes ? std::span<const uint8_t>(*request.multivec_bytes)
                                               : std::span<const uint8_t>());
  } catch (...) {
    header_ = saved_header;
    throw;
  }
  // The records are already encoded in the buffer, so their memory can be given back before the
  // file is written.
  manifest.id_to_index.clear();
  manifest.index_to_id.clear();
  manifest.metadata.clear();
  try {
    replace_database_file(bytes);  // the commit point
  } catch (...) {
    header_ = saved_header;
    throw;
  }

  // Committed. Nothing below fails the call: what is left undone is redone by the next commit.
  config_ = manifest.config;
  multi_vector_ = request.settings.multi_vector;
  manifest_ = std::move(manifest);
  release_manifest_records();
  try {
    wal_->truncate();
  } catch (const std::exception&) {
    // The entries stay in the log below the recorded highest timestamp, and are skipped at open.
  }
  // An append keeps the same vector file and leaves nothing new to remove, so the directory scan
  // is skipped.
  if (was_legacy || next.vecs_generation != before.vecs_generation) {
    remove_superseded_files();
  }
}

void LorqFile::remove_superseded_files() noexcept {
  // Relies on commit() having installed the new manifest already: with the old one, the file just
  // written would be deleted and the outdated one kept.
  const uint64_t current = manifest_.files->vecs_generation;
  try {
    for (const auto& [generation, path] : paths_.vecs_files()) {
      if (generation != current) file_io::remove_file(path);
    }
    file_io::remove_file(paths_.legacy_vecs);
    file_io::remove_file(paths_.legacy_records);
    file_io::remove_file(paths_.segments / "manifest.json");
  } catch (const std::exception&) {
    // Left for the next commit.
  }
}

}  // namespace lorq
