// What a path given to open names: the checks that come before any file is opened.
#pragma once

#include <optional>
#include <string>

namespace lorq {

// Why `path` cannot name a database, or nothing: it must not be empty (the working directory),
// name a directory root, or contain a NUL character (the file system would cut the text there).
std::optional<std::string> database_path_problem(const std::string& path);

// Whether a database exists at a path, and whether the path is refused.
struct DatabaseLookup {
  bool exists = false;  // its database file is there: it is opened with its stored settings
  // Set when no database file is there but the path names a file that is not one.
  std::optional<std::string> refusal;
};
DatabaseLookup look_up_database(const std::string& path);

}  // namespace lorq
