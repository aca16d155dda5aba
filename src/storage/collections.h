// Collections: named databases stored under another database's path, each at
// "<path>/collections/<name>" (so in "<name>.lorq" with its sibling files there).
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace lorq {

// The path a collection's store is opened at (its database file is this path plus ".lorq").
std::string collection_path(const std::string& database_path, const std::string& name);
// The same text for every spelling of a collection's path (absolute, normalised): the key under
// which open handles of the collection are found.
std::string collection_key(const std::string& collection_path);
// Creates the collections directory of a database when it is missing; `ec` tells a failure.
void create_collections_dir(const std::string& database_path, std::error_code& ec);
// The names of the collections on disk, in no particular order: the database files of the
// collections directory (regular files, not links). Empty when there is no such directory; `ec`
// tells a directory that cannot be read.
std::vector<std::string> collection_names(const std::string& database_path, std::error_code& ec);
// Whether the collection's database file exists.
bool collection_exists(const std::string& database_path, const std::string& name);

}  // namespace lorq
