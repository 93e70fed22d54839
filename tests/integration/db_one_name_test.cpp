// One database file under one name, with vemro-cli and another program (Python's sqlite3) on the
// same project. SQLite keeps a file's log and index beside the name it was opened under, so a
// file with two names (a hard link) could get two logs, and a file renamed alone leaves its log
// behind:
//   - during a run, the project opened or saved under another of its names goes on through the
//     name the run has open: every save lands, every node is stored, the file stays intact;
//   - a copy by a name without a log reads the log another program keeps beside the other name;
//   - an idle move takes the log and index along, and is refused while another program has the
//     file open (that program's log would stay behind);
//   - "." and ".." at the end of a path are refused where something would be removed or moved.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project_saves.hpp"
#include "sqlite_peer.hpp"
#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

namespace fs = std::filesystem;

// The logs, indexes and journals in the folder.
std::vector<std::string> companions(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : dbtest::entries(dir))
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (e.ends_with(suffix)) out.push_back(e);
  return out;
}

// Every name under `dir`, relative and sorted, with each file's size: a change shows.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() +
                  (e.is_regular_file() ? " " + std::to_string(e.file_size()) : std::string("/")));
  std::sort(out.begin(), out.end());
  return out;
}

// Three structures saved, then the application idle: it has let go of the file.
void save_three_and_let_go(CliSession& cli, const std::string& project) {
  for (int i = 0; i < 3; ++i) cli.ok("db_save_structure", save_args("s" + std::to_string(i)));
  ASSERT_TRUE(dbtest::wait_for([&] { return !dbtest::holds_descriptor(cli.pid(), project); }));
}

// During a 40-node run on the project, db_open of a hard link to it, or db_save_as onto that
// link (the same file, so nothing is copied), makes the link current; the saves after it go
// through the name the run has open, so the file keeps one log: all 30 land, the run stores
// every node, and the file is intact. Nothing is left beside either name once vemro-cli ends.
TEST(DbOneName, ASwitchToAHardLinkDuringARunKeepsOneLog) {
  for (const char* switch_cmd : {"db_open", "db_save_as"}) {
    SCOPED_TRACE(switch_cmd);
    Workspace ws;
    const std::string hard = ws.dir() + "/hard.db";
    std::map<std::string, double> energies;
    std::vector<GraphNode> nodes;
    for (int i = 0; i < 40; ++i) {
      const std::string id = "n" + std::to_string(i);
      energies[id] = -1.0 - i;
      nodes.push_back({id, "vasp_relax"});
    }
    FakeBackend backend(energies);
    for (const auto& n : nodes) backend.hold(n.id);
    CliSession cli(ws.env());
    cli.ok("db_save_structure", save_args("before"));
    ASSERT_EQ(::link(ws.db().c_str(), hard.c_str()), 0);
    const std::string wf = create_workflow(cli, "forty", graph_json(nodes, {}));
    const std::string run_id =
        cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}).get<std::string>();
    ASSERT_TRUE(backend.wait_calls("n0", 1));

    EXPECT_EQ(cli.ok(switch_cmd, {{"path", hard}})["path"], hard);
    // Nodes finish (and the run commits) between the saves.
    for (int i = 0; i < 40; ++i) {
      backend.let_go(nodes[static_cast<size_t>(i)].id);
      if (i < 30) {
        Json r = cli.call("db_save_structure", save_args("s" + std::to_string(i)));
        EXPECT_TRUE(r["ok"].get<bool>()) << to_json_text(r);
      }
    }
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
    for (const auto& c : companions(ws.dir())) EXPECT_FALSE(c.starts_with("hard.db")) << "a second log: " << c;
    EXPECT_EQ(cli.ok("db_get_current")["path"], hard);
    EXPECT_EQ(cli.finish(), 0);

    EXPECT_EQ(sqlite3(ws.db(), "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"), "ok\n31\n");
    const Json run = loaded_run(hard, run_id);
    for (const auto& n : nodes) {
      ASSERT_TRUE(node_run(run, n.id)) << n.id;
      EXPECT_EQ(node_run(run, n.id)->value("status", ""), "succeeded") << n.id;
    }
    EXPECT_EQ(workflow_status(hard, wf), "completed");
    EXPECT_EQ(companions(ws.dir()), std::vector<std::string>{});
  }
}

// Idle, with another program holding 50 committed rows in the log beside the project's name: a
// copy by a hard link's name (no log beside it) reads them through the name whose log holds
// them, as a copy by the project's own name does, and leaves no log or index beside the link.
TEST(DbOneName, ACopyByAHardLinkHoldsTheRowsInTheOtherNamesLog) {
  Workspace ws;
  const std::string hard = ws.dir() + "/hard.db";
  CliSession cli(ws.env());
  ASSERT_NO_FATAL_FAILURE(save_three_and_let_go(cli, ws.db()));
  ASSERT_EQ(::link(ws.db().c_str(), hard.c_str()), 0);
  dbtest::Peer peer(dbtest::kHoldRowsInTheLog, ws.db(), ws.dir() + "/committed");
  ASSERT_TRUE(peer.ready());
  ASSERT_GT(fs::file_size(ws.db() + "-wal"), 0u);
  for (const std::string& source : {hard, ws.db()}) {
    SCOPED_TRACE(source);
    const std::string copy = ws.dir() + "/copy-of-" + fs::path(source).filename().string();
    cli.ok("db_fs_copy", {{"source", source}, {"destination", copy}});
    EXPECT_EQ(sqlite3(copy, "PRAGMA integrity_check; SELECT COUNT(*) FROM peer_rows; SELECT COUNT(*) FROM systems;"),
              "ok\n50\n3\n");
    EXPECT_EQ(companions(ws.dir()), (std::vector<std::string>{"project.db-shm", "project.db-wal"}));
  }
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(cli.finish(), 0);
}

// Idle, while another program has the project open with rows in its log: a move or rename of
// the file is refused and nothing moves (that program would go on writing into a log left at
// the old name). Once it has closed, the move goes, and the moved file holds every row of both.
// A program killed with rows in its log leaves log and index behind: a move writes the rows into
// the file first and moves it alone, whole.
TEST(DbOneName, AnIdleMoveTakesTheLogAlongAndWaitsForAnotherProgramToClose) {
  Workspace ws;
  const std::string moved = ws.dir() + "/moved.db";
  CliSession cli(ws.env());
  ASSERT_NO_FATAL_FAILURE(save_three_and_let_go(cli, ws.db()));
  {
    dbtest::Peer peer(dbtest::kHoldRowsInTheLog, ws.db(), ws.dir() + "/committed");
    ASSERT_TRUE(peer.ready());
    const auto before = tree(ws.dir());
    const std::string refusal = " is a database that another program has open; it is left where it is until that "
                                "program has closed it (its write-ahead log and index stay beside it while it is open)";
    EXPECT_EQ(cli.error("db_fs_move", {{"source", ws.db()}, {"destination", moved}}), "move: " + ws.db() + refusal);
    EXPECT_EQ(cli.error("db_fs_rename", {{"oldPath", ws.db()}, {"newPath", moved}}), "rename: " + ws.db() + refusal);
    EXPECT_EQ(tree(ws.dir()), before);
    EXPECT_EQ(cli.ok("db_get_current")["path"], ws.db());
    EXPECT_EQ(peer.finish(), 0);
  }
  cli.ok("db_fs_move", {{"source", ws.db()}, {"destination", moved}});
  EXPECT_EQ(cli.ok("db_get_current")["path"], moved);
  EXPECT_EQ(sqlite3(moved, "PRAGMA integrity_check; SELECT COUNT(*) FROM peer_rows; SELECT COUNT(*) FROM systems;"),
            "ok\n52\n3\n");

  // A crash: the killed program's 50 rows are only in the log.
  const std::string killed = ws.dir() + "/killed.db", after = ws.dir() + "/after-the-kill.db";
  {
    dbtest::Peer peer(dbtest::kHoldRowsInTheLog, killed, ws.dir() + "/committed-then-killed");
    ASSERT_TRUE(peer.ready());
    peer.kill();
  }
  ASSERT_GT(fs::file_size(killed + "-wal"), 0u);
  cli.ok("db_fs_rename", {{"oldPath", killed}, {"newPath", after}});
  EXPECT_FALSE(fs::exists(killed + "-wal"));
  EXPECT_FALSE(fs::exists(killed + "-shm"));
  EXPECT_EQ(sqlite3(after, "PRAGMA integrity_check; SELECT COUNT(*) FROM peer_rows;"), "ok\n50\n");
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(companions(ws.dir()), std::vector<std::string>{});
}

// A path whose last part is "." or ".." names a folder by another name: a removal, move or
// rename of it is refused before anything changes, as `rm` refuses it ("X/sub/.." would empty X
// and then fail to remove it).
TEST(DbOneName, DotAndDotDotAreNeverRemovedOrMoved) {
  Workspace ws;
  const std::string x = ws.dir() + "/X", y = ws.dir() + "/Y";
  fs::create_directories(x + "/sub");
  fs::create_directories(y);
  dbtest::write_file(x + "/a.txt", "a");
  dbtest::write_file(x + "/sub/b.txt", "b");
  CliSession cli(ws.env());
  cli.ok("db_save_structure", save_args("s"));
  const auto x_before = tree(x), y_before = tree(y);
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"db_fs_delete", {{"path", x + "/sub/.."}}, "rmdir: refusing to remove \".\" or \"..\": " + x + "/sub/.."},
      {"db_fs_delete", {{"path", x + "/sub/..//"}}, "rmdir: refusing to remove \".\" or \"..\": " + x + "/sub/..//"},
      {"db_fs_delete", {{"path", x + "/."}}, "rmdir: refusing to remove \".\" or \"..\": " + x + "/."},
      {"db_fs_delete", {{"path", x + "/sub/./"}}, "rmdir: refusing to remove \".\" or \"..\": " + x + "/sub/./"},
      {"db_fs_move", {{"source", x + "/sub/.."}, {"destination", y + "/z"}},
       "move: refusing to move \".\" or \"..\": " + x + "/sub/.."},
      {"db_fs_move", {{"source", x + "/a.txt"}, {"destination", y + "/.."}},
       "move: refusing to move \".\" or \"..\": " + y + "/.."},
      {"db_fs_rename", {{"oldPath", x + "/sub/."}, {"newPath", y + "/w"}},
       "rename: refusing to rename \".\" or \"..\": " + x + "/sub/."},
      {"db_fs_rename", {{"oldPath", ws.dir() + "/.."}, {"newPath", y + "/v"}},
       "rename: refusing to rename \".\" or \"..\": " + ws.dir() + "/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(cli.error(c.cmd, c.args), c.error) << to_json_text(c.args);
  EXPECT_EQ(tree(x), x_before);
  EXPECT_EQ(tree(y), y_before);
  EXPECT_TRUE(fs::exists(ws.db()));
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::wftest
