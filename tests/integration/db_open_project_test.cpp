// The open project database beside other programs (Python's sqlite3, the sqlite3 program):
//   - the file commands never close a descriptor of it under SQLite's feet (which would drop the
//     process's locks, so that another program takes itself for the last user and deletes the
//     log under our connections), copy it through SQLite and refuse to write, move or remove it
//     while a command or a run has it open;
//   - a log that another program wrote is emptied once the file is quiet, and our connections
//     are closed after a bounded time even while a reader of another program holds the log;
//   - a vemro-cli killed at any step of its work on the project leaves it whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "core/open_databases.hpp"
#include "db/connections.hpp"
#include "db/files.hpp"
#include "db/mod.hpp"
#include "db/results.hpp"
#include "db_test_support.hpp"
#include "process_test_support.hpp"
#include "sqlite_peer.hpp"
#include "storage/wal_checkpointer.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

Json structure() {
  Json sites = Json::array();
  for (int i = 0; i < 64; ++i)
    sites.push_back({{"species", Json::array({{{"element", i % 3 ? "O" : "Si"}, {"occu", 1}}})},
                     {"xyz", {(i % 4) * 2.4, (i / 4 % 4) * 2.4, (i / 16) * 2.4}}});
  return {{"lattice", {{"matrix", {{9.6, 0, 0}, {0, 9.6, 0}, {0, 0, 9.6}}}}}, {"sites", sites}};
}

void save(DbState& state, int from, int to) {
  for (int i = from; i <= to; ++i) {
    auto r = db_save_structure(state, structure(), "s-" + std::to_string(i), std::string("P"));
    ASSERT_TRUE(r.ok()) << r.error();
  }
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether /proc/locks lists a lock of process `pid` on the file with inode `ino`.
bool holds_lock(pid_t pid, ino_t ino) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, advisory, mode, owner, file;
    words >> id >> kind;
    if (kind == "->") words >> kind;  // a waiting lock
    words >> advisory >> mode >> owner >> file;
    auto colon = file.rfind(':');
    if (owner == std::to_string(pid) && colon != std::string::npos && file.substr(colon + 1) == std::to_string(ino))
      return true;
  }
  return false;
}

using dbtest::Peer;

constexpr const char* kWriteOnceAndStay = R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("INSERT INTO information VALUES ('marker', 'python')")
c.commit()
open(sys.argv[2], "w").close()
sys.stdin.read()
c.close()
)py";

constexpr const char* kHoldARead = R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("BEGIN")
c.execute("SELECT COUNT(*) FROM systems").fetchone()
open(sys.argv[2], "w").close()
sys.stdin.read()
c.execute("COMMIT")
c.close()
)py";

class DbOpenProject : public ::testing::Test {
 protected:
  void SetUp() override { state.current_path.lock().value().get() = path; }
  void TearDown() override { kept_connections().close_file(path); }
  TempDir t;
  std::string path = t.file("project.db");
  DbState state;
};

// With a command (or a run) holding the project: copying it and reading it, its log and its index
// leave the process's locks in place. A Python program that then commits and closes sees it is
// not the last user and leaves the log alone; the saves after it land; the copy is a database of
// its own with every row committed before it, also those still in the log.
TEST_F(DbOpenProject, CopiesAndReadsKeepTheLocksAnotherProgramRelies) {
  // The rows stay in the log for the copy to find them there, however slow the machine.
  set_idle_checkpoint_delay(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { set_idle_checkpoint_delay(std::chrono::milliseconds(200)); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(save(state, 1, 20));
  auto held = get_conn(state);
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_GT(size_of(path + "-wal"), 0);
  const ino_t file = inode_of(path), index = inode_of(path + "-shm");
  ASSERT_TRUE(holds_lock(::getpid(), file));
  ASSERT_TRUE(holds_lock(::getpid(), index));

  auto copied = db_fs_copy(path, t.file("backup.db"));
  ASSERT_TRUE(copied.ok()) << copied.error();
  // Opened and read whether or not its bytes pass for text (that depends on how much of the log
  // a background pass has copied into it by then).
  (void)db_read_file(path);
  for (const char* companion : {"-wal", "-shm"}) {
    (void)db_read_file(path + companion);
    auto c = db_fs_copy(path + companion, t.file(std::string("copy") + companion));
    EXPECT_TRUE(c.ok()) << c.error();
  }
  EXPECT_TRUE(holds_lock(::getpid(), file));
  EXPECT_TRUE(holds_lock(::getpid(), index));

  auto py = dbtest::run_python(
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
      "c.execute(\"INSERT INTO information VALUES ('marker', 'python')\")\n"
      "c.commit()\n"
      "c.close()\n",
      {path});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_TRUE(std::filesystem::exists(path + "-wal")) << "the other program took itself for the last user";
  EXPECT_EQ(inode_of(path + "-shm"), index);
  ASSERT_NO_FATAL_FAILURE(save(state, 21, 40));
  EXPECT_TRUE(holds_lock(::getpid(), file));
  held.value().close();
  kept_connections().close_file(path);

  EXPECT_EQ(dbtest::sqlite3(path, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems; "
                                  "SELECT value FROM information WHERE name = 'marker';"),
            "ok\n40\npython\n");
  EXPECT_EQ(dbtest::sqlite3(t.file("backup.db"), "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"), "ok\n20\n");
  EXPECT_EQ(fileio::parked_descriptors(), 0u);
}

// While a command (or a run) has the project open, nothing writes into it, moves or removes it or
// its companions: each command says so and the database goes on intact. Once no command uses it,
// the same commands close the connections kept idle and do what they are asked.
TEST_F(DbOpenProject, WritesMovesAndRemovesWaitForItToBeClosed) {
  const std::string sub = t.file("sub"), project = sub + "/project.db";
  state.current_path.lock().value().get() = project;
  ASSERT_NO_FATAL_FAILURE(save(state, 1, 3));
  dbtest::write_file(t.file("other.db"), "other");
  auto held = get_conn(state);
  ASSERT_TRUE(held.ok()) << held.error();
  const std::string main_text =
      " is a database this application has open; it is left as it is until the application has closed it (open "
      "another project database, or let the workflow run that uses it end)";
  auto companion_text = [&](const std::string& p) {
    return p + " belongs to the database " + project +
           ", which this application has open; it is left as it is until the application has closed that database";
  };
  auto error_of = [](const auto& r) { return r.ok() ? std::string("(done)") : r.error(); };
  const std::pair<std::string, std::string> cases[] = {
      {"write file: " + project + main_text, error_of(db_write_file(project, "x"))},
      {"write file: " + companion_text(project + "-wal"), error_of(db_write_file(project + "-wal", "x"))},
      {"copy: " + project + main_text, error_of(db_fs_copy(t.file("other.db"), project))},
      {"move: " + project + main_text, error_of(db_fs_move(state, project, t.file("moved.db")))},
      {"move: " + project + main_text, error_of(db_fs_move(state, t.file("other.db"), project))},
      {"rename: " + companion_text(project + "-shm"), error_of(db_fs_rename(state, project + "-shm", t.file("x-shm")))},
      {"rm: " + project + main_text, error_of(db_fs_delete(project))},
      {"rm: " + companion_text(project + "-wal"), error_of(db_fs_delete(project + "-wal"))},
      {"rmdir: " + project + main_text, error_of(db_fs_delete(sub))},
  };
  for (const auto& [want, got] : cases) EXPECT_EQ(got, want);
  // A link to the folder is removed as a link, as `rm` removes it: the project stays.
  std::filesystem::create_directory_symlink(sub, t.file("link-to-sub"));
  auto unlinked = db_fs_delete(t.file("link-to-sub/"));
  EXPECT_TRUE(unlinked.ok()) << unlinked.error();
  EXPECT_FALSE(std::filesystem::exists(t.file("link-to-sub")));
  ASSERT_TRUE(held.value().exec("INSERT INTO information VALUES ('marker', 'after')").ok());
  held.value().close();

  auto moved = db_fs_move(state, project, t.file("moved.db"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_FALSE(std::filesystem::exists(project + "-wal"));
  EXPECT_EQ(dbtest::sqlite3(t.file("moved.db"), "PRAGMA integrity_check; SELECT COUNT(*) FROM systems; "
                                                "SELECT value FROM information WHERE name = 'marker';"),
            "ok\n3\nafter\n");
}

// Another program writes into the log after our last emptying and keeps the file open: once the
// file is quiet, the log is emptied all the same and this process lets go of the file.
TEST_F(DbOpenProject, ALogAnotherProgramWroteIsEmptiedAndTheFileLetGo) {
  ASSERT_NO_FATAL_FAILURE(save(state, 1, 10));
  std::unique_ptr<Peer> writer;
  {
    auto held = get_conn(state);  // a command still under way
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") == 0; }));  // our own emptying
    writer = std::make_unique<Peer>(kWriteOnceAndStay, path, t.file("written"));
    ASSERT_TRUE(writer->ready());
    ASSERT_GT(size_of(path + "-wal"), 0);
  }
  const auto quiet_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") == 0 && !dbtest::holds_descriptor(::getpid(), path); },
                               std::chrono::seconds(20)))
      << "log " << size_of(path + "-wal") << " bytes";
  std::printf("  emptied and let go %.2f s after the last command\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_since).count());
  EXPECT_EQ(writer->finish(), 0);
  EXPECT_EQ(dbtest::sqlite3(path, "SELECT COUNT(*) FROM systems; SELECT value FROM information WHERE name = 'marker';"),
            "10\npython\n");
}

// A reader of another program holds a read transaction from before our saves, so the log cannot
// be emptied: our connections are closed all the same once the bound has passed, and when the
// reader ends, it is the last program to close and takes the log with it.
TEST_F(DbOpenProject, AReaderHoldingTheLogDoesNotKeepTheFileOpen) {
  ASSERT_NO_FATAL_FAILURE(save(state, 1, 1));
  Peer reader(kHoldARead, path, t.file("reading"));
  ASSERT_TRUE(reader.ready());
  ASSERT_NO_FATAL_FAILURE(save(state, 2, 31));
  const auto quiet_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(dbtest::wait_for([&] { return !dbtest::holds_descriptor(::getpid(), path); }, std::chrono::seconds(30)));
  const double let_go = std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_since).count();
  EXPECT_GT(size_of(path + "-wal"), 0) << "the reader no longer held the log: the check proves nothing";
  std::printf("  let go %.2f s after the last command, the log at %lld bytes\n", let_go,
              static_cast<long long>(size_of(path + "-wal")));
  EXPECT_EQ(reader.finish(), 0);
  EXPECT_TRUE(dbtest::wait_for([&] { return size_of(path + "-wal") <= 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(dbtest::sqlite3(path, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"), "ok\n31\n");
}

// vemro-cli killed (SIGKILL) at each step of its work on the project's folder: a structure save,
// a db_write_file over a file beside the project, a db_fs_copy of the open project, and the
// background emptying of the log. The child stops itself just before the chosen call (a
// preloaded library raises SIGSTOP there), so the kill lands exactly at that step. Afterwards
// the project opens in the sqlite3 program, intact, with every acknowledged row; the next
// vemro-cli start, saving and doing the same once more, leaves nothing in the folder but the files.
enum class Work { Save, WriteFile, CopyProject, EmptyLog };

struct Step {
  const char* name;
  Work work;
  const char* stop_at;  // "<call> <pattern> <n>", see stop_at_preload.c
};

// Whether the process is stopped (state T).
bool stopped(pid_t pid) { return proctest::proc_stat("/proc/" + std::to_string(pid)).state == 'T'; }

class DbKilledSteps : public ::testing::Test {
 protected:
  std::string line(int id, Work w) const {
    const std::string n = std::to_string(id);
    switch (w) {
      case Work::WriteFile:
        return to_json_text(test::request(id, "db_write_file", {{"path", notes}, {"content", "notes " + n}}));
      case Work::CopyProject:
        return to_json_text(test::request(id, "db_fs_copy", {{"source", project}, {"destination", backup}}));
      default:
        return to_json_text(
            test::request(id, "db_save_structure", {{"structure", s}, {"name", "s-" + n}, {"projectId", "P"}}));
    }
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home.path()}, {"VEMRO_DB_PATH", project}}; }
  static std::string sqlite3(const std::string& file, const std::string& sql) {
    auto r = dbtest::run_process({"/usr/bin/sqlite3", file, sql});
    return r.out + r.err;
  }

  const Json s = structure();
  dbtest::TempDir home, folder;
  const std::string project = folder.file("project.db"), notes = folder.file("notes.txt"),
                    backup = folder.file("backup.db"), armed = home.file("armed");
};

TEST_F(DbKilledSteps, AKillAtEachStepLeavesTheProjectWholeAndNothingTheNextStartKeeps) {
  const Step steps[] = {
      {"save: before the log's first frame", Work::Save, "pwrite64 */project.db-wal 1"},
      {"save: between the log's frames", Work::Save, "pwrite64 */project.db-wal 3"},
      {"save: committed, before the reply", Work::Save, "write pipe:* 1"},
      {"write: filling the new file", Work::WriteFile, "write *(deleted) 1"},
      {"write: before the new file's sync", Work::WriteFile, "fsync *(deleted) 1"},
      {"write: before the new file gets its own name", Work::WriteFile, "linkat *.tmp-* 1"},
      {"write: named, before it takes the file's", Work::WriteFile, "renameat *.tmp-* 1"},
      {"copy: the project's pages into the copy", Work::CopyProject, "pwrite64 *.tmp-* 1"},
      {"copy: the copy before its sync", Work::CopyProject, "fsync *.tmp-* 1"},
      {"copy: synced, before it takes the file's name", Work::CopyProject, "renameat *.tmp-* 1"},
      {"emptying: copying the log into the file", Work::EmptyLog, "pwrite64 */project.db 1"},
      {"emptying: before the file's sync", Work::EmptyLog, "fdatasync */project.db 1"},
      {"emptying: before the log is cut", Work::EmptyLog, "ftruncate */project.db-wal 1"},
  };
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    int acknowledged = 0;
    for (const auto& e : dbtest::entries(folder.path())) std::filesystem::remove(folder.file(e));
    std::filesystem::remove(armed);
    // The project as an earlier session left it: 20 rows, closed.
    {
      test::CliSession cli(env());
      for (int i = 1; i <= 20; ++i) ASSERT_NE(cli.call(line(i, Work::Save)).find("\"ok\":true"), std::string::npos);
      ASSERT_EQ(cli.finish(), 0);
    }
    {
      auto with_stop = env();
      with_stop["LD_PRELOAD"] = std::string(VEMRO_BINARY_DIR) + "/tests/stop_at_preload.so";
      with_stop["VEMRO_STOP_AT"] = step.stop_at;
      with_stop["VEMRO_STOP_ARMED"] = armed;
      with_stop["ASAN_OPTIONS"] = asan;
      // Five saves leave the log short of the size at which it is copied while saves go on: the
      // first write into the file itself is an emptying of the log once the file is quiet, which
      // the stop cannot miss when it is armed before the saves.
      if (step.work == Work::EmptyLog) dbtest::write_file(armed, "");
      test::CliSession cli(with_stop);
      // On a slow machine the log can be emptied between two of these saves, and the emptying
      // armed before them stops the child there: the kill lands in the emptying all the same.
      // The saves answered are counted; the one under way then may or may not be committed.
      acknowledged = 0;
      for (int i = 21; i <= 25; ++i) {
        const std::string reply = cli.call(line(i, Work::Save));
        if (reply.find("\"ok\":true") == std::string::npos) {
          ASSERT_TRUE(step.work == Work::EmptyLog && stopped(cli.pid())) << reply;
          break;
        }
        ++acknowledged;
      }
      // The file the step replaces is there already (and this process has looked at the folder).
      if (step.work == Work::WriteFile || step.work == Work::CopyProject) {
        const std::string reply = cli.call(line(100, step.work));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
      }
      if (step.work != Work::EmptyLog) {
        dbtest::write_file(armed, "");
        cli.send(line(101, step.work));
      }
      ASSERT_TRUE(dbtest::wait_for([&] { return stopped(cli.pid()); }, std::chrono::seconds(10)))
          << "never reached " << step.stop_at;
      ASSERT_EQ(::kill(cli.pid(), SIGKILL), 0);
      cli.finish();
    }
    // The next start saves, does the same once more and ends.
    {
      test::CliSession cli(env());
      ASSERT_NE(cli.call(line(102, Work::Save)).find("\"ok\":true"), std::string::npos);
      if (step.work == Work::WriteFile || step.work == Work::CopyProject) {
        const std::string reply = cli.call(line(103, step.work));
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
      }
      ASSERT_EQ(cli.finish(), 0);
    }
    std::vector<std::string> files{"project.db"};
    if (step.work == Work::WriteFile) files = {"notes.txt", "project.db"};
    if (step.work == Work::CopyProject) files = {"backup.db", "project.db"};
    EXPECT_EQ(dbtest::entries(folder.path()), files);
    // The 20 rows before, those acknowledged, and the next start's; a killed save (or one under
    // way when the emptying stopped the child) may or may not have been committed.
    const std::string rows = sqlite3(project, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;");
    const int surely = 20 + acknowledged + 1;
    const bool one_more_maybe = step.work == Work::Save || acknowledged < 5;
    EXPECT_TRUE(rows == "ok\n" + std::to_string(surely) + "\n" ||
                (one_more_maybe && rows == "ok\n" + std::to_string(surely + 1) + "\n"))
        << rows << " with " << acknowledged << " saves acknowledged";
    if (step.work == Work::WriteFile) {
      EXPECT_EQ(dbtest::read_file(notes), "notes 103");
    }
    if (step.work == Work::CopyProject) {
      EXPECT_EQ(sqlite3(backup, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"),
                "ok\n" + std::to_string(surely) + "\n");
    }
  }
}

}  // namespace
}  // namespace vemro::db
