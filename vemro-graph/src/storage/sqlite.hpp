// The one SQLite layer of the application: every connection opens through `Connection::open`.
//
// Paths are plain file paths, never URIs: the first open turns SQLite's URI handling off for
// the whole process (`sqlite3_config(SQLITE_CONFIG_URI, 0)`, once, before any other SQLite
// call), so a path such as "file:x?vfs=..." names a file and nothing else.
//
// Errors are plain texts, the same everywhere, so commands can put a step word in front:
//   - a statement that fails:            SQLite's message ("FOREIGN KEY constraint failed")
//   - a statement SQLite cannot prepare: "{message} in {statement} at offset {n}" when SQLite
//                                        says where, otherwise its message alone
//   - a read that expects a row:         "Query returned no rows"
//   - a column of the wrong kind:        "Invalid column type {Null|Integer|Real|Text|Blob} at
//                                        index: {i}, name: {name}"
//
// Typical use:
//   VEMRO_TRY(auto conn, sqlite::Connection::open(path));
//   VEMRO_TRY(auto st, conn.prepare("SELECT id, name FROM t WHERE x = ?1"));
//   VEMRO_TRY_VOID(st.bind(1, x));
//   while (true) {
//     VEMRO_TRY(bool row, st.step());
//     if (!row) break;
//     auto id = st.get<int64_t>(0);           // Result<int64_t, std::string>
//     auto name = st.get<std::string>("name");  // by column name
//   }
// A connection and its statements belong to one thread at a time (no SQLite mutex).
//
// Connections that live longer than one command can keep their prepared statements
// (`enable_statement_cache`: `prepare` then hands out a cached statement for the same text, and
// a finished statement goes back reset) and can be lent out by a keeper (`lend_from`: closing
// or destroying the connection hands it back to the keeper instead of closing it).
//
// A connection to a file knows which file it opened (`opened_file`). While it is open, no other
// connection of the process opens another file under the same name, a commit through it fails
// once its file is no longer at the path or its bytes were seen replaced in place ("database
// file {} was replaced or removed while open; the change was not written"), and closing it on a file moved away first writes the log into
// that file (storage/sqlite_files.hpp says why).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "storage/sqlite_files.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vemro::db::sqlite {

using Blob = std::vector<uint8_t>;
using Error = std::string;
template <class T>
using SqlResult = Result<T, Error>;

inline constexpr const char* kNoRowsText = "Query returned no rows";

// A stored value with its storage class, for copying values without changing their type.
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

enum class ColumnType { Null, Integer, Real, Text, Blob };
// "Null", "Integer", "Real", "Text", "Blob".
std::string_view column_type_word(ColumnType t);

enum class OpenMode {
  ReadWriteCreate,  // read-write, the file created when missing
  ReadWrite,        // read-write, the file must exist
  ReadOnly,         // read-only, the file must exist
};

class Statement;
class Connection;

namespace detail {
struct StatementCache;
}

// Receives lent connections back when their holder is done with them; what happens then
// (kept for the next holder, or closed) is the keeper's choice.
class ConnectionKeeper {
 public:
  virtual ~ConnectionKeeper() = default;
  virtual void take_back(Connection conn) noexcept = 0;
};

class Connection {
 public:
  // Opens `path` (a plain file path) in the given mode. The error is SQLite's message, or
  // replaced_in_use_text when connections to a file that the path named before are still open
  // after `replaced_wait` (replaced_file_wait() when not given).
  static SqlResult<Connection> open(const std::string& path, OpenMode mode = OpenMode::ReadWriteCreate,
                                    std::optional<std::chrono::milliseconds> replaced_wait = std::nullopt);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements without parameters; the first failure stops it.
  SqlResult<Unit> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // Prepares, binds the values as ?1, ?2, ... and runs one statement to its end. Returns the
  // number of rows changed.
  template <class... A>
  SqlResult<int64_t> execute(std::string_view sql, const A&... values);
  // Prepares, binds and returns the first row through f(Statement&) -> SqlResult<T>;
  // "Query returned no rows" when there is none.
  template <class T, class F, class... A>
  SqlResult<T> query_row(std::string_view sql, F&& f, const A&... values);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // True while a transaction is open (BEGIN without COMMIT or ROLLBACK yet).
  bool in_transaction() const;
  // Closes now (also done by the destructor); a lent connection goes back to its keeper
  // instead. Safe to call twice.
  void close();
  // Closes now even when the connection is lent.
  void discard();

  // Keeps up to `capacity` finished statements for reuse by `prepare` with the same text.
  void enable_statement_cache(size_t capacity);
  // From now on, `close` and the destructor hand this connection to `keeper`.
  void lend_from(std::shared_ptr<ConnectionKeeper> keeper) { keeper_ = std::move(keeper); }

  sqlite3* raw() const { return db_; }
  // The file this connection opened; null for a database in memory.
  const OpenedFile* opened_file() const { return file_.get(); }
  // Whether the bytes of that file were seen replaced in place (looks now; for a connection in
  // WAL mode that has read the file; storage/sqlite_files.hpp says how).
  bool file_rewritten() const { return file_ && file_->rewritten(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqlResult<Statement> prepare_uncached(std::string_view sql);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
  std::shared_ptr<ConnectionKeeper> keeper_;
  std::shared_ptr<detail::FileUse> file_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). Texts and blobs are copied.
  SqlResult<Unit> bind(int index, int64_t v);
  SqlResult<Unit> bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  SqlResult<Unit> bind(int index, double v);
  SqlResult<Unit> bind(int index, std::string_view v);
  SqlResult<Unit> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  SqlResult<Unit> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  SqlResult<Unit> bind(int index, const Blob& v);
  SqlResult<Unit> bind(int index, std::nullptr_t);
  SqlResult<Unit> bind(int index, Null) { return bind(index, nullptr); }
  SqlResult<Unit> bind(int index, const Value& v);
  template <class T>
  SqlResult<Unit> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  // Binds the values as ?1, ?2, ...
  template <class... A>
  SqlResult<Unit> bind_all(const A&... values) {
    int i = 0;
    SqlResult<Unit> r = Unit{};
    ((r.ok() ? (void)(r = bind(++i, values)) : (void)0), ...);
    return r;
  }

  // Advances to the next row: true for a row, false at the end, or the error.
  SqlResult<bool> step();
  // Runs to the end, ignoring rows.
  SqlResult<Unit> run();
  // Back to the start, keeping the bindings (or clearing them).
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int i) const;
  ColumnType column_type(int i) const;
  // The column's position, or "Invalid column name: {name}".
  SqlResult<int> column_index(std::string_view name) const;

  // Reads column i of the current row as T: int64_t, int32_t (range-checked), double (an
  // integer is taken as a number), std::string (text only), Blob (blob only), Value (any), or
  // std::optional of those (NULL is empty). A stored value of another kind gives
  // "Invalid column type ...".
  template <class T>
  SqlResult<T> get(int i) const;
  template <class T>
  SqlResult<T> get(std::string_view name) const {
    auto idx = column_index(name);
    if (!idx.ok()) return Err(std::move(idx).error());
    return get<T>(idx.value());
  }

  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  SqlResult<Unit> check_bind(int rc);
  Error type_error(int i) const;
  // Finalizes the statement, or hands it back to its connection's cache.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // set for a statement that goes back there
  std::string cache_key_;
  mutable std::vector<std::string> lower_names_;  // filled on the first lookup by name
};

// The column readers behind Statement::get.
template <>
SqlResult<int64_t> Statement::get<int64_t>(int i) const;
template <>
SqlResult<int32_t> Statement::get<int32_t>(int i) const;
template <>
SqlResult<double> Statement::get<double>(int i) const;
template <>
SqlResult<std::string> Statement::get<std::string>(int i) const;
template <>
SqlResult<Blob> Statement::get<Blob>(int i) const;
template <>
SqlResult<Value> Statement::get<Value>(int i) const;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
}  // namespace detail

template <class T>
SqlResult<T> Statement::get(int i) const {
  static_assert(detail::IsOptional<T>::value, "unsupported column type");
  using Inner = typename detail::IsOptional<T>::inner;
  if (column_type(i) == ColumnType::Null) return T{};
  auto r = get<Inner>(i);
  if (!r.ok()) return Err(std::move(r).error());
  return T{std::move(r).value()};
}

template <class... A>
SqlResult<int64_t> Connection::execute(std::string_view sql, const A&... values) {
  auto st = prepare(sql);
  if (!st.ok()) return Err(std::move(st).error());
  auto b = st->bind_all(values...);
  if (!b.ok()) return Err(std::move(b).error());
  auto r = st->run();
  if (!r.ok()) return Err(std::move(r).error());
  return changes();
}

template <class T, class F, class... A>
SqlResult<T> Connection::query_row(std::string_view sql, F&& f, const A&... values) {
  auto st = prepare(sql);
  if (!st.ok()) return Err(std::move(st).error());
  auto b = st->bind_all(values...);
  if (!b.ok()) return Err(std::move(b).error());
  auto row = st->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!row.value()) return Err(std::string(kNoRowsText));
  return f(st.value());
}

// SQLite's name for the file at `path`: absolute, with symbolic links resolved. The file's
// write-ahead log and its index sit beside this name. `path` itself when it cannot be worked out.
std::string full_name(const std::string& path);

// Copies the whole database behind `from` into `to` with SQLite's online backup, committed
// write-ahead-log content included. The error is SQLite's message.
SqlResult<Unit> backup(Connection& from, Connection& to);

}  // namespace vemro::db::sqlite
