// The executor's repair path (a node whose call failed for good handed to a repair handler)
// and rewrite path (rules that inject a template's nodes after a success), with their event
// sequences and diagnostic lines.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "graph/composer.hpp"
#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::graph;
using testing::Harness;
using testing::node;
using testing::node_is;
using testing::run_is;
using testing::Step;
using S = NodeStatus;
using R = GraphRunStatus;
using Events = std::vector<ExecutionEvent>;
using Lines = std::vector<std::pair<log::Level, std::string>>;
using Calls = std::vector<std::string>;


// Collects the workflow library's diagnostic lines while it lives.
struct DiagLines {
  // Lines are kept in the order they arrive, with their level.
  Lines lines;
  DiagLines() {
    // The receiver captures `this`, so the collector must not move while it is set.
    diag::set_receiver([this](log::Level l, const std::string& m) { lines.emplace_back(l, m); });
  }
  // Clearing the receiver stops later lines from reaching a destroyed collector.
  ~DiagLines() { diag::set_receiver({}); }
};

// A handler that gives its answers in call order (the last one repeats), or throws, and keeps
// what it was handed.
class ScriptedRepair : public RepairHandler {
 public:
  explicit ScriptedRepair(std::vector<RepairResult> answers, std::string throws = {})
      : answers_(std::move(answers)), throws_(std::move(throws)) {}
  std::string name() const override { return "fix"; }
  asio::awaitable<RepairResult> repair(RepairContext context, NodeRun node) override {
    // The context and node are recorded before any throw, so a throwing handler's call is still
    // counted.
    contexts.push_back(context);
    nodes.push_back(node);
    if (!throws_.empty()) throw std::runtime_error(throws_);
    // Answers are picked by call number and the last one repeats. With two answers, the first call
    // gets answers_[0], and the second and third get answers_[1].
    co_return answers_[std::min(contexts.size(), answers_.size()) - 1];
  }
  std::vector<RepairContext> contexts;
  std::vector<NodeRun> nodes;

 private:
  std::vector<RepairResult> answers_;
  std::string throws_;
};

RepairOutcome fixed(std::optional<Json> inputs = std::nullopt, std::vector<ArtifactRef> artifacts = {}) {
  return RepairOutcome{"patched", std::move(artifacts), std::move(inputs)};
}

StructuredError cannot_fix() {
  // The whole error is compared with the node's last_error later, so the handler's error must
  // reach the node unchanged.
  return StructuredError{ErrorCategory::RepairFailed, std::string("NOFIX"), "cannot fix", false, Json::object()};
}

// Node a (tool t) with a repair policy naming `handler`; b (tool u) waits for a.
GraphTemplate repairable(std::string handler, uint32_t max_repairs) {
  // An array configuration is not wrapped, so t receives [1] exactly.
  NodeTemplate a = node("a", "t", {}, Json::array({1}));
  a.repair_policy = RepairPolicyRef{std::move(handler), Json(), max_repairs};
  return graph({a, node("b", "u", {"a"})});
}

TEST(ExecutorRepair, RepairedNodeRunsAgainAndSucceeds) {
  DiagLines diag;
  Harness h;
  // The first failure leads to a retry, the second leads to the repair, and the third call
  // succeeds.
  auto t_tool = h.add_tool("t", {Step::fail(true, "first"), Step::fail(false, "second"), Step::ok({{"e", 1}})});
  h.add_tool("u", {Step::ok()});
  ArtifactRef log_ref{"art-1", ArtifactKind::File, std::string("/tmp/fix.log"), std::nullopt, {}};
  auto handler = std::make_shared<ScriptedRepair>(std::vector<RepairResult>{fixed(Json{{"patched", true}}, {log_ref})});
  h.repairs.handlers["fix"] = handler;
  GraphTemplate t = repairable("fix", 2);
  t.nodes[0].retry_policy = RetryPolicy{BackoffKind::None, 0, 0, {}, 2};
  GraphRun run = fresh_run(t);

  // The node as it is saved right after the repair, before it is started again.
  std::optional<NodeRun> repaired;
  // fail_when is used only as an observer: it always returns false, so no store operation fails.
  // It snapshots a at the first save where a is Pending with one repair.
  h.store->fail_when = [&](size_t, const std::string& op) {
    const NodeRun* a = run.node_run("a");
    if (op == "save" && !repaired && a->status == S::Pending && a->repair_count == 1) repaired = *a;
    return false;
  };
  ASSERT_TRUE(h.run(run, t).ok());

  // Retries come first; the repair only once they are used up.
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), RetryScheduled{"a", 0, 2},
                    node_is("a", S::Pending, S::Running), node_is("a", S::Failed, S::Repairing),
                    RepairStarted{"a", "fix", 1}, RepairFinished{"a", true}, node_is("a", S::Pending, S::Running),
                    node_is("a", S::Running, S::Succeeded), node_is("b", S::Pending, S::Running),
                    node_is("b", S::Running, S::Succeeded), run_is(R::Succeeded)}));
  // Each node transition is an update of that node. The whole run is saved at the start, twice
  // around the repair, and at the end.
  EXPECT_EQ(h.store->calls(), (Calls{"save", "update:a", "update:a", "update:a", "update:a", "save", "save",
                                     "update:a", "update:a", "update:b", "update:b", "save"}));

  ASSERT_EQ(handler->contexts.size(), 1u);
  EXPECT_EQ(handler->contexts[0].run_id, "run-1");
  EXPECT_EQ(handler->contexts[0].node_id, "a");
  // The work directory is the harness's run directory, a slash, and the node id.
  EXPECT_EQ(handler->contexts[0].work_dir, "/tmp/vemro_runs/wf-1/dir-1/a");
  const NodeRun& handed = handler->nodes[0];
  // The handler sees the node mid-repair: the count is already 1, finished_at is unset, and the
  // error is the one from the second call.
  EXPECT_EQ(handed.status, S::Repairing);
  EXPECT_EQ(handed.repair_count, 1u);
  EXPECT_FALSE(handed.finished_at);
  EXPECT_EQ(handed.last_error->message, "second");

  ASSERT_TRUE(repaired);
  // The outcome's inputs replace resolved_inputs and its artifacts are appended before the
  // restart. The start and finish times are cleared.
  EXPECT_EQ(repaired->resolved_inputs, (Json{{"patched", true}}));
  ASSERT_EQ(repaired->artifacts.size(), 1u);
  EXPECT_EQ(repaired->artifacts[0].id, "art-1");
  EXPECT_FALSE(repaired->started_at || repaired->finished_at);

  // Started again with its configuration resolved afresh and the attempts counting on.
  auto calls = t_tool->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The restarted call gets inputs resolved afresh from the configuration ([1]), not the repair's
  // {"patched": true}.
  EXPECT_EQ(calls[2].inputs, calls[0].inputs);
  EXPECT_EQ(calls[2].ctx.attempt, 3u);
  const NodeRun& a = *run.node_run("a");
  EXPECT_EQ(a.status, S::Succeeded);
  EXPECT_EQ(a.repair_count, 1u);
  EXPECT_EQ(a.current_attempt, 3u);
  // The error that led to the repair stays as last_error even after the later success.
  EXPECT_EQ(a.last_error->message, "second");
  EXPECT_EQ(run.status, R::Succeeded);
  EXPECT_TRUE(diag.lines.empty());
}

// Runs repairable(policy_handler, max_repairs) to its end, with a's tool failing without retry
// at every call and `fix` registered as "fix".
struct FailingNodeRun {
  // The collector is declared first, so it is built before the harness and the run and is
  // destroyed after them, catching every line.
  DiagLines diag;
  Harness h;
  std::shared_ptr<testing::ScriptedTool> u;
  std::shared_ptr<ScriptedRepair> handler;
  GraphRun run;
  // The result starts as success and is overwritten by the run in the constructor.
  EngineResult<Unit> result = Unit{};

  FailingNodeRun(std::string policy_handler, uint32_t max_repairs, std::shared_ptr<ScriptedRepair> fix)
      : handler(std::move(fix)) {
    h.add_tool("t", {Step::fail(false)});
    u = h.add_tool("u", {Step::ok()});
    h.repairs.handlers["fix"] = handler;
    GraphTemplate t = repairable(std::move(policy_handler), max_repairs);
    run = fresh_run(t);
    result = h.run(run, t);
  }
  const NodeRun& a() const { return *run.node_run("a"); }
};

std::shared_ptr<ScriptedRepair> answering(RepairResult answer) {
  return std::make_shared<ScriptedRepair>(std::vector<RepairResult>{std::move(answer)});
}

// The record refers to a parent's outputs; the handler is given the values the node's call got.
TEST(ExecutorRepair, TheHandlerReceivesValuesNotTheRecordsReferences) {
  Harness h;
  h.add_tool("u", {Step::ok({{"e", 1.5}})});
  auto t_tool = h.add_tool("t", {Step::fail(false)});
  auto handler = answering(Err(cannot_fix()));
  h.repairs.handlers["fix"] = handler;
  // This is an object shaped like a reference, but it is plain configuration and must reach the
  // tool as written.
  const Json literal = {{"$outputs_of", "a"}};  // the author's, a value like any other
  NodeTemplate b = node("b", "t", {"a"}, {{"k", literal}});
  b.repair_policy = RepairPolicyRef{"fix", Json(), 1};
  GraphTemplate t = graph({node("a", "u"), b});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());

  // b's object configuration is wrapped: a's outputs appear as values, and "__config" repeats the
  // parameters.
  const Json sent = {{"params", {{"k", literal}}},
                     {"__parent_outputs", {{"a", {{"e", 1.5}}}}},
                     {"__node_type", "t"},
                     {"__config", {{"k", literal}}}};
  ASSERT_EQ(t_tool->calls().size(), 1u);
  EXPECT_EQ(t_tool->calls()[0].inputs, sent);
  ASSERT_EQ(handler->nodes.size(), 1u);
  const NodeRun& handed = handler->nodes[0];
  // The handler is given the values the call received, while the record's "__parent_outputs" keeps
  // a reference (checked below).
  EXPECT_EQ(handed.resolved_inputs, sent);
  ASSERT_EQ(handed.attempts.size(), 1u);
  EXPECT_EQ(handed.attempts[0].tool_request, sent);
  // The record itself keeps the reference.
  EXPECT_EQ((*run.node_run("b")->resolved_inputs)["__parent_outputs"]["a"], outputs_reference("a"));
}

TEST(ExecutorRepair, HandlerErrorFailsTheNode) {
  FailingNodeRun r("fix", 3, answering(Err(cannot_fix())));
  ASSERT_TRUE(r.result.ok());

  EXPECT_EQ(r.h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("a", S::Failed, S::Repairing),
                    RepairStarted{"a", "fix", 1}, RepairFinished{"a", false}, node_is("a", S::Running, S::Failed),
                    run_is(R::Failed)}));
  // After the failed repair there is one save, and b gets a single update when it is blocked.
  EXPECT_EQ(r.h.store->calls(), (Calls{"save", "update:a", "update:a", "save", "update:b", "save"}));
  EXPECT_EQ(r.a().status, S::Failed);
  EXPECT_TRUE(r.a().finished_at);
  EXPECT_EQ(r.a().repair_count, 1u);
  EXPECT_EQ(r.a().last_error, cannot_fix());
  EXPECT_EQ(r.run.node_run("b")->status, S::Blocked);
  EXPECT_TRUE(r.u->calls().empty());
  // The stored run matches the run in memory, including the Failed and Blocked nodes.
  EXPECT_EQ(r.h.store->stored("run-1")->to_json(), r.run.to_json());
  EXPECT_TRUE(r.diag.lines.empty());
}

TEST(ExecutorRepair, ThrowingHandlerIsAFailedRepair) {
  FailingNodeRun r("fix", 3, std::make_shared<ScriptedRepair>(std::vector<RepairResult>{}, "kaput"));
  ASSERT_TRUE(r.result.ok());

  auto events = r.h.taken_events();
  ASSERT_GE(events.size(), 3u);
  // RepairFinished(false) is followed only by a's failure and the run's failure.
  EXPECT_EQ(events[events.size() - 3], (ExecutionEvent{RepairFinished{"a", false}}));
  EXPECT_EQ(r.a().status, S::Failed);
  EXPECT_EQ(r.a().last_error->category, ErrorCategory::RepairFailed);
  // The thrown text is prefixed, becomes the RepairFailed message, and is logged at Error level.
  EXPECT_EQ(r.a().last_error->message, "Repair handler panicked: kaput");
  EXPECT_EQ(r.run.status, R::Failed);
  EXPECT_EQ(r.diag.lines, (Lines{{log::Level::Error, "Repair handler panicked: kaput"}}));
}

TEST(ExecutorRepair, RepairCountAtItsLimit) {
  // One repair allowed: the repaired node fails again and then fails for good.
  {
    // max_repairs 1: the first failure is repaired. The second finds 1 of 1 used, fails for good
    // and logs "(1/1)", leaving two attempts.
    FailingNodeRun r("fix", 1, answering(fixed()));
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.h.taken_events(),
              (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("a", S::Failed, S::Repairing),
                      RepairStarted{"a", "fix", 1}, RepairFinished{"a", true}, node_is("a", S::Pending, S::Running),
                      node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
    EXPECT_EQ(r.handler->contexts.size(), 1u);
    EXPECT_EQ(r.a().repair_count, 1u);
    EXPECT_EQ(r.a().attempts.size(), 2u);
    EXPECT_EQ(r.run.node_run("b")->status, S::Blocked);
    EXPECT_EQ(r.diag.lines, (Lines{{log::Level::Warn, "Node 'a' exceeded max repair attempts (1/1)"}}));
  }
  // None allowed: the handler is never asked.
  {
    // max_repairs 0: no repair events and no handler call, but the limit warning "(0/0)" is still
    // logged.
    FailingNodeRun r("fix", 0, answering(fixed()));
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                          node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
    EXPECT_TRUE(r.handler->contexts.empty());
    EXPECT_EQ(r.a().repair_count, 0u);
    EXPECT_EQ(r.diag.lines, (Lines{{log::Level::Warn, "Node 'a' exceeded max repair attempts (0/0)"}}));
  }
}

TEST(ExecutorRepair, UnregisteredHandlerFailsTheNodeQuietly) {
  // The registry finds handlers by exact key, so "Fix" finds nothing. The node then fails with no
  // repair events and, unlike the limit case, no log line.
  FailingNodeRun r("Fix", 3, answering(fixed()));  // names are matched exactly
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                        node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
  // There are no saves around a repair, unlike the registered-handler runs.
  EXPECT_EQ(r.h.store->calls(), (Calls{"save", "update:a", "update:a", "update:b", "save"}));
  EXPECT_TRUE(r.handler->contexts.empty());
  EXPECT_EQ(r.a().repair_count, 0u);
  EXPECT_EQ(r.run.node_run("b")->status, S::Blocked);
  EXPECT_TRUE(r.diag.lines.empty());
}

// ------------------------------------------------------------------ rewriting

RewriteRule rule(std::string id, std::string template_id, RewriteCondition condition = {"ok", true, ConditionOp::Eq}) {
  // Each rule fires on node "gen" when its outputs hold "ok" equal to true (by default). It hands
  // the template {"x": "X"} and applies at most once.
  RewriteRule r;
  r.id = std::move(id);
  r.trigger_node = "gen";
  r.condition = std::move(condition);
  r.template_id = std::move(template_id);
  r.inputs = Json{{"x", "X"}};
  r.max_applications = 1;
  return r;
}

// gen succeeds with {"ok": true, "energy": -1.5}. Rule "bad" names a template the library
// lacks, "never" does not hold, and "r" injects "relax": a, then subgraph S (template "inner",
// one node p), then b, which reads S's output.
TEST(ExecutorRewrite, InjectedSubgraphRunsToCompletion) {
  DiagLines diag;
  Harness h;
  h.add_tool("g", {Step::ok({{"ok", true}, {"energy", -1.5}})});
  auto u = h.add_tool("u", {Step::ok({{"v", 7}})});

  InMemoryTemplateLibrary library;
  GraphTemplate inner = graph({node("p", "u", {}, Json::array({"${inputs.x}"}))});
  inner.id = "inner";
  library.add(inner);
  NodeTemplate s;
  s.id = "S";
  // S hands its subgraph x as the outer x with "!" appended, so p receives "X!".
  s.subgraph = SubgraphRef{"inner", std::nullopt, Json{{"x", "${inputs.x}!"}}};
  s.depends_on = {"a"};
  // a reads the rule's input and the trigger's energy, which gives ["X", -1.5] below.
  GraphTemplate relax = graph({node("a", "u", {}, Json::array({"${inputs.x}", "${nodes.gen.outputs.energy}"})), s,
                               node("b", "u", {"S"}, Json::array({"${nodes.S.outputs.v}"}))});
  relax.id = "relax";
  library.add(relax);
  h.library = &library;

  GraphTemplate t = graph({node("gen", "g")});
  // All three rules are tried in order. "bad" fails with a warning that does not stop the others,
  // "never" does not hold, and "r" fires.
  t.rewrite_rules = {rule("bad", "missing"), rule("never", "relax", {"ok", false, ConditionOp::Eq}),
                     rule("r", "relax")};
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());

  ASSERT_EQ(run.rewrite_events.size(), 1u);
  const RewriteEvent& e = run.rewrite_events[0];
  EXPECT_EQ(e.rule_id, "r");
  EXPECT_EQ(e.injected_template_id, "relax");
  EXPECT_EQ(e.trigger_outputs, (Json{{"energy", -1.5}, {"ok", true}}));
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), node_is("gen", S::Pending, S::Running),
                    node_is("gen", S::Running, S::Succeeded),
                    RewriteApplied{e.event_id, "r", "gen", {"r/a", "r/S/p", "r/b"}},
                    node_is("r/a", S::Pending, S::Running), node_is("r/a", S::Running, S::Succeeded),
                    node_is("r/S/p", S::Pending, S::Running), node_is("r/S/p", S::Running, S::Succeeded),
                    node_is("r/b", S::Pending, S::Running), node_is("r/b", S::Running, S::Succeeded),
                    run_is(R::Succeeded)}));
  // The run is saved right after the rewrite, before the injected nodes start.
  EXPECT_EQ(h.store->calls(), (Calls{"save", "update:gen", "update:gen", "save", "update:r/a", "update:r/a",
                                     "update:r/S/p", "update:r/S/p", "update:r/b", "update:r/b", "save"}));

  // The injected nodes got the rule's inputs and read the trigger's and each other's outputs.
  auto calls = u->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ctx.node_id, "r/a");
  EXPECT_EQ(calls[0].inputs, Json::array({"X", -1.5}));
  EXPECT_EQ(calls[1].inputs, Json::array({"X!"}));
  // b reads S's output v, which is p's output {"v": 7}.
  EXPECT_EQ(calls[2].inputs, Json::array({7}));

  EXPECT_EQ(run.status, R::Succeeded);
  // There are four node runs: gen and the three injected ones. S itself has no run of its own.
  ASSERT_EQ(run.node_runs.size(), 4u);
  for (const auto& n : run.node_runs) EXPECT_EQ(n.status, S::Succeeded) << n.node_id;
  EXPECT_EQ(h.store->stored("run-1")->to_json(), run.to_json());
  EXPECT_EQ(diag.lines,
            (Lines{{log::Level::Warn,
                    "Rewrite rule 'bad' failed on node 'gen': Validation failed: Rewrite rule 'bad': subgraph "
                    "template 'missing' not found"},
                   {log::Level::Info, "Rewrite rule 'r' fired on node 'gen': injected 3 nodes"}}));
}

// No library is set, so rule "bad" is neither tried nor logged.
TEST(ExecutorRewrite, RulesAreNotLookedAtWithoutALibrary) {
  DiagLines diag;
  Harness h;
  h.add_tool("g", {Step::ok({{"ok", true}})});
  GraphTemplate t = graph({node("gen", "g")});
  t.rewrite_rules = {rule("bad", "missing")};
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("gen", S::Pending, S::Running),
                                      node_is("gen", S::Running, S::Succeeded), run_is(R::Succeeded)}));
  EXPECT_TRUE(run.rewrite_events.empty());
  EXPECT_TRUE(diag.lines.empty());
}

}  // namespace
}  // namespace vemro
