// A workflow run whose project database is replaced while it runs (another program copies the
// project, and the copy is moved over the file): the run's next save is refused, which ends the
// run; the run lets go of the old file before it writes its final word, so that word goes into
// the file now at the path without waiting, and the next command works on that file at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

std::string integrity(const std::string& path) {
  auto c = db::sqlite::Connection::open(path, db::sqlite::OpenMode::ReadOnly).value();
  return c.query_row<std::string>("PRAGMA integrity_check", [](db::sqlite::Statement& s) {
            return s.get<std::string>(0);
          }).value_or("(failed)");
}

TEST(WorkflowReplacedFile, ARunLetsGoOfTheReplacedFileBeforeItsLastWord) {
  Workspace ws;
  FakeBackend backend({{"a", -1.0}, {"b", -2.0}});
  backend.hold("b");
  CliSession cli(ws.env());
  std::string wf = create_workflow(cli, "replaced", graph_json({{"a", "vasp_relax"}, {"b", "vasp_relax"}}, {{"a", "b"}}));
  const std::string run_id =
      cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}).get<std::string>();
  ASSERT_TRUE(backend.wait_calls("b", 1));  // `a` has finished
  // Its success is committed with the run's next batch, which may come after `b` has started.
  ASSERT_TRUE(dbtest::wait_for([&] {
    const Json stored = loaded_run(ws.db(), run_id);
    const Json* a = node_run(stored, "a");
    return a && a->value("status", "") == "succeeded";
  })) << "the first node's success was never stored";

  // A copy of the project as it is now, made by another program, moved over the file.
  const std::string copy = ws.dir() + "/copy.db";
  auto backup = dbtest::run_process({"/usr/bin/sqlite3", ws.db(), ".backup " + copy});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  ASSERT_EQ(workflow_status(copy, wf), "running");
  ASSERT_EQ(::link(ws.db().c_str(), (ws.dir() + "/old-link.db").c_str()), 0);
  ASSERT_EQ(::rename(copy.c_str(), ws.db().c_str()), 0);

  backend.let_go("b");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Failed")) << cli.stderr_text();
  EXPECT_FALSE(cli.log_lines_with("was replaced or removed while open; the change was not written").empty())
      << cli.stderr_text();
  // The final word is in the file at the path, whose row holds this run.
  EXPECT_EQ(workflow_status(ws.db(), wf), "failed");
  EXPECT_EQ(read_text(ws.db(), "SELECT nexo_run_id FROM workflows WHERE id = ?1", wf), run_id);

  // The next command works on that file.
  const Json structure = {{"lattice", {{"matrix", {{3.6, 0, 0}, {0, 3.6, 0}, {0, 0, 3.6}}}}},
                          {"sites", {{{"species", {{{"element", "Cu"}, {"occu", 1.0}}}}, {"xyz", {0, 0, 0}}}}}};
  cli.ok("db_save_structure", {{"structure", structure}, {"name", "after"}, {"projectId", "P"}});
  EXPECT_EQ(read_text(ws.db(), "SELECT value FROM text_key_values WHERE key = 'label' AND value = ?1", "after"),
            "after");
  EXPECT_EQ(cli.finish(), 0);

  // The old file keeps what the run stored before the move, and nothing after it.
  const std::string old = ws.dir() + "/old-link.db";
  EXPECT_EQ(workflow_status(old, wf), "running");
  Json run = loaded_run(old, run_id);
  ASSERT_TRUE(node_run(run, "a"));
  EXPECT_EQ(node_run(run, "a")->value("status", ""), "succeeded");
  EXPECT_NE(node_run(run, "b")->value("status", ""), "succeeded");
  EXPECT_EQ(integrity(old), "ok");
  EXPECT_EQ(integrity(ws.db()), "ok");
}

}  // namespace
}  // namespace vemro::wftest
