/*
 * Tests for the scheduler's free functions, using small templates from the fixtures. Each test
 * starts from fresh_run, where every node is pending and has no finished_at. It writes states
 * straight into the records and then checks which ids come back and which records changed. The
 * overloads without a ScheduleIndex are the ones called, so each call works without a prebuilt
 * index.
 */
#include "runtime/scheduler.hpp"

#include <gtest/gtest.h>

#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::graph;
using testing::node;
using S = NodeStatus;

// Writes a state straight into the record, with no lifecycle check, so a test can arrange any mix
// of states.
void set(GraphRun& run, const std::string& id, S status) { run.node_run_mut(id)->status = status; }
S status(const GraphRun& run, const std::string& id) { return run.node_run(id)->status; }

// The chain is a to b to c. In the diamond, a feeds both b and c, and both of those feed d.
GraphTemplate chain() { return graph({node("a", "t"), node("b", "t", {"a"}), node("c", "t", {"b"})}); }
GraphTemplate diamond() {
  return graph({node("a", "t"), node("b", "t", {"a"}), node("c", "t", {"a"}), node("d", "t", {"b", "c"})});
}

TEST(Scheduler, EmptyRun) {
  GraphRun run = fresh_run(graph({}));
  EXPECT_TRUE(is_terminal(run));
  EXPECT_EQ(determine_run_status(run), GraphRunStatus::Succeeded);
  EXPECT_TRUE(find_ready_nodes(run, graph({})).empty());
}

// There is one fresh run per state, covering all nine. Node a stays succeeded, so b's state alone
// decides whether the run is terminal.
TEST(Scheduler, IsTerminalByState) {
  for (S s : {S::Pending, S::Ready, S::Running, S::Repairing, S::Succeeded, S::Failed, S::Blocked, S::Skipped,
              S::Cancelled}) {
    GraphRun run = fresh_run(graph({node("a", "t"), node("b", "t")}));
    set(run, "a", S::Succeeded);
    set(run, "b", s);
    bool active = s == S::Pending || s == S::Ready || s == S::Running || s == S::Repairing;
    EXPECT_EQ(is_terminal(run), !active) << display_name(s);
  }
}

TEST(Scheduler, ReadyNodesFollowSucceededDependencies) {
  GraphTemplate t = diamond();
  GraphRun run = fresh_run(t);
  EXPECT_EQ(find_ready_nodes(run, t), std::vector<std::string>{"a"});
  set(run, "a", S::Succeeded);
  EXPECT_EQ(find_ready_nodes(run, t), (std::vector<std::string>{"b", "c"}));
  set(run, "b", S::Succeeded);
  set(run, "c", S::Failed);
  // Node d is pending, but c failed, so not every dependency succeeded. Nodes a, b and c are no
  // longer pending, so the list is empty.
  EXPECT_TRUE(find_ready_nodes(run, t).empty());
  set(run, "c", S::Succeeded);
  EXPECT_EQ(find_ready_nodes(run, t), std::vector<std::string>{"d"});
  // Only pending nodes are returned.
  set(run, "d", S::Ready);
  EXPECT_TRUE(find_ready_nodes(run, t).empty());
}

// Node b never becomes ready, because "ghost" has no record. Node "orphan" is pending with no
// dependencies, but it is never returned, because it has no template node.
TEST(Scheduler, ReadyNeedsRecordsAndTemplateNodes) {
  // "b" depends on an id that has no node record; "orphan" has a record but no template node.
  GraphTemplate t = graph({node("a", "t"), node("b", "t", {"ghost"})});
  GraphRun run = fresh_run(t);
  run.node_runs.push_back(NodeRun::fresh("orphan"));
  EXPECT_EQ(find_ready_nodes(run, t), std::vector<std::string>{"a"});
  EXPECT_EQ(run.node_runs.size(), 3u);  // nothing changed
  EXPECT_EQ(status(run, "a"), S::Pending);
}

// Blocking reaches c through b even though b is running. Only pending or ready nodes are touched,
// so b keeps its state and has no finished_at.
TEST(Scheduler, PropagationPassesRunningNodesAndBlocksBehindThem) {
  GraphTemplate t = chain();
  GraphRun run = fresh_run(t);
  set(run, "a", S::Failed);
  set(run, "b", S::Running);
  propagate_failure(run, "a", t);
  EXPECT_EQ(status(run, "a"), S::Failed);
  EXPECT_EQ(status(run, "b"), S::Running);
  EXPECT_EQ(status(run, "c"), S::Blocked);
  EXPECT_TRUE(run.node_run("c")->finished_at);
  EXPECT_FALSE(run.node_run("b")->finished_at);
}

TEST(Scheduler, PropagationOnDiamondBlocksOnceAndReadyToo) {
  GraphTemplate t = diamond();
  GraphRun run = fresh_run(t);
  set(run, "a", S::Failed);
  set(run, "c", S::Ready);
  propagate_failure(run, "a", t);
  EXPECT_EQ(status(run, "b"), S::Blocked);
  EXPECT_EQ(status(run, "c"), S::Blocked);  // ready -> blocked is set directly
  EXPECT_EQ(status(run, "d"), S::Blocked);
  Timestamp first = *run.node_run("d")->finished_at;
  // A second propagation leaves the already blocked nodes alone.
  propagate_failure(run, "b", t);
  EXPECT_EQ(*run.node_run("d")->finished_at, first);
}

TEST(Scheduler, PropagationFromLeafOrUnknownIdChangesNothing) {
  GraphTemplate t = chain();
  // Node c has no dependents, and "nope" names no node, so neither propagation finds anything to
  // block.
  for (const char* id : {"c", "nope"}) {
    GraphRun run = fresh_run(t);
    propagate_failure(run, id, t);
    for (const auto& n : run.node_runs) {
      EXPECT_EQ(n.status, S::Pending);
      EXPECT_FALSE(n.finished_at);
    }
  }
}

// For example, {Succeeded, Succeeded, Skipped} gives partially_succeeded because the skipped node
// is not a success. {Failed, Cancelled} has no success and one cancel, so it gives cancelled.
// {Skipped} has neither, so it gives failed.
TEST(Scheduler, RunStatusTable) {
  struct Case {
    std::vector<S> states;
    GraphRunStatus expected;
  } cases[] = {
      {{S::Succeeded, S::Succeeded}, GraphRunStatus::Succeeded},
      {{S::Succeeded, S::Succeeded, S::Skipped}, GraphRunStatus::PartiallySucceeded},
      {{S::Succeeded, S::Failed, S::Cancelled}, GraphRunStatus::PartiallySucceeded},
      {{S::Failed, S::Cancelled}, GraphRunStatus::Cancelled},
      {{S::Skipped}, GraphRunStatus::Failed},
      {{S::Blocked, S::Failed}, GraphRunStatus::Failed},
      {{S::Pending, S::Pending}, GraphRunStatus::Failed},
  };
  for (const auto& c : cases) {
    // The runs are built by hand with no template, since only the node states are read.
    GraphRun run;
    for (size_t i = 0; i < c.states.size(); ++i) {
      run.node_runs.push_back(NodeRun::fresh("n" + std::to_string(i)));
      run.node_runs.back().status = c.states[i];
    }
    EXPECT_EQ(determine_run_status(run), c.expected) << display_name(c.expected);
  }
}

// "b" depends on "a" and carries the condition; "c" depends on "b".
struct SkipCase {
  const char* name;
  // When this is unset, a keeps the outputs that fresh_run gave it.
  std::optional<Json> a_outputs;
  std::string expression;
  Json equals;
  // The expected result: b skipped and c blocked, or both still pending.
  bool skipped;
};

TEST(Scheduler, SkipConditionTable) {
  // This refers to key "done" in node a's outputs. Unless a case replaces it, it is the whole
  // expression.
  const std::string ref = "${nodes.a.outputs.done}";
  const SkipCase cases[] = {
      {"boolean equals boolean", Json{{"done", true}}, ref, true, true},
      {"text never equals boolean", Json{{"done", "true"}}, ref, true, false},
      {"float never equals integer", Json{{"done", 1.0}}, ref, 1, false},
      {"integer equals integer", Json{{"done", 1}}, ref, 1, true},
      {"float equals float", Json{{"done", 1.5}}, ref, 1.5, true},
      {"null equals null", Json{{"done", nullptr}}, ref, nullptr, true},
      {"arrays element by element", Json{{"done", {1, "x"}}}, ref, Json{1, "x"}, true},
      {"objects key by key", Json{{"done", {{"k", 1}}}}, ref, Json{{"k", 1.0}}, false},
      {"different value", Json{{"done", false}}, ref, true, false},
      {"missing key", Json{{"other", true}}, ref, true, false},
      {"outputs not an object", Json::array({true}), ref, true, false},
      {"blank before the reference", Json{{"done", true}}, " " + ref, true, false},
      {"text after the reference", Json{{"done", true}}, ref + "x", true, false},
      {"two references", Json{{"done", true}}, ref + ref, true, false},
      {"not a node reference", Json{{"done", true}}, "${inputs.done}", true, false},
      {"key with a full stop is one key", Json{{"x.y", true}}, "${nodes.a.outputs.x.y}", true, true},
      {"no path into nested objects", Json{{"x", {{"y", true}}}}, "${nodes.a.outputs.x.y}", true, false},
  };
  // Each case builds its own template and run, so no state carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTemplate b = node("b", "t", {"a"});
    b.skip_condition = SkipCondition{c.expression, c.equals};
    GraphTemplate t = graph({node("a", "t"), b, node("c", "t", {"b"})});
    GraphRun run = fresh_run(t);
    set(run, "a", S::Succeeded);
    if (c.a_outputs) run.node_run_mut("a")->outputs = *c.a_outputs;
    process_skip_conditions(run, t);
    if (c.skipped) {
      EXPECT_EQ(status(run, "b"), S::Skipped);
      EXPECT_TRUE(run.node_run("b")->finished_at);
      EXPECT_EQ(status(run, "c"), S::Blocked);  // in the same call
    } else {
      EXPECT_EQ(status(run, "b"), S::Pending);
      EXPECT_EQ(status(run, "c"), S::Pending);
    }
  }
}

TEST(Scheduler, SkipWaitsForDependenciesAndOutputs) {
  // "b" has no dependencies and refers to "a", which has no outputs yet: not skipped, and
  // ready in the same pass. "c" waits on an unfinished dependency.
  NodeTemplate b = node("b", "t");
  b.skip_condition = SkipCondition{"${nodes.a.outputs.done}", true};
  NodeTemplate c = node("c", "t", {"a"});
  c.skip_condition = SkipCondition{"${nodes.x.outputs.done}", true};
  GraphTemplate t = graph({node("a", "t"), b, c, node("x", "t")});
  GraphRun run = fresh_run(t);
  set(run, "x", S::Succeeded);
  run.node_run_mut("x")->outputs = Json{{"done", true}};
  process_skip_conditions(run, t);
  EXPECT_EQ(status(run, "b"), S::Pending);
  EXPECT_EQ(status(run, "c"), S::Pending);
  // Nodes a and b are pending with no dependencies, so both are ready. Node c still waits on a,
  // and x is no longer pending.
  EXPECT_EQ(find_ready_nodes(run, t), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vemro
