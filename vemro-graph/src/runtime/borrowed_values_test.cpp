// A node that refers to another node's output reads it where the run keeps it: its inputs hold a
// stand-in, its context a hold on the value, for as long as its call runs, however the run goes
// on meanwhile (retried, resumed from its stored text, or ended while the call still runs).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <memory>
#include <stop_token>

#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::graph;
using testing::Harness;
using testing::inputs_as_read;
using testing::MemoryStateStore;
using testing::node;
using testing::NullArtifactStore;
using testing::ScriptedTool;
using testing::Step;
using S = NodeStatus;

const std::string kValue(1u << 20, 'v');

// Whether a value holds a stand-in anywhere (none may reach a record).
bool holds_stand_in(const Json& v) {
  if (borrowed_index(v)) return true;
  if (v.is_object())
    for (const auto& [k, e] : v.items())
      if (holds_stand_in(e)) return true;
  if (v.is_array())
    for (const auto& e : v)
      if (holds_stand_in(e)) return true;
  return false;
}

// A parent "root" with outputs {"v": kValue, "n": 3} and children "c0".."c{n-1}" of tool "use"
// whose configuration names "v" whole (at the top and nested), splices "n" into a text and
// holds a reference inside an escaped object.
GraphTemplate children_of_one_value(int n) {
  std::vector<NodeTemplate> nodes{node("root", "gen")};
  for (int i = 0; i < n; ++i)
    nodes.push_back(node("c" + std::to_string(i), "use", {"root"},
                         {{"whole", "${nodes.root.outputs.v}"},
                          {"nested", Json::array({Json{{"x", "${nodes.root.outputs.v}"}}})},
                          {"spliced", "<${nodes.root.outputs.n}>"},
                          {"escaped", {{"$literal", "${nodes.root.outputs.n}"}}}}));
  return graph(nodes);
}

// Every call of `use` read the root's outputs in place, saw what a copy would have shown, and the
// record keeps the references, no stand-in.
void expect_borrowed(const GraphRun& run, const ScriptedTool& use, size_t calls) {
  const NodeRun& root = *run.node_run("root");
  ASSERT_TRUE(root.outputs);
  const Json* v = &root.outputs->at("v");
  ASSERT_EQ(use.calls().size(), calls);
  for (const auto& call : use.calls()) {
    SCOPED_TRACE(call.ctx.node_id + " attempt " + std::to_string(call.ctx.attempt));
    EXPECT_EQ(tool_inputs::param(call.ctx, call.given, "whole"), v);
    EXPECT_EQ(&borrowed_value(call.ctx, call.given["params"]["nested"][0]["x"]), v);
    const auto parents = tool_inputs::parent_outputs(call.ctx, call.given);
    ASSERT_EQ(parents.size(), 1u);
    EXPECT_EQ(parents[0].first, "root");
    EXPECT_EQ(parents[0].second, root.outputs.shared().get());
    // Texts that splice a value in, and escaped objects, are values of the call's own.
    EXPECT_EQ(call.given["params"]["spliced"], "<3>");
    EXPECT_EQ(call.given["params"]["escaped"], (Json{{"$literal", 3}}));
    EXPECT_EQ(call.inputs["params"]["whole"], kValue);
    EXPECT_EQ(call.inputs["__parent_outputs"]["root"], *root.outputs);

    const NodeRun& c = *run.node_run(call.ctx.node_id);
    ASSERT_TRUE(c.resolved_inputs);
    EXPECT_FALSE(holds_stand_in(*c.resolved_inputs));
    EXPECT_EQ((*c.resolved_inputs)["params"]["whole"], (Json{{"$outputs_of", "root"}, {"$key", "v"}}));
    EXPECT_TRUE(json_equal(recorded_values(*c.resolved_inputs, run), call.inputs));
  }
}

TEST(BorrowedValues, NodesReadAReferencedOutputWhereTheRunKeepsIt) {
  struct Case {
    const char* name;
    std::vector<Step> use_steps;
    size_t calls;
  } cases[] = {
      {"each of three children", {Step::ok()}, 3},
      {"every attempt of a retried child", {Step::fail(true), Step::ok()}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add_tool("gen", {Step::ok({{"v", kValue}, {"n", 3}})});
    auto use = h.add_tool("use", c.use_steps);
    GraphTemplate t = children_of_one_value(3);
    for (auto& n : t.nodes)
      if (n.id != "root") n.retry_policy = RetryPolicy{BackoffKind::None, 0, 0, {}, 2};
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t).ok());
    for (const auto& n : run.node_runs) EXPECT_EQ(n.status, S::Succeeded) << n.node_id;
    expect_borrowed(run, *use, c.calls);
  }
}

// A run read back from its stored text (as a resume reads it) lends the outputs it read.
TEST(BorrowedValues, ARunReadFromItsTextLendsWhatItRead) {
  GraphTemplate t = children_of_one_value(2);
  GraphRun before = fresh_run(t);
  NodeRun& root = *before.node_run_mut("root");
  root.status = S::Succeeded;
  root.outputs = Json{{"v", kValue}, {"n", 3}};
  auto read = GraphRun::from_json(before.to_json());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  GraphRun run = std::move(read).value();

  Harness h;
  auto gen = h.add_tool("gen", {Step::ok()});
  auto use = h.add_tool("use", {Step::ok()});
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_TRUE(gen->calls().empty());
  expect_borrowed(run, *use, 2);
}

// Blocks its thread inside the call until released, then reads its parameter "v".
class BlockingReader : public Tool {
 public:
  std::promise<void> entered;
  std::promise<void> release;
  std::promise<std::string> read;
  std::string name() const override { return "reader"; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override {
    entered.set_value();
    release.get_future().wait();
    const Json* v = tool_inputs::param(ctx, inputs, "v");
    read.set_value(v && v->is_string() ? v->get_ref<const std::string&>() : std::string("(none)"));
    co_return ToolExecutionResult{};
  }
};

// The run is stopped and ends, and its record and store are gone, while a child that borrowed
// the parent's output still runs on another thread: the child reads the whole value, and the
// value is freed once the child lets go of it.
TEST(BorrowedValues, TheValueOutlivesARunThatEndsWhileAChildReadsIt) {
  asio::thread_pool pool(3);
  ToolRegistry tools;
  auto gen = std::make_shared<ScriptedTool>("gen", std::vector<Step>{Step::ok({{"v", kValue}})});
  auto reader = std::make_shared<BlockingReader>();
  // The run notices the stop when a call ends: this one ends once the stop is asked for.
  auto tick_gate = std::make_shared<testing::Gate>();
  auto tick = std::make_shared<ScriptedTool>("tick", std::vector<Step>{Step::ok().held(tick_gate)});
  tools.register_tool(gen);
  tools.register_tool(reader);
  tools.register_tool(tick);
  RepairRegistry repairs;
  NullArtifactStore artifacts;
  auto store = std::make_unique<MemoryStateStore>();
  GraphTemplate t = graph({node("root", "gen"), node("child", "reader", {"root"}, {{"v", "${nodes.root.outputs.v}"}}),
                           node("tick", "tick")});
  auto run = std::make_unique<GraphRun>(fresh_run(t));
  ExecutorTiming timing;
  timing.pause_grace = std::chrono::milliseconds(0);
  std::stop_source stop;
  std::promise<EngineResult<Unit>> ended;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        ended.set_value(co_await execute_run(*run, t, tools, repairs, *store, artifacts, nullptr, 4, std::nullopt,
                                             stop.get_token(), timing));
      },
      asio::detached);

  reader->entered.get_future().wait();
  stop.request_stop();
  tick_gate->open();
  EngineResult<Unit> result = ended.get_future().get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(run->status, GraphRunStatus::Paused);
  std::weak_ptr<const Json> outputs = run->node_run("root")->outputs.shared();
  run.reset();
  store.reset();
  EXPECT_FALSE(outputs.expired());  // held by the child alone

  reader->release.set_value();
  EXPECT_EQ(reader->read.get_future().get(), kValue);
  pool.join();
  EXPECT_TRUE(outputs.expired());
}

}  // namespace
}  // namespace vemro
