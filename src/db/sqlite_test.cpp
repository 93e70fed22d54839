/*
 * Exercises the SQLite wrapper through in-memory and temporary-directory databases: the exact
 * error texts it reports, how strictly column reads convert stored types, opening names as literal
 * file paths, read-only opens, the per-connection statement cache, and connections lent from a
 * keeper. Each test opens its own connection, so no state is shared between tests.
 */
#include "db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "db_test_support.hpp"

namespace vemro::db::sqlite {
namespace {

using dbtest::TempDir;

TEST(Sqlite, ErrorTextsOfTheLayer) {
  auto conn = Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a TEXT, b INTEGER)").ok());
  // Binding nullptr stores NULL in b; the column-type errors below rely on that NULL.
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2)", "x", nullptr).ok());

  auto bad = conn.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad.ok());
  // The wrapper appends the SQL text and SQLite's error offset to the message: "SELECT " is 7
  // characters, so offset 7 points at "nope".
  EXPECT_EQ(bad.error(), "no such column: nope in SELECT nope FROM t at offset 7");

  auto none = conn.query_row<int64_t>("SELECT b FROM t WHERE a = ?1", [](Statement& s) { return s.get<int64_t>(0); },
                                      "absent");
  // A query with no matching row is an error, not an empty success.
  EXPECT_EQ(none.error(), "Query returned no rows");

  auto st = conn.prepare("SELECT a, b FROM t").value();
  ASSERT_TRUE(st.step().value());
  // Column reads do not convert: NULL is neither an integer nor a string, and text is not an
  // integer.
  EXPECT_EQ(st.get<int64_t>("b").error(), "Invalid column type Null at index: 1, name: b");
  EXPECT_EQ(st.get<std::string>(1).error(), "Invalid column type Null at index: 1, name: b");
  EXPECT_EQ(st.get<int64_t>(0).error(), "Invalid column type Text at index: 0, name: a");
  EXPECT_FALSE(st.get<std::optional<int64_t>>("b").value().has_value());
  EXPECT_EQ(st.get<std::string>("A").value(), "x");  // names match without regard to case
  EXPECT_EQ(st.get<std::string>("c").error(), "Invalid column name: c");

  auto fk = conn.exec("CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE c (p TEXT REFERENCES p(id));"
                      "PRAGMA foreign_keys=ON; INSERT INTO c VALUES ('zz')");
  EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");
}

TEST(Sqlite, NumbersBlobsAndStoredTypes) {
  auto conn = Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v)").ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", int64_t{3}).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 2.5).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", Blob{}).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", int64_t{1} << 40).ok());
  auto st = conn.prepare("SELECT v, typeof(v) FROM t ORDER BY rowid").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get<double>(0).value(), 3.0);  // an integer reads as a number
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get<double>(0).value(), 2.5);
  EXPECT_FALSE(st.get<int64_t>(0).ok());
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get<std::string>(1).value(), "blob");  // an empty blob stays a blob
  EXPECT_TRUE(std::holds_alternative<Blob>(st.get<Value>(0).value()));
  ASSERT_TRUE(st.step().value());
  // 1 << 40 is 1099511627776, beyond the int32 range, so the read fails with the value and index
  // in the text.
  EXPECT_EQ(st.get<int32_t>(0).error(), "Integer 1099511627776 out of range at index 0");
}

TEST(Sqlite, PathsAreNeverUris) {
  TempDir dir;
  // The relative name in the first case resolves in the temporary directory, so the stat below
  // checks a file created there.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // As a URI this would open a shared in-memory database; as a path it is a file.
  const std::string names[] = {"file:data.db?mode=memory&cache=shared", dir.file("a.db?vfs=unix-none")};
  for (const auto& name : names) {
    auto conn = Connection::open(name);
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE t (a)").ok());
    conn->close();
    struct stat st;
    // A stat on the exact name, with its ':' and '?', proves the name was used as a literal file
    // path.
    EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  }
}

TEST(Sqlite, ReadOnlyOpenNeverCreates) {
  TempDir dir;
  auto conn = Connection::open(dir.file("missing.db"), OpenMode::ReadOnly);
  EXPECT_EQ(conn.error(), "unable to open database file");
  struct stat st;
  // The failed read-only open left no file behind.
  EXPECT_NE(::stat(dir.file("missing.db").c_str(), &st), 0);
}

// Counts every statement still prepared on the connection, cached ones included, by walking
// SQLite's statement list.
int statements_of(const Connection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++n;
  return n;
}

// A finished statement goes back reset and without its bindings; one still in use is never
// handed out twice; the cache holds at most its capacity.
TEST(Sqlite, CachedStatementsComeBackResetAndUnbound) {
  auto conn = Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2), (3)").ok());
  // The cache keeps at most two statements.
  conn.enable_statement_cache(2);
  const char* sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  sqlite3_stmt* kept = nullptr;
  {
    auto st = conn.prepare(sql).value();
    ASSERT_TRUE(st.bind(1, 2).ok());
    ASSERT_TRUE(st.step().value());  // left in the middle of its rows
    // The first statement is still mid-rows, so the same text gets a new handle.
    auto second = conn.prepare(sql).value();
    EXPECT_NE(second.raw(), st.raw());
    ASSERT_TRUE(second.bind(1, 2).ok());
    ASSERT_TRUE(second.step().value());
    // Locals are destroyed in reverse order, so second is returned before st. Only one statement
    // per text is kept, so st is finalized.
    kept = second.raw();  // finished first: the one kept (one per text)
  }
  {
    auto st = conn.prepare(sql).value();
    EXPECT_EQ(st.raw(), kept);
    // The reused statement has lost its bindings, and a >= NULL is never true.
    EXPECT_FALSE(st.step().value());  // ?1 is NULL again: no row
    st.reset();
    ASSERT_TRUE(st.bind(1, 1).ok());
    int rows = 0;
    while (st.step().value()) ++rows;
    EXPECT_EQ(rows, 3);
  }
  for (const char* other : {"SELECT 1", "SELECT 2", "SELECT 3"}) ASSERT_TRUE(conn.execute(other).ok());
  // Three more texts pass through a cache of two, so only two statements stay prepared.
  EXPECT_EQ(statements_of(conn), 2);
  // The table can change under a cached statement.
  ASSERT_TRUE(conn.exec("DROP TABLE t; CREATE TABLE t (a, b); INSERT INTO t VALUES (5, 6)").ok());
  auto st = conn.prepare(sql).value();
  ASSERT_TRUE(st.bind(1, 0).ok());
  // The test expects the cached statement to read the re-created table with its extra column.
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get<int64_t>(0).value(), 5);
  conn.discard();  // a statement still held finalizes itself later
  EXPECT_FALSE(conn.is_open());
}

// Records each connection handed back, keeping it open, so the test can inspect it.
struct RecordingKeeper : ConnectionKeeper {
  void take_back(Connection conn) noexcept override { returned.push_back(std::move(conn)); }
  std::vector<Connection> returned;
};

TEST(Sqlite, ALentConnectionGoesBackToItsKeeper) {
  auto keeper = std::make_shared<RecordingKeeper>();
  sqlite3* raw = nullptr;
  {
    auto conn = Connection::open(":memory:").value();
    raw = conn.raw();
    // After this call, destroying conn hands it to the keeper instead of closing it.
    conn.lend_from(keeper);
  }
  ASSERT_EQ(keeper->returned.size(), 1u);
  EXPECT_EQ(keeper->returned[0].raw(), raw);
  // The returned connection has the same handle and still runs SQL.
  EXPECT_TRUE(keeper->returned[0].execute("SELECT 1").ok());
  keeper->returned[0].lend_from(keeper);
  keeper->returned[0].discard();  // closes for real
  // discard closes the connection even while it is lent, and nothing reaches the keeper a second
  // time.
  EXPECT_EQ(keeper->returned.size(), 1u);
  EXPECT_FALSE(keeper->returned[0].is_open());
}

}  // namespace
}  // namespace vemro::db::sqlite
