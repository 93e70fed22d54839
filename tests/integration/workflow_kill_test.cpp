// A process killed in the middle of a run leaves a sound database, and a resume in a new process
// completes the run without running a completed node again.
#include <gtest/gtest.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

TEST(WorkflowKill, SigkillMidRunThenResumeCompletes) {
  Workspace ws;
  FakeBackend backend({{"relax", -5.0}, {"static", -5.5}});
  backend.hold("static");
  std::string wf, run_id;
  const std::string graph = graph_json({{"relax", "vasp_relax"}, {"static", "vasp_static"}, {"cmp", "energy_compare"}},
                                       {{"relax", "static"}, {"static", "cmp"}});
  {
    CliSession cli(ws.env());
    wf = create_workflow(cli, "killed", graph);
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                 .get<std::string>();
    // "static" is called only once "relax" has succeeded and been stored.
    ASSERT_TRUE(backend.wait_calls("static", 1)) << cli.stderr_text();
    cli.kill_now();
  }

  {
    auto conn = db::sqlite::Connection::open(ws.db());
    ASSERT_TRUE(conn.ok());
    auto check = conn->query_row<std::string>(
        "PRAGMA integrity_check", [](db::sqlite::Statement& st) { return st.get<std::string>(0); });
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check.value(), "ok");
  }
  // The killed run is left as it was: running, with its call in flight.
  EXPECT_EQ(workflow_status(ws.db(), wf), "running");
  Json before = stored_run(ws.db(), wf);
  EXPECT_EQ(node_run(before, "relax")->value("status", ""), "succeeded");
  EXPECT_EQ(node_run(before, "static")->value("status", ""), "running");
  const std::string relax_started = node_run(before, "relax")->value("started_at", "");

  backend.let_go("static");
  CliSession cli(ws.env());
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(backend.calls("relax"), 1);
  EXPECT_EQ(backend.calls("static"), 2);
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  Json after = stored_run(ws.db(), wf);
  EXPECT_EQ(after.value("status", ""), "succeeded");
  const Json* relax = node_run(after, "relax");
  EXPECT_EQ((*relax)["attempts"].size(), 1u);
  EXPECT_EQ(relax->value("started_at", ""), relax_started);
  EXPECT_EQ((*node_run(after, "static"))["attempts"].size(), 2u);
  EXPECT_EQ((*node_run(after, "cmp"))["outputs"].value("lowest_step", ""), "static");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::wftest
