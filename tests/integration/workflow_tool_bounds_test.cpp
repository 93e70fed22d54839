// Tool inputs a user can type, through the application's own commands: each fails its node with a
// clear error of bounded length, before anything of its size is built, while the process lives and
// the run ends; a value that many nodes refer to is stored once.
#include <gtest/gtest.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

// The two runs of many large parameters take each size an eighth as large under the sanitizers,
// whose code runs several times slower, against a bound an eighth as large: the same cases on the
// same paths, each value on the same side of the bound by the same ratio. The normal build runs
// them at full size against the default bound.
constexpr size_t kShrink = test::kSanitized ? 8 : 1;
const std::string kBoundMb = std::to_string(128 / kShrink);

// The session's settings with that bound.
std::map<std::string, std::string> bounded_env(const Workspace& ws) {
  auto env = ws.env();
  if (kShrink > 1) env["VEMRO_NODE_VALUE_LIMIT_MB"] = kBoundMb;
  return env;
}

// A structure given as text of one site whose properties hold `maps` empty maps: three bytes of
// text each, about 80 bytes once read.
std::string nested_structure_text(size_t maps) {
  std::string text = R"({"lattice":{"matrix":[[3,0,0],[0,3,0],[0,0,3]]},"sites":[{"species":[{"element":"Fe"}],)"
                     R"("abc":[0,0,0],"properties":[)";
  text.reserve(text.size() + 3 * maps + 8);
  for (size_t i = 0; i < maps; ++i) text += i ? ",{}" : "{}";
  return text + "]}]}";
}

// A call whose request carries a value of many megabytes: its answer may take longer than a small
// call's on a busy machine, and is waited for as long as a run.
Json call_large(CliSession& cli, const std::string& cmd, Json args) {
  static int n = 0;
  const Json id = "large-" + std::to_string(++n);
  cli.send(request(id, cmd, std::move(args)));
  Json reply;
  const bool got = cli.wait_out(
      [&](const Json& l) {
        if (!l.is_object() || !l.contains("ok") || !json_equal(l.value("id", Json()), id)) return false;
        reply = l;
        return true;
      },
      kRunWait);
  EXPECT_TRUE(got) << cmd << ": " << cli.stderr_text();
  EXPECT_TRUE(reply.value("ok", false)) << to_json_text(reply).substr(0, 1000);
  return reply.value("value", Json());
}

// The workflow of `graph`, made through the session.
std::string create_large_workflow(CliSession& cli, const std::string& name, std::string graph) {
  return call_large(cli, "db_create_workflow", {{"name", name}, {"graphJson", std::move(graph)}}).value("id", "");
}

Json cell_of(int sites) {
  Json s{{"lattice", {{"matrix", {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}}}}}, {"sites", Json::array()}};
  for (int i = 0; i < sites; ++i)
    s["sites"].push_back(Json{{"species", {{{"element", "Fe"}}}}, {"abc", {0.5 * i, 0, 0}}});
  return s;
}

// A node that failed with `code` and `message`, its details short.
void expect_failed(const NodeRun& n, const std::string& code, const std::string& message) {
  EXPECT_EQ(n.status, NodeStatus::Failed);
  ASSERT_TRUE(n.last_error);
  EXPECT_EQ(n.last_error->code, code);
  EXPECT_EQ(n.last_error->message, message);
  EXPECT_LT(to_json_text(n.last_error->details).size(), 1000u);
}

// The stored run record of workflow `wf`, in bytes.
size_t record_size(const Workspace& ws, const std::string& wf) {
  return read_text(ws.db(), "SELECT nexo_run_json FROM workflows WHERE id = ?1", wf)->size();
}

TEST(WorkflowToolBounds, InputsAUserCanTypeFailTheirNodeAndTheProcessLives) {
  Workspace ws;
  CliSession cli(bounded_env(ws));
  const std::string bound =
      "more than " + kBoundMb + " MB of memory, the bound on one node's values (VEMRO_NODE_VALUE_LIMIT_MB)";
  struct Case {
    std::string id;
    std::string tool;
    Json params;
    std::string parent;  // "": none
    std::string code, message;
  };
  // Texts of 9 and 10 MB: what 90 and 100 MB do, at a tenth of the time (the same paths: the text
  // read within the bound, the parameter quoted by its first characters).
  const std::string long_type((10u << 20) / kShrink, 'v');
  // 9 MB of text, 240 MB once read (over the bound either way).
  std::string nested = nested_structure_text(3'000'000 / kShrink);
  const size_t nested_size = nested.size();
  const std::vector<Case> cases = {
      {"scale_text", "supercell_gen", {{"scaling", "1000 1000 1"}}, "one", "VALUE_TOO_LARGE",
       "The outputs of node 'scale_text' would hold a structure of 1000000 sites and take " + bound},
      {"scale_list", "supercell_gen", {{"scaling", {500000, 1, 1}}}, "two", "VALUE_TOO_LARGE",
       "The outputs of node 'scale_list' would hold a structure of 1000000 sites and take " + bound},
      {"defect_cell", "defect_gen", {{"supercell", "500000 1 1"}}, "two", "VALUE_TOO_LARGE",
       "The outputs of node 'defect_cell' would hold a structure of 1000000 sites and take " + bound},
      {"nested", "supercell_gen", {{"structure_json", std::move(nested)}}, "", "VALUE_TOO_LARGE",
       "The structure that node 'nested' reads would take " + bound},
      {"long_type", "defect_gen", {{"defect_type", long_type}}, "two", "UNKNOWN_DEFECT_TYPE",
       "Unknown defect type: " + std::string(64, 'v') + "\u2026 (" + std::to_string(long_type.size()) + " bytes)"},
  };
  std::vector<GraphNode> nodes = {{"one", "structure_input", {{"structure_json", cell_of(1)}}},
                                  {"two", "structure_input", {{"structure_json", cell_of(2)}}}};
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& c : cases) {
    nodes.push_back({c.id, c.tool, c.params});
    if (!c.parent.empty()) edges.emplace_back(c.parent, c.id);
  }
  std::string wf = create_large_workflow(cli, "typed", graph_json(nodes, edges));
  nodes.clear();
  std::string run_id = call_large(cli, "db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: PartiallySucceeded"))
      << cli.stderr_text();
  // The process lives on and answers.
  EXPECT_EQ(call_large(cli, "db_get_run_status", {{"workflowId", wf}}).value("status", ""), "completed");
  std::map<std::string, std::string> steps;
  for (const auto& step : call_large(cli, "db_list_steps", {{"workflowId", wf}}))
    steps[step.value("id", "")] = step.value("status", "");
  EXPECT_EQ(cli.finish(), 0);

  GraphRun run = load_run(ws.db(), run_id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(steps[c.id], "failed");
    const NodeRun& n = *run.node_run(c.id);
    expect_failed(n, c.code, c.message);
  }
  // Each long parameter is stored once, in its node's recorded inputs; errors do not repeat them.
  const size_t record = record_size(ws, wf);
  EXPECT_LT(record, long_type.size() + nested_size + (1u << 20));
}

// Parameters whose outputs or logs would repeat them: a label per step with an axis of control
// characters (six bytes each as the record writes them), an element copied into each structure,
// its text and its labels, a dopant at each doped site, a target that names no element, and the
// control-flow tools' texts, which their log lines quote by their first characters. Each fails
// its node with a clear error or succeeds with a short log; the process lives and the record
// holds each long parameter about once.
TEST(WorkflowToolBounds, ParametersRepeatedInTheOutputsAreSizedAsWritten) {
  Workspace ws;
  CliSession cli(bounded_env(ws));
  const std::string bound =
      "more than " + kBoundMb + " MB of memory, the bound on one node's values (VEMRO_NODE_VALUE_LIMIT_MB)";
  const std::string axis(2'000'000 / kShrink, '\x01');
  const std::string element(5'000'000 / kShrink, '\x01');
  const std::string dopant(3'000'000 / kShrink, '\x01');
  const std::string target(5'000'000 / kShrink, 'T');
  const std::string merge_type(5'000'000 / kShrink, 'm');
  const std::string condition(5'000'000 / kShrink, 'c');
  struct Case {
    std::string id;
    std::string tool;
    Json params;
    std::string code;  // empty: succeeds
    std::string message;
  };
  const std::vector<Case> cases = {
      {"axis", "strain_deform", {{"axis", axis}, {"n_steps", 50}}, "VALUE_TOO_LARGE",
       "The outputs of node 'axis' would hold 50 structures of 2 sites each and take " + bound},
      {"element", "defect_gen", {{"defect_type", "substitution"}, {"substitute_element", element}}, "VALUE_TOO_LARGE",
       "The outputs of node 'element' would hold a structure of 2 sites and take " + bound},
      {"dopant", "doping_gen", {{"dopant", dopant}, {"count", 2}}, "VALUE_TOO_LARGE",
       "The outputs of node 'dopant' would hold a structure of 2 sites and take " + bound},
      {"target", "doping_gen", {{"target_element", target}}, "NO_TARGET_ATOMS",
       "No " + std::string(64, 'T') + "\u2026 (" + std::to_string(target.size()) +
           " bytes) atoms found in structure for doping"},
      {"merge", "merge", {{"merge_type", merge_type}}, "", ""},
      {"condition", "condition", {{"condition", condition}}, "", ""},
  };
  std::vector<GraphNode> nodes = {{"two", "structure_input", {{"structure_json", cell_of(2)}}}};
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& c : cases) {
    nodes.push_back({c.id, c.tool, c.params});
    edges.emplace_back("two", c.id);
  }
  std::string wf = create_large_workflow(cli, "repeated", graph_json(nodes, edges));
  nodes.clear();
  std::string run_id = call_large(cli, "db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: PartiallySucceeded"))
      << cli.stderr_text();
  EXPECT_EQ(call_large(cli, "db_get_run_status", {{"workflowId", wf}}).value("status", ""), "completed");
  EXPECT_EQ(cli.finish(), 0);

  GraphRun run = load_run(ws.db(), run_id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const NodeRun& n = *run.node_run(c.id);
    if (c.code.empty()) {
      EXPECT_EQ(n.status, NodeStatus::Succeeded);
      ASSERT_FALSE(n.attempts.empty());
      ASSERT_TRUE(n.attempts.back().tool_result);
      for (const auto& line : n.attempts.back().tool_result->logs) EXPECT_LT(line.size(), 200u) << line.substr(0, 200);
      continue;
    }
    expect_failed(n, c.code, c.message);
  }
  // Each parameter is in its node's recorded inputs; the merge type also in its outputs, as the
  // tool reports it. The axis, element and dopant are written at six bytes a character.
  const size_t record = record_size(ws, wf);
  const size_t params = 6 * (axis.size() + element.size() + dopant.size()) + target.size() + 2 * merge_type.size() +
                        condition.size();
  EXPECT_LT(record, params + (1u << 20));
}

// A value near the bound that a node refers to, besides being handed its parent's outputs, is
// held once and counted once: the node runs.
TEST(WorkflowToolBounds, AReferencedValueNearTheBoundIsCountedOnce) {
  Workspace ws;
  auto env = ws.env();
  env["VEMRO_NODE_VALUE_LIMIT_MB"] = "12";
  CliSession cli(env);
  const std::string value(10'000'000, 's');
  std::vector<GraphNode> nodes = {{"root", "structure_input", {{"structure_json", value}}},
                                  {"c0", "energy_compare", {{"structure_json", "${nodes.root.outputs.structure_json}"}}}};
  std::string wf = create_large_workflow(cli, "near", graph_json(nodes, {{"root", "c0"}}));
  nodes.clear();
  std::string run_id = call_large(cli, "db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(load_run(ws.db(), run_id).node_run("c0")->status, NodeStatus::Succeeded);
}

// Ten nodes refer to one large output (5 MB here, 50 MB in bench/db_structure_rows_bench: the
// same path): each records a reference to it, so the run is stored with the value twice (the
// root's parameter and its output), not twelve times.
TEST(WorkflowToolBounds, TenNodesReferringToOneValueStoreItOnce) {
  Workspace ws;
  CliSession cli(ws.env());
  const std::string value(5u << 20, 's');
  std::vector<GraphNode> nodes = {{"root", "structure_input", {{"structure_json", value}}}};
  std::vector<std::pair<std::string, std::string>> edges;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    nodes.push_back({id, "energy_compare", {{"structure_json", "${nodes.root.outputs.structure_json}"}}});
    edges.emplace_back("root", id);
  }
  std::string wf = create_large_workflow(cli, "shared", graph_json(nodes, edges));
  nodes.clear();
  std::string run_id = call_large(cli, "db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}}).get<std::string>();
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);

  const size_t record = record_size(ws, wf);
  EXPECT_GT(record, 2 * value.size());
  EXPECT_LT(record, 2 * value.size() + (1u << 20));
  GraphRun run = load_run(ws.db(), run_id);
  for (int i = 0; i < 10; ++i) {
    const NodeRun& c = *run.node_run("c" + std::to_string(i));
    SCOPED_TRACE(c.node_id);
    EXPECT_EQ((*c.resolved_inputs)["params"]["structure_json"],
              (Json{{"$outputs_of", "root"}, {"$key", "structure_json"}}));
    EXPECT_EQ(recorded_values(*c.resolved_inputs, run)["params"]["structure_json"], value);
  }
}

}  // namespace
}  // namespace vemro::wftest
