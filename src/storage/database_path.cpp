/*
 * Checks a path first by its text alone, then by what the disk holds there, without opening or
 * creating a file.
 */
#include "storage/database_path.h"

#include <filesystem>

#include "storage/file.h"

namespace lorq {

std::optional<std::string> database_path_problem(const std::string& path) {
  if (path.empty()) return "path must not be empty";
  if (path.find('\0') != std::string::npos) return "path must not contain NUL characters";
  // Normalising first makes "/tmp/.." show up as the root "/"; a relative path has no root
  // directory and passes.
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (normal.has_root_directory() && normal.relative_path().empty()) {
    return "path must not name a directory root: '" + path + "'";
  }
  return std::nullopt;
}

DatabaseLookup look_up_database(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string lorq_path = compute_lorq_path(path);
  DatabaseLookup lookup;
  std::error_code ec;
  lookup.exists = fs::exists(lorq_path, ec);
  // A directory here is no obstacle: the database file for "/data/a" is its sibling
  // "/data/a.lorq".
  if (!lookup.exists && fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    lookup.refusal = "Cannot open '" + path +
                     "': it exists and is not a lorqdb database (expected the database file " +
                     lorq_path + ")";
  }
  return lookup;
}

}  // namespace lorq
