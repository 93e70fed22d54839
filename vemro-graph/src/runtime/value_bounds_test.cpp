// The bounds on one node's values: a node whose outputs or inputs pass them fails with an error
// that names the bound, its dependents are blocked and the rest of the run goes on; inputs are
// refused before they are built, so the tool is never called with them.
#include <gtest/gtest.h>

#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"
#include "tools/native/native_tools.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::graph;
using testing::Harness;
using testing::inputs_as_read;
using testing::node;
using testing::node_is;
using testing::run_is;
using testing::Step;
using S = NodeStatus;
using R = GraphRunStatus;
using Events = std::vector<ExecutionEvent>;

Json nested(size_t depth) {
  Json v = 1;
  for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(ValueBounds, OutputsPastABoundFailTheNodeAndTheRunGoesOn) {
  struct Case {
    const char* name;
    Json outputs;
    size_t max_bytes;
    const char* code;
    const char* message;
  } cases[] = {
      {"larger", Json{{"v", std::string(2000, 'x')}}, 1000, "VALUE_TOO_LARGE",
       "The outputs of node 'a' take more than 1000 bytes of memory, the bound on one node's values "
       "(VEMRO_NODE_VALUE_LIMIT_MB)"},
      {"deeper", nested(kValueDepthLimit + 1), 1'000'000, "VALUE_TOO_DEEP",
       "The outputs of node 'a' nest deeper than 1000 levels, the most one node's values may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.bounds.max_bytes = c.max_bytes;
    auto big = h.add_tool("big", {Step::ok(c.outputs)});
    h.add_tool("small", {Step::ok({{"e", 1}})});
    // A retry policy does not help: the failure is not retryable.
    NodeTemplate a = node("a", "big");
    a.retry_policy = RetryPolicy{BackoffKind::None, 0, 0, {}, 3};
    GraphTemplate t = graph({a, node("b", "small", {"a"}), node("c", "small")});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t, 1).ok());

    EXPECT_EQ(big->calls().size(), 1u);
    const NodeRun& na = *run.node_run("a");
    EXPECT_EQ(na.status, S::Failed);
    EXPECT_FALSE(na.outputs);
    ASSERT_TRUE(na.last_error);
    EXPECT_EQ(na.last_error->code, c.code);
    EXPECT_EQ(na.last_error->message, c.message);
    EXPECT_EQ(na.last_error->category, ErrorCategory::Validation);
    EXPECT_FALSE(na.last_error->retryable);
    ASSERT_EQ(na.attempts.size(), 1u);
    EXPECT_EQ(na.attempts[0].status, AttemptStatus::Failed);
    EXPECT_EQ(run.node_run("b")->status, S::Blocked);
    EXPECT_EQ(run.node_run("c")->status, S::Succeeded);
    EXPECT_EQ(run.status, R::PartiallySucceeded);
    EXPECT_EQ(h.taken_events(),
              (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("a", S::Running, S::Failed),
                      node_is("c", S::Pending, S::Running), node_is("c", S::Running, S::Succeeded),
                      run_is(R::PartiallySucceeded)}));
    EXPECT_EQ(h.store->stored("run-1")->node_runs[0].last_error, na.last_error);
  }

  // At the bounds, outputs are taken.
  Harness h;
  h.add_tool("deep", {Step::ok(Json{{"v", nested(kValueDepthLimit - 1)}})});
  GraphTemplate t = graph({node("a", "deep")});
  GraphRun run = fresh_run(t);
  h.bounds.max_bytes = json_extent(Json{{"v", nested(kValueDepthLimit - 1)}}).bytes;
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(run.status, R::Succeeded);
}

TEST(ValueBounds, InputsPastTheBoundFailTheNodeWithoutACall) {
  struct Case {
    const char* name;
    Json config;
  } cases[] = {
      // The configuration refers to a parent's outputs twice.
      {"configuration", Json{{"x", "${nodes.p.outputs.v}"}, {"y", "${nodes.p.outputs.v}"}}},
      // A text holds them twice.
      {"text", Json{{"x", "${nodes.p.outputs.v}${nodes.p.outputs.v}"}}},
      // The engine's wrapping hands the tool both parents' outputs.
      {"parents", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.bounds.max_bytes = 1000;
    h.add_tool("src", {Step::ok(Json{{"v", std::string(600, 'x')}})});
    auto sink = h.add_tool("sink", {Step::ok()});
    GraphTemplate t = graph({node("p", "src"), node("q", "src"), node("m", "sink", {"p", "q"}, c.config),
                             node("after", "sink", {"m"}), node("other", "sink")});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t, 1).ok());

    const NodeRun& m = *run.node_run("m");
    EXPECT_EQ(m.status, S::Failed);
    ASSERT_TRUE(m.last_error);
    EXPECT_EQ(m.last_error->code, "VALUE_TOO_LARGE");
    EXPECT_EQ(m.last_error->message,
              "The inputs of node 'm' take more than 1000 bytes of memory, the bound on one node's values "
              "(VEMRO_NODE_VALUE_LIMIT_MB)");
    EXPECT_TRUE(m.attempts.empty());
    EXPECT_FALSE(m.resolved_inputs);
    EXPECT_EQ(run.node_run("after")->status, S::Blocked);
    EXPECT_EQ(run.node_run("other")->status, S::Succeeded);
    for (const auto& call : sink->calls()) EXPECT_NE(call.ctx.node_id, "m");
    EXPECT_EQ(run.status, R::PartiallySucceeded);
    const Events events = h.taken_events();
    EXPECT_NE(std::find(events.begin(), events.end(), node_is("m", S::Pending, S::Failed)), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), node_is("m", S::Pending, S::Running)), events.end());
    EXPECT_EQ(h.store->stored("run-1")->node_run("m")->status, S::Failed);
  }
}

// A failure is kept like outputs (in the record and the events): one past the bound fails its
// node with the bound's error instead, its message and details dropped.
// A value held once counts once: a node that refers to its parent's output, once or twice, holds
// no more than the parent's outputs it is handed anyway, so a value near the bound passes; a
// text that splices it in is a copy of the node's own and counts again.
TEST(ValueBounds, AReferencedValueHeldOnceCountsOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> parents;
    Json config;
    bool passes;
  } cases[] = {
      {"a parent's output", {"p"}, Json{{"x", "${nodes.p.outputs.v}"}}, true},
      {"twice", {"p"}, Json{{"x", "${nodes.p.outputs.v}"}, {"y", {"${nodes.p.outputs.v}"}}}, true},
      {"a node that is not a parent", {}, Json{{"x", "${nodes.p.outputs.v}"}, {"y", "${nodes.p.outputs.v}"}}, true},
      {"spliced", {"p"}, Json{{"x", "<${nodes.p.outputs.v}>"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The value, the parent's outputs around it and the wrapping fit; the value twice does not.
    h.bounds.max_bytes = 9000;
    h.add_tool("src", {Step::ok(Json{{"v", std::string(5000, 'x')}})});
    auto sink = h.add_tool("sink", {Step::ok()});
    std::vector<std::string> deps = c.parents;
    deps.push_back("q");
    h.add_tool("none", {Step::ok(Json::object())});
    GraphTemplate t = graph({node("p", "src"), node("q", "none", {"p"}), node("m", "sink", deps, c.config)});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t, 1).ok());
    const NodeRun& m = *run.node_run("m");
    for (const char* id : {"p", "q"})
      ASSERT_EQ(run.node_run(id)->status, S::Succeeded)
          << id << ": " << (run.node_run(id)->last_error ? run.node_run(id)->last_error->message : "");
    if (c.passes) {
      ASSERT_EQ(m.status, S::Succeeded) << (m.last_error ? m.last_error->message : "");
      ASSERT_EQ(sink->calls().size(), 1u);
      EXPECT_EQ(sink->calls()[0].inputs["params"]["x"], std::string(5000, 'x'));
    } else {
      EXPECT_EQ(m.status, S::Failed);
      ASSERT_TRUE(m.last_error);
      EXPECT_EQ(m.last_error->code, "VALUE_TOO_LARGE");
    }
  }
}

TEST(ValueBounds, AFailurePastTheBoundCountsLikeOutputs) {
  Harness h;
  h.bounds.max_bytes = 10'000;
  Step big = Step::fail(false, std::string(20'000, 'm'));
  Step details = Step::fail(false, "short");
  details.error.details = {{"echo", std::string(20'000, 'd')}};
  h.add_tool("big", {big});
  h.add_tool("details", {details});
  h.add_tool("small", {Step::fail(false, std::string(5'000, 's'))});
  GraphTemplate t = graph({node("a", "big"), node("b", "details"), node("c", "small")});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t, 1).ok());
  for (const char* id : {"a", "b"}) {
    const NodeRun& n = *run.node_run(id);
    ASSERT_TRUE(n.last_error);
    EXPECT_EQ(n.last_error->code, "VALUE_TOO_LARGE");
    EXPECT_EQ(n.last_error->message, "The error of node '" + std::string(id) +
                                         "' takes more than 10000 bytes of memory, the bound on one node's values "
                                         "(VEMRO_NODE_VALUE_LIMIT_MB)");
    EXPECT_EQ(n.last_error->details, Json::object());
    EXPECT_EQ(n.attempts.back().error, n.last_error);
  }
  EXPECT_EQ(run.node_run("c")->last_error->message, std::string(5'000, 's'));
}

// Nodes that refer to one output share it: each records a reference to it, never a copy, while
// each tool still gets the value. A native tool is not handed a second copy of its parameters.
TEST(ValueBounds, AReferencedValueIsRecordedOnce) {
  Harness h;
  register_native_tools(h.tools);
  const std::string big(1'000'000, 'v');
  h.add_tool("root", {Step::ok(Json{{"v", big}})});
  auto sink = h.add_tool("sink", {Step::ok()});
  // An author's object that reads like the engine's reference is a value like any other.
  const Json literal = {{"$outputs_of", "root"}, {"$key", "v"}};
  std::vector<NodeTemplate> nodes{node("root", "root")};
  for (int i = 0; i < 10; ++i)
    nodes.push_back(node("c" + std::to_string(i), i % 2 ? "sink" : "energy_compare", {"root"},
                         {{"s", "${nodes.root.outputs.v}"}, {"spliced", "<${nodes.root.outputs.v}>"}, {"literal", literal}}));
  GraphTemplate t = graph(nodes);
  GraphRun run = fresh_run(t);
  h.bounds.max_bytes = 10'000'000;
  ASSERT_TRUE(h.run(run, t).ok());
  ASSERT_EQ(run.status, R::Succeeded);

  const Json reference = {{"$outputs_of", "root"}, {"$key", "v"}};
  for (int i = 0; i < 10; ++i) {
    const NodeRun& c = *run.node_run("c" + std::to_string(i));
    SCOPED_TRACE(c.node_id);
    const Json& params = (*c.resolved_inputs)["params"];
    EXPECT_EQ(params["s"], reference);
    EXPECT_EQ(params["literal"], (Json{{"$literal", literal}}));
    // A spliced text is a new value of the node's own.
    EXPECT_EQ(params["spliced"], "<" + big + ">");
    EXPECT_EQ(c.resolved_inputs->contains("__config"), i % 2 == 1);
    const Json values = recorded_values(*c.resolved_inputs, run);
    EXPECT_EQ(values["params"]["s"], big);
    EXPECT_EQ(values["params"]["literal"], literal);
  }
  for (const auto& call : sink->calls()) {
    EXPECT_EQ(call.inputs["params"]["s"], big);
    EXPECT_EQ(call.inputs["__config"], call.inputs["params"]);
  }
  // The value sits in the root's outputs and in each node's own spliced text, nowhere else.
  const size_t stored = h.store->stored("run-1")->to_json().size();
  EXPECT_GT(stored, 11 * big.size());
  EXPECT_LT(stored, 11 * big.size() + 100'000);
}

// Merge nodes in layers of two, each fed by both nodes of the layer before: every layer's values
// are twice the size of the last. The first layer past the bound fails at it; the layers behind
// it are blocked.
TEST(ValueBounds, AMergeLatticeFailsAtTheBound) {
  Harness h;
  register_native_tools(h.tools);
  h.bounds.max_bytes = 1'000'000;
  std::vector<NodeTemplate> nodes;
  const int layers = 40;
  for (int layer = 0; layer < layers; ++layer)
    for (int side = 0; side < 2; ++side) {
      std::vector<std::string> deps;
      if (layer > 0)
        deps = {"m" + std::to_string(layer - 1) + "a", "m" + std::to_string(layer - 1) + "b"};
      nodes.push_back(node("m" + std::to_string(layer) + (side ? "b" : "a"), "merge", deps, {{"merge_type", "all"}}));
    }
  GraphTemplate t = graph(nodes);
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t, 2).ok());

  EXPECT_EQ(run.status, R::PartiallySucceeded);
  int failed_layer = -1;
  for (int layer = 0; layer < layers; ++layer) {
    const NodeRun& a = *run.node_run("m" + std::to_string(layer) + "a");
    if (a.status == S::Failed && failed_layer < 0) {
      failed_layer = layer;
      ASSERT_TRUE(a.last_error);
      EXPECT_EQ(a.last_error->code, "VALUE_TOO_LARGE");
      EXPECT_NE(a.last_error->message.find("take more than 1 MB of memory"), std::string::npos);
    }
  }
  ASSERT_GT(failed_layer, 5);
  for (int layer = 0; layer < layers; ++layer)
    for (const char* side : {"a", "b"}) {
      const NodeRun& n = *run.node_run("m" + std::to_string(layer) + side);
      SCOPED_TRACE(n.node_id);
      if (layer < failed_layer) {
        EXPECT_EQ(n.status, S::Succeeded);
        EXPECT_LE(to_json_text(*n.outputs).size(), h.bounds.max_bytes);
      } else {
        EXPECT_EQ(n.status, layer == failed_layer ? S::Failed : S::Blocked);
      }
    }
}

// A tool that gives back its configuration as its outputs.
class EchoTool : public Tool {
 public:
  std::string name() const override { return "echo"; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override {
    co_return ToolExecutionResult{inputs_as_read(ctx, inputs)["params"], {}, {}, {}};
  }
};

// A chain whose every node refers to its parent's output twice and echoes what it got: the value
// doubles from node to node. The inputs hold the parent's value once, where the run keeps it; the
// first node whose doubled outputs pass the bound fails with them, its dependents blocked.
TEST(ValueBounds, AChainThatDoublesItsValueFailsAtTheBound) {
  Harness h;
  h.tools.register_tool(std::make_shared<EchoTool>());
  h.bounds.max_bytes = 1'000'000;
  std::vector<NodeTemplate> nodes{node("e0", "echo", {}, {{"x", "seed"}})};
  const int n = 40;
  for (int i = 1; i < n; ++i) {
    const std::string parent = "${nodes.e" + std::to_string(i - 1) + ".outputs.x}";
    nodes.push_back(node("e" + std::to_string(i), "echo", {"e" + std::to_string(i - 1)},
                         {{"x", Json::array({parent, parent})}}));
  }
  GraphTemplate t = graph(nodes);
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(run.status, R::PartiallySucceeded);
  int failed = -1;
  for (int i = 0; i < n; ++i) {
    const NodeRun& e = *run.node_run("e" + std::to_string(i));
    if (failed < 0 && e.status == S::Failed) {
      failed = i;
      ASSERT_TRUE(e.last_error);
      EXPECT_EQ(e.last_error->message, "The outputs of node 'e" + std::to_string(i) +
                                           "' take more than 1 MB of memory, the bound on one node's values "
                                           "(VEMRO_NODE_VALUE_LIMIT_MB)");
    } else if (failed < 0) {
      EXPECT_EQ(e.status, S::Succeeded);
      EXPECT_LE(to_json_text(*e.outputs).size(), h.bounds.max_bytes);
    } else {
      EXPECT_EQ(e.status, S::Blocked);
    }
  }
  EXPECT_GT(failed, 10);
}

TEST(ValueBounds, TheSettingInWholeMegabytes) {
  EXPECT_EQ(node_value_bytes_from_text(nullptr), kDefaultNodeValueBytes);
  EXPECT_EQ(kDefaultNodeValueBytes, 128'000'000u);
  struct Case {
    const char* text;
    size_t bytes;
  } cases[] = {{"", kDefaultNodeValueBytes},  {"1", 1'000'000},  {"4096", 4'096'000'000},
               {"0", kDefaultNodeValueBytes}, {"-5", kDefaultNodeValueBytes}, {"12MB", kDefaultNodeValueBytes},
               {" 3", kDefaultNodeValueBytes}, {"99999999999999999999999", kDefaultNodeValueBytes}};
  for (const auto& c : cases) EXPECT_EQ(node_value_bytes_from_text(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace vemro
