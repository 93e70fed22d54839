#include "storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "db_test_support.hpp"

namespace vemro {
namespace {

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The rows of the table, or -1 with the reason printed.
int64_t rows(db::sqlite::Connection& c) {
  auto n = c.query_row<int64_t>("SELECT COUNT(*) FROM big", [](db::sqlite::Statement& s) { return s.get<int64_t>(0); });
  if (n.ok()) return n.value();
  ADD_FAILURE() << n.error();
  return -1;
}

// A new file in WAL mode with a table "big", and its writer, whose log the background thread copies.
db::sqlite::SqlResult<db::sqlite::Connection> open_writer(const std::string& path) {
  auto writer = db::sqlite::Connection::open(path);
  if (!writer.ok()) return writer;
  auto made = writer->exec("PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; CREATE TABLE big (b BLOB);");
  if (!made.ok()) return Err(made.error());
  checkpoint_in_background(*writer);
  return writer;
}

// A writer's commits past the checkpoint size reach the database file through the background
// thread's own connection while the writer keeps its connection open, long before the size at
// which a commit would copy them itself.
TEST(WalCheckpointer, CopiesTheWritersLogIntoTheFile) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("run.db");
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // About 1,300 pages of 4 KiB in 40 commits.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer->execute("INSERT INTO big VALUES (zeroblob(131072))").ok());
  const off_t wanted = 40 * 131072;
  EXPECT_TRUE(dbtest::wait_for([&] { return size_of(path) >= wanted; })) << size_of(path);
}

// A burst of commits, then quiet: the log is copied into the file and cut to zero bytes while
// the writer (and a second connection that only reads) stay open, so that nothing a program
// that opens the name later could read as its own is left beside it. The next commits write
// the log anew (waiting, like every connection of ours, for a pass that still holds the lock),
// and it is emptied again when they stop.
TEST(WalCheckpointer, TheLogIsEmptiedOnceTheWritersAreQuiet) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("quiet.db");
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // A reader in WAL mode can meet a lock for a moment too (the log's index being rewritten by a
  // checkpoint that starts the log again): like any program that shares the file, it waits.
  auto reader = db::sqlite::Connection::open(path).value();
  ASSERT_TRUE(reader.exec("PRAGMA busy_timeout=5000;").ok());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 50; ++i) {
      auto r = writer->execute("INSERT INTO big VALUES (zeroblob(8192))");
      ASSERT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(rows(reader), 50 * round);
    EXPECT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") == 0; })) << size_of(path + "-wal");
    EXPECT_GE(size_of(path), 50 * round * 8192);
  }
  // The file alone, without its log, holds every row.
  ASSERT_EQ(::link(path.c_str(), tmp.file("copy.db").c_str()), 0);
  auto copy = db::sqlite::Connection::open(tmp.file("copy.db"), db::sqlite::OpenMode::ReadOnly).value();
  // The background pass that emptied the log may still hold the file's lock for a moment.
  ASSERT_TRUE(copy.exec("PRAGMA busy_timeout=5000;").ok());
  EXPECT_EQ(rows(copy), 100);
}

// A steady stream of commits never leaves a quiet moment: the log stays within a few MB all the
// same (each commit is 96 KiB; 600 of them once left a 56 MB log). It starts again past 8 MiB
// and is cut back to that size then; on a slow disk it may reach 16 MiB before a commit waits for
// the copy.
TEST(WalCheckpointer, TheLogStaysSmallUnderAStreamOfCommits) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("stream.db");
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.ok()) << writer.error();
  set_idle_checkpoint_delay(std::chrono::milliseconds(60000));  // no quiet moment counts
  off_t largest = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(writer->execute("INSERT INTO big VALUES (zeroblob(98304))").ok());
    largest = std::max(largest, size_of(path + "-wal"));
  }
  set_idle_checkpoint_delay(std::chrono::milliseconds(200));
  EXPECT_LE(largest, 17 << 20);
  EXPECT_EQ(rows(*writer), 600);
}

// Commits that each pass the hard bound by themselves (a structure of a million atoms takes
// about 28 MB) leave their copy to the thread instead of waiting for it: the log then holds at
// most two of them, since a commit that finds the one before still uncopied copies it first.
TEST(WalCheckpointer, CommitsLargerThanTheBoundKeepTheLogToTwoOfThem) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("large.db");
  auto writer = open_writer(path);
  ASSERT_TRUE(writer.ok()) << writer.error();
  const int64_t commit = 18 << 20;
  off_t largest = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(writer->execute("INSERT INTO big VALUES (zeroblob(" + std::to_string(commit) + "))").ok());
    largest = std::max(largest, size_of(path + "-wal"));
  }
  // Two commits with their page and frame headers.
  EXPECT_LE(largest, 2 * commit + (2 << 20));
  EXPECT_EQ(rows(*writer), 4);
  EXPECT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") == 0; })) << size_of(path + "-wal");
  EXPECT_GE(size_of(path), 4 * commit);
}

}  // namespace
}  // namespace vemro
