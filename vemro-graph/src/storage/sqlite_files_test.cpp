#include "storage/sqlite_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_test_support.hpp"
#include "storage/sqlite.hpp"
#include "storage/wal_checkpointer.hpp"

namespace vemro::db::sqlite {
namespace {

using std::chrono::milliseconds;

int64_t count(Connection& c, const std::string& sql) {
  return c.query_row<int64_t>(sql, [](Statement& s) { return s.get<int64_t>(0); }).value();
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

Connection wal_db(const std::string& path, const std::string& marker) {
  auto c = Connection::open(path).value();
  EXPECT_TRUE(c.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (v TEXT);").ok());
  EXPECT_TRUE(c.execute("INSERT INTO t VALUES (?1)", marker).ok());
  return c;
}

struct ShortWait {
  ShortWait() { set_replaced_file_wait(milliseconds(50)); }
  ~ShortWait() { set_replaced_file_wait(milliseconds(5000)); }
};

// Another file moved over the name of an open database: the connection to the old file keeps
// working on it for reads but commits nothing more; no connection opens the new file until the
// old one has closed, and that close writes the old file's log into it, so the new file reads
// its own rows only and the old file (through a second link) keeps every row committed.
TEST(SqliteFiles, AFileMovedOverAnOpenDatabase) {
  ShortWait wait;
  dbtest::TempDir dir;
  const std::string path = dir.file("p.db");
  auto old = wal_db(path, "old-1");
  ASSERT_TRUE(old.execute("INSERT INTO t VALUES ('old-2')").ok());
  ASSERT_GT(size_of(path + "-wal"), 0);  // the rows are in the log beside the name
  ASSERT_EQ(::link(path.c_str(), dir.file("old-link.db").c_str()), 0);
  wal_db(dir.file("new.db"), "new-1").close();
  ASSERT_EQ(::rename(dir.file("new.db").c_str(), path.c_str()), 0);

  // A commit through the old connection is refused and leaves nothing.
  auto refused = old.execute("INSERT INTO t VALUES ('old-3')");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), refused_commit_text(old.opened_file()->name));
  auto refused_tx = old.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('old-4'); COMMIT;");
  EXPECT_EQ(refused_tx.error(), refused_commit_text(old.opened_file()->name));
  EXPECT_FALSE(old.in_transaction());

  // The new file cannot be opened while the old connection is open: it would read the old log.
  auto early = Connection::open(path);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), replaced_in_use_text(old.opened_file()->name));

  // An open that waits gets the file once the old connection has closed on another thread.
  set_replaced_file_wait(milliseconds(5000));
  auto closer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(100));
    old.close();
  });
  auto fresh = Connection::open(path);
  closer.get();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t WHERE v = 'new-1'"), 1);
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(size_of(path + "-wal"), 0);
  fresh->close();

  auto kept = Connection::open(dir.file("old-link.db"), OpenMode::ReadOnly).value();
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM t WHERE v IN ('old-1', 'old-2')"), 2);
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM t"), 2);
  auto check = kept.query_row<std::string>("PRAGMA integrity_check", [](Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(check.value(), "ok");
}

// One file under two names (a hard link). SQLite keeps a log beside each name it opens, so a
// connection under the second name while connections under the first are open goes through the
// first: one log, every row seen by both. With nothing open any more, the second name is its own.
// While the first name no longer names the file (it was moved away), the second waits for those
// connections to close and is refused when they do not.
TEST(SqliteFiles, AFileOpenUnderOneNameIsOpenedThroughItUnderAnother) {
  dbtest::TempDir dir;
  const std::string path = dir.file("p.db"), hard = dir.file("hard.db");
  auto first = wal_db(path, "one");
  ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
  for (OpenMode mode : {OpenMode::ReadWriteCreate, OpenMode::ReadOnly}) {
    auto second = Connection::open(hard, mode);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->opened_file()->name, first.opened_file()->name);
    EXPECT_EQ(count(second.value(), "SELECT COUNT(*) FROM t"), 1);
  }
  auto writer = Connection::open(hard).value();
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES ('two')").ok());
  EXPECT_EQ(count(first, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(size_of(hard + "-wal"), -1);
  EXPECT_EQ(size_of(hard + "-shm"), -1);
  writer.close();
  first.close();

  auto alone = Connection::open(hard).value();
  EXPECT_EQ(alone.opened_file()->name, full_name(hard));
  EXPECT_EQ(count(alone, "SELECT COUNT(*) FROM t"), 2);
  alone.close();

  ShortWait wait;
  auto held = Connection::open(path).value();
  EXPECT_EQ(count(held, "SELECT COUNT(*) FROM t"), 2);
  ASSERT_EQ(::rename(path.c_str(), dir.file("moved.db").c_str()), 0);
  auto refused = Connection::open(hard);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), other_name_in_use_text(full_name(hard), held.opened_file()->name));
  held.close();
  auto after = Connection::open(hard);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(count(after.value(), "SELECT COUNT(*) FROM t"), 2);
}

// A removed file: commits are refused, and a file made at the name afterwards starts empty.
TEST(SqliteFiles, ARemovedFileIsNotWrittenAndANewOneStartsEmpty) {
  dbtest::TempDir dir;
  const std::string path = dir.file("r.db");
  auto old = wal_db(path, "old");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(old.execute("INSERT INTO t VALUES ('lost')").ok());
  old.close();
  auto fresh = wal_db(path, "fresh");
  EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM t"), 1);
}

// The last connection of ours to a moved file cannot empty its log, because another program
// still reads the old file through it: the log beside the name holds the old file's pages, so
// nothing opens under that name until that log is gone.
TEST(SqliteFiles, ALogLeftBehindKeepsTheNameClosed) {
  ShortWait wait;
  dbtest::TempDir dir;
  const std::string path = dir.file("l.db");
  auto writer = wal_db(path, "old");
  ASSERT_TRUE(writer.exec("PRAGMA busy_timeout=0").ok());
  // Another process in a read transaction on the old file, until its input ends.
  const std::string ready = dir.file("ready");
  std::string cmd = "/usr/bin/python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
                    "c.execute('BEGIN'); c.execute('SELECT COUNT(*) FROM t').fetchall(); open(sys.argv[2], 'w').close(); "
                    "sys.stdin.read()\" " + path + " " + ready;
  FILE* reader = ::popen(cmd.c_str(), "w");
  ASSERT_NE(reader, nullptr);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       size_of(ready) < 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(size_of(ready), 0);
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES ('old-2')").ok());
  wal_db(dir.file("new.db"), "new").close();
  ASSERT_EQ(::rename(dir.file("new.db").c_str(), path.c_str()), 0);
  writer.close();
  ::pclose(reader);

  auto refused = Connection::open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("-wal still holds changes of the database file that was replaced"), std::string::npos)
      << refused.error();
  // Once the log is moved aside, the new file opens with its own rows.
  ASSERT_EQ(::rename((path + "-wal").c_str(), dir.file("old-log").c_str()), 0);
  auto fresh = Connection::open(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t WHERE v = 'new'"), 1);
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t"), 1);
}

// The bytes of another database copied over an open one in place (what `cp other.db p.db`
// does: the same file, cut and written anew): the log and index beside the name still describe
// the old bytes, so commits through the old connection are refused rather than mixed into the
// new ones, and a connection opened meanwhile waits for the old one to close; after that it
// reads the new bytes as they are. Another program's checkpoint, which writes into the file
// too, is no such change: commits go on.
TEST(SqliteFiles, BytesCopiedOverAnOpenDatabaseInPlace) {
  ShortWait wait;
  dbtest::TempDir dir;
  const std::string path = dir.file("p.db");
  auto old = wal_db(path, "old-1");
  ASSERT_TRUE(old.exec("PRAGMA busy_timeout=5000").ok());
  checkpoint_in_background(old);
  auto py = dbtest::run_process(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\n"
       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
       "c.execute(\"INSERT INTO t VALUES ('py-' || hex(randomblob(3000)))\")\n"
       "print(c.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone()[0])\n",
       path});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  ASSERT_EQ(py.out, "0\n");  // the other program's rows are in the file now, the log empty
  ASSERT_TRUE(old.execute("INSERT INTO t VALUES ('old-2')").ok());
  EXPECT_EQ(count(old, "SELECT COUNT(*) FROM t"), 3);
  // Our own checkpoint empties the log a moment later: the file then holds everything.
  ASSERT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") == 0; })) << size_of(path + "-wal");

  wal_db(dir.file("other.db"), "new-1").close();
  const auto id = file_id_at(path);
  auto cp = dbtest::run_process({"/bin/cp", dir.file("other.db"), path});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;
  ASSERT_EQ(file_id_at(path), id);  // the same file, other bytes

  auto refused = old.execute("INSERT INTO t VALUES ('old-3')");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), refused_commit_text(old.opened_file()->name));
  EXPECT_FALSE(old.in_transaction());
  auto early = Connection::open(path);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), replaced_in_use_text(old.opened_file()->name));

  old.close();
  auto fresh = Connection::open(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t WHERE v = 'new-1'"), 1);
  EXPECT_EQ(count(fresh.value(), "SELECT COUNT(*) FROM t"), 1);
  ASSERT_TRUE(fresh->execute("INSERT INTO t VALUES ('new-2')").ok());
  auto check = fresh->query_row<std::string>("PRAGMA integrity_check", [](Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(check.value(), "ok");
}

}  // namespace
}  // namespace vemro::db::sqlite
