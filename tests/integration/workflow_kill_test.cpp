// A process killed in the middle of a run leaves a sound database, and a resume in a new process
// completes the run without running a completed node again.
#include <gtest/gtest.h>

#include <random>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

std::string integrity(const std::string& db_path) {
  auto conn = db::sqlite::Connection::open(db_path);
  if (!conn.ok()) return conn.error();
  auto check = conn->query_row<std::string>("PRAGMA integrity_check",
                                            [](db::sqlite::Statement& st) { return st.get<std::string>(0); });
  return check.ok() ? check.value() : check.error();
}

// The ids of the steps whose "completed" event the session wrote.
std::set<std::string> completed_steps(CliSession& cli, const std::string& wf) {
  std::set<std::string> out;
  for (const auto& p : cli.event_payloads("workflow-event-" + wf)) {
    auto v = parse_json(p);
    if (v.ok() && v->value("type", "") == "step_status" && v->value("status", "") == "completed")
      out.insert(v->value("step_id", ""));
  }
  return out;
}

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
    // Killed while "static" runs: "relax" has succeeded and "static" has started, and both were
    // reported, so both are stored.
    ASSERT_TRUE(backend.wait_calls("static", 1)) << cli.stderr_text();
    const std::string name = "workflow-event-" + wf;
    ASSERT_TRUE(cli.wait_event(name, R"({"type":"step_status","step_id":"relax","status":"completed"})"));
    ASSERT_TRUE(cli.wait_event(name, R"({"type":"step_status","step_id":"static","status":"running"})"));
    cli.kill_now();
  }

  EXPECT_EQ(integrity(ws.db()), "ok");
  // The killed run is left as it was: running, with its call in flight.
  EXPECT_EQ(workflow_status(ws.db(), wf), "running");
  Json before = loaded_run(ws.db(), run_id);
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
  // The interrupted call's attempt ends cancelled; the resume's own call succeeded.
  const Json& static_attempts = (*node_run(after, "static"))["attempts"];
  ASSERT_EQ(static_attempts.size(), 2u);
  EXPECT_EQ(static_attempts[0].value("status", ""), "cancelled");
  EXPECT_EQ(static_attempts[1].value("status", ""), "succeeded");
  EXPECT_EQ((*node_run(after, "cmp"))["outputs"].value("lowest_step", ""), "static");
  EXPECT_EQ(cli.finish(), 0);
}

// A 200-node run (a structure, then four chains of back-end steps, up to four calls in flight)
// killed at points spread over its course. Whatever the moment, every step whose "completed"
// event went out is stored as succeeded with its outputs, and a resume in a new process runs
// only the rest.
TEST(WorkflowKill, KilledAtAnyPointTheResumeRepeatsNoCompletedStep) {
  std::vector<GraphNode> nodes{{"s", "structure_input", {{"structure_json", {{"sites", Json::array()}}}}}};
  std::vector<std::pair<std::string, std::string>> edges;
  for (int chain = 0; chain < 4; ++chain) {
    std::string prev = "s";
    for (int i = 0; i < (chain < 3 ? 50 : 49); ++i) {
      std::string id = "c" + std::to_string(chain) + "-" + std::to_string(i);
      nodes.push_back({id, "vasp_static"});
      edges.emplace_back(prev, id);
      prev = id;
    }
  }
  ASSERT_EQ(nodes.size(), 200u);
  const std::string graph = graph_json(nodes, edges);

  // Completed steps to see before the kill, and a further random delay of up to 3 ms, so that
  // the kill falls anywhere: between commits, inside one, or while the events go out.
  std::mt19937 rng(20261213);
  for (int kill_after : {0, 1, 20, 77, 150, 199}) {
    SCOPED_TRACE("kill after " + std::to_string(kill_after) + " completed steps");
    Workspace ws;
    FakeBackend backend({});
    std::string wf, run_id;
    std::set<std::string> seen;
    {
      CliSession cli(ws.env());
      wf = create_workflow(cli, "big", graph);
      run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                   .get<std::string>();
      ASSERT_TRUE(cli.wait_lines_with(R"("status":"completed")", size_t(kill_after))) << cli.stderr_text();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      cli.kill_now();
      cli.join_readers();
      seen = completed_steps(cli, wf);
    }
    ASSERT_GE(seen.size(), size_t(kill_after));

    EXPECT_EQ(integrity(ws.db()), "ok");
    Json killed = loaded_run(ws.db(), run_id);
    ASSERT_TRUE(killed.is_object());
    std::map<std::string, std::string> started;
    for (const auto& id : seen) {
      const Json* n = node_run(killed, id);
      ASSERT_TRUE(n) << id;
      EXPECT_EQ(n->value("status", ""), "succeeded") << id;
      EXPECT_TRUE(n->contains("outputs") && (*n)["outputs"].is_object()) << id;
      started[id] = n->value("started_at", "");
    }
    std::map<std::string, int> calls_before;
    for (const auto& n : nodes) calls_before[n.id] = backend.calls(n.id);

    CliSession cli(ws.env());
    EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}), run_id);
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
    EXPECT_EQ(cli.finish(), 0);

    EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
    // The ended run's record is whole in its workflow row.
    Json after = stored_run(ws.db(), wf);
    EXPECT_EQ(after.value("status", ""), "succeeded");
    ASSERT_EQ(after["node_runs"].size(), 200u);
    for (const auto& n : after["node_runs"]) EXPECT_EQ(n.value("status", ""), "succeeded") << n.value("node_id", "");
    for (const auto& id : seen) {
      if (id == "s") continue;
      EXPECT_EQ(backend.calls(id), calls_before[id]) << id << " ran again";
      EXPECT_EQ(node_run(after, id)->value("started_at", ""), started[id]) << id;
    }
    EXPECT_EQ(integrity(ws.db()), "ok");
  }
}

}  // namespace
}  // namespace vemro::wftest
