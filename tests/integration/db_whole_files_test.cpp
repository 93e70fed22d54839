// A database is whole at every step of a command that moves, copies, replaces or removes it.
// Python's sqlite3 killed with committed rows only in its log leaves two such databases:
// D/other.db (50 rows of other_rows) and D/old.db (200 rows of old_rows, a log of about 1 MB).
// A vemro-cli that moves, renames or copies D/other.db onto D/old.db is stopped at each of its
// steps on those files (by the preloaded stop library) and killed there: every name then holds
// either what it held or what the command gives it, every committed row included, and the
// command run again completes. A copy of a database with a journal SQLite would play back is its
// committed state; a file whose writer in rollback mode holds its lock before its journal has a
// header is not replaced, removed or moved under it.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.hpp"
#include "project_saves.hpp"
#include "sqlite_peer.hpp"
#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

namespace fs = std::filesystem;

// Commits sys.argv[3] rows into the table sys.argv[2] of sys.argv[1] in WAL mode, the log never
// copied into the file, and is killed as a crash ends it.
constexpr const char* kKilledWithRowsInItsLog = R"py(
import os, signal, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA wal_autocheckpoint=0")
c.execute("CREATE TABLE %s (n INTEGER, pad BLOB)" % sys.argv[2])
for i in range(int(sys.argv[3])):
    c.execute("INSERT INTO %s VALUES (?, zeroblob(4000))" % sys.argv[2], (i,))
os.kill(os.getpid(), signal.SIGKILL)
)py";

bool stopped(pid_t pid) { return proctest::proc_stat("/proc/" + std::to_string(pid)).state == 'T'; }

// The database at `db` as another program reads it: "ok" and its table with the count of its rows.
std::string holds(const std::string& db) {
  if (!fs::exists(db)) return "no file";
  const std::string table = sqlite3(db, "SELECT name FROM sqlite_master WHERE type = 'table';");
  if (table != "old_rows\n" && table != "other_rows\n") return "tables: " + table;
  const std::string name = table.substr(0, table.size() - 1);
  const std::string r = sqlite3(db, "PRAGMA integrity_check; SELECT COUNT(*) FROM " + name + ";");
  return r.starts_with("ok\n") ? name + " " + r.substr(3, r.size() - 4) : r;
}
const std::string kOld = "old_rows 200", kOther = "other_rows 50";

std::vector<std::string> sorted_entries(const std::string& dir) {
  auto e = dbtest::entries(dir);
  std::sort(e.begin(), e.end());
  return e;
}

class DbWholeFiles : public ::testing::Test {
 protected:
  // The two killed programs' files, kept to be laid into each case's folder.
  void SetUp() override {
    fs::create_directories(left);
    for (const auto& [name, table, rows] : {std::tuple{"other.db", "other_rows", "50"}, {"old.db", "old_rows", "200"}})
      dbtest::run_python(kKilledWithRowsInItsLog, {left + "/" + name, table, rows});
    ASSERT_GT(fs::file_size(left + "/other.db-wal"), 50u * 4000);
    ASSERT_GT(fs::file_size(left + "/old.db-wal"), 200u * 4000);
  }
  std::string folder(const std::string& name) {
    const std::string d = ws.dir() + "/" + name;
    fs::create_directories(d);
    for (const auto& e : dbtest::entries(left)) fs::copy_file(left + "/" + e, d + "/" + e);
    return d;
  }
  // The project lies outside the folders the commands work in.
  std::map<std::string, std::string> env() const { return {{"HOME", ws.dir()}, {"VEMRO_DB_PATH", ws.db()}}; }

  Workspace ws;
  const std::string left = ws.dir() + "/left";
};

struct Command {
  const char* cmd;
  Json args;
  bool keeps_source;
};

Command command_onto_old(const std::string& cmd, const std::string& d) {
  const std::string old = d + "/old.db", other = d + "/other.db";
  if (cmd == "db_fs_move") return {"db_fs_move", {{"source", other}, {"destination", old}}, false};
  if (cmd == "db_fs_rename") return {"db_fs_rename", {{"oldPath", other}, {"newPath", old}}, false};
  return {"db_fs_copy", {{"source", other}, {"destination", old}}, true};
}

TEST_F(DbWholeFiles, AKillAtAnyStepLeavesEveryCommittedRowWhereItBelongs) {
  struct Step {
    const char* cmd;
    const char* stop_at;
  };
  // Each step of each command on the two files, in the order they come.
  const Step steps[] = {
      {"db_fs_move", "pwrite64 */other.db 1"},        // the moved file's log written into it
      {"db_fs_move", "pwrite64 */other.db 9"},        // half way through
      {"db_fs_move", "ftruncate */other.db-wal 1"},   // written and synced, before the log is cut
      {"db_fs_move", "unlink */other.db-wal 1"},      // its log removed
      {"db_fs_move", "pwrite64 */old.db 1"},          // the replaced file's log written into it
      {"db_fs_move", "pwrite64 */old.db 40"},         // half way through
      {"db_fs_move", "unlink */old.db-wal 1"},        // its log removed
      {"db_fs_move", "renameat */other.db 1"},        // both whole, before the one rename
      {"db_fs_rename", "pwrite64 */other.db 1"},
      {"db_fs_rename", "unlink */other.db-wal 1"},
      {"db_fs_rename", "pwrite64 */old.db 40"},
      {"db_fs_rename", "renameat */other.db 1"},
      {"db_fs_copy", "pwrite64 */.old.db.tmp-* 1"},  // the copy's pages, through SQLite
      {"db_fs_copy", "pwrite64 */old.db 1"},          // the replaced file's log written into it
      {"db_fs_copy", "pwrite64 */old.db 40"},
      {"db_fs_copy", "unlink */old.db-wal 1"},
      {"db_fs_copy", "renameat *old.db.tmp-* 1"},    // the copy, synced, before it takes the name
  };
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.cmd) + " stopped at " + step.stop_at);
    const std::string d = folder("case-" + std::to_string(++n)), old = d + "/old.db", other = d + "/other.db";
    const Command c = command_onto_old(step.cmd, d);
    {
      auto with_stop = env();
      with_stop["LD_PRELOAD"] = std::string(VEMRO_BINARY_DIR) + "/tests/stop_at_preload.so";
      with_stop["VEMRO_STOP_AT"] = step.stop_at;
      with_stop["VEMRO_STOP_ARMED"] = d + "/../armed";
      with_stop["ASAN_OPTIONS"] = asan;
      dbtest::write_file(d + "/../armed", "");
      CliSession cli(with_stop);
      cli.send(test::request(1, c.cmd, c.args));
      ASSERT_TRUE(dbtest::wait_for([&] { return stopped(cli.pid()); }, std::chrono::seconds(20)))
          << "never reached; stderr: " << cli.stderr_text();
      ASSERT_EQ(::kill(cli.pid(), SIGKILL), 0);
      cli.finish();
      fs::remove(d + "/../armed");
    }
    // Each name as it was, or as the command leaves it; a name without its file has no log.
    const std::string at_old = holds(old), at_other = holds(other);
    EXPECT_TRUE(at_old == kOld || at_old == kOther) << at_old;
    if (c.keeps_source || at_old == kOld) {
      EXPECT_EQ(at_other, kOther);
    } else {
      EXPECT_EQ(at_other, "no file");
      EXPECT_FALSE(fs::exists(other + "-wal") || fs::exists(other + "-journal"));
    }
    // The command again, to its end.
    if (at_old == kOld) {
      CliSession cli(env());
      cli.ok(c.cmd, c.args);
      EXPECT_EQ(cli.finish(), 0);
    }
    EXPECT_EQ(holds(old), kOther);
    EXPECT_EQ(holds(other), c.keeps_source ? kOther : "no file");
    // Nothing of either file is left beside the names, hidden or not.
    const std::vector<std::string> files = c.keeps_source ? std::vector<std::string>{"old.db", "other.db"}
                                                          : std::vector<std::string>{"old.db"};
    EXPECT_EQ(sorted_entries(d), files);
  }
}

// A move is one rename of the whole file, or nothing changes. A folder under the name of the
// target's index is no step of the move's (it once made the move fail after the target was gone,
// with a reply that said nothing had changed); where the target's own log holds rows, SQLite
// cannot read them without that index, and the move is refused with both files as they were. A
// file of someone else's under the name of the source's index keeps the source's rows from being
// written into it (SQLite would take that file for its index and remove it): refused, nothing
// changes.
TEST_F(DbWholeFiles, AMoveIsOneRenameOfAWholeFileOrNothingChanges) {
  auto files_of_old = [](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : sorted_entries(d))
      if (e.starts_with("old.db") || e.starts_with(".old.db")) out.push_back(e);
    return out;
  };
  {
    const std::string d = folder("folder-beside"), old = d + "/old.db";
    fs::remove(old + "-shm");
    fs::remove(old + "-wal");
    fs::create_directories(old + "-shm");
    CliSession cli(env());
    cli.ok("db_fs_move", {{"source", d + "/other.db"}, {"destination", old}});
    EXPECT_EQ(cli.finish(), 0);
    fs::remove(old + "-shm");
    EXPECT_EQ(holds(old), kOther);
    EXPECT_EQ(sorted_entries(d), std::vector<std::string>{"old.db"});
  }
  {
    const std::string d = folder("folder-beside-a-log"), old = d + "/old.db";
    fs::remove(old + "-shm");
    fs::create_directories(old + "-shm");
    const auto before = files_of_old(d);
    CliSession cli(env());
    EXPECT_EQ(cli.error("db_fs_move", {{"source", d + "/other.db"}, {"destination", old}}),
              "move: " + old +
                  " has committed rows in its write-ahead log that could not be written into it (attempt to write a "
                  "readonly database); it is left as it is");
    EXPECT_EQ(cli.finish(), 0);
    EXPECT_EQ(files_of_old(d), before);
    fs::remove(old + "-shm");
    EXPECT_EQ(holds(old), kOld);
    EXPECT_EQ(holds(d + "/other.db"), kOther);
  }
  {
    const std::string d = folder("notes-beside"), other = d + "/other.db";
    dbtest::write_file(other + "-shm", "notes of mine\n");
    const auto before = sorted_entries(d);
    CliSession cli(env());
    EXPECT_EQ(cli.error("db_fs_move", {{"source", other}, {"destination", d + "/moved.db"}}),
              "move: " + other +
                  " has committed rows in its write-ahead log that could not be written into it (a file that is not "
                  "SQLite's lies under the name of its log, index or journal); it is left where it is");
    EXPECT_EQ(cli.finish(), 0);
    EXPECT_EQ(sorted_entries(d), before);
    EXPECT_EQ(dbtest::read_file(other + "-shm"), "notes of mine\n");
  }
}

// Python's sqlite3 in rollback mode (as ASE writes its databases) killed in a write larger than
// its cache: the file holds pages of the transaction, its journal the pages as they were. A copy,
// by db_fs_copy or db_save_as, is the committed state: the journal is played back first, as
// SQLite does for any program that opens the file. While that program lives and writes, the copy
// waits for it as a reader does, and never copies the half-written bytes.
TEST_F(DbWholeFiles, ACopyOfADatabaseWithAHotJournalIsItsCommittedState) {
  const std::string d = ws.dir() + "/journal", killed = ws.dir() + "/killed";
  fs::create_directories(d);
  fs::create_directories(killed);
  const std::string other = d + "/other.db";
  {
    dbtest::Peer peer(dbtest::kHoldRowsInTheJournal, other, d + "/ready");
    ASSERT_TRUE(peer.ready());
    CliSession cli(env());
    EXPECT_EQ(cli.error("db_fs_copy", {{"source", other}, {"destination", d + "/during.db"}}),
              "copy: database is locked");
    EXPECT_FALSE(fs::exists(d + "/during.db"));
    EXPECT_EQ(cli.finish(), 0);
    peer.kill();
  }
  fs::remove(d + "/ready");
  ASSERT_TRUE(dbtest::read_file(other + "-journal").starts_with("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"));
  for (const auto& e : dbtest::entries(d)) fs::copy_file(d + "/" + e, killed + "/" + e);
  const std::string committed = "ok\n50\n";
  const std::string rows = "PRAGMA integrity_check; SELECT COUNT(*) FROM dead_rows;";
  {
    CliSession cli(env());
    cli.ok("db_fs_copy", {{"source", other}, {"destination", d + "/copy.db"}});
    EXPECT_EQ(cli.finish(), 0);
  }
  EXPECT_EQ(sqlite3(d + "/copy.db", rows), committed);
  EXPECT_EQ(sorted_entries(d), (std::vector<std::string>{"copy.db", "other.db"}));
  EXPECT_EQ(sqlite3(other, rows), committed);
  {
    // The project is the killed program's file: saved as another.
    CliSession cli({{"HOME", ws.dir()}, {"VEMRO_DB_PATH", killed + "/other.db"}});
    cli.ok("db_save_as", {{"path", killed + "/saved.db"}});
    EXPECT_EQ(cli.finish(), 0);
  }
  EXPECT_EQ(sqlite3(killed + "/saved.db", rows), committed);
}

// Python's sqlite3 in rollback mode holds its write lock on D/old.db with a row inserted, its
// journal's header not yet written (nothing beside the file shows it writing): every command that
// gives the name a file, removes it or moves it is refused, and nothing changes; the program then
// commits, and every row is there.
TEST_F(DbWholeFiles, AFileWhoseWriterHoldsItsLockIsNotReplacedRemovedOrMoved) {
  const std::string d = ws.dir() + "/held", old = d + "/old.db", other = d + "/other.db";
  fs::create_directories(d);
  fs::copy_file(left + "/other.db", other);
  fs::copy_file(left + "/other.db-wal", other + "-wal");
  dbtest::Peer peer(dbtest::kHoldTheWriteLockInRollbackMode, old, ws.dir() + "/ready");
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(dbtest::read_file(old + "-journal").substr(0, 8), std::string(8, '\0'));
  auto files_of_old = [&] {
    std::vector<std::string> out;
    for (const auto& e : sorted_entries(d))
      if (e.starts_with("old.db") || e.starts_with(".old.db") || e.starts_with("moved.db")) out.push_back(e);
    return out;
  };
  const auto before = files_of_old();
  const std::string held =
      " is a database that another program has open; it is left as it is until that program has closed it (its "
      "rollback journal stays beside it while it is open)";
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"db_fs_move", {{"source", other}, {"destination", old}}, "move: " + old + held},
      {"db_fs_rename", {{"oldPath", other}, {"newPath", old}}, "rename: " + old + held},
      {"db_fs_copy", {{"source", other}, {"destination", old}}, "copy: " + old + held},
      {"db_save_as", {{"path", old}}, "copy: " + old + held},
      {"db_new", {{"path", old}}, "remove: " + old + held},
      {"db_fs_delete", {{"path", old}}, "rm: " + old + held},
      {"db_write_file", {{"path", old}, {"content", "notes"}}, "write file: " + old + held},
      {"db_fs_move",
       {{"source", old}, {"destination", d + "/moved.db"}},
       "move: " + old +
           " is a database that another program has open; it is left where it is until that program has closed it "
           "(its rollback journal stays beside it while it is open)"},
  };
  CliSession cli(env());
  cli.ok("db_save_structure", save_args("the project"));
  for (const auto& c : cases) EXPECT_EQ(cli.error(c.cmd, c.args), c.error) << c.cmd << " " << to_json_text(c.args);
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(files_of_old(), before);
  EXPECT_EQ(holds(other), kOther);
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(sqlite3(old, "PRAGMA integrity_check; SELECT group_concat(n) FROM writer_rows;"), "ok\n0,1\n");
}

}  // namespace
}  // namespace vemro::wftest
