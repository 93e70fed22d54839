// The project's file on every path, with vemro-cli and other programs (Python's sqlite3, a second
// vemro-cli) on the same project:
//   - while a workflow run holds it, db_new onto it, a move or rename of a folder holding it
//     (under any name) and the removal of a folder holding a hard link to it are refused before
//     anything changes, and the run ends with every node stored;
//   - while the application is idle, the same moves carry the current project along (the next
//     save lands in the moved file), and a folder holding a hard link to it goes whole;
//   - a copy goes through SQLite whether or not the application has the file open: it holds the
//     rows another program left in the log, and copies taken while two other programs save are
//     intact with every row acknowledged before them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "project_saves.hpp"
#include "sqlite_peer.hpp"
#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

namespace fs = std::filesystem;

const std::string kHeld =
    " is a database this application has open; it is left as it is until the application has closed it (open "
    "another project database, or let the workflow run that uses it end)";

// Every name under `dir`, relative and sorted: a file gone (or added) shows.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder of 20 files with a hard link to `project` two levels down.
void folder_with_a_link(const std::string& dir, const std::string& project) {
  for (int i = 0; i < 20; ++i) dbtest::write_file(dir + "/f" + std::to_string(i) + ".txt", "file");
  fs::create_directories(dir + "/deep/er");
  ASSERT_EQ(::link(project.c_str(), (dir + "/deep/er/project-link.db").c_str()), 0);
}

using dbtest::Peer;

// While a run holds the project, every command that would replace, move or remove its file, by
// whatever name, is refused and changes nothing; the run goes on and stores every node.
TEST(DbProjectMoves, WhileARunHoldsTheProjectNothingReplacesOrMovesIt) {
  Workspace ws;
  const std::string sub = ws.dir() + "/sub", project = sub + "/project.db", links = ws.dir() + "/links";
  auto env = ws.env();
  env["VEMRO_DB_PATH"] = project;
  FakeBackend backend({{"a", -1.0}, {"b", -2.0}, {"c", -3.0}});
  backend.hold("b");
  CliSession cli(env);
  cli.ok("db_save_structure", save_args("before"));
  const std::string wf = create_workflow(
      cli, "held", graph_json({{"a", "vasp_relax"}, {"b", "vasp_relax"}, {"c", "vasp_relax"}}, {{"a", "b"}, {"b", "c"}}));
  const std::string run_id =
      cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}).get<std::string>();
  ASSERT_TRUE(backend.wait_calls("b", 1));
  ASSERT_NO_FATAL_FAILURE(folder_with_a_link(links, project));
  dbtest::write_file(ws.dir() + "/notes.txt", "notes");
  ASSERT_EQ(::symlink(ws.dir().c_str(), (ws.dir() + "/via").c_str()), 0);
  const auto sub_before = tree(sub), links_before = tree(links);

  const std::string link = links + "/deep/er/project-link.db";
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"db_new onto it", "db_new", {{"path", project}}, "remove: " + project + kHeld},
      {"db_new onto it without the extension", "db_new", {{"path", sub + "/project"}}, "remove: " + project + kHeld},
      {"rename of its folder", "db_fs_rename", {{"oldPath", sub}, {"newPath", ws.dir() + "/sub2"}},
       "rename: " + project + kHeld},
      {"move of its folder with a trailing slash", "db_fs_move",
       {{"source", sub + "/"}, {"destination", ws.dir() + "/sub3"}}, "move: " + project + kHeld},
      {"move of its folder through a link", "db_fs_move",
       {{"source", ws.dir() + "/via/sub"}, {"destination", ws.dir() + "/sub4"}}, "move: " + project + kHeld},
      {"move of the file through a link", "db_fs_move",
       {{"source", ws.dir() + "/via/sub/project.db"}, {"destination", ws.dir() + "/moved.db"}},
       "move: " + ws.dir() + "/via/sub/project.db" + kHeld},
      {"removal of a folder holding a hard link", "db_fs_delete", {{"path", links}}, "rmdir: " + link + kHeld},
      {"removal of the hard link", "db_fs_delete", {{"path", link}}, "rm: " + link + kHeld},
      {"write through the hard link", "db_write_file", {{"path", link}, {"content", "x"}},
       "write file: " + link + kHeld},
      {"copy onto it", "db_fs_copy", {{"source", ws.dir() + "/notes.txt"}, {"destination", project}},
       "copy: " + project + kHeld},
  };
  for (const auto& c : cases) EXPECT_EQ(cli.error(c.cmd, c.args), c.error) << c.what;
  EXPECT_EQ(tree(sub), sub_before);
  EXPECT_EQ(tree(links), links_before);
  EXPECT_EQ(cli.ok("db_get_current")["path"], project);

  backend.let_go("b");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  const Json run = loaded_run(project, run_id);
  for (const char* node : {"a", "b", "c"}) {
    ASSERT_TRUE(node_run(run, node)) << node;
    EXPECT_EQ(node_run(run, node)->value("status", ""), "succeeded") << node;
  }
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(workflow_status(project, wf), "completed");
  EXPECT_EQ(sqlite3(project, "PRAGMA integrity_check; SELECT value FROM text_key_values WHERE key = 'label';"),
            "ok\nbefore\n");
}

// While no command or run holds the project, a rename of its folder, a move of the file and a
// move through a link to the folder above carry it along: db_get_current and last_db.txt name
// the new place, and the next save lands there (no new empty project at the old path). A folder
// holding a hard link to it goes whole.
TEST(DbProjectMoves, AnIdleMoveCarriesTheProjectAlong) {
  Workspace ws;
  const std::string sub = ws.dir() + "/sub", project = sub + "/project.db";
  auto env = ws.env();
  env["VEMRO_DB_PATH"] = project;
  ASSERT_EQ(::symlink(ws.dir().c_str(), (ws.dir() + "/via").c_str()), 0);
  CliSession cli(env);
  cli.ok("db_save_structure", save_args("s0"));
  struct Move {
    const char* cmd;
    Json args;
    std::string old_path, new_path;
  };
  const Move moves[] = {
      {"db_fs_rename", {{"oldPath", sub + "/"}, {"newPath", ws.dir() + "/renamed"}}, project,
       ws.dir() + "/renamed/project.db"},
      {"db_fs_move", {{"source", ws.dir() + "/renamed/project.db"}, {"destination", ws.dir() + "/moved.db"}},
       ws.dir() + "/renamed/project.db", ws.dir() + "/moved.db"},
      {"db_fs_move", {{"source", ws.dir() + "/via/moved.db"}, {"destination", ws.dir() + "/final.db"}},
       ws.dir() + "/moved.db", ws.dir() + "/final.db"},
  };
  int saved = 1;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.new_path);
    cli.ok(m.cmd, m.args);
    EXPECT_EQ(cli.ok("db_get_current")["path"], m.new_path);
    EXPECT_EQ(dbtest::read_file(ws.dir() + "/.vemro/last_db.txt"), m.new_path);
    cli.ok("db_save_structure", save_args("s" + std::to_string(saved++)));
    EXPECT_FALSE(fs::exists(m.old_path));
    EXPECT_EQ(sqlite3(m.new_path, "SELECT COUNT(*) FROM systems;"), std::to_string(saved) + "\n");
  }
  const std::string current = moves[2].new_path, links = ws.dir() + "/links";
  ASSERT_NO_FATAL_FAILURE(folder_with_a_link(links, current));
  auto deleted = cli.call("db_fs_delete", {{"path", links}});
  EXPECT_TRUE(deleted["ok"].get<bool>()) << to_json_text(deleted);
  EXPECT_FALSE(fs::exists(links));
  cli.ok("db_save_structure", save_args("last"));
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(sqlite3(current, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"), "ok\n5\n");
}

// Once the application has let go of the project, another program commits rows into its log
// and keeps its connection: a copy holds them.
TEST(DbProjectMoves, AnIdleCopyHoldsWhatAnotherProgramLeftInTheLog) {
  Workspace ws;
  CliSession cli(ws.env());
  for (int i = 0; i < 3; ++i) cli.ok("db_save_structure", save_args("s" + std::to_string(i)));
  ASSERT_TRUE(dbtest::wait_for([&] { return !dbtest::holds_descriptor(cli.pid(), ws.db()); }));
  Peer peer(dbtest::kHoldRowsInTheLog, ws.db(), ws.dir() + "/committed");
  ASSERT_TRUE(peer.ready());
  ASSERT_GT(fs::file_size(ws.db() + "-wal"), 0u);
  const std::string copy = ws.dir() + "/copy.db";
  cli.ok("db_fs_copy", {{"source", ws.db()}, {"destination", copy}});
  EXPECT_EQ(sqlite3(copy, "PRAGMA integrity_check; SELECT COUNT(*) FROM peer_rows; SELECT COUNT(*) FROM systems;"),
            "ok\n50\n3\n");
  for (const auto& e : dbtest::entries(ws.dir())) EXPECT_EQ(e.find(".tmp-"), std::string::npos) << e;
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(cli.finish(), 0);
}

constexpr const char* kSaveUntilStopped = R"py(
import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("CREATE TABLE IF NOT EXISTS peer_rows (n INTEGER, pad BLOB)")
c.execute("INSERT INTO peer_rows SELECT -1, randomblob(50000) FROM (WITH RECURSIVE k(i) AS "
          "(SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) SELECT i FROM k)")
c.commit()
open(sys.argv[2], "w").close()
n = 0
while not os.path.exists(sys.argv[2] + ".stop"):
    c.execute("INSERT INTO peer_rows VALUES (?, randomblob(2000))", (n,))
    c.commit()
    n += 1
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(n))
    os.replace(sys.argv[2] + ".tmp", sys.argv[2] + ".count")
c.close()
)py";

// Copies taken while a second vemro-cli and Python save into the project: each is intact and
// holds every row the two had acknowledged before it began.
TEST(DbProjectMoves, CopiesDuringSavesOfOtherProgramsHoldEveryAcknowledgedRow) {
  Workspace ws;
  const std::string marker = ws.dir() + "/py";
  CliSession copier(ws.env());
  copier.ok("db_save_structure", save_args("first"));
  Peer python(kSaveUntilStopped, ws.db(), marker);
  ASSERT_TRUE(python.ready());
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    CliSession other(ws.env());
    for (int i = 0; !stop.load(); ++i) {
      Json r = other.call("db_save_structure", save_args("v" + std::to_string(i)));
      if (!r["ok"].get<bool>()) {
        ADD_FAILURE() << to_json_text(r);
        break;
      }
      acknowledged.fetch_add(1);
    }
    other.finish();
  });
  // The savers stop however the test ends, a failed assertion included: the thread is joined and
  // Python told to close the file, before the peer's destructor waits for it.
  struct StopSavers {
    std::function<void()> now;
    ~StopSavers() { now(); }
  } stop_savers{[&] {
    stop.store(true);
    if (saver.joinable()) saver.join();
    dbtest::write_file(marker + ".stop", "");
  }};
  auto python_count = [&] {
    std::string n = dbtest::read_file(marker + ".count");
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(dbtest::wait_for([&] { return acknowledged.load() > 5 && python_count() > 5; }));
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const int vemro_rows = acknowledged.load() + 1, python_rows = python_count();
    const std::string copy = ws.dir() + "/copy" + std::to_string(k) + ".db";
    copier.ok("db_fs_copy", {{"source", ws.db()}, {"destination", copy}});
    const std::string got = sqlite3(copy,
                                    "PRAGMA integrity_check; SELECT COUNT(*) FROM systems; "
                                    "SELECT COUNT(*) FROM peer_rows WHERE n >= 0;");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(got.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << got;
    EXPECT_EQ(lines[0], "ok");
    EXPECT_GE(std::stoi(lines[1]), vemro_rows);
    EXPECT_GE(std::stoi(lines[2]), python_rows);
  }
  stop_savers.now();
  EXPECT_EQ(python.finish(), 0);
  EXPECT_EQ(copier.finish(), 0);
  EXPECT_EQ(sqlite3(ws.db(), "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace vemro::wftest
