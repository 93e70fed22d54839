/*
 * Tests GraphEngine with an in-memory store and a null artifact store. It covers what
 * instantiate_graph builds and saves and how it fails, and what reset_interrupted_nodes changes.
 * It also runs graphs spawned on a thread pool: with their events relayed, paused from inside a
 * tool call and resumed, resumed when unknown or already finished, and built from an empty
 * template. EngineFixture shares its store with each engine, so a test can read saved records and
 * the store's call log afterwards. wait_for bounds every wait on the pool.
 */
#include "runtime/engine.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <filesystem>
#include <future>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "patience.hpp"
#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

using testing::Gate;
using testing::graph;
using testing::MemoryStateStore;
using testing::node;
using testing::Step;
using S = NodeStatus;
using R = GraphRunStatus;

struct EngineFixture {
  std::shared_ptr<MemoryStateStore> store = std::make_shared<MemoryStateStore>();
  std::shared_ptr<testing::NullArtifactStore> artifacts = std::make_shared<testing::NullArtifactStore>();
  // runs_dir, database_path, then max_parallel of 4. The database path only rides along with the
  // configuration; the engine opens nothing there.
  RuntimeConfig config{"/tmp/vemro_runs/wf-1", "/nowhere/project.db", 4};

  // Each engine gets its own copy of config and of the given registry, but the fixture's store and
  // artifact store are shared.
  GraphEngine engine(ToolRegistry tools = {}) { return GraphEngine(config, std::move(tools), store, artifacts); }
};

// Waits for what a run on the pool hands back; a run that never ends fails the test at once
// rather than hanging it.
template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(test::patience(std::chrono::seconds(30))) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end";
    // Aborting is used here because there is no T to return, and a run stuck on the pool would
    // otherwise leave the later pool.join waiting.
    std::abort();
  }
  return f.get();
}

TEST(GraphEngine, InstantiateBuildsAndSavesAFreshRun) {
  EngineFixture fx;
  GraphEngine engine = fx.engine();
  GraphTemplate t = graph({node("a", "t"), node("b", "t", {"a"})});
  auto first = engine.instantiate_graph(t, {{"x", 1}});
  // A second run from the same template shows that run ids and run directories differ between
  // runs.
  auto second = engine.instantiate_graph(t, Json::object());
  ASSERT_TRUE(first.ok() && second.ok());
  const GraphRun& run = *first;

  EXPECT_TRUE(is_uuid_text(run.id));
  EXPECT_EQ(run.template_id, "wf-1");
  EXPECT_EQ(run.template_version, "1.0.0");
  EXPECT_EQ(run.status, R::Created);
  EXPECT_EQ(run.inputs, (Json{{"x", 1}}));
  EXPECT_EQ(run.created_at, run.updated_at);
  EXPECT_TRUE(run.metadata.empty());
  EXPECT_TRUE(run.rewrite_events.empty());
  ASSERT_EQ(run.node_runs.size(), 2u);
  // Node runs follow template order and equal fresh node runs field for field, compared through
  // their JSON text.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(to_json_string(run.node_runs[i]), to_json_string(NodeRun::fresh(t.nodes[i].id)));

  const std::string prefix = "/tmp/vemro_runs/wf-1/";
  ASSERT_EQ(run.run_dir.substr(0, prefix.size()), prefix);
  std::string dir_id = run.run_dir.substr(prefix.size());
  EXPECT_TRUE(is_uuid_text(dir_id));
  EXPECT_NE(dir_id, run.id);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->run_dir, second->run_dir);
  // instantiate_graph only names the directories; neither exists.
  EXPECT_FALSE(std::filesystem::exists(first->run_dir));
  EXPECT_FALSE(std::filesystem::exists(second->run_dir));
  EXPECT_EQ(fx.store->stored(run.id)->to_json(), run.to_json());
}

TEST(GraphEngine, InstantiateFailures) {
  EngineFixture fx;
  GraphEngine engine = fx.engine();
  // Invalid: a dependency on a node that does not exist. Nothing is stored.
  auto invalid = engine.instantiate_graph(graph({node("a", "t", {"ghost"})}), Json::object());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), EngineError::Kind::Validation);
  // The store saw no call at all, because validation fails first.
  EXPECT_TRUE(fx.store->calls().empty());

  // Every store call now fails, so the save inside instantiate_graph returns the store's error
  // unchanged.
  fx.store->fail_when = [](size_t, const std::string&) { return true; };
  auto unsaved = engine.instantiate_graph(graph({node("a", "t")}), Json::object());
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().to_string(), "Storage error: disk full");
  EXPECT_TRUE(fx.store->list_graph_runs()->empty());
}

TEST(GraphEngine, ResetInterruptedNodes) {
  std::vector<std::string> warnings;
  // The receiver captures warnings by reference, so it is cleared right after the reset, before
  // warnings goes out of scope.
  diag::set_receiver([&](log::Level l, const std::string& m) {
    if (l == log::Level::Warn) warnings.push_back(m);
  });
  GraphRun run;
  const Timestamp start{100, 0}, finish{200, 0};
  // Node ids are the status names, so the first three nodes are the interrupted ones and each
  // warning names its node.
  const std::vector<S> before = {S::Running, S::Repairing, S::Ready, S::Failed, S::Succeeded};
  for (S s : before) {
    NodeRun n = NodeRun::fresh(std::string(display_name(s)));
    n.status = s;
    n.started_at = start;
    n.finished_at = finish;
    n.current_attempt = 2;
    // An earlier attempt that failed, and the last one still open for the nodes that were in
    // the middle of a call.
    NodeAttempt done;
    done.attempt_index = 1;
    done.status = AttemptStatus::Failed;
    done.started_at = start;
    done.finished_at = start;
    n.attempts.push_back(done);
    NodeAttempt last = done;
    last.attempt_index = 2;
    // The failed node keeps an attempt marked running, which shows that the node's status alone
    // decides a reset: that attempt must come through unchanged.
    last.status = s == S::Succeeded ? AttemptStatus::Succeeded : AttemptStatus::Running;
    last.finished_at.reset();
    if (s != S::Ready) n.attempts.push_back(last);
    run.node_runs.push_back(n);
  }
  // Taken before the reset so the cancelled attempts' finish time can be bounded from below.
  const Timestamp reset_from = now();
  reset_interrupted_nodes(run);
  diag::set_receiver({});

  for (size_t i = 0; i < before.size(); ++i) {
    const NodeRun& n = run.node_runs[i];
    SCOPED_TRACE(n.node_id);
    bool interrupted = i < 3;
    EXPECT_EQ(n.status, interrupted ? S::Pending : before[i]);
    EXPECT_EQ(n.started_at.has_value(), !interrupted);
    // finished_at and current_attempt survive even on reset nodes.
    EXPECT_EQ(n.finished_at, finish);
    EXPECT_EQ(n.current_attempt, 2u);
    // The call that never answered ends cancelled; finished attempts stay as they were.
    EXPECT_EQ(n.attempts[0].status, AttemptStatus::Failed);
    if (before[i] == S::Ready) {
      EXPECT_EQ(n.attempts.size(), 1u);  // a ready node had not called yet
    } else if (interrupted) {
      EXPECT_EQ(n.attempts[1].status, AttemptStatus::Cancelled);
      ASSERT_TRUE(n.attempts[1].finished_at);
      EXPECT_GE(*n.attempts[1].finished_at, reset_from);
    } else {
      EXPECT_EQ(n.attempts[1].status, before[i] == S::Succeeded ? AttemptStatus::Succeeded : AttemptStatus::Running);
      EXPECT_FALSE(n.attempts[1].finished_at);
    }
  }
  // One warning per reset node, in node order; the failed and succeeded nodes get none.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Resetting interrupted node 'Running' from Running to Pending",
                                                "Resetting interrupted node 'Repairing' from Repairing to Pending",
                                                "Resetting interrupted node 'Ready' from Ready to Pending"}));
}

// The way the workflow commands drive a run: spawn it on the pool, relay its events with an
// awaiting receiver, and learn the outcome from the callback.
asio::awaitable<void> relay(EventReceiver rx, std::promise<std::vector<ExecutionEvent>>* out) {
  std::vector<ExecutionEvent> got;
  while (auto e = co_await rx.async_receive()) got.push_back(std::move(*e));
  out->set_value(std::move(got));
}

TEST(GraphEngine, SpawnedRunRelaysEventsAndReportsTheRun) {
  asio::thread_pool pool(4);
  EngineFixture fx;
  ToolRegistry tools;
  tools.register_tool(std::make_shared<testing::ScriptedTool>("t", std::vector<Step>{Step::ok({{"v", 1}})}));
  GraphEngine engine = fx.engine(std::move(tools));
  GraphTemplate t = graph({node("a", "t"), node("b", "t", {"a"})});
  auto run = engine.instantiate_graph(t, Json::object());
  ASSERT_TRUE(run.ok());
  std::string id = run->id;

  auto [tx, rx] = make_event_channel();
  std::promise<std::vector<ExecutionEvent>> relayed;
  asio::co_spawn(pool, relay(std::move(rx), &relayed), asio::detached);
  std::promise<std::pair<GraphRun, EngineResult<Unit>>> finished;
  // No cancel token. The callback moves the run and result into the promise the test thread waits
  // on.
  engine.spawn_run(pool.get_executor(), std::move(run).value(), t, std::move(tx), std::nullopt,
                   [&](GraphRun r, EngineResult<Unit> result) { finished.set_value({std::move(r), std::move(result)}); });

  auto fut = finished.get_future();
  auto [final_run, result] = wait_for(fut);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(final_run.status, R::Succeeded);
  auto events_future = relayed.get_future();
  // This future completes only after the channel closed, which happens when the run ends.
  auto events = wait_for(events_future);  // the channel closed when the run ended
  // Two nodes give six events; only the first and last, the run's changes to running and to
  // succeeded, are checked.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front(), ExecutionEvent(RunStatusChanged{id, R::Running}));
  EXPECT_EQ(events.back(), ExecutionEvent(RunStatusChanged{id, R::Succeeded}));
  EXPECT_EQ(fx.store->stored(id)->to_json(), final_run.to_json());
  pool.join();
}

// Asks the run to pause while it runs, then succeeds.
class PausingTool : public Tool {
 public:
  explicit PausingTool(std::stop_source* stop) : stop_(stop) {}
  std::string name() const override { return "pausing"; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext, Json) override {
    // The pause is asked for from inside a call, through the same stop_source whose token the run
    // holds.
    stop_->request_stop();
    co_return ToolExecutionResult{Json::object(), {}, {}, {}};
  }

 private:
  // Not owned; the test's stop_source outlives the run.
  std::stop_source* stop_;
};

TEST(GraphEngine, PausedRunResumesToTheEnd) {
  asio::thread_pool pool(4);
  EngineFixture fx;
  auto gate = std::make_shared<Gate>();
  std::stop_source stop;
  ToolRegistry tools;
  // held's first call waits on a gate this test never opens; its second call succeeds at once.
  auto held = std::make_shared<testing::ScriptedTool>("held", std::vector<Step>{Step::ok().held(gate), Step::ok()});
  tools.register_tool(held);
  tools.register_tool(std::make_shared<testing::ScriptedTool>("t", std::vector<Step>{Step::ok()}));
  tools.register_tool(std::make_shared<PausingTool>(&stop));
  GraphEngine engine = fx.engine(std::move(tools));
  // Short waits, so pausing gives up on held's call quickly instead of keeping the run open.
  engine.set_timing(ExecutorTiming{{}, std::chrono::milliseconds(1)});
  // "a" finishes, "b" is held past the pause's grace, "c" waits for "b".
  GraphTemplate t = graph({node("a", "pausing"), node("b", "held"), node("c", "t", {"b"})});
  GraphRun run = *engine.instantiate_graph(t, Json::object());
  std::string id = run.id;

  // "a" asks for the pause while it runs, so the pass after its result pauses the run.
  std::promise<GraphRun> paused;
  engine.spawn_run(pool.get_executor(), run, t, std::nullopt, stop.get_token(),
                   [&](GraphRun r, EngineResult<Unit> result) {
                     EXPECT_TRUE(result.ok());
                     paused.set_value(std::move(r));
                   });
  auto paused_future = paused.get_future();
  GraphRun after_pause = wait_for(paused_future);
  EXPECT_EQ(after_pause.status, R::Paused);
  // b's abandoned call leaves it pending in the paused run, and the store also holds the paused
  // status.
  EXPECT_EQ(after_pause.node_run("b")->status, S::Pending);
  EXPECT_EQ(fx.store->stored(id)->status, R::Paused);

  std::promise<EngineResult<GraphRun>> resumed;
  engine.spawn_resume(pool.get_executor(), id, t, std::nullopt, std::nullopt,
                      [&](EngineResult<GraphRun> r) { resumed.set_value(std::move(r)); });
  auto resumed_future = resumed.get_future();
  auto final_run = wait_for(resumed_future);
  ASSERT_TRUE(final_run.ok());
  EXPECT_EQ(final_run->status, R::Succeeded);
  // b's abandoned first attempt ends cancelled and its second attempt succeeds, so held was called
  // twice in all.
  EXPECT_EQ(final_run->node_run("b")->attempts.size(), 2u);  // the abandoned one, cancelled
  EXPECT_EQ(final_run->node_run("b")->attempts[0].status, AttemptStatus::Cancelled);
  EXPECT_EQ(held->calls().size(), 2u);
  pool.join();
}

TEST(GraphEngine, ResumeCases) {
  asio::thread_pool pool(2);
  EngineFixture fx;
  GraphEngine engine = fx.engine();
  auto resume = [&](const std::string& id, const GraphTemplate& t, std::vector<ExecutionEvent>* events) {
    auto [tx, rx] = make_event_channel();
    std::promise<EngineResult<GraphRun>> done;
    engine.spawn_resume(pool.get_executor(), id, t, std::move(tx), std::nullopt,
                        [&](EngineResult<GraphRun> r) { done.set_value(std::move(r)); });
    auto f = done.get_future();
    // Events are drained only after done fires, so they are every event the resume sent.
    auto r = wait_for(f);
    *events = rx.drain();
    return r;
  };

  // An unknown run: the store's error, and nothing runs.
  std::vector<ExecutionEvent> events;
  auto missing = resume("no-such-run", graph({}), &events);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Storage error: No workflow found for run 'no-such-run'");
  EXPECT_TRUE(events.empty());
  // The failed load was the store's only call.
  EXPECT_EQ(fx.store->calls(), std::vector<std::string>{"load"});

  // A run whose nodes all succeeded runs again and ends as before.
  GraphTemplate t = graph({node("a", "t")});
  GraphRun done_run = *engine.instantiate_graph(t, Json::object());
  // The run is marked finished by hand and saved, and the call log is then cleared so only the
  // resume's calls are counted.
  done_run.node_runs[0].status = S::Succeeded;
  done_run.status = R::Succeeded;
  ASSERT_TRUE(fx.store->save_graph_run(done_run).ok());
  fx.store->clear_calls();
  auto again = resume(done_run.id, t, &events);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, R::Succeeded);
  // With nothing left to run, the rerun sends only the two run status changes.
  EXPECT_EQ(events, (std::vector<ExecutionEvent>{RunStatusChanged{done_run.id, R::Running},
                                                 RunStatusChanged{done_run.id, R::Succeeded}}));
  // The resume loads once and saves twice.
  EXPECT_EQ(fx.store->calls(), (std::vector<std::string>{"load", "save", "save"}));
  pool.join();
}

TEST(GraphEngine, EmptyTemplateSucceedsAtOnce) {
  asio::thread_pool pool(1);
  EngineFixture fx;
  GraphEngine engine = fx.engine();
  GraphTemplate t = graph({});
  auto run = engine.instantiate_graph(t, Json::object());
  ASSERT_TRUE(run.ok());
  // No nodes means no node runs, and the run still succeeds.
  EXPECT_TRUE(run->node_runs.empty());
  std::promise<GraphRun> done;
  engine.spawn_run(pool.get_executor(), *run, t, std::nullopt, std::nullopt,
                   [&](GraphRun r, EngineResult<Unit> result) {
                     EXPECT_TRUE(result.ok());
                     done.set_value(std::move(r));
                   });
  auto f = done.get_future();
  EXPECT_EQ(wait_for(f).status, R::Succeeded);
  pool.join();
}

}  // namespace
}  // namespace vemro
