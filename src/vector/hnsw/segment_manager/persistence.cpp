// The segments directory: manifest.json, one file per frozen segment, and the take-over of a merge
// that finished on disk but was never applied.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_set>

#include "util/file_io.h"
#include "vector/hnsw/segment_manager/segment_manager.h"

namespace lorq::hnsw {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kManifestFile = "manifest.json";
constexpr const char* kPendingMergeFile = "pending_merge.meta";
constexpr uint64_t kManifestVersion = 1;
constexpr size_t kMaxTextFileBytes = 64u << 20;

// The highest id maps to itself, because a wrap to 0 would make id 0 look unused again.
uint64_t saturating_next(uint64_t id) {
  return id == std::numeric_limits<uint64_t>::max() ? id : id + 1;
}

// The whole file, or the system's reason why not.
std::optional<std::string> read_text(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is copied before close, which may overwrite errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return reason;
    }
    if (n == 0) break;
    // Checked before appending, so `text` never grows past 67,108,864 bytes, even when the file
    // grows while it is being read.
    if (text.size() + static_cast<size_t>(n) > kMaxTextFileBytes) {
      ::close(fd);
      return std::string("file larger than ") + std::to_string(kMaxTextFileBytes) + " bytes";
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(text);
  return std::nullopt;
}

// Null stands both for a missing key and for a value that is not an object, so the readers below
// fall back to defaults instead of throwing. The pointer points into `object` and must not outlive
// it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer that fits T, else the default.
template <typename T>
T unsigned_or(const json& object, const char* key, T fallback) {
  const json* value = member(object, key);
  // The parser stores -1 as a signed number and 8.0 as a float, so both give the fallback. A value
  // too large for T does too: 300 read as uint8_t max_level yields 8 rather than a truncated 44.
  if (!value || !value->is_number_unsigned()) return fallback;
  const auto v = value->get<uint64_t>();
  return v > std::numeric_limits<T>::max() ? fallback : static_cast<T>(v);
}

std::vector<uint64_t> unsigned_array(const json& object, const char* key) {
  std::vector<uint64_t> out;
  const json* value = member(object, key);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    // Elements of another type are skipped, and a missing key gives the same result as an empty
    // array.
    if (element.is_number_unsigned()) out.push_back(element.get<uint64_t>());
  }
  return out;
}

// A missing or unknown name yields L2. Two spellings map to InnerProduct.
Metric metric_from_name(const json& manifest) {
  const json* value = member(manifest, "distance_fn");
  if (!value || !value->is_string()) return Metric::L2;
  const auto& name = value->get_ref<const std::string&>();
  if (name == "Cosine") return Metric::Cosine;
  if (name == "InnerProduct" || name == "NegativeDotProduct") return Metric::InnerProduct;
  return Metric::L2;
}

MergePolicy policy_from(const json& manifest) {
  // Starts from the struct's defaults and overwrites only fields with a usable value, so a partial
  // or absent merge_policy object still gives a complete policy.
  MergePolicy policy;
  const json* object = member(manifest, "merge_policy");
  if (!object || !object->is_object()) return policy;
  const json* enabled = member(*object, "enabled");
  if (enabled && enabled->is_boolean()) policy.enabled = enabled->get<bool>();
  policy.max_segments = unsigned_or<size_t>(*object, "max_segments", policy.max_segments);
  policy.min_segments = unsigned_or<size_t>(*object, "min_segments", policy.min_segments);
  policy.min_vectors = unsigned_or<size_t>(*object, "min_vectors", policy.min_vectors);
  const json* ratio = member(*object, "size_ratio_threshold");
  if (ratio && ratio->is_number()) policy.size_ratio_threshold = ratio->get<float>();
  return policy;
}

SegmentConfig config_from(const json& manifest) {
  SegmentConfig config(unsigned_or<size_t>(manifest, "dimensions", 128));
  // `p` may refer to this object, so it has to be a named local that lives as long as `p` does.
  const json empty = json::object();
  const json* params = member(manifest, "params");
  const json& p = params ? *params : empty;
  HNSWParams defaults;  // seed 42, ml 1/ln 16, no quantized construction: not stored
  config.params.m = unsigned_or<uint64_t>(p, "m", 16);
  config.params.ef_construction = unsigned_or<uint64_t>(p, "ef_construction", 100);
  config.params.max_level = unsigned_or<uint8_t>(p, "max_level", 8);
  config.params.seed = defaults.seed;
  config.params.ml = defaults.ml;
  config.params.use_quantized_construction = false;
  config.distance_fn = metric_from_name(manifest);
  const json* mode = member(manifest, "quantization_mode");
  const json* use = member(manifest, "use_quantization");
  // The mode "sq8" decides alone. With any other mode, or none, the use_quantization flag decides,
  // so a manifest that carries only the flag still loads as quantized.
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "sq8") {
    config.quantization = true;
  } else {
    config.quantization = use && use->is_boolean() && use->get<bool>();
  }
  config.segment_capacity =
      unsigned_or<size_t>(manifest, "segment_capacity", kDefaultSegmentCapacity);
  return config;
}

json parse_or_throw(const fs::path& path, const std::string& what) {
  std::string text;
  if (auto reason = read_text(path, text)) {
    throw HNSWError::storage("Failed to read " + what + ": " + *reason);
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw HNSWError::storage("Failed to parse " + what + ": " + e.what());
  }
}

// A loaded segment must describe the graph the manifest's configuration describes.
void check_matches(const FrozenSegment& segment, const SegmentConfig& config) {
  // Dimensions and distance function are compared because one query is run against every segment
  // and the distances are then sorted together, which has meaning only when all segments measure
  // alike.
  const HNSWIndex& index = segment.index();
  if (index.dimensions() != config.dimensions || index.distance_function() != config.distance_fn) {
    throw HNSWError::storage("Segment " + std::to_string(segment.id()) + " (" +
                             std::to_string(index.dimensions()) + " dimensions, " +
                             metric_name(index.distance_function()) +
                             ") does not match the manifest (" +
                             std::to_string(config.dimensions) + " dimensions, " +
                             metric_name(config.distance_fn) + ")");
  }
}

// One above every segment id this directory knows: listed in or issued by its manifest, or
// named by a segment file.
uint64_t id_floor_of(const fs::path& dir) {
  uint64_t floor = 0;
  std::string text;
  // A manifest that is missing or cannot be read adds nothing to the floor. One that does not
  // parse becomes a discarded value, which is not an object, so the lookups below return their
  // defaults.
  if (!read_text(dir / kManifestFile, text)) {
    const json manifest = json::parse(text, nullptr, /*allow_exceptions=*/false);
    floor = std::max(floor, unsigned_or<uint64_t>(manifest, "next_segment_id", 0));
    for (uint64_t id : unsigned_array(manifest, "segment_ids")) {
      floor = std::max(floor, saturating_next(id));
    }
  }
  std::error_code ec;
  // File names count as well, since a segment file may exist that no manifest lists. With
  // next_segment_id 5, listed ids [3] and a file for segment 7, the floor is 8.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto id = segment_file::parse_file_name(it->path().filename().string())) {
      floor = std::max(floor, saturating_next(*id));
    }
  }
  return floor;
}

}  // namespace

bool SegmentManager::has_unsaved_segments() const {
  if (!mutable_.is_empty()) return true;
  // A record for the id is enough here, whichever directory it was written to. The stricter check
  // against one directory is written_to.
  return std::any_of(frozen_.begin(), frozen_.end(), [this](const auto& segment) {
    return !segment_files_.contains(segment->id());
  });
}

bool SegmentManager::written_to(const fs::path& dir, const FrozenSegment& segment) const {
  const auto recorded = segment_files_.find(segment.id());
  if (recorded == segment_files_.end()) return false;
  // The record alone does not say which directory it belongs to, so the identity of the file now
  // in `dir` is compared with it. A missing or different file counts as not written.
  const auto on_disk = segment_file::identity_of(dir / segment_file::file_name(segment.id()));
  return on_disk && *on_disk == recorded->second;
}

// Callers raise next_segment_id_ to at least `floor` first, so the new ids cannot fall below it.
// With floor 5 and unsaved segments 0 and 1, they become 5 and 6 and the counter ends at 7. List
// order is kept.
void SegmentManager::renumber_unsaved_below(uint64_t floor, const fs::path* dir) {
  for (auto& segment : frozen_) {
    if (segment->id() >= floor) continue;
    // With a directory, only a matching file in it protects the id. Without one, any recorded file
    // does.
    if (dir ? written_to(*dir, *segment) : segment_files_.contains(segment->id())) continue;
    // A record under the old id describes a file elsewhere or one that no longer matches, so it
    // must not survive the change of id.
    segment_files_.erase(segment->id());
    segment = segment->renumbered(next_segment_id_);
    next_segment_id_ = saturating_next(next_segment_id_);
  }
}

void SegmentManager::continue_ids_from(uint64_t next_segment_id, uint64_t generation) {
  // Draining comes first because it can replace frozen segments, and the renumbering has to see
  // the final list. For example, with unsaved segments 0 and 1, continue_ids_from(10, 4) turns
  // them into 10 and 11 and leaves the counter at 12.
  drain_pending_merge();
  next_segment_id_ = std::max(next_segment_id_, next_segment_id);
  generation_ = std::max(generation_, generation);
  renumber_unsaved_below(next_segment_id, nullptr);
}

std::string SegmentManager::save_files(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw HNSWError::io("Failed to create directory " + dir.string() + ": " + ec.message());
  // A finished merge is taken over; a running one is not waited for: its sources are saved as
  // they are, and its result (which it writes itself) is committed by a later save.
  apply_pending_merge_if_ready();

  // Ids the directory already uses are never issued again, and a segment this manager did not
  // write here never trusts a file of the same name: it is written under a fresh id instead, so
  // the files the committed list names stay untouched until a new list replaces it.
  const uint64_t floor = id_floor_of(dir);
  next_segment_id_ = std::max(next_segment_id_, floor);
  renumber_unsaved_below(floor, &dir);

  // Runs after the counter was raised, so the segment frozen here gets an id the directory has not
  // used. It must also precede the loop and the manifest, which both have to include that segment.
  flush();  // may start a merge of the segments written below

  for (const auto& segment : frozen_) {
    if (written_to(dir, *segment)) continue;
    const fs::path target = dir / segment_file::file_name(segment->id());
    segment->save(target);
    // The identity is read back from the written file, as this is what written_to compares on the
    // next save to skip an unchanged segment.
    if (auto identity = segment_file::identity_of(target)) {
      segment_files_[segment->id()] = *identity;
    }
  }

  // The manifest carries the next generation while the member keeps the old one until
  // serialization has succeeded. If dump throws at generation 6, generation() still returns 6.
  const uint64_t generation = generation_ + 1;
  json manifest = json::object();
  manifest["dimensions"] = static_cast<uint64_t>(config_.dimensions);
  manifest["distance_fn"] = metric_name(config_.distance_fn);
  manifest["generation"] = generation;
  manifest["merge_policy"] = {
      {"enabled", merge_policy_.enabled},
      {"max_segments", static_cast<uint64_t>(merge_policy_.max_segments)},
      {"min_segments", static_cast<uint64_t>(merge_policy_.min_segments)},
      {"min_vectors", static_cast<uint64_t>(merge_policy_.min_vectors)},
      {"size_ratio_threshold", static_cast<double>(merge_policy_.size_ratio_threshold)}};
  // Read after flush, so the stored counter already covers the id given to the segment just
  // frozen.
  manifest["next_segment_id"] = next_segment_id_;
  manifest["params"] = {{"ef_construction", config_.params.ef_construction},
                        {"m", config_.params.m},
                        {"max_level", static_cast<uint64_t>(config_.params.max_level)}};
  manifest["quantization_mode"] = config_.quantization ? "sq8" : "none";
  manifest["segment_capacity"] = static_cast<uint64_t>(config_.segment_capacity);
  json ids = json::array();
  // Stored in list order, which load_mmap restores. Search breaks ties between equal distances by
  // this order.
  for (const auto& segment : frozen_) ids.push_back(segment->id());
  manifest["segment_ids"] = std::move(ids);
  manifest["use_quantization"] = config_.quantization;
  manifest["version"] = kManifestVersion;
  std::string text;
  try {
    text = manifest.dump(2);
  } catch (const json::exception& e) {
    throw HNSWError::storage(std::string("Failed to serialize manifest: ") + e.what());
  }
  generation_ = generation;
  return text;
}

// Must run only after the new list is committed. Before that, the old list may still name files
// that are no longer in frozen_, such as the sources of a merge just taken over.
void SegmentManager::remove_unlisted_files(const fs::path& dir) {
  // The running merge's own files are kept, so that it can be taken over without being written
  // again.
  std::unordered_set<uint64_t> keep;
  for (const auto& segment : frozen_) keep.insert(segment->id());
  std::optional<uint64_t> merging;
  // A merge stays pending until it is taken over, so this also covers one whose thread has already
  // finished.
  if (pending_merge_) merging = pending_merge_->merged_id;
  std::error_code ec;
  // Paths are collected first and removed after the scan, since deleting entries while iterating
  // leaves it unspecified what the iterator still returns.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".bin.tmp") || name.ends_with(".json.tmp")) {
      if (merging && name == segment_file::file_name(*merging) + ".tmp") continue;
      doomed.push_back(it->path());
    } else if (auto id = segment_file::parse_file_name(name)) {
      // With no pending merge `merging` is empty and compares unequal to every id, so then only
      // the listed segments are kept.
      if (!keep.contains(*id) && *id != merging) doomed.push_back(it->path());
    } else if (name == kPendingMergeFile && !merging) {
      doomed.push_back(it->path());  // a finished merge that nobody will take over
    }
  }
  for (const auto& path : doomed) file_io::remove_file(path);
}

void SegmentManager::save(const fs::path& dir) {
  // The order of these steps keeps the directory loadable: segment files are written first, then
  // the manifest that names them, and unlisted files go last. A failure before the manifest is
  // replaced leaves the old list with its files. The flush in save_files may start another merge,
  // which is not waited for.
  drain_pending_merge();
  const std::string text = save_files(dir);
  file_io::write_file_atomically(
      dir / kManifestFile,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  remove_unlisted_files(dir);
}

SegmentManager SegmentManager::load_mmap(const fs::path& dir) {
  std::string text;
  if (auto reason = read_text(dir / kManifestFile, text)) {
    throw HNSWError::storage("Failed to read manifest: " + *reason);
  }
  return load_mmap(dir, text);
}

SegmentManager SegmentManager::load_mmap(const fs::path& dir, std::string_view manifest_text) {
  json manifest;
  try {
    manifest = json::parse(manifest_text);
  } catch (const json::exception& e) {
    throw HNSWError::storage(std::string("Failed to parse manifest: ") + e.what());
  }
  const SegmentConfig config = config_from(manifest);

  std::vector<std::shared_ptr<const FrozenSegment>> frozen;
  std::unordered_map<uint64_t, segment_file::FileIdentity> files;
  for (uint64_t id : unsigned_array(manifest, "segment_ids")) {
    // `files` holds the ids loaded so far. A repeated id would put the same vectors into the
    // fan-out twice.
    if (files.contains(id)) {
      throw HNSWError::storage("Manifest lists segment " + std::to_string(id) + " twice");
    }
    segment_file::FileIdentity identity;
    auto segment = segment_file::load(dir / segment_file::file_name(id), &identity);
    // The id inside the file is checked against its name, because later saves and merges go by
    // segment->id() alone.
    if (segment->id() != id) {
      throw HNSWError::storage("Segment file " + segment_file::file_name(id) + " holds segment " +
                               std::to_string(segment->id()));
    }
    check_matches(*segment, config);
    files.emplace(id, identity);
    frozen.push_back(std::move(segment));
  }

  SegmentManager manager(config, fresh_segment(config));
  manager.merge_policy_ = policy_from(manifest);
  manager.generation_ = unsigned_or<uint64_t>(manifest, "generation", 0);
  manager.next_segment_id_ = unsigned_or<uint64_t>(manifest, "next_segment_id", 0);
  for (const auto& segment : frozen) {
    // The counter is lifted above every loaded segment, even if the manifest's own value is
    // missing or too low. With ids 3 and 7 and a stored counter of 5 it becomes 8.
    manager.next_segment_id_ = std::max(manager.next_segment_id_, saturating_next(segment->id()));
  }
  manager.frozen_ = std::move(frozen);
  manager.segment_files_ = std::move(files);
  try {
    // Called last, because the check of the merge record depends on the frozen list, the file
    // records and the id counter set above.
    manager.apply_pending_merge_from_disk(dir);
  } catch (...) {
    // The listed segments are complete on their own; the merge is simply not taken over.
  }
  return manager;
}

void SegmentManager::apply_pending_merge_from_disk(const fs::path& dir) {
  const fs::path meta_path = dir / kPendingMergeFile;
  std::error_code ec;
  if (!fs::exists(meta_path, ec)) return;
  const json meta = parse_or_throw(meta_path, "pending_merge.meta");
  const std::vector<uint64_t> source_ids = unsigned_array(meta, "source_ids");
  const uint64_t total = unsigned_or<uint64_t>(meta, "total_vectors", 0);
  const uint64_t merged_id =
      unsigned_or<uint64_t>(meta, "merged_segment_id", std::numeric_limits<uint64_t>::max());

  std::set<uint64_t> loaded;
  uint64_t loaded_vectors = 0;
  for (const auto& segment : frozen_) {
    loaded.insert(segment->id());
    loaded_vectors += segment->len();
  }
  const std::set<uint64_t> sources(source_ids.begin(), source_ids.end());
  // Example that passes: segments 3 and 4 hold 600 and 400 vectors, the record names sources [3,
  // 4], total 1000 and merged id 5, and the counter is 6. A total of 900, a merged id of 6 or
  // sources [3, 3] would each be rejected. std::includes needs sorted ranges, which the sets
  // provide.
  bool valid = frozen_.empty() ? source_ids.empty() && total == 0
                               : std::includes(loaded.begin(), loaded.end(), sources.begin(),
                                               sources.end()) &&
                                     loaded_vectors == total;
  // The record must also be this manager's own: its merged id one the manifest's counter has
  // issued, not a listed segment, and each source named once.
  valid = valid && merged_id < next_segment_id_ && !loaded.contains(merged_id) &&
          sources.size() == source_ids.size();

  // A record that does not fit is left alone here: loading changes nothing on disk, and the next
  // commit's clean-up removes what no list names.
  if (!valid) return;
  const fs::path merged_path = dir / segment_file::file_name(merged_id);
  segment_file::FileIdentity identity;
  // Loading and checking may throw, and they come before any member is changed, so the caller is
  // left with the listed segments as they were.
  auto merged = segment_file::load(merged_path, &identity);
  if (merged->id() != merged_id || merged->len() != total) return;
  check_matches(*merged, config_);

  std::vector<std::shared_ptr<const FrozenSegment>> next;
  next.reserve(frozen_.size() + 1);
  // The merged segment takes the front place, and the segments it does not replace follow in their
  // old order.
  next.push_back(merged);
  for (const auto& segment : frozen_) {
    if (sources.contains(segment->id())) {
      // Only the record is dropped. The source files stay on disk, where the current manifest
      // still names them, until a later save commits a new list.
      segment_files_.erase(segment->id());
    } else {
      next.push_back(segment);
    }
  }
  frozen_.swap(next);
  // With its file recorded, the merged segment counts as saved, and the next save to this
  // directory lists it without writing it again.
  segment_files_[merged_id] = identity;
  next_segment_id_ = std::max(next_segment_id_, saturating_next(merged_id));
}

}  // namespace lorq::hnsw
