// What a run stores reads back, and values are bounded, through the application's own commands:
// a chain of condition nodes, each nesting its parent's outputs one level deeper, runs, resumes
// and reads back; a lattice of merge nodes whose values double fails its node at the bound while
// the process lives on; a large parameter is stored once; a record that cannot be read is
// reported as such and leaves its workflow's status alone.
#include <gtest/gtest.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

TEST(WorkflowRecordBounds, AChainOf200ConditionNodesRunsResumesAndReadsBack) {
  Workspace ws;
  const int n = 200;
  std::vector<GraphNode> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  auto id = [](int i) { return "c" + std::to_string(1000 + i); };
  for (int i = 0; i < n; ++i) {
    nodes.push_back({id(i), "condition", {{"condition", "true"}}});
    if (i > 0) edges.emplace_back(id(i - 1), id(i));
  }
  std::string wf, run_id;
  std::string record;
  {
    CliSession cli(ws.env());
    wf = create_workflow(cli, "deep chain", graph_json(nodes, edges));
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
    EXPECT_EQ(cli.finish(), 0);
    record = read_text(ws.db(), "SELECT nexo_run_json FROM workflows WHERE id = ?1", wf).value_or("");
  }
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  // Each node passes its parent's outputs on, one level deeper: the last nests past 200 levels.
  GraphRun run = load_run(ws.db(), run_id);
  ASSERT_EQ(run.node_runs.size(), size_t(n));
  EXPECT_EQ(run.status, GraphRunStatus::Succeeded);
  EXPECT_GT(json_extent(*run.node_run(id(n - 1))->outputs).depth, size_t(n));
  EXPECT_EQ(run.to_json(), record);

  // A resume in a new process reads the record back and ends as the run did, calling nothing
  // again.
  CliSession cli(ws.env());
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", "{}"}}), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_TRUE(cli.log_lines_with("[ERROR]").empty()) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  GraphRun resumed = load_run(ws.db(), run_id);
  ASSERT_EQ(resumed.node_runs.size(), size_t(n));
  EXPECT_EQ(resumed.status, GraphRunStatus::Succeeded);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(id(i));
    const NodeRun& before = *run.node_run(id(i));
    const NodeRun& after = *resumed.node_run(id(i));
    EXPECT_EQ(after.attempts.size(), 1u);
    EXPECT_TRUE(json_equal(*after.outputs, *before.outputs));
  }
}

// 80 merge nodes in 40 layers of two, each fed by both nodes of the layer before: each layer's
// values are twice the last's. The first layer past the bound (1 MB here) fails there, the rest
// is blocked, the run ends, and the same process answers the next command.
TEST(WorkflowRecordBounds, AMergeLatticeFailsItsNodeAtTheBoundAndTheProcessLives) {
  Workspace ws;
  auto env = ws.env();
  env["VEMRO_NODE_VALUE_LIMIT_MB"] = "1";
  CliSession cli(env);
  std::vector<GraphNode> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  auto id = [](int layer, int side) { return "m" + std::to_string(100 + layer) + (side ? "b" : "a"); };
  for (int layer = 0; layer < 40; ++layer)
    for (int side = 0; side < 2; ++side) {
      nodes.push_back({id(layer, side), "merge", {{"merge_type", "all"}}});
      if (layer > 0) {
        edges.emplace_back(id(layer - 1, 0), id(layer, side));
        edges.emplace_back(id(layer - 1, 1), id(layer, side));
      }
    }
  std::string wf = create_workflow(cli, "lattice", graph_json(nodes, edges));
  std::string run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: PartiallySucceeded")) << cli.stderr_text();
  // The process lives on and answers.
  EXPECT_EQ(cli.ok("db_get_run_status", {{"workflowId", wf}}).value("status", ""), "completed");

  GraphRun run = load_run(ws.db(), run_id);
  int failed_layer = -1;
  for (int layer = 0; layer < 40 && failed_layer < 0; ++layer)
    if (run.node_run(id(layer, 0))->status == NodeStatus::Failed) failed_layer = layer;
  ASSERT_GT(failed_layer, 5);
  const NodeRun& failed = *run.node_run(id(failed_layer, 0));
  ASSERT_TRUE(failed.last_error);
  EXPECT_NE(failed.last_error->message.find("node '" + id(failed_layer, 0) +
                                            "' take more than 1 MB of memory, the bound on one node's values "
                                            "(VEMRO_NODE_VALUE_LIMIT_MB)"),
            std::string::npos)
      << failed.last_error->message;
  auto steps = step_statuses(cli, wf);
  for (int layer = 0; layer < 40; ++layer)
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(id(layer, side));
      EXPECT_EQ(steps[id(layer, side)], layer < failed_layer ? "completed" : "failed");
      const NodeRun& node = *run.node_run(id(layer, side));
      if (layer > failed_layer) {
        EXPECT_EQ(node.status, NodeStatus::Blocked);
      } else if (layer < failed_layer) {
        EXPECT_LE(to_json_text(*node.outputs).size(), 1'000'000u);
      }
    }
  EXPECT_EQ(cli.finish(), 0);
}

// A parameter is stored once: in the node's recorded inputs, where its attempt's request refers to
// it. A native tool, which reads no "__config", gets it once, as "params".
TEST(WorkflowRecordBounds, ALargeParameterIsStoredOnce) {
  Workspace ws;
  CliSession cli(ws.env());
  std::string blob;
  while (blob.size() < (4u << 20)) blob += "0123456789abcdef";
  std::string wf = create_workflow(cli, "large", graph_json({{"big", "condition", {{"condition", "true"}, {"blob", blob}}}}, {}));
  std::string run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);

  auto record = read_text(ws.db(), "SELECT nexo_run_json FROM workflows WHERE id = ?1", wf);
  ASSERT_TRUE(record);
  EXPECT_GT(record->size(), blob.size());
  EXPECT_LT(record->size(), blob.size() + 4096);
  auto attempts = read_text(ws.db(), "SELECT attempts_json FROM workflow_steps WHERE id = ?1", "big");
  ASSERT_TRUE(attempts);
  EXPECT_LT(attempts->size(), 1024u);
  GraphRun run = load_run(ws.db(), run_id);
  const NodeRun& big = *run.node_run("big");
  EXPECT_EQ((*big.resolved_inputs)["params"]["blob"], blob);
  EXPECT_FALSE(big.resolved_inputs->contains("__config"));
  EXPECT_EQ(big.attempts[0].tool_request, (Json{{"$inputs_of", "big"}}));
  const Json sent = recorded_values(big.attempts[0].tool_request, run);
  EXPECT_EQ(sent["params"]["blob"], blob);
  EXPECT_FALSE(sent.contains("__config"));
}

// A stored record that is there but cannot be read (damaged, or nested deeper than any record
// the store writes) is reported with the reader's error, not as a missing run; the resume is
// refused and the workflow keeps its status.
TEST(WorkflowRecordBounds, ARecordThatCannotBeReadIsReportedAndTheWorkflowKeepsItsStatus) {
  Workspace ws;
  CliSession cli(ws.env());
  std::string wf = create_workflow(cli, "done", graph_json({{"only", "condition", {{"condition", "true"}}}}, {}));
  std::string run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  const std::string record = read_text(ws.db(), "SELECT nexo_run_json FROM workflows WHERE id = ?1", wf).value();
  // The run's inputs nested 1,100 levels deep: more than the store ever writes.
  std::string too_deep = record;
  const std::string empty_inputs = "\"inputs\":{}";
  ASSERT_NE(too_deep.find(empty_inputs), std::string::npos);
  too_deep.replace(too_deep.find(empty_inputs), empty_inputs.size(),
                   "\"inputs\":" + std::string(1100, '[') + "1" + std::string(1100, ']'));
  struct Case {
    const char* name;
    std::string stored;
    std::string error_after_run_id;
  } cases[] = {
      {"cut short", record.substr(0, record.size() - 10), "' cannot be read: EOF while parsing"},
      {"too deep", too_deep, "' cannot be read: recursion limit exceeded at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db::sqlite::Connection::open(ws.db());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->execute("UPDATE workflows SET nexo_run_json = ?1 WHERE id = ?2", c.stored, wf).ok());
    }
    const std::string error = cli.error("db_resume_workflow", {{"workflowId", wf}, {"configJson", "{}"}});
    EXPECT_EQ(error.rfind("JSON error: Graph run '" + run_id + c.error_after_run_id, 0), 0u) << error;
    EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
    EXPECT_EQ(cli.error("db_pause_workflow", {{"workflowId", wf}}), "Workflow " + wf + " is not running");
  }
  EXPECT_TRUE(cli.log_lines_with("not found").empty()) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::wftest
