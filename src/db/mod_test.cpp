/*
 * Tests for the path-text helpers, the four database-file commands, get_conn and ensure_tables.
 * Each fixture test points HOME at a fresh temporary folder and works in a second one, so
 * last_db.txt and every database stay inside them. A command is checked both by its result and by
 * what it leaves behind: the current path in DbState, the text of last_db.txt, and the files on
 * disk. Some tests start a python3 process that commits rows in WAL mode and exits without
 * closing, so those rows exist only in another database's write-ahead log.
 */
#include "db/mod.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

// Runs a one-column integer query, usually a COUNT(*), and expects it to succeed.
int64_t count(sqlite::Connection& c, const std::string& sql) {
  return c.query_row<int64_t>(sql, [](sqlite::Statement& s) { return s.get<int64_t>(0); }).value();
}

// True for any entry that stat can see, folders included, not only regular files.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Each test gets its own HOME so that last_db.txt never touches the user's.
class DbFileTest : public ::testing::Test {
 protected:
  // VEMRO_DB_PATH is cleared so that the default path is not taken from the environment of the
  // test run.
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("VEMRO_DB_PATH");
  }
  TempDir home, dir;
  DbState state;
};

// Each input goes through with_db_extension and then file_stem. "foo/" becomes "foo.db" because
// the trailing separator is ignored. In "a.b/c" the dot sits in the folder part, so c has no
// extension and gets ".db". "/" and ".." have no file name, so they come back unchanged with an
// empty stem.
TEST(DbPaths, ExtensionAndStemRules) {
  struct Case {
    const char* in;
    const char* with_ext;
    const char* stem_of_result;
  } cases[] = {
      {"run1", "run1.db", "run1"},
      {"dir/study", "dir/study.db", "study"},
      {"foo/", "foo.db", "foo"},
      {".hidden", ".hidden.db", ".hidden"},
      {"data.sqlite", "data.sqlite", "data"},
      {"a.b/c", "a.b/c.db", "c"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar"},
      {"/", "/", ""},
      {"..", "..", ""},
  };
  for (const auto& c : cases) {
    std::string p = paths::with_db_extension(c.in);
    EXPECT_EQ(p, c.with_ext) << c.in;
    EXPECT_EQ(paths::file_stem(p), c.stem_of_result) << c.in;
  }
  EXPECT_EQ(paths::parent("/a/b.db"), "/a");
  EXPECT_EQ(paths::parent("b.db"), "");
  EXPECT_EQ(paths::parent("/b.db"), "/");
}

// The old file holds an extra table, a version row '9' and an 'other' row, plus a stale journal.
TEST_F(DbFileTest, NewReplacesAnOldFileWithAFreshSchema) {
  std::string path = dir.file("study.db");
  {
    auto c = sqlite::Connection::open(path).value();
    ASSERT_TRUE(c.exec("CREATE TABLE old (x); INSERT INTO old VALUES (1);"
                       "CREATE TABLE information (name TEXT, value TEXT);"
                       "INSERT INTO information VALUES ('version', '9'), ('other', 'x')").ok());
  }
  dbtest::write_file(path + "-journal", "stale");  // an old log must not bring rows back
  // The path is given without an extension, so the command adds ".db" and must land on the same
  // file as `path`.
  auto info = db_new(state, dir.file("study"));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(to_json_string(info.value()), "{\"path\":\"" + path + "\",\"name\":\"study\"}");
  auto c = sqlite::Connection::open(path).value();
  // The command's own connection may be closing meanwhile (the last close holds the file).
  ASSERT_TRUE(c.exec("PRAGMA busy_timeout=5000").ok());
  // A fresh schema's version row also reads '9'. A count of exactly 1 on information therefore
  // shows that the 'other' row is gone, not merely that a version row exists.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information WHERE name = 'version' AND value = '9'"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_table_info('workflow_steps') WHERE name IN ('node_id','tool')"), 2);
  // The stale journal is removed, so it cannot roll old pages back into the new file.
  EXPECT_FALSE(exists(path + "-journal"));
  EXPECT_EQ(state.resolve_path().value(), path);
  EXPECT_EQ(dbtest::read_file(home.file(".vemro/last_db.txt")), path);
}

TEST_F(DbFileTest, OpenOfAMissingFileKeepsTheCurrentPath) {
  ASSERT_TRUE(db_new(state, dir.file("a")).ok());
  auto r = db_open(state, dir.file("missing"));
  EXPECT_EQ(r.error(), "File not found: " + dir.file("missing"));
  EXPECT_FALSE(exists(dir.file("missing.db")));
  EXPECT_EQ(db_get_current(state).value().path, dir.file("a.db"));
  EXPECT_EQ(db_open(state, dir.path()).error().rfind("sqlite: ", 0), 0u);  // a folder is no database
}

// Autocheckpoint is off, so the 200 committed rows stay in src.db-wal and not in src.db. Only a
// copy that reads through the log finds them.
TEST_F(DbFileTest, SaveAsKeepsRowsStillInTheWriteAheadLog) {
  ASSERT_TRUE(db_new(state, dir.file("src")).ok());
  auto writer = get_conn(state).value();
  ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint=0").ok());
  ASSERT_TRUE(writer.exec("BEGIN").ok());
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(writer.execute("INSERT INTO projects (id, name, created_at, updated_at) VALUES (?1, 'p', 't', 't')",
                               "p" + std::to_string(i)).ok());
  ASSERT_TRUE(writer.exec("COMMIT").ok());
  ASSERT_GT(std::filesystem::file_size(dir.file("src.db-wal")), 0u);
  // The target and its log hold garbage. The copy must replace the file and must not replay the
  // stale log over it.
  dbtest::write_file(dir.file("copy.db"), "not a database at all");
  dbtest::write_file(dir.file("copy.db-wal"), "stale log");
  auto info = db_save_as(state, dir.file("copy"));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, dir.file("copy.db"));
  auto c = sqlite::Connection::open(dir.file("copy.db")).value();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM projects"), 200);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information"), 1);
  EXPECT_EQ(state.resolve_path().value(), dir.file("copy.db"));
  // Onto itself: nothing is lost.
  ASSERT_TRUE(db_save_as(state, dir.file("copy.db")).ok());
  auto again = sqlite::Connection::open(dir.file("copy.db")).value();
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM projects"), 200);
  // The copy goes through a temporary file whose name contains ".tmp-". None may be left behind,
  // not even after saving onto the current file itself.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// An empty or blank path names no file (SQLite would open a private temporary database, lost
// after the command): refused by every file command, and nothing changes.
TEST_F(DbFileTest, AnEmptyOrBlankPathIsRefusedAndChangesNothing) {
  // The loop runs three commands over three blank texts, nine refusals in all. After each one, the
  // current path and last_db.txt are compared with their state before the loop.
  ASSERT_TRUE(db_new(state, dir.file("current")).ok());
  const std::string remembered = dbtest::read_file(home.file(".vemro/last_db.txt"));
  using Command = Result<DbInfo, std::string> (*)(DbState&, const std::string&);
  for (auto [name, command] : {std::pair<const char*, Command>{"db_new", db_new}, {"db_open", db_open},
                               {"db_save_as", db_save_as}}) {
    for (const char* path : {"", " ", "\t \n"}) {
      auto r = command(state, path);
      ASSERT_FALSE(r.ok()) << name << " '" << path << "'";
      EXPECT_EQ(r.error(), "path is empty or blank") << name;
      EXPECT_EQ(state.resolve_path().value(), dir.file("current.db")) << name;
      EXPECT_EQ(dbtest::read_file(home.file(".vemro/last_db.txt")), remembered) << name;
    }
  }
  // A blank name must not have been turned into " .db" in the working folder.
  EXPECT_FALSE(exists(" .db"));
}

// Another database's companion files (the write-ahead log holding rows that another process
// committed before it died, the index beside it, a journal) and paths that name a folder: the
// file commands refuse them with a text that says why, and nothing changes: the other
// database keeps its rows, the current database and last_db.txt stay, no file or folder is made.
TEST_F(DbFileTest, CompanionsOfAnotherDatabaseAndFoldersAreRefused) {
  ASSERT_TRUE(db_new(state, dir.file("current")).ok());
  const std::string remembered = dbtest::read_file(home.file(".vemro/last_db.txt"));
  const std::string other = dir.file("other.db");
  // The child exits through os._exit, so the connection is never closed and never checkpoints. All
  // 100 rows remain only in other.db-wal, and a command that opened or replaced the companion
  // files would lose them.
  auto py = dbtest::run_process({"/usr/bin/python3", "-c",
                                 "import os, sqlite3, sys\n"
                                 "c = sqlite3.connect(sys.argv[1])\n"
                                 "c.execute('PRAGMA journal_mode=WAL')\n"
                                 "c.execute('CREATE TABLE r (x)')\n"
                                 "c.executemany('INSERT INTO r VALUES (?)', [(i,) for i in range(100)])\n"
                                 "c.commit()\n"
                                 "os._exit(0)\n",
                                 other});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  ASSERT_GT(std::filesystem::file_size(other + "-wal"), 0u);  // the rows live only there
  dbtest::write_file(other + "-journal", "");
  std::filesystem::create_directories(dir.file("folder"));
  std::filesystem::create_directories(dir.file("named.db"));
  // Maps every path under the test folder to its contents, or to "(folder)". Comparing two
  // snapshots shows whether any command created, changed or removed anything.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      // The current database's log comes and goes with its connections.
      if (e.path().filename().string().rfind("current.db", 0) == 0) continue;
      files[e.path().string()] = e.is_regular_file() ? dbtest::read_file(e.path().string()) : "(folder)";
    }
    return files;
  };
  const auto before = snapshot();

  using Command = Result<DbInfo, std::string> (*)(DbState&, const std::string&);
  // All three commands refuse each of the three companion suffixes: nine cases, each with its own
  // wording.
  const std::pair<const char*, Command> all[] = {{"db_new", db_new}, {"db_open", db_open}, {"db_save_as", db_save_as}};
  const std::pair<const char*, const char*> companions[] = {
      {"-wal", "write-ahead log"}, {"-shm", "shared-memory index"}, {"-journal", "rollback journal"}};
  for (auto [name, command] : all) {
    for (auto [suffix, what] : companions) {
      auto r = command(state, other + suffix);
      ASSERT_FALSE(r.ok()) << name << " " << suffix;
      EXPECT_EQ(r.error(), other + suffix + " is the " + what + " of the database " + other +
                               ", not a database of its own")
          << name;
    }
  }
  // An existing folder named without an extension too: not "folder.db" made beside it.
  const std::string folders[] = {".", "/", "..", dir.file("folder/"), dir.file("folder/."), dir.file("new-folder/"),
                                 dir.file("named.db"), dir.file("named"), dir.file("folder")};
  // Only db_new and db_save_as take part, since db_open on a folder fails earlier with a "sqlite:
  // " text. "new-folder/" does not exist, yet its trailing separator marks it as a folder. "named"
  // would gain ".db" and hit the existing folder named.db.
  for (auto [name, command] : {all[0], all[2]}) {
    for (const auto& path : folders) {
      auto r = command(state, path);
      ASSERT_FALSE(r.ok()) << name << " " << path;
      EXPECT_EQ(r.error(), path + " names a folder, not a database file") << name;
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(state.resolve_path().value(), dir.file("current.db"));
  EXPECT_EQ(dbtest::read_file(home.file(".vemro/last_db.txt")), remembered);
  // A separate process reads other.db through its log. 100 rows show that none of the refusals
  // touched the other database or its companions.
  auto rows = dbtest::run_process({"/usr/bin/python3", "-c",
                                   "import sqlite3, sys\n"
                                   "print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM r').fetchone()[0])\n",
                                   other});
  EXPECT_EQ(rows.out, "100\n") << rows.err;
}

// A target that is a symbolic link is written through to the file it names, as every replaced
// file is; the link stays a link.
TEST_F(DbFileTest, SaveAsOntoALinkWritesTheFileItNames) {
  // The marker row is how the test recognizes the copy inside the file behind the link.
  ASSERT_TRUE(db_new(state, dir.file("src")).ok());
  ASSERT_TRUE(get_conn(state).value().exec("INSERT INTO information VALUES ('marker', 'copied')").ok());
  dbtest::write_file(dir.file("real/target.db"), "not a database yet");
  std::filesystem::create_symlink(dir.file("real/target.db"), dir.file("link.db"));
  auto info = db_save_as(state, dir.file("link.db"));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.db")));
  auto c = sqlite::Connection::open(dir.file("real/target.db"), sqlite::OpenMode::ReadOnly).value();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information WHERE name = 'marker' AND value = 'copied'"), 1);
  // The current path stays the link's own path and is not resolved to its target.
  EXPECT_EQ(state.resolve_path().value(), dir.file("link.db"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(DbFileTest, SaveAsWithoutASourceCreatesAnEmptySchema) {
  // The current path is set directly to a file that does not exist. save_as then has no source to
  // copy, and it must not create that file while looking for one.
  state.current_path.lock().value().get() = dir.file("never-made.db");
  ASSERT_TRUE(db_save_as(state, dir.file("sub/target")).ok());
  EXPECT_FALSE(exists(dir.file("never-made.db")));
  auto c = sqlite::Connection::open(dir.file("sub/target.db")).value();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'systems'"), 1);
}

// Two leases on the same new file show that the missing folders are created and that a second
// ensure_tables pass adds no second version row. foreign_keys is on for every leased connection.
TEST_F(DbFileTest, GetConnMakesFoldersAndKeepsOneVersionRow) {
  state.current_path.lock().value().get() = dir.file("deep/er/x.db");
  for (int i = 0; i < 2; ++i) {
    auto c = get_conn(state);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(count(c.value(), "SELECT COUNT(*) FROM information"), 1);
    EXPECT_EQ(count(c.value(), "PRAGMA foreign_keys"), 1);
  }
  auto c = get_conn(state).value();
  // With information left non-empty and without a version row, ensure_tables adds nothing, so the
  // count stays 1.
  ASSERT_TRUE(c.exec("DELETE FROM information; INSERT INTO information VALUES ('metadata', '{}')").ok());
  ASSERT_TRUE(ensure_tables(c).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM information"), 1);  // not empty: no version row added

  dbtest::write_file(dir.file("file-not-dir"), "x");
  // A regular file sits where a folder is needed, so creating the parent folders fails and
  // get_conn reports the OS text behind "mkdir: ".
  state.current_path.lock().value().get() = dir.file("file-not-dir/x.db");
  EXPECT_EQ(get_conn(state).error(), "mkdir: Not a directory (os error 20)");
}

// Another connection holding the file for a moment (a running workflow, another command) makes
// get_conn wait, not fail with "database is locked".
TEST_F(DbFileTest, GetConnWaitsForALockHeldElsewhere) {
  std::string path = dir.file("busy.db");
  state.current_path.lock().value().get() = path;
  // The first command on this file opens a connection while the holder has it locked.
  auto holder = sqlite::Connection::open(path).value();
  // WAL mode combined with exclusive locking mode and an open exclusive transaction keeps every
  // other connection out until the holder commits and closes.
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE information (name TEXT, value TEXT);"
                          "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO information VALUES ('k', 'v');")
                  .ok());
  std::promise<void> started;
  // The promise shows that the thread has started. The sleep then gives get_conn time to meet the
  // lock before it is released.
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    return get_conn(state);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let get_conn meet the lock
  ASSERT_TRUE(holder.exec("COMMIT;").ok());
  holder.close();  // the exclusive locking mode keeps the lock until then
  // Success here means get_conn waited out the lock instead of failing. The 'k' row the holder
  // committed is visible to it.
  auto c = waiting.get();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(count(c.value(), "SELECT COUNT(*) FROM information WHERE name = 'k'"), 1);
}

TEST_F(DbFileTest, CurrentNeverCreatesAndPoisonIsReported) {
  // The surrounding blanks are trimmed from the environment path. db_get_current only reports the
  // path and creates neither the file nor its folder.
  setenv("VEMRO_DB_PATH", ("  " + dir.file("env/x.db") + "\t\n").c_str(), 1);
  EXPECT_EQ(db_get_current(state).value().path, dir.file("env/x.db"));
  EXPECT_FALSE(exists(dir.file("env")));
  // Once poisoned, every command, including get_conn, returns the lock's text and nothing else.
  state.current_path.poison();
  for (auto r : {db_get_current(state), db_new(state, dir.file("n")), db_open(state, dir.file("n.db")),
                 db_save_as(state, dir.file("s"))})
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(get_conn(state).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vemro::db
