// The project-database file: which file is current, the default and remembered paths, the
// per-command connection with its schema, and the four database-file commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db_state.hpp"
#include "db/sqlite.hpp"

namespace vemro::db {

// The result of the four database-file commands.
struct DbInfo {
  std::string path;
  std::string name;  // the file stem of the path, "" when it has no file name
};

// The default database path (environment, remembered path, "package.json" folder, beside the
// executable, per-user database, relative fallback). Never fails.
std::string resolve_default_path();
// HOME/.vemro/last_db.txt, or none when HOME is not set.
std::optional<std::string> last_db_pointer_path();
// Remembers `path` in last_db.txt; a failure is only logged.
void save_active_path_pointer(const std::string& path);

// A connection on the current (or default) database with the schema ensured, leased from the
// kept connections (db/connections.hpp): dropping it hands it back. Errors: the poisoned-lock
// text, "mkdir: {}", "sqlite open: {}", "pragma: {}", "ensure_tables: {}".
Result<sqlite::Connection, std::string> get_conn(DbState& state);
// Creates the missing tables, columns and indexes and the version row: "ensure_tables: {}".
Result<void, std::string> ensure_tables(sqlite::Connection& conn);

// The file commands. Besides the texts of their steps they refuse, changing nothing, a path
// that is empty or blank, one that names a folder (db_new, db_save_as: "{path} names a folder,
// not a database file"), and one whose name is an existing database's name with "-wal", "-shm"
// or "-journal" after it ("{path} is the write-ahead log of the database {base}, not a database
// of its own", and so on).
Result<DbInfo, std::string> db_new(DbState& state, const std::string& path);
Result<DbInfo, std::string> db_open(DbState& state, const std::string& path);
Result<DbInfo, std::string> db_save_as(DbState& state, const std::string& path);
Result<DbInfo, std::string> db_get_current(DbState& state);

// A move or rename of the current project (or of a folder its path goes through, whatever name
// the move used) carries the current project along: looked at before the rename of `from` to
// `to`, the project's path after it, when its path (as given, or with its links resolved) goes
// through the entry `from` names.
std::optional<std::string> current_after_rename(DbState& state, const std::string& from, const std::string& to);
// After that rename: makes `path` the current project and remembers it in last_db.txt.
void follow_current(DbState& state, const std::string& path);

// Path-text helpers with the rules the file commands use.
namespace paths {
// The last component, ignoring trailing separators and "." components; none for "", "/", "..".
std::optional<std::string> file_name(std::string_view path);
// The file name without its last extension (a leading dot starts no extension).
std::string file_stem(std::string_view path);
// The path with ".db" appended when its file name has no extension.
std::string with_db_extension(std::string_view path);
// The folder part, "" when there is none.
std::string parent(std::string_view path);
// Creates the folder part of `path` with its missing ancestors; the error is the OS text.
Result<void, std::string> create_parent_dirs(const std::string& path);
}  // namespace paths

}  // namespace vemro::db

template <>
struct vemro::JsonCodec<vemro::db::DbInfo> {
  static void write(JsonWriter& w, const db::DbInfo& v) {
    w.begin_object().field("path", v.path).field("name", v.name).end_object();
  }
};
