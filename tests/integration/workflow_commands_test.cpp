// Workflow runs end to end through vemro-cli on a real project database: run, pause, resume,
// the running check, the event relay and shut-down, with a fake back end on a loopback port.
#include <gtest/gtest.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

// Builds a one-site Cu structure on a cubic lattice with 3.6 on each axis, in the shape
// structure_input reads from structure_json; having a single site makes supercell atom counts easy
// to predict.
Json cubic_cu() {
  return Json{{"lattice", {{"matrix", {{3.6, 0, 0}, {0, 3.6, 0}, {0, 0, 3.6}}}}},
              {"sites", {{{"species", {{{"element", "Cu"}, {"occu", 1.0}}}}, {"abc", {0, 0, 0}}}}}};
}

// Builds the exact payload text expected on a workflow's event channel, and payloads are compared
// as text, so key order matters. A workflow_status event carries no step id, so `step` is ignored
// for that type; event_of("step_status", "sc", "running") gives
// {"type":"step_status","step_id":"sc","status":"running"}.
std::string event_of(const std::string& type, const std::string& step, const std::string& status) {
  if (type == "workflow_status") return R"({"type":"workflow_status","status":")" + status + "\"}";
  return R"({"type":"step_status","step_id":")" + step + R"(","status":")" + status + "\"}";
}

// The graph is a chain s -> sc -> cmp of native nodes only, so no back end is started and the
// steps cannot overlap, which fixes the order of their events.
TEST(WorkflowRun, NativeGraphRunsToCompletedWithStepsRunRecordAndOrderedEvents) {
  Workspace ws;
  CliSession cli(ws.env());
  std::string wf = create_workflow(
      cli, "native",
      graph_json({{"s", "structure_input", {{"structure_json", cubic_cu()}}},
                  {"sc", "supercell_gen", {{"scaling", "2 2 2"}}},
                  {"cmp", "energy_compare"}},
                 {{"s", "sc"}, {"sc", "cmp"}}));
  ASSERT_FALSE(wf.empty());

  // An empty config is enough here because no node calls the tool bridge.
  Json run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}});
  ASSERT_TRUE(run_id.is_string());
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  const std::string name = "workflow-event-" + wf;
  // Waiting for the last event first means the event list is complete before it is compared in
  // full below.
  ASSERT_TRUE(cli.wait_event(name, event_of("workflow_status", "", "completed")));

  // The run id returned by the command is the one logged at start, and the start is logged once.
  EXPECT_EQ(cli.log_lines_with("[WorkflowEngine] Started workflow " + wf + " (run_id: " + run_id.get<std::string>() + ")")
                .size(),
            1u);
  // Expected order: the workflow goes running, then each step in chain order goes running then
  // completed, then the workflow goes completed.
  std::vector<std::string> expected{event_of("workflow_status", "", "running")};
  for (const char* step : {"s", "sc", "cmp"}) {
    expected.push_back(event_of("step_status", step, "running"));
    expected.push_back(event_of("step_status", step, "completed"));
  }
  expected.push_back(event_of("workflow_status", "", "completed"));
  EXPECT_EQ(cli.event_payloads(name), expected);

  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  EXPECT_EQ(step_statuses(cli, wf), (std::map<std::string, std::string>{{"cmp", "completed"}, {"s", "completed"}, {"sc", "completed"}}));
  Json run = stored_run(ws.db(), wf);
  EXPECT_EQ(run.value("id", ""), run_id.get<std::string>());
  EXPECT_EQ(run.value("template_id", ""), wf);
  EXPECT_EQ(run.value("status", ""), "succeeded");
  // rfind(prefix, 0) == 0 is a starts-with test: the run directory lies under
  // /tmp/vemro_runs/<workflow id>/.
  EXPECT_EQ(run.value("run_dir", "").rfind("/tmp/vemro_runs/" + wf + "/", 0), 0u);
  const Json* sc = node_run(run, "sc");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->value("status", ""), "succeeded");
  EXPECT_EQ((*sc)["attempts"].size(), 1u);
  // supercell_gen scales the single site by 2 2 2, so 1 original atom becomes 1 × 2 × 2 × 2 = 8.
  EXPECT_EQ(to_json_text((*sc)["outputs"]["original_atoms"]), "1");
  EXPECT_EQ(to_json_text((*sc)["outputs"]["supercell_atoms"]), "8");
  // The workflows row keeps the run id in nexo_run_id; resuming reads it from there.
  EXPECT_EQ(read_text(ws.db(), "SELECT nexo_run_id FROM workflows WHERE id = ?1", wf), run_id.get<std::string>());
  EXPECT_EQ(read_text(ws.db(), "SELECT engine_type FROM workflows WHERE id = ?1", wf), "nexo");
  EXPECT_EQ(cli.finish(), 0);
}

TEST(WorkflowRun, BackEndNodesFeedEnergyCompare) {
  Workspace ws;
  // The fake back end answers each step id with the given energy; both relax nodes hang off s and
  // feed cmp.
  FakeBackend backend({{"r1", -10.5}, {"r2", -12.25}});
  CliSession cli(ws.env());
  std::string wf = create_workflow(cli, "backend",
                                   graph_json({{"s", "structure_input", {{"structure_json", cubic_cu()}}},
                                               {"r1", "vasp_relax", {{"encut", 400}}},
                                               {"r2", "vasp_relax", {{"encut", 500}}},
                                               {"cmp", "energy_compare"}},
                                              {{"s", "r1"}, {"s", "r2"}, {"r1", "cmp"}, {"r2", "cmp"}}));
  cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}});
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();

  EXPECT_EQ(backend.calls("r1"), 1);
  EXPECT_EQ(backend.calls("r2"), 1);
  // Each request names its node type and passes the parent's outputs under __parent_outputs, keyed
  // by parent step id.
  for (const auto& req : backend.requests()) {
    EXPECT_EQ(req.value("node_type", ""), "vasp_relax");
    EXPECT_TRUE(req["inputs"]["__parent_outputs"].contains("s")) << to_json_text(req);
  }
  Json run = stored_run(ws.db(), wf);
  ASSERT_TRUE(node_run(run, "cmp"));
  Json cmp = *node_run(run, "cmp");
  // r2 is lowest since -12.25 < -10.5, and the spread is -10.5 - (-12.25) = 1.75.
  EXPECT_EQ(cmp["outputs"].value("lowest_step", ""), "r2");
  EXPECT_EQ(to_json_text(cmp["outputs"]["reference_energy_eV"]), "-12.25");
  EXPECT_EQ(to_json_text(cmp["outputs"]["spread_eV"]), "1.75");
  ASSERT_EQ(cmp["outputs"]["entries"].size(), 2u);
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
}

TEST(WorkflowRun, PauseDuringBackEndCallsThenResumeToCompletion) {
  Workspace ws;
  FakeBackend backend({{"fast", -1.0}, {"slow", -2.0}});
  // Holding both steps keeps their calls open, so the run stays in progress until the test lets
  // one go.
  backend.hold("fast");
  backend.hold("slow");
  CliSession cli(ws.env());
  std::string wf = create_workflow(
      cli, "pausable",
      graph_json({{"fast", "vasp_relax"}, {"slow", "vasp_relax"}, {"cmp", "energy_compare"}},
                 {{"fast", "cmp"}, {"slow", "cmp"}}));
  const Json args{{"workflowId", wf}, {"configJson", config_for(backend.base())}};
  const std::string run_id = cli.ok("db_run_workflow", args).get<std::string>();
  // Both calls must have arrived before the busy checks, so the run is surely mid-flight.
  ASSERT_TRUE(backend.wait_calls("fast", 1));
  ASSERT_TRUE(backend.wait_calls("slow", 1));

  // While the run is in progress, a second set-up is refused and nothing else happens.
  const std::string busy = "Workflow " + wf + " is already running";
  // Run and resume both give the same refusal while the workflow is in the running map.
  EXPECT_EQ(cli.error("db_run_workflow", args), busy);
  EXPECT_EQ(cli.error("db_resume_workflow", args), busy);

  // Pausing returns null each time; the second call changes nothing but is logged again, hence the
  // two "Pausing" lines counted below.
  EXPECT_TRUE(cli.ok("db_pause_workflow", {{"workflowId", wf}}).is_null());
  EXPECT_TRUE(cli.ok("db_pause_workflow", {{"workflowId", wf}}).is_null());  // twice: no change
  // A paused run keeps its place in the running map until its task has ended.
  EXPECT_EQ(cli.error("db_run_workflow", args), busy);  // still winding down

  // The fast call answers; the pause then gives the slow one its grace and abandons it.
  backend.let_go("fast");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Paused")) << cli.stderr_text();
  ASSERT_TRUE(cli.wait_event("workflow-event-" + wf, event_of("workflow_status", "", "paused")));
  EXPECT_EQ(cli.log_lines_with("[WorkflowEngine] Pausing workflow " + wf).size(), 2u);
  EXPECT_EQ(workflow_status(ws.db(), wf), "paused");
  // Only the released call completed; the abandoned slow node and its dependent cmp are back to
  // pending.
  EXPECT_EQ(step_statuses(cli, wf),
            (std::map<std::string, std::string>{{"cmp", "pending"}, {"fast", "completed"}, {"slow", "pending"}}));

  // Released now, the held slow call answers when resume calls it a second time; the abandoned
  // first call was already counted.
  backend.let_go("slow");
  // Resuming reuses the stored run id rather than making a new one.
  EXPECT_EQ(cli.ok("db_resume_workflow", args), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.log_lines_with("[WorkflowEngine] Resumed workflow " + wf + " (run_id: " + run_id + ")").size(), 1u);
  EXPECT_EQ(backend.calls("fast"), 1);  // a completed node is not run again
  EXPECT_EQ(backend.calls("slow"), 2);
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  Json run = stored_run(ws.db(), wf);
  EXPECT_EQ(run.value("id", ""), run_id);
  // slow at -2.0 beats fast at -1.0; fast's output comes from the first run since it was not
  // called again.
  EXPECT_EQ((*node_run(run, "cmp"))["outputs"].value("lowest_step", ""), "slow");
  // No run is left: pausing now is refused.
  EXPECT_EQ(cli.error("db_pause_workflow", {{"workflowId", wf}}), "Workflow " + wf + " is not running");
}

TEST(WorkflowRun, RefusalsLeaveNothingRunning) {
  Workspace ws;
  CliSession cli(ws.env());
  // Step ids are unique across the whole database, as the editor makes them.
  std::string done = create_workflow(cli, "done", graph_json({{"done-cmp", "energy_compare"}}, {}));
  // This workflow is never run, so its nexo_run_id stays NULL and its status stays draft.
  std::string never = create_workflow(cli, "never", graph_json({{"never-cmp", "energy_compare"}}, {}));
  // Step rows can be made from it, but the editor graph's reader refuses a position given as text.
  std::string bad =
      create_workflow(cli, "bad", R"({"nodes":[{"id":"a","type":"energy_compare","x":"left"}],"edges":[]})");

  EXPECT_EQ(cli.error("db_pause_workflow", {{"workflowId", done}}), "Workflow " + done + " is not running");
  // An unknown id fails while loading its graph, before anything is set up.
  EXPECT_EQ(cli.error("db_run_workflow", {{"workflowId", "ghost"}, {"configJson", ""}}),
            "load graph_json: Query returned no rows");
  // The text position fails conversion of the editor graph into a template, so the error starts
  // with this prefix.
  EXPECT_EQ(cli.error("db_run_workflow", {{"workflowId", bad}, {"configJson", ""}}).rfind("template conversion: JSON parse error: ", 0),
            0u);
  // No workflow has run in this database yet: the run store's columns are added before the
  // run id is read, so the answer is that this workflow never ran, not a missing column.
  EXPECT_EQ(cli.error("db_resume_workflow", {{"workflowId", bad}, {"configJson", ""}}),
            "load run_id: Invalid column type Null at index: 0, name: nexo_run_id");

  // A configJson that is not JSON is still accepted, and this native-only run succeeds; it also
  // makes the run store's columns exist.
  cli.ok("db_run_workflow", {{"workflowId", done}, {"configJson", "not json"}});
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + done + " finished: Succeeded"));
  // The run store's columns exist now: a workflow that never ran has a NULL run id.
  EXPECT_EQ(cli.error("db_resume_workflow", {{"workflowId", never}, {"configJson", "{}"}}).rfind("load run_id: Invalid column type Null", 0),
            0u);
  // With the columns present, an id with no row fails with no rows instead of a NULL column.
  EXPECT_EQ(cli.error("db_resume_workflow", {{"workflowId", "ghost"}, {"configJson", "{}"}}),
            "load run_id: Query returned no rows");
  // A missing configJson key is refused while the arguments are read.
  EXPECT_EQ(cli.error("db_run_workflow", {{"workflowId", done}}),
            "invalid args `configJson` for command `db_run_workflow`: command db_run_workflow missing required key configJson");

  // None of the refused set-ups kept a place in the running map.
  for (const auto& id : {never, std::string("ghost"), bad, done})
    EXPECT_EQ(cli.error("db_pause_workflow", {{"workflowId", id}}), "Workflow " + id + " is not running");
  // Refused set-ups leave the workflow's status untouched.
  EXPECT_EQ(workflow_status(ws.db(), never), "draft");
  // Refusals go back to the caller and are not logged as errors.
  EXPECT_TRUE(cli.log_lines_with("[ERROR]").empty()) << cli.stderr_text();

  // A run id that names no stored run is returned; the task then records the failure.
  {
    // Opening the database directly plants a run id that names no stored run; the scope closes the
    // connection before resume reads the row.
    auto conn = db::sqlite::Connection::open(ws.db());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("UPDATE workflows SET nexo_run_id = 'lost-run' WHERE id = ?1", never).ok());
  }
  // Resume hands back the planted id at once; the failure happens later in the task, which marks
  // the workflow failed, logs one storage error and sends no events.
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", never}, {"configJson", "{}"}}), "lost-run");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + never + " finished: Failed")) << cli.stderr_text();
  auto errors = cli.log_lines_with("[ERROR] [WorkflowEngine] Resume " + never + " error: Storage error: ");
  EXPECT_EQ(errors.size(), 1u) << cli.stderr_text();
  EXPECT_EQ(workflow_status(ws.db(), never), "failed");
  EXPECT_TRUE(cli.event_payloads("workflow-event-" + never).empty());
  EXPECT_EQ(cli.finish(), 0);
}

TEST(WorkflowRun, ShutDownCancelsEveryRunningWorkflow) {
  Workspace ws;
  // No energies are needed: both calls are held open and never answered during the test.
  FakeBackend backend({});
  backend.hold("a1");
  backend.hold("b1");
  CliSession cli(ws.env());
  std::string a = create_workflow(cli, "a", graph_json({{"a1", "vasp_relax"}}, {}));
  std::string b = create_workflow(cli, "b", graph_json({{"b1", "vasp_relax"}}, {}));
  cli.ok("db_run_workflow", {{"workflowId", a}, {"configJson", config_for(backend.base())}});
  cli.ok("db_run_workflow", {{"workflowId", b}, {"configJson", config_for(backend.base())}});
  ASSERT_TRUE(backend.wait_calls("a1", 1));
  ASSERT_TRUE(backend.wait_calls("b1", 1));
  // Finishing while both calls are held makes shut-down deal with two running workflows; the
  // process still exits with 0.
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(cli.log_lines_with("[WorkflowEngine] Cancelling workflow " + a + " on shutdown").size(), 1u);
  EXPECT_EQ(cli.log_lines_with("[WorkflowEngine] Cancelling workflow " + b + " on shutdown").size(), 1u);
  // Exactly one shut-down cancel per running workflow and no others.
  EXPECT_EQ(cli.log_lines_with("on shutdown").size(), 2u);
  // Nothing waited for the runs: their rows still say running.
  EXPECT_EQ(workflow_status(ws.db(), a), "running");
  // Shut-down does not wait for cancelled runs to write a final status.
  EXPECT_EQ(workflow_status(ws.db(), b), "running");
}

}  // namespace
}  // namespace vemro::wftest
