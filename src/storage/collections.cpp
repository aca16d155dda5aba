/*
 * Turns collection names into paths below a database's own path and reads the collections back
 * from the directory listing. No state is kept, so each call reflects the disk at that moment.
 */
#include "storage/collections.h"

#include <filesystem>

#include "storage/file.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseExtension = ".lorq";

fs::path collections_dir(const std::string& database_path) {
  return fs::path(database_path) / "collections";
}

}  // namespace

std::string collection_path(const std::string& database_path, const std::string& name) {
  return (collections_dir(database_path) / name).string();
}

std::string collection_key(const std::string& collection_path) {
  // The database file's absolute path: the name the file layer itself opens and locks.
  return LorqPaths::resolve(collection_path).lorq.lexically_normal().string();
}

void create_collections_dir(const std::string& database_path, std::error_code& ec) {
  fs::create_directories(collections_dir(database_path), ec);
}

std::vector<std::string> collection_names(const std::string& database_path, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> names;
  const fs::path dir = collections_dir(database_path);
  std::error_code dir_ec;
  // A missing directory means no collections, so this returns with `ec` clear instead of letting
  // the iterator report an error.
  if (!fs::is_directory(dir, dir_ec)) return names;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    // A separate error code lets an entry that cannot be examined be skipped without failing the
    // whole listing.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    const std::string file = entry.path().filename().string();
    // The size test drops a file named just ".lorq", whose collection name would be empty;
    // "docs.lorq" gives "docs".
    if (file.size() <= kDatabaseExtension.size() || !file.ends_with(kDatabaseExtension)) continue;
    names.push_back(file.substr(0, file.size() - kDatabaseExtension.size()));
  }
  return names;
}

bool collection_exists(const std::string& database_path, const std::string& name) {
  std::error_code ec;
  return fs::exists(compute_lorq_path(collection_path(database_path, name)), ec);
}

}  // namespace lorq
