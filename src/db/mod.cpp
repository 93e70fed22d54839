#include "db/mod.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/database_logs.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"
#include "db/connections.hpp"

namespace vemro::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvDbPath = "VEMRO_DB_PATH";
constexpr const char* kPackageMarker = "package.json";
constexpr const char* kRelativeDbPath = "server/data/vemro_results.db";
constexpr const char* kUserDbPath = ".vemro/data/vemro_results.db";

// The schema, created table by table when missing. The structure tables keep the ASE database
// layout (schema version 9) column for column: ASE inserts into them by position.
constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    ase_db_path TEXT,
    parent_id TEXT REFERENCES projects(id),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflows (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    template_id TEXT,
    status TEXT DEFAULT 'draft',
    graph_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    metadata TEXT DEFAULT '{}',
    project_id TEXT REFERENCES projects(id),
    run_config_json TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS workflow_steps (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    node_type TEXT NOT NULL,
    label TEXT DEFAULT '',
    config_json TEXT DEFAULT '{}',
    status TEXT DEFAULT 'pending',
    hpc_job_id TEXT,
    hpc_session_id TEXT,
    ase_db_id INTEGER,
    input_ase_db_id INTEGER,
    result_json TEXT DEFAULT '{}',
    error_message TEXT,
    started_at TEXT,
    completed_at TEXT,
    work_dir TEXT,
    input_source TEXT
);
CREATE TABLE IF NOT EXISTS workflow_edges (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    source_step_id TEXT NOT NULL,
    target_step_id TEXT NOT NULL,
    edge_type TEXT DEFAULT 'sequential',
    condition_json TEXT DEFAULT '{}',
    source_handle TEXT,
    target_handle TEXT
);
CREATE TABLE IF NOT EXISTS workflow_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    category TEXT DEFAULT 'general',
    graph_json TEXT NOT NULL,
    metadata TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS workflow_folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    parent_id TEXT REFERENCES workflow_folders(id),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_steps_workflow ON workflow_steps(workflow_id);
CREATE INDEX IF NOT EXISTS idx_steps_status ON workflow_steps(status);
CREATE INDEX IF NOT EXISTS idx_edges_workflow ON workflow_edges(workflow_id);
CREATE TABLE IF NOT EXISTS systems (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    unique_id TEXT UNIQUE,
    ctime REAL,
    mtime REAL,
    username TEXT,
    numbers BLOB,
    positions BLOB,
    cell BLOB,
    pbc INTEGER,
    initial_magmoms BLOB,
    initial_charges BLOB,
    masses BLOB,
    tags BLOB,
    momenta BLOB,
    constraints TEXT,
    calculator TEXT,
    calculator_parameters TEXT,
    energy REAL,
    free_energy REAL,
    forces BLOB,
    stress BLOB,
    dipole BLOB,
    magmoms BLOB,
    magmom REAL,
    charges BLOB,
    key_value_pairs TEXT,
    data BLOB,
    natoms INTEGER,
    fmax REAL,
    smax REAL,
    volume REAL,
    mass REAL,
    charge REAL
);
CREATE TABLE IF NOT EXISTS species (
    Z INTEGER,
    n INTEGER,
    id INTEGER,
    FOREIGN KEY (id) REFERENCES systems(id)
);
CREATE TABLE IF NOT EXISTS keys (
    key TEXT,
    id INTEGER,
    FOREIGN KEY (id) REFERENCES systems(id)
);
CREATE TABLE IF NOT EXISTS text_key_values (
    key TEXT,
    value TEXT,
    id INTEGER,
    FOREIGN KEY (id) REFERENCES systems(id)
);
CREATE TABLE IF NOT EXISTS number_key_values (
    key TEXT,
    value REAL,
    id INTEGER,
    FOREIGN KEY (id) REFERENCES systems(id)
);
CREATE TABLE IF NOT EXISTS information (
    name TEXT,
    value TEXT
);
CREATE INDEX IF NOT EXISTS unique_id_index ON systems(unique_id);
CREATE INDEX IF NOT EXISTS ctime_index ON systems(ctime);
CREATE INDEX IF NOT EXISTS username_index ON systems(username);
CREATE INDEX IF NOT EXISTS calculator_index ON systems(calculator);
CREATE INDEX IF NOT EXISTS species_index ON species(Z);
CREATE INDEX IF NOT EXISTS key_index ON keys(key);
CREATE INDEX IF NOT EXISTS text_index ON text_key_values(key);
CREATE INDEX IF NOT EXISTS number_index ON number_key_values(key);
)sql";

// Columns the step and edge statements use beyond the base tables, added one by one so that a
// file that already has some of them keeps working.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE workflow_steps ADD COLUMN node_id TEXT",
    "ALTER TABLE workflow_steps ADD COLUMN tool TEXT",
    "ALTER TABLE workflow_edges ADD COLUMN source_node_id TEXT",
    "ALTER TABLE workflow_edges ADD COLUMN target_node_id TEXT",
};

// Lookups by row id of the structure tables (every listing reads them per row), the
// completed-step count per workflow, which would otherwise walk every completed step of the
// file for each workflow listed, the workflows of a project (counted for every project
// listed, and read by the project views), which would otherwise walk every workflow, and the
// children of a project or folder: deleting a tree looks them up for every member, and the
// foreign-key check of the delete looks for rows that still name each deleted one as parent,
// both of which would otherwise walk the whole table, so that a large tree held the write lock
// for many seconds.
constexpr const char* kExtraIndexes =
    "CREATE INDEX IF NOT EXISTS text_key_values_id_index ON text_key_values(id);"
    "CREATE INDEX IF NOT EXISTS species_id_index ON species(id);"
    "CREATE INDEX IF NOT EXISTS idx_steps_workflow_status ON workflow_steps(workflow_id, status);"
    "CREATE INDEX IF NOT EXISTS idx_workflows_project ON workflows(project_id);"
    "CREATE INDEX IF NOT EXISTS idx_projects_parent ON projects(parent_id);"
    "CREATE INDEX IF NOT EXISTS idx_folders_parent ON workflow_folders(parent_id);";

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string join(const std::string& dir, const char* rel) { return (fs::path(dir) / rel).string(); }

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

// Creates the folder part of `path` with its missing ancestors.
Result<void, std::string> make_parent_dirs(const std::string& path) {
  auto r = paths::create_parent_dirs(path);
  if (!r.ok()) return Err("mkdir: " + r.error());
  return {};
}

// An empty or blank path would name no file: SQLite opens a private temporary database for it,
// a new one for every connection, and everything written there is gone with it.
Result<void, std::string> refuse_blank(const std::string& path) {
  if (text::trim(path).empty()) return Err(std::string("path is empty or blank"));
  return {};
}

// A path that names a folder: one that ends in a separator or in a "." or ".." component, or
// that of an existing folder, as given or with the added extension (the extension rule would
// otherwise make "folder/" or the existing folder "folder" into "folder.db" beside it).
Result<void, std::string> refuse_folder(std::string_view given, const std::string& path) {
  size_t slash = given.rfind('/');
  std::string_view last = slash == std::string_view::npos ? given : given.substr(slash + 1);
  auto is_folder = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  bool folder = last.empty() || last == "." || last == ".." || is_folder(std::string(given)) || is_folder(path);
  if (folder) return Err(std::string(given) + " names a folder, not a database file");
  return {};
}

// The files SQLite keeps beside a database under its name with a suffix. Writing a database
// there would destroy the other database's log (its committed rows with it) or have SQLite
// delete the file by name when the other database's last connection closes.
Result<void, std::string> refuse_companion(const std::string& path) {
  static constexpr std::pair<std::string_view, const char*> kCompanions[] = {
      {"-wal", "write-ahead log"}, {"-shm", "shared-memory index"}, {"-journal", "rollback journal"}};
  for (const auto& [suffix, what] : kCompanions) {
    if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string base = path.substr(0, path.size() - suffix.size());
    if (entry_exists(base)) return Err(path + " is the " + what + " of the database " + base + ", not a database of its own");
  }
  return {};
}

// A database file about to be replaced, with the log, index and journal beside SQLite's name for
// it: refused under `step` while a command or a workflow run has one of them open, once the
// connections kept idle to them are closed.
Result<void, std::string> refuse_replacing_open_database(std::string_view step, const std::string& path) {
  const std::string name = sqlite::full_name(path);
  for (const std::string& file : {path, name + "-wal", name + "-shm", name + "-journal"}) {
    if (auto held = fileio::open_database_after_release(file))
      return Err(std::string(step) + ": " + fileio::open_database_text(held->path, held->db));
  }
  return {};
}

DbInfo info_for(const std::string& path) { return DbInfo{path, paths::file_stem(path)}; }

// Steps shared by the file commands once the file is in place: open, pragmas, schema, then
// make it current and remember it. The connection stays kept for the commands that follow;
// those to other files are closed.
Result<DbInfo, std::string> open_and_make_current(DbState& state, const std::string& path, bool wrap_tables) {
  {
    auto conn = kept_connections().lease(path, LeaseOptions{false, true});
    if (!conn.ok()) {
      const OpenFailure& f = conn.error();
      switch (f.step) {
        case OpenStep::Pragma: return Err("pragma: " + f.text);
        case OpenStep::Schema: return Err(wrap_tables ? "tables: " + f.text : f.text);
        default: return Err("sqlite: " + f.text);
      }
    }
  }
  {
    auto lock = state.current_path.lock();
    if (!lock.ok()) return Err(std::string(kPoisonedLockText));
    *lock.value() = path;
  }
  kept_connections().close_all_but(path);
  save_active_path_pointer(path);
  return info_for(path);
}

}  // namespace

// ---------------------------------------------------------------- path text rules

namespace paths {

namespace {
// The path without trailing separators and trailing "." components.
std::string_view trim_tail(std::string_view p) {
  while (true) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      if (p.empty()) return "/";
    } else {
      return p;
    }
  }
}
}  // namespace

std::optional<std::string> file_name(std::string_view path) {
  std::string_view p = trim_tail(path);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return "";
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return *name;
  return name->substr(0, dot);
}

std::string with_db_extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::string(path);
  size_t dot = name->rfind('.');
  if (dot != std::string::npos && dot > 0) return std::string(path);
  return std::string(trim_tail(path)) + ".db";
}

Result<void, std::string> create_parent_dirs(const std::string& path) {
  std::string dir = parent(path);
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(text::os_error(ec.value()));
  return {};
}

std::string parent(std::string_view path) {
  std::string_view p = trim_tail(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return p.size() > 1 ? "/" : "";
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

}  // namespace paths

// ---------------------------------------------------------------- default and remembered paths

std::optional<std::string> last_db_pointer_path() {
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return join(*home, ".vemro/last_db.txt");
}

std::string resolve_default_path() {
  if (auto env = env_text(kEnvDbPath)) {
    std::string_view t = text::trim(*env);
    if (!t.empty()) return std::string(t);
  }
  if (auto pointer = last_db_pointer_path()) {
    if (auto content = read_text_file(*pointer)) {
      std::string t(text::trim(*content));
      if (!t.empty() && entry_exists(t)) return t;
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
      if (entry_exists((dir / kPackageMarker).string())) return (dir / kRelativeDbPath).string();
      if (dir == dir.parent_path() || dir.empty()) break;
    }
  }
  if (auto exe_dir = executable_dir()) {
    std::string candidate = join(*exe_dir, kRelativeDbPath);
    if (entry_exists(candidate)) return candidate;
  }
  if (auto home = env_text("HOME"); home && !home->empty()) return join(*home, kUserDbPath);
  return kRelativeDbPath;
}

void save_active_path_pointer(const std::string& path) {
  auto pointer = last_db_pointer_path();
  if (!pointer) return;
  std::error_code ec;
  fs::create_directories(fs::path(*pointer).parent_path(), ec);
  // Replaced whole, never truncated first: a failed write keeps the previous path.
  auto r = fileio::replace_file(*pointer, path);
  if (!r.ok()) log::warn("[Vemro] Could not persist active DB path to {}: {}", *pointer, r.error().message);
}

Result<std::string, std::string> DbState::resolve_path() {
  auto lock = current_path.lock();
  if (!lock.ok()) return Err(std::string(kPoisonedLockText));
  if (lock.value()->has_value()) return **lock.value();
  return text::lossy_utf8(resolve_default_path());
}

// ---------------------------------------------------------------- connections and schema

// The version row, when the information table is empty or cannot be read.
static Result<void, std::string> ensure_version_row(sqlite::Connection& conn) {
  auto count = conn.query_row<int64_t>("SELECT COUNT(*) FROM information",
                                       [](sqlite::Statement& st) { return st.get<int64_t>(0); });
  if (!count.ok() || count.value() == 0)
    (void)conn.exec("INSERT INTO information (name, value) VALUES ('version', '9')");
  return {};
}

// True when every table, index and added column of the schema is already there, so that the
// batch (which would change nothing) can be skipped: it costs more than the command itself.
static bool schema_complete(sqlite::Connection& conn) {
  static const std::string sql = [] {
    std::string names;
    auto add_names = [&](std::string_view text, std::string_view keyword) {
      for (size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        size_t start = at + keyword.size();
        size_t end = text.find_first_of(" (", start);
        names += (names.empty() ? "'" : ",'") + std::string(text.substr(start, end - start)) + "'";
      }
    };
    add_names(kSchemaBatch, "CREATE TABLE IF NOT EXISTS ");
    add_names(kSchemaBatch, "CREATE INDEX IF NOT EXISTS ");
    add_names(kExtraIndexes, "CREATE INDEX IF NOT EXISTS ");
    size_t count = static_cast<size_t>(std::count(names.begin(), names.end(), ','));
    return "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")) = " + std::to_string(count + 1) +
           " AND (SELECT COUNT(*) FROM pragma_table_info('workflow_steps') WHERE name IN ('node_id', 'tool')) = 2"
           " AND (SELECT COUNT(*) FROM pragma_table_info('workflow_edges')"
           " WHERE name IN ('source_node_id', 'target_node_id')) = 2";
  }();
  auto r = conn.query_row<int64_t>(sql, [](sqlite::Statement& st) { return st.get<int64_t>(0); });
  return r.ok() && r.value() == 1;
}

Result<void, std::string> ensure_tables(sqlite::Connection& conn) {
  if (schema_complete(conn)) return ensure_version_row(conn);
  auto batch = conn.exec(kSchemaBatch);
  if (!batch.ok()) return Err("ensure_tables: " + batch.error());
  for (const char* alter : kAddedColumns) {
    auto r = conn.exec(alter);
    if (!r.ok() && r.error().find("duplicate column name") == std::string::npos)
      return Err("ensure_tables: " + r.error());
  }
  auto idx = conn.exec(kExtraIndexes);
  if (!idx.ok()) return Err("ensure_tables: " + idx.error());
  return ensure_version_row(conn);
}

Result<sqlite::Connection, std::string> get_conn(DbState& state) {
  auto path = state.resolve_path();
  if (!path.ok()) return Err(std::move(path).error());
  auto conn = kept_connections().lease(path.value());
  if (conn.ok()) return std::move(conn).value();
  const OpenFailure& f = conn.error();
  switch (f.step) {
    case OpenStep::Mkdir: return Err("mkdir: " + f.text);
    case OpenStep::Open: return Err("sqlite open: " + f.text);
    case OpenStep::Pragma: return Err("pragma: " + f.text);
    case OpenStep::Schema: break;
  }
  return Err(f.text);
}

// ---------------------------------------------------------------- the file commands

Result<DbInfo, std::string> db_new(DbState& state, const std::string& path_arg) {
  VEMRO_TRY_VOID(fileio::refuse_nul("path", path_arg));  // the removal below would see another file
  VEMRO_TRY_VOID(refuse_blank(path_arg));
  std::string path = paths::with_db_extension(path_arg);
  VEMRO_TRY_VOID(refuse_folder(path_arg, path));
  VEMRO_TRY_VOID(refuse_companion(path));
  // A file that a command or a workflow run still has open is left as it is, its log too, and
  // nothing is changed; our idle connections to it are closed.
  VEMRO_TRY_VOID(refuse_replacing_open_database("remove", path));
  // The new file is made at the name itself (a link there is removed): a log beside the name
  // belongs to the file removed, or to one gone before, and would bring its pages back. The old
  // file is made whole first, so that a kill before its removal leaves it with all its rows; a
  // file another program holds is left as it is.
  fileio::LogsAtName logs;
  if (auto r = logs.take(AT_FDCWD, path, path); !r.ok()) return Err("remove: " + r.error());
  auto dirs = make_parent_dirs(path);
  if (!dirs.ok()) return Err(dirs.error());
  // Our own connections to the old file go first: none may write into the removed file.
  kept_connections().close_file(path);
  if (auto r = logs.set_aside(); !r.ok()) return Err("remove: " + r.error());
  if (entry_exists(path) && ::unlink(path.c_str()) != 0) return Err("remove: " + text::os_error(errno));
  logs.drop();
  return open_and_make_current(state, path, true);
}

Result<DbInfo, std::string> db_open(DbState& state, const std::string& path) {
  VEMRO_TRY_VOID(fileio::refuse_nul("path", path));
  VEMRO_TRY_VOID(refuse_blank(path));
  if (!entry_exists(path)) {
    // A path longer than the system takes names no file: shown by its first characters.
    return Err("File not found: " + (path.size() > text::kQuotedPathChars ? text::debug_quote(path, text::kQuotedPathChars) : path));
  }
  VEMRO_TRY_VOID(refuse_companion(path));
  return open_and_make_current(state, path, true);
}

Result<DbInfo, std::string> db_save_as(DbState& state, const std::string& path_arg) {
  VEMRO_TRY_VOID(fileio::refuse_nul("path", path_arg));
  VEMRO_TRY_VOID(refuse_blank(path_arg));
  auto source = state.resolve_path();
  if (!source.ok()) return Err(std::move(source).error());
  std::string target = paths::with_db_extension(path_arg);
  VEMRO_TRY_VOID(refuse_folder(path_arg, target));
  VEMRO_TRY_VOID(refuse_companion(target));
  auto dirs = make_parent_dirs(target);
  if (!dirs.ok()) return Err(dirs.error());
  // The copy replaces the target: connections kept to an old file there are closed.
  kept_connections().close_file(target);
  if (entry_exists(source.value()) && !same_file(source.value(), target)) {
    // A target that another command or a workflow run still has open is left alone, its log too.
    // A log beside the target goes with the file the copy replaces (fileio::replace_file).
    VEMRO_TRY_VOID(refuse_replacing_open_database("copy", target));
    auto c = copy_database(source.value(), target);
    if (!c.ok()) return Err("copy: " + c.error());
  }
  return open_and_make_current(state, target, false);
}

Result<DbInfo, std::string> db_get_current(DbState& state) {
  auto path = state.resolve_path();
  if (!path.ok()) return Err(std::move(path).error());
  return info_for(path.value());
}

// ---------------------------------------------------------------- the project moved

namespace {

// Where in `path` the entry named `name` in the folder `dir` is passed: the end of that component,
// or none. Each folder on the way is looked at as the system walks it (links followed).
std::optional<size_t> passes_through(const std::string& path, const struct stat& dir, const std::string& name) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, name) == 0) {
      const std::string above = start == 0 ? "." : start == 1 ? "/" : path.substr(0, start - 1);
      struct stat st;
      if (::stat(above.c_str(), &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) return end;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string absolute(const std::string& p) {
  if (p.empty() || p.front() == '/') return p;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? p : (cwd / p).string();
}

}  // namespace

std::optional<std::string> current_after_rename(DbState& state, const std::string& from, const std::string& to) {
  auto current = state.resolve_path();
  if (!current.ok() || current.value().empty()) return std::nullopt;
  const std::string entry = fileio::without_trailing_slashes(from);
  auto name = paths::file_name(entry);
  if (!name || *name == "." || *name == "..") return std::nullopt;
  std::string dir = paths::parent(entry);
  struct stat dir_st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &dir_st) != 0) return std::nullopt;
  // The new place keeps the form of the old path: absolute when it was.
  const std::string to_path = fileio::without_trailing_slashes(to);
  const std::string target = current.value().front() == '/' ? absolute(to_path) : to_path;
  const std::string& given = current.value();
  if (auto end = passes_through(given, dir_st, *name)) return target + given.substr(*end);
  // Through a link: the path with its links resolved (those of its folder, when the file is gone).
  std::unique_ptr<char, void (*)(void*)> real(::realpath(given.c_str(), nullptr), std::free);
  std::string resolved;
  if (real) {
    resolved = real.get();
  } else if (auto file = paths::file_name(given)) {
    const std::string above = paths::parent(given);
    std::unique_ptr<char, void (*)(void*)> folder(::realpath(above.empty() ? "." : above.c_str(), nullptr), std::free);
    if (folder) resolved = std::string(folder.get()) + (std::string_view(folder.get()) == "/" ? "" : "/") + *file;
  }
  if (resolved.empty() || resolved == given) return std::nullopt;
  if (auto end = passes_through(resolved, dir_st, *name)) return absolute(to_path) + resolved.substr(*end);
  return std::nullopt;
}

void follow_current(DbState& state, const std::string& path) {
  {
    auto lock = state.current_path.lock();
    if (!lock.ok()) return;
    *lock.value() = path;
  }
  // Connections to the old path (none is in use: the rename was not refused) are not reused.
  kept_connections().close_all_but(path);
  save_active_path_pointer(path);
}

}  // namespace vemro::db
