// What the run store keeps of a run, through the application's own commands: a child of a large
// parent is stored small, a failed run leaves no node running and a resume runs its abandoned
// calls, a workflow deleted mid-run ends its run, an author's literal reference is kept apart
// from the engine's, and a database written in the earlier whole-record form resumes unchanged.
#include <gtest/gtest.h>

#include "tools/native/test_structures.hpp"
#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

Json perovskite() { return test::perovskite_json(); }

size_t text_size(const Json& v) { return to_json_text(v).size(); }

TEST(WorkflowStore, AChildOfALargeParentIsStoredWithoutItsParentsOutputs) {
  Workspace ws;
  CliSession cli(ws.env());
  std::vector<GraphNode> nodes{{"s", "structure_input", {{"structure_json", perovskite()}}},
                               {"sc", "supercell_gen", {{"scaling", "10 10 10"}}}};
  std::vector<std::pair<std::string, std::string>> edges{{"s", "sc"}};
  for (int i = 0; i < 4; ++i) {
    std::string id = "v" + std::to_string(i);
    nodes.push_back({id, "defect_gen", {{"defect_type", "vacancy"}, {"site_index", i}}});
    edges.emplace_back("sc", id);
  }
  std::string wf = create_workflow(cli, "big parent", graph_json(nodes, edges));
  cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}});
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();

  Json run = stored_run(ws.db(), wf);
  const Json* sc = node_run(run, "sc");
  ASSERT_TRUE(sc);
  EXPECT_EQ((*sc)["outputs"]["supercell_atoms"], 5000);
  const size_t parent_outputs = text_size((*sc)["outputs"]);
  ASSERT_GT(parent_outputs, size_t{1} << 20);
  size_t all_outputs = 0;
  for (const auto& n : run["node_runs"]) all_outputs += text_size(n["outputs"]);
  for (int i = 0; i < 4; ++i) {
    std::string id = "v" + std::to_string(i);
    SCOPED_TRACE(id);
    const Json* v = node_run(run, id);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["outputs"]["structure"]["sites"].size(), 4999u);
    // The parent's outputs are referred to, not copied; the attempt's result refers to the
    // node's own outputs.
    const Json ref = {{"sc", {{"$outputs_of", "sc"}}}};
    EXPECT_EQ((*v)["resolved_inputs"]["__parent_outputs"], ref);
    EXPECT_EQ((*v)["attempts"][0]["tool_request"], (Json{{"$inputs_of", id}}));
    EXPECT_EQ((*v)["attempts"][0]["tool_result"]["outputs"], (Json{{"$outputs_of", id}}));
    EXPECT_LT(text_size(*v), text_size((*v)["outputs"]) + 4096);
    auto attempts = read_text(ws.db(), "SELECT attempts_json FROM workflow_steps WHERE id = ?1", id);
    ASSERT_TRUE(attempts);
    EXPECT_LT(attempts->size(), 4096u);
  }
  // The whole record is the nodes' outputs and a little more.
  EXPECT_LT(text_size(run), all_outputs + 64 * 1024);
  EXPECT_EQ(cli.finish(), 0);
}

TEST(WorkflowStore, AFailedRunSendsItsCallsInFlightBackToPendingAndAResumeRunsThem) {
  Workspace ws;
  FakeBackend backend({});
  backend.hold("h");
  backend.hold("g");
  CliSession cli(ws.env());
  // "h" is still running when "bad", after "g", cannot be started: the run fails.
  std::string wf = create_workflow(
      cli, "failing",
      graph_json({{"h", "vasp_relax"},
                  {"g", "vasp_static"},
                  {"bad", "structure_input", {{"structure_json", "${inputs.missing}"}}}},
                 {{"g", "bad"}}));
  cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}});
  ASSERT_TRUE(backend.wait_calls("h", 1));
  ASSERT_TRUE(backend.wait_calls("g", 1));
  backend.let_go("g");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Failed")) << cli.stderr_text();
  const std::string name = "workflow-event-" + wf;
  ASSERT_TRUE(cli.wait_event(name, R"({"type":"workflow_status","status":"failed"})"));
  EXPECT_EQ(cli.event_payloads(name),
            (std::vector<std::string>{R"({"type":"workflow_status","status":"running"})",
                                      R"({"type":"step_status","step_id":"h","status":"running"})",
                                      R"({"type":"step_status","step_id":"g","status":"running"})",
                                      R"({"type":"step_status","step_id":"g","status":"completed"})",
                                      R"({"type":"step_status","step_id":"bad","status":"failed"})",
                                      R"({"type":"step_status","step_id":"h","status":"pending"})",
                                      R"({"type":"workflow_status","status":"failed"})"}));
  EXPECT_EQ(step_statuses(cli, wf),
            (std::map<std::string, std::string>{{"bad", "failed"}, {"g", "completed"}, {"h", "pending"}}));
  EXPECT_EQ(read_text(ws.db(), "SELECT nexo_status FROM workflow_steps WHERE id = ?1", "h"), "\"pending\"");
  EXPECT_EQ(workflow_status(ws.db(), wf), "failed");
  Json run = stored_run(ws.db(), wf);
  EXPECT_EQ(run.value("status", ""), "failed");
  const Json* h = node_run(run, "h");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->value("status", ""), "pending");
  EXPECT_TRUE((*h)["started_at"].is_null());
  EXPECT_TRUE((*h)["finished_at"].is_null());
  ASSERT_EQ((*h)["attempts"].size(), 1u);
  EXPECT_EQ((*h)["attempts"][0].value("status", ""), "cancelled");
  EXPECT_EQ(node_run(run, "bad")->value("status", ""), "failed");

  // The abandoned calculation is done by a resume: the back end is called once more for it, and
  // for nothing else.
  backend.let_go("h");
  cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}});
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: PartiallySucceeded"))
      << cli.stderr_text();
  EXPECT_EQ(backend.calls("h"), 2);
  EXPECT_EQ(backend.calls("g"), 1);
  EXPECT_EQ(step_statuses(cli, wf),
            (std::map<std::string, std::string>{{"bad", "failed"}, {"g", "completed"}, {"h", "completed"}}));
  Json resumed = stored_run(ws.db(), wf);
  const Json& attempts = (*node_run(resumed, "h"))["attempts"];
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].value("status", ""), "cancelled");
  EXPECT_EQ(attempts[1].value("status", ""), "succeeded");
  EXPECT_EQ(cli.finish(), 0);
}

// A workflow deleted while its first node runs: the node's result has nowhere to go, so the run
// ends with the run store's error and the second node is never called.
TEST(WorkflowStore, AWorkflowDeletedMidRunEndsItsRun) {
  Workspace ws;
  FakeBackend backend({});
  backend.hold("first");
  CliSession cli(ws.env());
  std::string wf = create_workflow(
      cli, "deleted", graph_json({{"first", "vasp_relax"}, {"second", "vasp_static"}}, {{"first", "second"}}));
  std::string run_id =
      cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}).get<std::string>();
  const std::string name = "workflow-event-" + wf;
  ASSERT_TRUE(cli.wait_event(name, R"({"type":"step_status","step_id":"first","status":"running"})"));
  cli.ok("db_delete_workflow", {{"id", wf}});
  backend.let_go("first");
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Failed")) << cli.stderr_text();
  EXPECT_FALSE(cli.log_lines_with("No workflow found for run '" + run_id + "'").empty()) << cli.stderr_text();
  EXPECT_EQ(backend.calls("second"), 0);
  ASSERT_TRUE(cli.wait_event(name, R"({"type":"workflow_status","status":"failed"})"));
  for (const auto& p : cli.event_payloads(name)) EXPECT_EQ(p.find("completed"), std::string::npos) << p;
  // Nothing of the run was written back: no row, no node rows, no steps.
  EXPECT_EQ(read_text(ws.db(), "SELECT CAST(COUNT(*) AS TEXT) FROM workflows WHERE id = ?1", wf), "0");
  EXPECT_EQ(read_text(ws.db(), "SELECT CAST(COUNT(*) AS TEXT) FROM workflow_run_nodes WHERE workflow_id = ?1", wf), "0");
  EXPECT_EQ(read_text(ws.db(), "SELECT CAST(COUNT(*) AS TEXT) FROM workflow_steps WHERE workflow_id = ?1", wf), "0");
  EXPECT_EQ(cli.finish(), 0);
}

// An author's {"$outputs_of": ...} in a node's configuration is a value like any other: the
// back end receives it as written, and the record keeps it apart from the engine's references.
TEST(WorkflowStore, AnAuthorsLiteralReferenceReachesTheToolVerbatim) {
  Workspace ws;
  FakeBackend backend({{"first", -2.0}});
  CliSession cli(ws.env());
  const Json literal = {{"$outputs_of", "first"}};
  // One node carries its own "__parent_outputs" (its configuration goes to the tool as it is);
  // the other is wrapped by the engine, which adds the parent's outputs.
  const Json own = {{"__parent_outputs", {{"first", literal}}}, {"note", literal}};
  const Json plain = {{"note", literal}};
  std::string wf = create_workflow(cli, "literal",
                                   graph_json({{"first", "vasp_relax"}, {"own", "vasp_static", own},
                                               {"plain", "vasp_static", plain}},
                                              {{"first", "own"}, {"first", "plain"}}));
  cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}});
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);

  std::map<std::string, Json> sent;
  for (const auto& r : backend.requests()) sent[r.value("step_id", "")] = r["inputs"];
  EXPECT_EQ(sent["own"], own);
  const Json first_outputs = {{"energy", -2.0}, {"n_atoms", 2}};
  EXPECT_EQ(sent["plain"], (Json{{"params", plain},
                                 {"__parent_outputs", {{"first", first_outputs}}},
                                 {"__node_type", "vasp_static"},
                                 {"__config", plain}}));

  GraphRun run = GraphRun::from_json(to_json_text(stored_run(ws.db(), wf))).value();
  for (const char* id : {"own", "plain"}) {
    SCOPED_TRACE(id);
    const NodeRun& n = *run.node_run(id);
    // The engine's reference and the author's literal read apart.
    EXPECT_EQ(recorded_values(*n.resolved_inputs, run), sent[id]);
    EXPECT_EQ(recorded_values(n.attempts[0].tool_request, run), sent[id]);
  }
  EXPECT_EQ((*run.node_run("plain")->resolved_inputs)["__parent_outputs"]["first"], outputs_reference("first"));
  EXPECT_EQ((*run.node_run("own")->resolved_inputs)["__parent_outputs"]["first"], recorded_literal(literal));
}

// Replaces every reference to a node's outputs by the outputs themselves: the run record as the
// store wrote it before parents' outputs were kept once.
void expand_references(Json& v, const std::map<std::string, Json>& outputs) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$outputs_of") && v["$outputs_of"].is_string()) {
      v = outputs.at(v["$outputs_of"].get<std::string>());
      return;
    }
    for (auto& [k, child] : v.items()) expand_references(child, outputs);
  } else if (v.is_array()) {
    for (auto& child : v) expand_references(child, outputs);
  }
}

// Takes back what this version adds to a node record: the version it was written with, and the
// escape of an author's {"$outputs_of": id, "$key": key}, which the earlier store kept as written.
void as_earlier_node_record(Json& v) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$literal") && v["$literal"].is_object() && v["$literal"].contains("$key")) {
      Json inner = v["$literal"];
      v = std::move(inner);
      return;
    }
    for (auto& [k, child] : v.items()) as_earlier_node_record(child);
  } else if (v.is_array()) {
    for (auto& child : v) as_earlier_node_record(child);
  }
}

TEST(WorkflowStore, ARunStoredAsOneWholeRecordResumes) {
  Workspace ws;
  std::string wf, run_id;
  // An author's value that the record of this version would take for a reference to a member of
  // a node's outputs.
  const Json member = {{"$outputs_of", "s"}, {"$key", "structure"}};
  {
    CliSession cli(ws.env());
    wf = create_workflow(cli, "old",
                         graph_json({{"s", "structure_input", {{"structure_json", perovskite()}}},
                                     {"sc", "supercell_gen", {{"scaling", "2 2 2"}, {"note", member}}},
                                     {"v", "defect_gen", {{"defect_type", "vacancy"}, {"site_index", 3}}}},
                                    {{"s", "sc"}, {"sc", "v"}}));
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
    EXPECT_EQ(cli.finish(), 0);
  }
  // The same run as the earlier store left it when the process died while "v" ran: one whole
  // record with every parent's outputs copied into its children, no node-row table.
  Json run = stored_run(ws.db(), wf);
  std::map<std::string, Json> outputs;
  for (const auto& n : run["node_runs"]) outputs[n["node_id"].get<std::string>()] = n["outputs"];
  expand_references(run, outputs);
  for (auto& n : run["node_runs"]) {
    ASSERT_EQ(n.value("record_version", 0), 2);
    n.erase("record_version");
    as_earlier_node_record(n);
  }
  ASSERT_NE(to_json_text(run["node_runs"][1]).find(to_json_text(member)), std::string::npos);
  run["status"] = "running";
  Json& v = run["node_runs"][2];
  ASSERT_EQ(v.value("node_id", ""), "v");
  v["status"] = "running";
  v["outputs"] = nullptr;
  v["finished_at"] = nullptr;
  v["attempts"][0]["status"] = "running";
  v["attempts"][0]["finished_at"] = nullptr;
  v["attempts"][0]["tool_result"] = nullptr;
  const Json old_sc = run["node_runs"][1];
  ASSERT_EQ(old_sc["resolved_inputs"]["__parent_outputs"]["s"], outputs["s"]);
  {
    auto conn = db::sqlite::Connection::open(ws.db());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("DROP TABLE workflow_run_nodes").ok());
    ASSERT_TRUE(conn->execute("UPDATE workflows SET status = 'running', nexo_run_json = ?1 WHERE id = ?2",
                              to_json_text(run), wf)
                    .ok());
  }

  CliSession cli(ws.env());
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", "{}"}}), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);

  Json after = stored_run(ws.db(), wf);
  EXPECT_EQ(after.value("status", ""), "succeeded");
  // The nodes that had ended are kept as they were stored, copies and all, written again in this
  // version's form: the author's value escaped, so that it still reads as the value it was.
  Json sc_now = *node_run(after, "sc"), s_now = *node_run(after, "s");
  EXPECT_EQ(sc_now.value("record_version", 0), 2);
  const GraphRun stored = GraphRun::from_json(to_json_text(after)).value();
  const std::string sc_values = to_json_text(recorded_values(*stored.node_run("sc")->resolved_inputs, stored));
  EXPECT_NE(sc_values.find(to_json_text(member)), std::string::npos) << sc_values.substr(0, 2000);
  for (auto* n : {&sc_now, &s_now}) {
    n->erase("record_version");
    as_earlier_node_record(*n);
  }
  EXPECT_EQ(sc_now, old_sc);
  EXPECT_EQ(s_now, run["node_runs"][0]);
  // The interrupted node ran again: its open attempt ended cancelled, the new one refers to its
  // parent's outputs.
  const Json& nv = *node_run(after, "v");
  EXPECT_EQ(nv.value("status", ""), "succeeded");
  ASSERT_EQ(nv["attempts"].size(), 2u);
  EXPECT_EQ(nv["attempts"][0].value("status", ""), "cancelled");
  EXPECT_EQ(nv["resolved_inputs"]["__parent_outputs"], (Json{{"sc", {{"$outputs_of", "sc"}}}}));
  EXPECT_EQ(nv["attempts"][1]["tool_request"], (Json{{"$inputs_of", "v"}}));
  EXPECT_EQ(nv["outputs"], outputs["v"]);
  EXPECT_EQ(read_text(ws.db(), "SELECT COUNT(*) || '' FROM workflow_run_nodes WHERE workflow_id = ?1", wf), "0");
}

}  // namespace
}  // namespace vemro::wftest
