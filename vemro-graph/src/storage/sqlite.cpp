#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/database_logs.hpp"
#include "storage/whole_database.hpp"

namespace vemro::db::sqlite {

namespace detail {

// The finished statements of one connection, kept reset and without bindings for the next
// `prepare` of the same text; the least recently used one goes when the cache is full.
// Used only by the thread that holds the connection.
struct StatementCache {
  explicit StatementCache(size_t cap) : capacity(cap) {}
  ~StatementCache() { finalize_all(); }

  sqlite3_stmt* take(const std::string& sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    sqlite3_stmt* st = it->second->second;
    lru.erase(it->second);
    index.erase(it);
    return st;
  }

  void put(std::string sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (closed || capacity == 0 || index.count(sql)) {
      sqlite3_finalize(st);
      return;
    }
    lru.emplace_front(std::move(sql), st);
    index.emplace(lru.front().first, lru.begin());
    while (lru.size() > capacity) {
      index.erase(lru.back().first);
      sqlite3_finalize(lru.back().second);
      lru.pop_back();
    }
  }

  void finalize_all() {
    for (auto& [sql, st] : lru) sqlite3_finalize(st);
    lru.clear();
    index.clear();
  }

  size_t capacity;
  bool closed = false;
  std::list<std::pair<std::string, sqlite3_stmt*>> lru;  // most recently finished first
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index;
};

}  // namespace detail

namespace {

// Wherever the process uses SQLite, the file commands make a database whole before they move,
// copy, replace or remove it (core/database_logs.hpp).
[[maybe_unused]] const bool whole_maker_installed = (fileio::set_whole_maker(&make_whole), true);

// URI handling off for the whole process, before SQLite is used for anything else.
void configure_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    sqlite3_initialize();
  });
}

// How often an open turns to another name of its file, or starts again because that name changed
// meanwhile, before it gives up.
constexpr int kNameTurns = 8;

// A commit through a connection whose file is no longer at its name, or whose bytes were
// replaced in place, is turned into a rollback (the hook's non-zero answer): the file it would
// go into is not the one the connection read.
int refuse_commit_when_replaced(void* use) {
  const auto* u = static_cast<const detail::FileUse*>(use);
  return u->still_there() && !u->rewritten() ? 0 : 1;
}

std::string message_of(sqlite3* db, int rc) {
  if (db && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK)
    return refused_commit_text(sqlite3_db_filename(db, "main"));
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  if (m && *m) return m;
  return sqlite3_errstr(rc);
}

// Which file the new connection has open. SQLite compares the file at the name with its own
// (SQLITE_FCNTL_HAS_MOVED); when they differ, the path changed while it was opened.
std::optional<OpenedFile> opened_file_of(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return std::nullopt;
  OpenedFile f{name, {}};
  auto id = file_id_at(f.name);
  int moved = 1;
  if (!id || sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) return f;
  f.id = *id;
  return f;
}

}  // namespace

std::string_view column_type_word(ColumnType t) {
  switch (t) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

// ---------------------------------------------------------------- Connection

SqlResult<Connection> Connection::open(const std::string& path, OpenMode mode,
                                       std::optional<std::chrono::milliseconds> replaced_wait) {
  configure_once();
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  if (path.find('\0') != std::string::npos) return Err(std::string("path contains a NUL byte"));
  // A relative name that starts like a URI is handed over as "./file:..." (the same file), so
  // that it stays a file name even if URI handling were on.
  const std::string given = path.rfind("file:", 0) == 0 ? "./" + path : path;
  std::string name = given;
  // After a turn to the name the file is open under already: the file that name must still give.
  std::optional<FileId> expected;
  for (int attempt = 1;; ++attempt) {
    sqlite3* db = nullptr;
    // The other name is never created: it names the file or the open starts again.
    int rc = sqlite3_open_v2(name.c_str(), &db, expected ? flags & ~SQLITE_OPEN_CREATE : flags, nullptr);
    Connection conn(db);
    if (rc != SQLITE_OK) {
      std::string msg = message_of(db, rc);
      conn.discard();
      if (!expected || attempt >= kNameTurns) return Err(std::move(msg));
      name = given;
      expected.reset();
      continue;
    }
    sqlite3_extended_result_codes(db, 0);
    auto file = opened_file_of(db);
    if (!file) return conn;
    if (file->id == FileId{}) return Err("database file " + file->name + " changed while it was being opened");
    if (expected && file->id != *expected) {
      // The other name gave another file meanwhile: from the start.
      conn.discard();
      if (attempt >= kNameTurns) return Err("database file " + path + " kept changing while it was being opened");
      name = given;
      expected.reset();
      continue;
    }
    auto entered = detail::use_file(*file, replaced_wait.value_or(replaced_file_wait()));
    if (!entered.ok()) return Err(std::move(entered).error());
    if (!entered->use) {
      // Open under another of its names (a hard link): nothing was read through this
      // connection yet, so it goes without having touched a log, and the file is opened
      // under the name whose log its connections share.
      conn.discard();
      if (attempt >= kNameTurns) return Err("database file " + path + " kept changing while it was being opened");
      name = std::move(entered->open_as);
      expected = file->id;
      continue;
    }
    conn.file_ = std::move(entered->use);
    conn.file_->db = db;
    sqlite3_commit_hook(db, refuse_commit_when_replaced, conn.file_.get());
    return conn;
  }
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), keeper_(std::move(o.keeper_)), file_(std::move(o.file_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    keeper_ = std::move(o.keeper_);
    file_ = std::move(o.file_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (keeper_ && db_) {
    auto keeper = std::move(keeper_);
    keeper_.reset();
    keeper->take_back(std::move(*this));
    return;
  }
  discard();
}

void Connection::discard() {
  keeper_.reset();
  if (cache_) {
    cache_->closed = true;
    cache_->finalize_all();
    cache_.reset();
  }
  if (db_) {
    std::unique_lock<std::mutex> one_at_a_time;
    if (file_ && file_->close_lock) one_at_a_time = std::unique_lock<std::mutex>(*file_->close_lock);
    if (file_) {
      sqlite3_commit_hook(db_, nullptr, nullptr);
      if (!file_->still_there()) {
        // SQLite does not copy the log into a file that has moved when it closes, and leaves
        // the log beside the name, where the next file there would read it as its own: its
        // pages go into the file they belong to now, and the log is emptied.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        file_->closed_moved(rc == SQLITE_OK);
      }
    }
    // Statements still held elsewhere keep the handle alive until they are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  file_.reset();
}

void Connection::enable_statement_cache(size_t capacity) {
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>(capacity);
  cache_->capacity = capacity;
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

SqlResult<Unit> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    bool refused = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_COMMITHOOK;
    std::string msg = err && !refused ? std::string(err) : message_of(db_, rc);
    sqlite3_free(err);
    return Err(std::move(msg));
  }
  return Unit{};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    std::string key(sql);
    Statement out;
    if (sqlite3_stmt* cached = cache_->take(key)) {
      out = Statement(db_, cached);
    } else {
      auto fresh = Connection::prepare_uncached(sql);
      if (!fresh.ok()) return fresh;
      out = std::move(fresh).value();
    }
    out.cache_ = cache_;
    out.cache_key_ = std::move(key);
    return out;
  }
  return prepare_uncached(sql);
}

SqlResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    std::string msg = message_of(db_, rc);
    int offset = sqlite3_error_offset(db_);
    sqlite3_finalize(st);
    if (offset >= 0) return Err(msg + " in " + std::string(sql) + " at offset " + std::to_string(offset));
    return Err(std::move(msg));
  }
  if (!st) return Err(std::string("not an SQL statement: ") + std::string(sql));
  return Statement(db_, st);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::string Connection::last_error() const { return message_of(db_, sqlite3_errcode(db_)); }

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_),
      st_(o.st_),
      cache_(std::move(o.cache_)),
      cache_key_(std::move(o.cache_key_)),
      lower_names_(std::move(o.lower_names_)) {
  o.st_ = nullptr;
  o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    st_ = o.st_;
    cache_ = std::move(o.cache_);
    cache_key_ = std::move(o.cache_key_);
    lower_names_ = std::move(o.lower_names_);
    o.st_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (st_ && cache_) {
    cache_->put(std::move(cache_key_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  cache_.reset();
}

SqlResult<Unit> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return Unit{};
  if (rc == SQLITE_RANGE) return Err(std::string("Invalid parameter index"));
  return Err(message_of(db_, rc));
}

SqlResult<Unit> Statement::bind(int index, int64_t v) { return check_bind(sqlite3_bind_int64(st_, index, v)); }
SqlResult<Unit> Statement::bind(int index, double v) { return check_bind(sqlite3_bind_double(st_, index, v)); }
SqlResult<Unit> Statement::bind(int index, std::string_view v) {
  return check_bind(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<Unit> Statement::bind(int index, const Blob& v) {
  // An empty blob stays a (zero-length) blob, not NULL.
  static const uint8_t kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(st_, index, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}
SqlResult<Unit> Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(st_, index)); }
SqlResult<Unit> Statement::bind(int index, const Value& v) {
  return std::visit([&](const auto& x) { return bind(index, x); }, v);
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(message_of(db_, rc));
}

SqlResult<Unit> Statement::run() {
  while (true) {
    auto r = step();
    if (!r.ok()) return Err(std::move(r).error());
    if (!r.value()) return Unit{};
  }
}

void Statement::reset() { sqlite3_reset(st_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(st_); }

int Statement::column_count() const { return sqlite3_column_count(st_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

ColumnType Statement::column_type(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

SqlResult<int> Statement::column_index(std::string_view name) const {
  if (lower_names_.empty()) {
    int n = column_count();
    for (int i = 0; i < n; ++i) lower_names_.push_back(ascii_lower(column_name(i)));
  }
  // Names are matched without regard to ASCII case, the first match winning.
  for (size_t i = 0; i < lower_names_.size(); ++i) {
    const std::string& c = lower_names_[i];
    if (c.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < c.size() && same; ++k) {
      char x = name[k];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      same = x == c[k];
    }
    if (same) return static_cast<int>(i);
  }
  return Err("Invalid column name: " + std::string(name));
}

Error Statement::type_error(int i) const {
  return "Invalid column type " + std::string(column_type_word(column_type(i))) + " at index: " + std::to_string(i) +
         ", name: " + column_name(i);
}

template <>
SqlResult<int64_t> Statement::get<int64_t>(int i) const {
  if (column_type(i) != ColumnType::Integer) return Err(type_error(i));
  return static_cast<int64_t>(sqlite3_column_int64(st_, i));
}

template <>
SqlResult<int32_t> Statement::get<int32_t>(int i) const {
  if (column_type(i) != ColumnType::Integer) return Err(type_error(i));
  int64_t v = sqlite3_column_int64(st_, i);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return Err("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<int32_t>(v);
}

template <>
SqlResult<double> Statement::get<double>(int i) const {
  auto t = column_type(i);
  if (t == ColumnType::Real) return sqlite3_column_double(st_, i);
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(st_, i));
  return Err(type_error(i));
}

template <>
SqlResult<std::string> Statement::get<std::string>(int i) const {
  if (column_type(i) != ColumnType::Text) return Err(type_error(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

template <>
SqlResult<Blob> Statement::get<Blob>(int i) const {
  if (column_type(i) != ColumnType::Blob) return Err(type_error(i));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? Blob(p, p + n) : Blob{};
}

template <>
SqlResult<Value> Statement::get<Value>(int i) const {
  switch (column_type(i)) {
    case ColumnType::Null: return Value{Null{}};
    case ColumnType::Integer: return Value{get<int64_t>(i).value()};
    case ColumnType::Real: return Value{sqlite3_column_double(st_, i)};
    case ColumnType::Text: return Value{get<std::string>(i).value()};
    case ColumnType::Blob: return Value{get<Blob>(i).value()};
  }
  return Value{Null{}};
}

std::string full_name(const std::string& path) {
  configure_once();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || path.find('\0') != std::string::npos) return path;
  std::string out(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
  int rc = vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(out.size()), out.data());
  if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK) return path;
  out.resize(out.find('\0'));
  return out;
}

// ---------------------------------------------------------------- backup

SqlResult<Unit> backup(Connection& from, Connection& to) {
  sqlite3_backup* b = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (!b) return Err(to.last_error());
  int rc = sqlite3_backup_step(b, -1);
  int done = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Err(message_of(to.raw(), rc));
  if (done != SQLITE_OK) return Err(message_of(to.raw(), done));
  return Unit{};
}

}  // namespace vemro::db::sqlite
