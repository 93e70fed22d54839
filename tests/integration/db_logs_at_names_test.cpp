// A log at a name belongs to the file it was written for. SQLite reads a write-ahead log (or a
// journal with its header written) that lies beside a name as the log of whatever file it finds
// at that name, and writes its pages into it. A program killed with rows still in its log leaves
// it beside its file: here a vemro-cli stopped and killed while it empties its log, Python's
// sqlite3 killed with 50 committed rows in its log, and Python's sqlite3 killed in a write too
// large for its cache, with its journal beside the file. Every command that puts a file at that
// name (db_fs_move, db_fs_rename, db_fs_copy, db_save_as, db_new) or removes the file there
// (db_fs_delete):
//   - is refused while that program still holds the file, and nothing changes;
//   - once it is dead, takes the log away with the old file: the file put there holds every row
//     of its own and none of the dead file's, and after a deletion a file copied to the name
//     holds its own rows;
//   - fails with nothing changed where it cannot give the name its file (a move from another
//     file system), the log still beside the old file;
//   - leaves a file that only has such a name alone, while an empty log goes with the old file.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process_test_support.hpp"
#include "project_saves.hpp"
#include "sqlite_peer.hpp"
#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

namespace fs = std::filesystem;

// The program that leaves its log beside D/old.db.
enum class Leaver { kVemroCli, kPythonLog, kPythonJournal };

// The files of the name in the folder (hidden ones of its name too), each with its size: a
// change, a file left behind or one missing shows.
std::vector<std::string> files_of_name(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : dbtest::entries(dir))
    if (e.starts_with("old.db") || e.starts_with(".old.db"))
      out.push_back(e + " " + std::to_string(fs::file_size(dir + "/" + e)));
  return out;
}

// What the file at the name holds as another program reads it: its integrity, the ids of its
// structures, and the tables only the dead programs made.
std::string content(const std::string& db) {
  return sqlite3(db, "PRAGMA integrity_check; SELECT group_concat(unique_id) FROM systems; "
                     "SELECT name FROM sqlite_master WHERE name IN ('peer_rows', 'dead_rows');");
}

std::map<std::string, std::string> env_of(const std::string& home, const std::string& db) {
  return {{"HOME", home}, {"VEMRO_DB_PATH", db}};
}

// A program on `db` that holds it with rows that only its log (or journal) has, until it is
// killed as a crash would end it.
class Holder {
 public:
  Holder(Leaver leaver, const std::string& db, const std::string& scratch) {
    const std::string ready = scratch + "/ready";
    if (leaver == Leaver::kPythonLog) peer_ = std::make_unique<dbtest::Peer>(dbtest::kHoldRowsInTheLog, db, ready);
    if (leaver == Leaver::kPythonJournal)
      peer_ = std::make_unique<dbtest::Peer>(dbtest::kHoldRowsInTheJournal, db, ready);
    if (leaver == Leaver::kVemroCli) start_cli(db, scratch);
  }
  // Whether it holds the file now.
  bool holding() const {
    if (peer_) return peer_->ready();
    return dbtest::wait_for([&] { return proctest::proc_stat("/proc/" + std::to_string(cli_->pid())).state == 'T'; });
  }
  void kill() {
    if (peer_) peer_->kill();
    if (cli_) cli_->kill_now();
  }

 private:
  // Three saves in one session, closed; then five more in a session stopped (by the preloaded
  // library) just before its first write into the file: the emptying of its log.
  void start_cli(const std::string& db, const std::string& scratch) {
    {
      CliSession first(env_of(scratch, db));
      for (int i = 0; i < 3; ++i) first.ok("db_save_structure", save_args("dead-" + std::to_string(i)));
      EXPECT_EQ(first.finish(), 0);
    }
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    auto env = env_of(scratch, db);
    env["LD_PRELOAD"] = std::string(VEMRO_BINARY_DIR) + "/tests/stop_at_preload.so";
    env["VEMRO_STOP_AT"] = "pwrite64 */old.db 1";
    env["VEMRO_STOP_ARMED"] = scratch + "/armed";
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    dbtest::write_file(scratch + "/armed", "");
    cli_ = std::make_unique<CliSession>(env);
    // On a slow machine the log may be emptied between two saves: the child stops there, and
    // the saves not yet read stay unread.
    for (int i = 3; i < 8; ++i)
      cli_->send(test::request(i, "db_save_structure", save_args("dead-" + std::to_string(i))));
  }

  std::unique_ptr<dbtest::Peer> peer_;
  std::unique_ptr<CliSession> cli_;
};

// A command that gives the name D/old.db a file, or removes the one there; the current project
// is D/other.db.
struct Command {
  const char* cmd;
  const char* step;  // the step word of its refusal
  Json args;
};

std::vector<Command> commands(const std::string& d) {
  const std::string old = d + "/old.db", other = d + "/other.db";
  return {
      {"db_fs_move", "move", {{"source", other}, {"destination", old}}},
      {"db_fs_rename", "rename", {{"oldPath", other}, {"newPath", old}}},
      {"db_fs_copy", "copy", {{"source", other}, {"destination", old}}},
      {"db_save_as", "copy", {{"path", old}}},
      {"db_new", "remove", {{"path", old}}},
      {"db_fs_delete", "rm", {{"path", old}}},
  };
}

std::string held_text(Leaver leaver, const std::string& db) {
  return db + " is a database that another program has open; it is left as it is until that program has closed it (" +
         (leaver == Leaver::kPythonJournal ? "its rollback journal stays" : "its write-ahead log and index stay") +
         " beside it while it is open)";
}

// A folder of its own on another file system, when /dev/shm is one: a move from there fails.
struct ElsewhereFolder {
  explicit ElsewhereFolder(const std::string& beside) {
    char tmpl[] = "/dev/shm/vemro-elsewhere-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    struct stat here {}, there {};
    if (::stat(beside.c_str(), &here) == 0 && ::stat(tmpl, &there) == 0 && here.st_dev != there.st_dev)
      path = tmpl;
    else
      fs::remove_all(tmpl);
  }
  ~ElsewhereFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;  // empty when there is none
};

class DbLogsAtNames : public ::testing::Test {
 protected:
  // A project of six structures of its own, closed: the file put at the name.
  void SetUp() override {
    CliSession cli(env_of(ws.dir(), mine));
    for (int i = 0; i < 6; ++i) cli.ok("db_save_structure", save_args("mine-" + std::to_string(i)));
    ASSERT_EQ(cli.finish(), 0);
    mine_ids = sqlite3(mine, "SELECT group_concat(unique_id) FROM systems;");
    ASSERT_EQ(std::count(mine_ids.begin(), mine_ids.end(), ','), 5) << mine_ids;
  }
  // A folder of its own for one case, with the closed project at other.db.
  std::string folder(const std::string& name) {
    const std::string d = ws.dir() + "/" + name;
    fs::create_directories(d);
    fs::copy_file(mine, d + "/other.db");
    return d;
  }

  Workspace ws;
  const std::string mine = ws.dir() + "/mine.db";
  std::string mine_ids;
};

class DbLogsOfKilledPrograms : public DbLogsAtNames, public ::testing::WithParamInterface<Leaver> {};

TEST_P(DbLogsOfKilledPrograms, GoWithTheFileTheyWereWrittenForAndWaitForTheProgramThatHoldsIt) {
  const Leaver leaver = GetParam();
  // While the program holds the file every command is refused, and nothing changes. Its log,
  // index or journal, once it is killed, is kept to be laid beside the name for each command.
  const std::string left = ws.dir() + "/left";
  fs::create_directories(left);
  {
    const std::string d = folder("held"), scratch = ws.dir() + "/scratch";
    fs::create_directories(scratch);
    Holder holder(leaver, d + "/old.db", scratch);
    ASSERT_TRUE(holder.holding());
    const auto before = files_of_name(d);
    CliSession cli(env_of(ws.dir(), d + "/other.db"));
    for (const auto& c : commands(d))
      EXPECT_EQ(cli.error(c.cmd, c.args), std::string(c.step) + ": " + held_text(leaver, d + "/old.db")) << c.cmd;
    EXPECT_EQ(files_of_name(d), before);
    EXPECT_EQ(cli.finish(), 0);
    holder.kill();
    for (const auto& e : dbtest::entries(d))
      if (e.starts_with("old.db")) fs::copy_file(d + "/" + e, left + "/" + e);
  }
  const std::string log = leaver == Leaver::kPythonJournal ? "/old.db-journal" : "/old.db-wal";
  ASSERT_TRUE(fs::exists(left + log) && fs::file_size(left + log) > 0);

  // Once it is dead, each command takes the log away with the old file.
  ElsewhereFolder elsewhere(ws.dir());
  for (size_t i = 0; i < commands("").size(); ++i) {
    const std::string d = folder(commands("")[i].cmd), old = d + "/old.db";
    const Command c = commands(d)[i];
    SCOPED_TRACE(c.cmd);
    for (const auto& e : dbtest::entries(left)) fs::copy_file(left + "/" + e, d + "/" + e);
    CliSession cli(env_of(ws.dir(), d + "/other.db"));
    if (!elsewhere.path.empty() && (c.step == std::string("move") || c.step == std::string("rename"))) {
      // A rename that the system refuses changes nothing: the log is still beside its file.
      const auto before = files_of_name(d);
      Json from_elsewhere = c.args;
      from_elsewhere[c.args.contains("source") ? "source" : "oldPath"] = elsewhere.path + "/other.db";
      fs::copy_file(mine, elsewhere.path + "/other.db", fs::copy_options::overwrite_existing);
      EXPECT_EQ(cli.error(c.cmd, from_elsewhere), std::string(c.step) + ": Invalid cross-device link (os error 18)");
      EXPECT_EQ(files_of_name(d), before);
    }
    cli.ok(c.cmd, c.args);
    EXPECT_EQ(cli.finish(), 0);
    // Nothing of the old file is left beside the name: neither its log nor a hidden copy of it.
    const auto files = files_of_name(d);
    if (c.step == std::string("rm")) {
      EXPECT_EQ(files, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(files.size() == 1 && files[0].starts_with("old.db ")) << ::testing::PrintToString(files);
    }
    EXPECT_EQ(fs::exists(d + "/other.db"), c.step != std::string("move") && c.step != std::string("rename"));
    // A file copied to the name after a deletion holds its own rows, as the file a command put
    // there does; a new project holds none.
    if (c.step == std::string("rm")) fs::copy_file(mine, old);
    EXPECT_EQ(content(old), "ok\n" + (c.step == std::string("remove") ? "\n" : mine_ids));
  }
}

INSTANTIATE_TEST_SUITE_P(Leavers, DbLogsOfKilledPrograms,
                         ::testing::Values(Leaver::kVemroCli, Leaver::kPythonLog, Leaver::kPythonJournal),
                         [](const ::testing::TestParamInfo<Leaver>& info) {
                           switch (info.param) {
                             case Leaver::kVemroCli: return std::string("KilledVemroCli");
                             case Leaver::kPythonLog: return std::string("KilledPythonWithRowsInItsLog");
                             case Leaver::kPythonJournal: return std::string("KilledPythonWithItsJournal");
                           }
                           return std::string();
                         });

// SQLite's files are told by their header: a file that only has the name of a log, an index or
// a journal is someone else's and stays where it is, as does a journal whose header was zeroed
// (SQLite no longer plays it back). A log that is empty and an index cut short, as SQLite leaves
// them, still belong to the old file and go with it. (db_new and db_save_as open the file at the
// name themselves, and SQLite then handles what lies beside it as it does for any open.)
TEST_F(DbLogsAtNames, FilesThatOnlyHaveALogsNameStayAndAnEmptyLogGoes) {
  struct Beside {
    const char* suffix;
    std::string bytes;
    bool stays;
  };
  const std::vector<std::vector<Beside>> cases = {
      {{"-wal", "", false}, {"-shm", std::string(3, '\0'), false}},
      {{"-wal", "notes of mine\n", true},
       {"-shm", "an index of mine\n", true},
       {"-journal", std::string(512, '\0'), true}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    for (size_t i = 0; i < commands("").size(); ++i) {
      const std::string cmd = commands("")[i].cmd;
      if (cmd == "db_new" || cmd == "db_save_as") continue;
      const std::string d = folder(cmd + "-" + std::to_string(n)), old = d + "/old.db";
      const Command c = commands(d)[i];
      SCOPED_TRACE(c.cmd + std::string(" case ") + std::to_string(n));
      fs::copy_file(mine, old);
      for (const auto& b : cases[n]) dbtest::write_file(old + b.suffix, b.bytes);
      CliSession cli(env_of(ws.dir(), d + "/other.db"));
      cli.ok(c.cmd, c.args);
      EXPECT_EQ(cli.finish(), 0);
      for (const auto& b : cases[n]) {
        EXPECT_EQ(fs::exists(old + b.suffix), b.stays) << b.suffix;
        if (b.stays) {
          EXPECT_EQ(dbtest::read_file(old + b.suffix), b.bytes) << b.suffix;
        }
      }
      for (const auto& e : dbtest::entries(d)) EXPECT_FALSE(e.starts_with(".")) << e;
    }
  }
}

}  // namespace
}  // namespace vemro::wftest
