#include "db/connections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/mod.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

int64_t count(sqlite::Connection& c, const std::string& sql) {
  return c.query_row<int64_t>(sql, [](sqlite::Statement& s) { return s.get<int64_t>(0); }).value();
}

std::string marker(sqlite::Connection& c) {
  auto v = c.query_row<std::string>("SELECT value FROM information WHERE name = 'marker'",
                                    [](sqlite::Statement& s) { return s.get<std::string>(0); });
  return v.ok() ? v.value() : "(" + v.error() + ")";
}

// Descriptors of this process that still point at a removed file below `dir`.
int deleted_files_open_below(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir, 0) == 0 && target.find("(deleted)") != std::string::npos) ++n;
  }
  return n;
}

TEST(KeptConnections, ALeaseIsKeptForTheNextOneAndNeverShared) {
  TempDir dir;
  KeptConnections kept;
  std::string path = dir.file("k.db");
  sqlite3* first = nullptr;
  {
    auto a = kept.lease(path);
    ASSERT_TRUE(a.ok()) << a.error().text;
    first = a->raw();
    EXPECT_EQ(count(a.value(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(a.value(), "PRAGMA synchronous"), 1);  // NORMAL, with the write-ahead log
    EXPECT_EQ(count(a.value(), "SELECT COUNT(*) FROM information"), 1);
    // Seen only by this connection (its address alone may come back on a new one).
    ASSERT_TRUE(a->exec("CREATE TEMP TABLE kept_mark(x)").ok());
  }
  EXPECT_EQ(kept.idle_count(), 1u);
  {
    auto again = kept.lease(path).value();
    EXPECT_EQ(again.raw(), first);
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'kept_mark'"), 1);
    auto other = kept.lease(path).value();  // while the first is held: another connection
    EXPECT_NE(other.raw(), first);
    EXPECT_EQ(kept.idle_count(), 0u);
  }
  EXPECT_EQ(kept.idle_count(), 2u);

  // A transaction left open by a failed command is rolled back when the connection comes back.
  {
    auto c = kept.lease(path).value();
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; INSERT INTO information VALUES ('half', 'done')").ok());
  }
  auto c = kept.lease(path).value();
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information WHERE name = 'half'"), 0);
}

// Commands on the main thread and on worker threads at the same time each get a connection of
// their own; every write lands.
TEST(KeptConnections, ThreadsWritingAtOnceEachHaveTheirOwn) {
  TempDir dir;
  DbState state;
  state.current_path.lock().value().get() = dir.file("t.db");
  ASSERT_TRUE(get_conn(state).ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto c = get_conn(state);
        if (!c.ok() || !c->execute("INSERT INTO information VALUES (?1, 'x')", "t" + std::to_string(t)).ok())
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto c = get_conn(state).value();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information WHERE value = 'x'"), 200);
}

// Another program replaces or removes the file between two commands: the next command works on
// the file now at the path, and nothing is written into the old one.
TEST(KeptConnections, AFileReplacedOrRemovedBehindOurBackIsOpenedAfresh) {
  TempDir dir;
  DbState state;
  std::string path = dir.file("p.db");
  state.current_path.lock().value().get() = path;
  {
    auto c = get_conn(state).value();
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('marker', 'old')").ok());
  }
  ASSERT_EQ(::link(path.c_str(), dir.file("old-link.db").c_str()), 0);
  {
    auto other = sqlite::Connection::open(dir.file("new.db")).value();
    ASSERT_TRUE(other.exec("CREATE TABLE information (name TEXT, value TEXT);"
                           "INSERT INTO information VALUES ('marker', 'new')").ok());
  }
  ASSERT_EQ(::rename(dir.file("new.db").c_str(), path.c_str()), 0);

  {
    auto c = get_conn(state).value();
    EXPECT_EQ(marker(c), "new");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'systems'"), 1);  // schema ensured there
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('written', 'after')").ok());
  }
  {
    auto old = sqlite::Connection::open(dir.file("old-link.db"), sqlite::OpenMode::ReadOnly).value();
    EXPECT_EQ(marker(old), "old");
    EXPECT_EQ(count(old, "SELECT COUNT(*) FROM information WHERE name = 'written'"), 0);
  }

  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  auto c = get_conn(state).value();
  EXPECT_EQ(marker(c), "(Query returned no rows)");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information WHERE name = 'version'"), 1);
  EXPECT_TRUE(exists(path));
}

// db_new over the current file and db_open of another file close what we keep of the old one:
// no descriptor stays on a removed file, and the file we left has its log checkpointed away.
TEST(KeptConnections, FileCommandsCloseTheConnectionsOfTheFilesTheyLeave) {
  TempDir home, dir;
  setenv("HOME", home.path().c_str(), 1);
  DbState state;
  ASSERT_TRUE(db_new(state, dir.file("a")).ok());
  {
    auto c = get_conn(state).value();
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('marker', 'first')").ok());
  }
  ASSERT_TRUE(db_new(state, dir.file("a")).ok());
  EXPECT_EQ(deleted_files_open_below(dir.path()), 0);
  {
    auto c = get_conn(state).value();
    EXPECT_EQ(marker(c), "(Query returned no rows)");
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('marker', 'second')").ok());
  }
  EXPECT_TRUE(exists(dir.file("a.db-wal")));
  ASSERT_TRUE(db_new(state, dir.file("b")).ok());
  EXPECT_FALSE(exists(dir.file("a.db-wal")));
  ASSERT_TRUE(db_open(state, dir.file("a.db")).ok());
  auto c = get_conn(state).value();
  EXPECT_EQ(marker(c), "second");
  EXPECT_FALSE(exists(dir.file("b.db-wal")));
}

TEST(KeptConnections, ClosingAllCheckpointsAndLaterLeasesAreNotKept) {
  TempDir dir;
  KeptConnections kept;
  std::string path = dir.file("s.db");
  {
    auto c = kept.lease(path).value();
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('marker', 'kept')").ok());
  }
  EXPECT_TRUE(exists(path + "-wal"));
  kept.close_all();
  EXPECT_EQ(kept.idle_count(), 0u);
  EXPECT_FALSE(exists(path + "-wal"));
  {
    auto c = kept.lease(path);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(marker(c.value()), "kept");
  }
  EXPECT_EQ(kept.idle_count(), 0u);
  EXPECT_FALSE(exists(path + "-wal"));
}

// Commits past the checkpoint size are copied into the database file by the background thread
// while the writer keeps its connection, and the log stays below the size at which a commit
// would copy them itself.
TEST(KeptConnections, TheLogIsCopiedIntoTheFileInTheBackground) {
  TempDir dir;
  KeptConnections kept;
  std::string path = dir.file("k.db");
  auto file_size = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  auto c = kept.lease(path).value();
  ASSERT_TRUE(c.exec("CREATE TABLE big (b BLOB)").ok());
  // About 650 pages of 4 KiB in 20 commits: past the background size, below the other.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(c.execute("INSERT INTO big VALUES (zeroblob(131072))").ok());
  const off_t wanted = 20 * 131072;
  EXPECT_TRUE(dbtest::wait_for([&] { return file_size() >= wanted; })) << file_size();
}

// Once nothing has been asked of a file for the quiet time, its kept connections are closed,
// and the last close takes the log and its index with it: a file moved over the name later
// meets none of ours. A connection still leased stays open under its holder, and the next lease
// opens the file afresh.
TEST(KeptConnections, TheConnectionsOfAQuietFileAreClosed) {
  TempDir dir;
  KeptConnections kept(4, 4, true);
  const std::string path = dir.file("q.db");
  {
    auto c = kept.lease(path).value();
    ASSERT_TRUE(c.exec("INSERT INTO information VALUES ('marker', 'quiet')").ok());
  }
  EXPECT_TRUE(dbtest::wait_for([&] { return kept.idle_count() == 0 && !exists(path + "-wal") && !exists(path + "-shm"); }));
  auto held = kept.lease(path).value();
  EXPECT_EQ(marker(held), "quiet");
  {
    auto other = kept.lease(path).value();
    ASSERT_TRUE(other.exec("UPDATE information SET value = 'again' WHERE name = 'marker'").ok());
  }
  EXPECT_TRUE(dbtest::wait_for([&] { return kept.idle_count() == 0; }));
  EXPECT_EQ(marker(held), "again");  // the leased one was left alone
  ASSERT_TRUE(held.exec("UPDATE information SET value = 'held' WHERE name = 'marker'").ok());
}

// Another database's bytes copied over a file whose connections are kept (`cp`: the same file,
// new bytes) once its log was emptied: a connection leased before may not commit into them, and
// the next lease sees the change through a kept connection, closes those kept to the old bytes
// and, once the leased one has closed too, works on the new bytes.
TEST(KeptConnections, BytesCopiedOverAKeptFileAreOpenedAfresh) {
  TempDir dir;
  KeptConnections kept;
  const std::string path = dir.file("c.db");
  {
    auto a = kept.lease(path).value();
    ASSERT_TRUE(a.exec("INSERT INTO information VALUES ('marker', 'old')").ok());
  }
  auto held = kept.lease(path).value();
  {
    auto idle = kept.lease(path).value();  // a second connection, kept idle
    EXPECT_EQ(marker(idle), "old");
  }
  ASSERT_TRUE(dbtest::wait_for([&] {
    struct stat st;
    return ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size == 0;
  }));
  {
    auto other = sqlite::Connection::open(dir.file("other.db")).value();
    ASSERT_TRUE(ensure_tables(other).ok());
    ASSERT_TRUE(other.exec("INSERT INTO information VALUES ('marker', 'new')").ok());
  }
  auto cp = dbtest::run_process({"/bin/cp", dir.file("other.db"), path});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;

  auto refused = held.exec("UPDATE information SET value = 'held' WHERE name = 'marker'");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), sqlite::refused_commit_text(held.opened_file()->name));
  sqlite::set_replaced_file_wait(std::chrono::milliseconds(50));
  auto early = kept.lease(path);
  sqlite::set_replaced_file_wait(std::chrono::milliseconds(5000));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text, sqlite::replaced_in_use_text(held.opened_file()->name));
  held.close();
  auto fresh = kept.lease(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  EXPECT_EQ(marker(fresh.value()), "new");
  ASSERT_TRUE(fresh->exec("UPDATE information SET value = 'saved' WHERE name = 'marker'").ok());
  auto check = fresh->query_row<std::string>("PRAGMA integrity_check",
                                             [](sqlite::Statement& st) { return st.get<std::string>(0); });
  EXPECT_EQ(check.value_or("(failed)"), "ok");
}

TEST(KeptConnections, ErrorsNameTheirStep) {
  TempDir dir;
  KeptConnections kept;
  dbtest::write_file(dir.file("plain"), "x");
  auto mkdir = kept.lease(dir.file("plain/x.db"));
  EXPECT_EQ(mkdir.error().step, OpenStep::Mkdir);
  EXPECT_EQ(mkdir.error().text, "Not a directory (os error 20)");
  dbtest::write_file(dir.file("text.db"), std::string(200, 'x'));
  auto pragma = kept.lease(dir.file("text.db"));
  EXPECT_EQ(pragma.error().step, OpenStep::Pragma);
  EXPECT_EQ(pragma.error().text, "file is not a database");
  EXPECT_EQ(kept_connection(dir.file("text.db"), "sqlite open").error(), "pragma: file is not a database");
  EXPECT_EQ(kept_connection(dir.file("missing/x.db"), "sqlite open").error(),
            "sqlite open: unable to open database file");
}

}  // namespace
}  // namespace vemro::db
