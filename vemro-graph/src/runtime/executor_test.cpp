/*
 * Tests execute_run through a Harness that scripts each tool as a list of Steps, records store
 * calls and events, and replaces the timing so retry delays are recorded instead of waited out.
 * Each test builds a GraphTemplate with graph and node, makes a fresh run, then drives it either
 * to its end with h.run or step by step with h.start and polls of h.io. The checks cover the exact
 * event sequence, the store calls made and the run record left behind. Gates hold calls in flight
 * for the pause tests, the memory store is told to fail chosen writes or commits, and the last
 * test runs on a real thread pool to check the parallel limit.
 */
#include "runtime/executor.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <limits>

#include "core/log.hpp"
#include "patience.hpp"
#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::Gate;
using testing::graph;
using testing::Harness;
using testing::node;
using testing::node_is;
using testing::run_is;
using testing::Step;
using S = NodeStatus;
using R = GraphRunStatus;
using Events = std::vector<ExecutionEvent>;

// Builds a RetryPolicy from its four fields so each case below fits on one line; max_attempts
// counts the first attempt too, so 2 allows exactly one retry.
RetryPolicy policy(BackoffKind kind, uint64_t base, uint64_t max, uint32_t attempts) {
  RetryPolicy p;
  p.backoff = kind;
  p.base_delay_secs = base;
  p.max_delay_secs = max;
  p.max_attempts = attempts;
  return p;
}

// A single node without dependencies: the run is saved at its start, a's start and a's result are
// one update each, and a final save carries the run's end.
TEST(Executor, OneNodeSucceeds) {
  Harness h;
  auto tool = h.add_tool("t", {Step::ok({{"energy", -1.5}})});
  GraphTemplate t = graph({node("a", "t")});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());

  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Succeeded), run_is(R::Succeeded)}));
  EXPECT_EQ(h.store->calls(), (std::vector<std::string>{"save", "update:a", "update:a", "save"}));
  EXPECT_EQ(run.status, R::Succeeded);
  // The only node, so index 0 is a.
  const NodeRun& a = run.node_runs[0];
  EXPECT_EQ(a.status, S::Succeeded);
  EXPECT_EQ(a.outputs, (Json{{"energy", -1.5}}));
  EXPECT_EQ(a.current_attempt, 1u);
  ASSERT_EQ(a.attempts.size(), 1u);
  EXPECT_EQ(a.attempts[0].attempt_index, 1u);
  EXPECT_EQ(a.attempts[0].status, AttemptStatus::Succeeded);
  ASSERT_TRUE(a.attempts[0].tool_result);
  EXPECT_EQ(a.attempts[0].tool_result->logs, std::vector<std::string>{"ran a"});
  // Both the node and its single attempt get timestamps.
  EXPECT_TRUE(a.started_at && a.finished_at && a.attempts[0].finished_at);

  auto calls = tool->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ctx.run_id, "run-1");
  EXPECT_EQ(calls[0].ctx.node_id, "a");
  EXPECT_EQ(calls[0].ctx.work_dir, "/tmp/vemro_runs/wf-1/dir-1/a");
  EXPECT_EQ(calls[0].ctx.attempt, 1u);
  // The final save stored the run exactly as it stands in memory.
  EXPECT_EQ(h.store->stored("run-1")->to_json(), run.to_json());
}

// Two attempts with a fixed 5 s delay: the first failure schedules attempt 2 after 5 s
// (RetryScheduled holds node, delay and next attempt number), the node goes back to pending and
// starts again, and the second failure is final.
TEST(Executor, RetryWithFixedBackoffThenFailure) {
  Harness h;
  h.add_tool("t", {Step::fail(true)});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::Fixed, 5, 60, 2);
  GraphTemplate t = graph({a});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());

  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      RetryScheduled{"a", 5, 2}, node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
  // h.sleeps lists every delay the executor asked the sleep function to wait.
  EXPECT_EQ(h.sleeps, std::vector<uint64_t>{5});
  // The final failure blocks nothing here, so it stores nothing beyond the node's own update.
  EXPECT_EQ(h.store->calls(),
            (std::vector<std::string>{"save", "update:a", "update:a", "update:a", "update:a", "save"}));
  const NodeRun& n = run.node_runs[0];
  ASSERT_EQ(n.attempts.size(), 2u);
  EXPECT_EQ(n.attempts[0].status, AttemptStatus::Failed);
  EXPECT_EQ(n.attempts[1].attempt_index, 2u);
  EXPECT_EQ(n.current_attempt, 2u);
  ASSERT_TRUE(n.last_error);
  EXPECT_EQ(n.last_error->message, "boom");
}

// Base 10, cap 60, six attempts: the delays after attempts 1 to 5 are 10, 20, 40, then 80 capped
// to 60, and 60 again. Five retries make six attempts, and the run fails.
TEST(Executor, ExponentialBackoffDoublesUpToTheMaximum) {
  Harness h;
  h.add_tool("t", {Step::fail(true)});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::Exponential, 10, 60, 6);
  GraphTemplate t = graph({a});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());

  EXPECT_EQ(h.sleeps, (std::vector<uint64_t>{10, 20, 40, 60, 60}));
  std::vector<std::pair<uint64_t, uint32_t>> retries;
  for (const auto& e : h.taken_events())
    if (auto* r = std::get_if<RetryScheduled>(&e)) retries.emplace_back(r->delay_secs, r->attempt);
  EXPECT_EQ(retries, (std::vector<std::pair<uint64_t, uint32_t>>{{10, 2}, {20, 3}, {40, 4}, {60, 5}, {60, 6}}));
  EXPECT_EQ(run.node_runs[0].attempts.size(), 6u);
  EXPECT_EQ(run.status, R::Failed);
}

// A zero base makes every exponential delay 0, and a zero delay is never passed to the sleep
// function; the third scripted step succeeds, so the run does too.
TEST(Executor, ZeroDelayRetriesWithoutSleeping) {
  Harness h;
  h.add_tool("t", {Step::fail(true), Step::fail(true), Step::ok()});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::Exponential, 0, 60, 3);
  GraphTemplate t = graph({a});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_EQ(run.status, R::Succeeded);
}

// Worked cases of retry_delay_secs. Attempts 0 and 1 both give the base; attempt 4 with base 10
// gives 10 x 2^3 = 80; 3 x 2^62 is below 2^64 so it is returned as is, while 3 x 2^63 is not and
// saturates to the maximum.
TEST(Executor, RetryDelayFormulas) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    RetryPolicy p;
    uint32_t attempt;
    uint64_t delay;
  } cases[] = {
      {policy(BackoffKind::None, 7, 60, 5), 3, 0},
      {policy(BackoffKind::Fixed, 90, 60, 5), 3, 90},  // a fixed delay is not capped
      {policy(BackoffKind::Exponential, 10, 60, 5), 0, 10},
      {policy(BackoffKind::Exponential, 10, 60, 5), 1, 10},
      {policy(BackoffKind::Exponential, 10, 1000, 5), 4, 80},
      {policy(BackoffKind::Exponential, 3, kMax, 5), 63, 3ull << 62},     // 3 x 2^62 still fits
      {policy(BackoffKind::Exponential, 3, kMax, 5), 64, kMax},           // 3 x 2^63 does not
      {policy(BackoffKind::Exponential, 1, kMax, 5), 64, 1ull << 63},
      {policy(BackoffKind::Exponential, 1, 500, 5), 65, 500},     // factor saturates, 1 x max fits
      {policy(BackoffKind::Exponential, 2, 500, 5), 200, 500},    // product overflows
      {policy(BackoffKind::Exponential, 0, 500, 5), 200, 0},
  };
  // The attempt number is streamed so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(retry_delay_secs(c.p, c.attempt), c.delay) << c.attempt;
}

// No retry in either case: without a policy even a retryable error ends the node, and with a
// policy an error marked not retryable does. Both give the same four events and one attempt.
TEST(Executor, NoRetryWithoutPolicyOrWhenNotRetryable) {
  struct Case {
    const char* name;
    std::optional<RetryPolicy> p;
    bool retryable;
  } cases[] = {
      {"retryable error, no policy", std::nullopt, true},
      {"non-retryable error, five attempts allowed", policy(BackoffKind::Fixed, 1, 1, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add_tool("t", {Step::fail(c.retryable)});
    NodeTemplate a = node("a", "t");
    a.retry_policy = c.p;
    GraphTemplate t = graph({a});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t).ok());
    EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                        node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
    EXPECT_EQ(run.node_runs[0].attempts.size(), 1u);
  }
}

// Backoff None with three attempts retries at once (delay 0 in the event); last_error still holds
// the first attempt's error after the second attempt succeeds.
TEST(Executor, SecondAttemptSucceedsAndKeepsTheFirstError) {
  Harness h;
  h.add_tool("t", {Step::fail(true, "first"), Step::ok({{"v", 2}})});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::None, 0, 0, 3);
  GraphTemplate t = graph({a});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), RetryScheduled{"a", 0, 2},
                    node_is("a", S::Pending, S::Running), node_is("a", S::Running, S::Succeeded),
                    run_is(R::Succeeded)}));
  const NodeRun& n = run.node_runs[0];
  EXPECT_EQ(n.status, S::Succeeded);
  EXPECT_EQ(n.current_attempt, 2u);
  ASSERT_EQ(n.attempts.size(), 2u);
  EXPECT_EQ(n.attempts[0].status, AttemptStatus::Failed);
  EXPECT_EQ(n.attempts[0].error->message, "first");
  EXPECT_EQ(n.attempts[1].status, AttemptStatus::Succeeded);
  ASSERT_TRUE(n.last_error);
  EXPECT_EQ(n.last_error->message, "first");
}

// a fails without retry and b, depending on it, is blocked; b gets no event of its own, so the
// run's end follows a's failure directly.
TEST(Executor, FailureBlocksDependentsWithoutTheirEvents) {
  Harness h;
  h.add_tool("t", {Step::fail(false)});
  h.add_tool("u", {Step::ok()});
  GraphTemplate t = graph({node("a", "t"), node("b", "u", {"a"})});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Failed), run_is(R::Failed)}));
  // The blocked status is both in memory and in the stored record.
  EXPECT_EQ(run.node_run("b")->status, S::Blocked);
  EXPECT_EQ(h.store->stored("run-1")->node_run("b")->status, S::Blocked);  // saved with the failure
}

// With max_parallel 4 the first four nodes start before any result; each further start waits for a
// free slot, so e starts only after a is done and f only after b, as the expected order shows.
TEST(Executor, FourInFlightOfSix) {
  Harness h;
  h.add_tool("t", {Step::ok()});
  GraphTemplate t =
      graph({node("a", "t"), node("b", "t"), node("c", "t"), node("d", "t"), node("e", "t"), node("f", "t")});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t, 4).ok());
  auto started = [](const char* id) { return node_is(id, S::Pending, S::Running); };
  auto done = [](const char* id) { return node_is(id, S::Running, S::Succeeded); };
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), started("a"), started("b"), started("c"), started("d"), done("a"),
                    started("e"), done("b"), started("f"), done("c"), done("d"), done("e"), done("f"),
                    run_is(R::Succeeded)}));
}

// With max_parallel 0 no node ever starts. An empty graph has nothing left to do and succeeds; a
// graph with pending nodes ends failed and every node stays pending.
TEST(Executor, ZeroParallelStartsNothing) {
  for (bool empty : {false, true}) {
    Harness h;
    h.add_tool("t", {Step::ok()});
    GraphTemplate t = empty ? graph({}) : graph({node("a", "t"), node("b", "t", {"a"})});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(h.run(run, t, 0).ok());
    R expected = empty ? R::Succeeded : R::Failed;
    EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), run_is(expected)}));
    EXPECT_EQ(run.status, expected);
    for (const auto& n : run.node_runs) EXPECT_EQ(n.status, S::Pending);
  }
}

// b's skip condition reads a's output "done", which is true, so b is skipped, and c behind it is
// blocked. The run ends PartiallySucceeded, and neither b nor c produces an event.
TEST(Executor, SkippedNodeBlocksItsDependents) {
  Harness h;
  h.add_tool("t", {Step::ok({{"done", true}})});
  NodeTemplate b = node("b", "t", {"a"});
  b.skip_condition = SkipCondition{"${nodes.a.outputs.done}", true};
  GraphTemplate t = graph({node("a", "t"), b, node("c", "t", {"b"})});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  EXPECT_EQ(run.node_run("b")->status, S::Skipped);
  EXPECT_EQ(run.node_run("c")->status, S::Blocked);
  EXPECT_EQ(run.status, R::PartiallySucceeded);
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Succeeded), run_is(R::PartiallySucceeded)}));
}

// ------------------------------------------------------------------ pausing

// Two held calls; the pause is requested, then the first call is released. Its result is
// handled as usual, then the pause waits for the second.
struct PauseFixture {
  // Builds the state the pause tests start from: both calls held, a stop requested, a released and
  // handled, b still held.
  Harness h;
  // The gates keep the calls of a and b in flight until opened.
  std::shared_ptr<Gate> ga = std::make_shared<Gate>(), gb = std::make_shared<Gate>();
  std::shared_ptr<testing::ScriptedTool> tb;
  GraphTemplate t;
  GraphRun run;
  std::stop_source stop;

  explicit PauseFixture(Step b_step, std::chrono::milliseconds grace) {
    h.pause_grace = grace;
    h.add_tool("ta", {Step::ok({{"x", 1}}).held(ga)});
    tb = h.add_tool("tb", {std::move(b_step).held(gb)});
    t = graph({node("a", "ta"), node("b", "tb")});
    run = fresh_run(t);
    // Parallel limit 4, so both independent nodes start in the first poll.
    h.start(run, t, 4, stop.get_token());
    h.io.poll();  // both calls in flight, held
    stop.request_stop();
    ga->open();
    h.io.poll();  // a is handled; the pause now waits for b
    // The store's call list is cleared so the tests see only the writes made after this point.
    h.store->clear_calls();
  }
};

TEST(Executor, PauseGraceRunsOut) {
  // The grace must outlast the fixture's own turns of the loop (a slow or loaded machine may
  // take a few milliseconds there); the run then waits it out for b.
  PauseFixture f(Step::ok(), std::chrono::milliseconds(500));
  // io.run returns only once the run has returned, here after the grace runs out.
  f.h.io.run();  // b never finishes: the grace runs out and its call is abandoned
  ASSERT_TRUE(f.h.result && f.h.result->ok());
  EXPECT_EQ(f.h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("b", S::Pending, S::Running),
                    node_is("a", S::Running, S::Succeeded), node_is("b", S::Running, S::Pending),
                    run_is(R::Paused)}));
  // The pause's single save stores a's handled result and b's cancelled attempt together.
  EXPECT_EQ(f.h.store->calls(), std::vector<std::string>{"save"});
  EXPECT_EQ(f.run.status, R::Paused);
  const NodeRun& b = *f.run.node_run("b");
  EXPECT_EQ(b.status, S::Pending);
  // b goes back to pending with its start and end times cleared, so a resume calls it afresh.
  EXPECT_FALSE(b.started_at);
  EXPECT_FALSE(b.finished_at);
  ASSERT_EQ(b.attempts.size(), 1u);
  EXPECT_EQ(b.attempts[0].status, AttemptStatus::Cancelled);
  EXPECT_TRUE(b.attempts[0].finished_at);
  EXPECT_EQ(f.tb->cancelled(), 1);  // the abandoned call saw its cancellation
  EXPECT_EQ(f.h.store->stored("run-1")->to_json(), f.run.to_json());
}

// b's call answers within the grace, once with a success and once with a retryable failure; a
// failure while pausing is not retried but sends b back to pending with its attempt marked failed.
TEST(Executor, PauseRecordsResultsThatArriveInTime) {
  struct Case {
    const char* name;
    Step step;
    S status;
    AttemptStatus attempt;
  } cases[] = {
      {"success", Step::ok({{"y", 2}}), S::Succeeded, AttemptStatus::Succeeded},
      {"failure", Step::fail(true, "late"), S::Pending, AttemptStatus::Failed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PauseFixture f(c.step, std::chrono::seconds(30));
    f.gb->open();
    f.h.io.run();
    ASSERT_TRUE(f.h.result && f.h.result->ok());
    // A success inside the grace is stored by the pause's save and sends no event of its own; a
    // failure sends its node back to pending, reported once the pause's save is committed.
    Events expected{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("b", S::Pending, S::Running),
                    node_is("a", S::Running, S::Succeeded)};
    if (c.status == S::Pending) expected.push_back(node_is("b", S::Running, S::Pending));
    expected.push_back(run_is(R::Paused));
    EXPECT_EQ(f.h.taken_events(), expected);
    EXPECT_EQ(f.h.store->calls(), std::vector<std::string>{"save"});  // no store call of its own
    const NodeRun& b = *f.run.node_run("b");
    EXPECT_EQ(b.status, c.status);
    ASSERT_EQ(b.attempts.size(), 1u);
    EXPECT_EQ(b.attempts[0].status, c.attempt);
    EXPECT_TRUE(b.attempts[0].finished_at);
    if (c.status == S::Succeeded) {
      ASSERT_TRUE(b.attempts[0].tool_result);
      EXPECT_EQ(b.attempts[0].tool_result->outputs, (Json{{"$outputs_of", "b"}}));  // kept once, in b.outputs
      EXPECT_EQ(b.outputs, (Json{{"y", 2}}));
      EXPECT_EQ(f.h.store->stored("run-1")->node_run("b")->status, S::Succeeded);
    } else {
      ASSERT_TRUE(b.attempts[0].error);
      EXPECT_EQ(b.attempts[0].error->message, "late");
      EXPECT_FALSE(b.started_at);
      EXPECT_FALSE(b.finished_at);
    }
    // b answered in time, so its call was never cancelled.
    EXPECT_EQ(f.tb->cancelled(), 0);
  }
}

// With the only call held, the stop is noticed only once that call has finished: the run does not
// return while a is held, and a's success is handled before the run pauses.
TEST(Executor, PauseAfterTheOnlyCallFinishes) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  h.add_tool("t", {Step::ok().held(gate)});
  GraphTemplate t = graph({node("a", "t")});
  GraphRun run = fresh_run(t);
  std::stop_source stop;
  h.start(run, t, 4, stop.get_token());
  h.io.poll();
  stop.request_stop();  // noticed only when the call has finished
  h.io.poll();
  // No result yet: the run is still waiting for a.
  EXPECT_FALSE(h.result);
  gate->open();
  h.io.run();
  ASSERT_TRUE(h.result->ok());
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Succeeded), run_is(R::Paused)}));
  EXPECT_EQ(run.status, R::Paused);
}

// on_sleep requests the stop during the retry delay; the pause takes effect once the delay is
// over, before attempt 2 starts, so a ends pending with no second start event.
TEST(Executor, PauseDuringRetryDelayTakesEffectAfterIt) {
  Harness h;
  h.add_tool("t", {Step::fail(true)});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::Fixed, 5, 5, 3);
  GraphTemplate t = graph({a});
  GraphRun run = fresh_run(t);
  std::stop_source stop;
  h.on_sleep = [&](uint64_t) { stop.request_stop(); };
  ASSERT_TRUE(h.run(run, t, 4, stop.get_token()).ok());
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      RetryScheduled{"a", 5, 2}, run_is(R::Paused)}));
  EXPECT_EQ(run.node_runs[0].status, S::Pending);
  EXPECT_EQ(run.status, R::Paused);
}

// ------------------------------------------------------------------ tool inputs

TEST(Executor, ToolInputsCarryParamsParentsTypeAndConfig) {
  // Six nodes cover the wrapping rule. a, b and f have plain object configurations and are
  // wrapped; c already holds params and __parent_outputs and is passed unchanged; d's
  // configuration resolves to the number 3, not an object; e holds __parent_outputs and is passed
  // as written.
  Harness h;
  auto ta = h.add_tool("source", {Step::ok({{"energy", -3.0}})});
  auto tb = h.add_tool("scale", {Step::ok()});
  auto tc = h.add_tool("raw", {Step::ok()});
  auto td = h.add_tool("text", {Step::ok()});
  GraphTemplate t = graph({
      node("a", "source", {}, {{"a", "${inputs.x}"}}),
      node("b", "scale", {"a"}, {{"factor", 2}, {"e", "${nodes.a.outputs.energy}"}}),
      node("c", "raw", {"a"}, {{"params", {{"n", "${inputs.x}"}}}, {"__parent_outputs", {{"a", "given"}}}}),
      node("d", "text", {"a"}, "${inputs.x}"),
      // An author's own {"$outputs_of": ...} is a value like any other.
      node("e", "raw", {"a"}, {{"__parent_outputs", {{"a", {{"$outputs_of", "a"}}}}}, {"n", "${inputs.x}"}}),
      node("f", "scale", {"a"}, {{"k", {{"$outputs_of", "a"}}}}),
  });
  // The run's input x is 3, which every "${inputs.x}" resolves to.
  GraphRun run = fresh_run(t, {{"x", 3}});
  ASSERT_TRUE(h.run(run, t).ok());

  // a has no dependencies, so its parent outputs are an empty object.
  Json a_in = {{"params", {{"a", 3}}}, {"__parent_outputs", Json::object()}, {"__node_type", "source"},
               {"__config", {{"a", 3}}}};
  // b's "${nodes.a.outputs.energy}" resolves to -3.0, and a's whole outputs appear under a's id.
  Json b_in = {{"params", {{"factor", 2}, {"e", -3.0}}},
               {"__parent_outputs", {{"a", {{"energy", -3.0}}}}},
               {"__node_type", "scale"},
               {"__config", {{"factor", 2}, {"e", -3.0}}}};
  Json c_in = {{"params", {{"n", 3}}}, {"__parent_outputs", {{"a", "given"}}}};  // passed unchanged
  Json d_in = 3;                                                                   // not an object
  const Json literal = {{"$outputs_of", "a"}};
  Json e_in = {{"__parent_outputs", {{"a", literal}}}, {"n", 3}};  // passed exactly as written
  Json f_in = {{"params", {{"k", literal}}},
               {"__parent_outputs", {{"a", {{"energy", -3.0}}}}},
               {"__node_type", "scale"},
               {"__config", {{"k", literal}}}};
  // The record keeps the same inputs with each parent's outputs referred to, not copied (also
  // where the configuration names one of them whole), the wrapping's "__config" as the same value
  // as its "params", and an author's reference-like object escaped, so that only the engine's
  // references read as such.
  const Json same_as_params = {{"$same_as", "params"}};
  // a's record differs from its inputs only in __config, which refers to params.
  Json a_recorded = a_in;
  a_recorded["__config"] = same_as_params;
  Json b_recorded = b_in;
  // The resolved value of b's e is recorded as a reference to the key "energy" of a's outputs, not
  // as a copy of -3.0.
  b_recorded["params"]["e"] = {{"$outputs_of", "a"}, {"$key", "energy"}};
  b_recorded["__parent_outputs"] = {{"a", literal}};
  b_recorded["__config"] = same_as_params;
  // An author's own reference-like object is wrapped under "$literal" in the record, so
  // recorded_values does not read it as an engine reference; the tool still gets it as written.
  Json escaped = Json::object();
  escaped["$literal"] = literal;
  Json e_recorded = e_in;
  e_recorded["__parent_outputs"]["a"] = escaped;
  Json f_recorded = f_in;
  f_recorded["params"]["k"] = escaped;
  f_recorded["__config"] = same_as_params;
  // f's parent outputs are a's real outputs, so they become an engine reference, while its k stays
  // escaped.
  f_recorded["__parent_outputs"]["a"] = literal;
  struct Expect {
    const char* id;
    std::shared_ptr<testing::ScriptedTool> tool;
    Json inputs;
    Json recorded;
  } expect[] = {{"a", ta, a_in, a_recorded}, {"b", tb, b_in, b_recorded}, {"c", tc, c_in, c_in},
                {"d", td, d_in, d_in}, {"e", tc, e_in, e_recorded}, {"f", tb, f_in, f_recorded}};
  // The calls are found by node id, since b and f share the tool "scale" and c and e share "raw";
  // recorded_values must give back from both the record and the request exactly what the tool
  // received.
  for (const auto& e : expect) {
    SCOPED_TRACE(e.id);
    auto calls = e.tool->calls();
    auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.ctx.node_id == e.id; });
    ASSERT_NE(call, calls.end());
    EXPECT_TRUE(json_equal(call->inputs, e.inputs)) << call->inputs.dump();
    const NodeRun& n = *run.node_run(e.id);
    EXPECT_TRUE(json_equal(*n.resolved_inputs, e.recorded)) << n.resolved_inputs->dump();
    // The attempt's request is those inputs, referred to.
    EXPECT_TRUE(json_equal(n.attempts[0].tool_request, Json{{"$inputs_of", e.id}}));
    EXPECT_TRUE(json_equal(recorded_values(e.recorded, run), e.inputs));
    EXPECT_TRUE(json_equal(recorded_values(n.attempts[0].tool_request, run), e.inputs));
  }
}

// ------------------------------------------------------------------ errors end the run

TEST(Executor, NodeThatCannotBeCalledFailsTheRun) {
  // A node that cannot be called fails the whole run, not only itself: a missing run input in its
  // configuration, or a tool that is not registered. With max_parallel 1 and a first, z is never
  // called. Each case runs once with a working store and once with every save after the first
  // failing.
  struct Case {
    const char* name;
    NodeTemplate n;
    std::string error;
    ErrorCategory category;
    std::optional<std::string> code;
  } cases[] = {
      {"input resolution", node("a", "t", {}, {{"v", "${inputs.missing}"}}),
       "Input resolution failed for '${inputs.missing}': ", ErrorCategory::InputResolution, std::nullopt},
      {"tool not registered", node("a", "nope"), "Tool 'nope' not registered", ErrorCategory::ToolInvocation,
       std::string("TOOL_NOT_REGISTERED")},
  };
  for (bool save_fails : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (save_fails ? ", second save fails" : ""));
      Harness h;
      auto tool = h.add_tool("t", {Step::ok()});
      // The call index and operation name decide which store calls fail; here all calls after the
      // first.
      if (save_fails) h.store->fail_when = [](size_t call, const std::string&) { return call > 1; };
      GraphTemplate t = graph({c.n, node("z", "t")});
      GraphRun run = fresh_run(t);
      auto r = h.run(run, t, 1);
      ASSERT_FALSE(r.ok());
      // Only the prefix is compared, since the input resolution message goes on with details of
      // its own.
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
      // When the failed run cannot be saved, only its end is reported: the node's failure was
      // not stored.
      EXPECT_EQ(h.taken_events(), save_fails ? Events{run_is(R::Failed)}
                                             : (Events{run_is(R::Running), node_is("a", S::Pending, S::Failed),
                                                       run_is(R::Failed)}));
      // Two saves in both variants: the run's start, and the failed run with a's failure in it; a
      // gets no update of its own.
      EXPECT_EQ(h.store->calls(), (std::vector<std::string>{"save", "save"}));
      EXPECT_EQ(run.status, R::Failed);
      const NodeRun& a = *run.node_run("a");
      EXPECT_EQ(a.status, S::Failed);
      EXPECT_TRUE(a.finished_at);
      ASSERT_TRUE(a.last_error);
      EXPECT_EQ(a.last_error->category, c.category);
      EXPECT_EQ(a.last_error->code, c.code);
      // The node's error message is the same text as the run's error.
      EXPECT_EQ(a.last_error->message, r.error().to_string());
      EXPECT_FALSE(a.last_error->retryable);
      EXPECT_TRUE(tool->calls().empty());
      if (!save_fails) {
        auto stored = h.store->stored("run-1");
        EXPECT_EQ(stored->status, R::Failed);
        EXPECT_EQ(stored->node_run("a")->status, S::Failed);
      }
    }
  }
}

// b's start update fails, which fails the run with the storage error. b's start is never reported,
// as the write that held it failed, yet its return to pending is reported with the failed run's
// save.
TEST(Executor, StoreErrorFailsTheRunAndSendsItsRunningNodeBackToPending) {
  Harness h;
  h.add_tool("t", {Step::ok()});
  h.store->fail_when = [](size_t, const std::string& op) { return op == "update:b"; };
  GraphTemplate t = graph({node("a", "t"), node("b", "t", {"a"})});
  GraphRun run = fresh_run(t);
  auto r = h.run(run, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Storage error: disk full");
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("a", S::Running, S::Succeeded),
                    node_is("b", S::Running, S::Pending), run_is(R::Failed)}));
  EXPECT_EQ(run.status, R::Failed);
  const NodeRun& b = *run.node_run("b");
  EXPECT_EQ(b.status, S::Pending);
  EXPECT_FALSE(b.started_at);
  EXPECT_FALSE(b.finished_at);
  ASSERT_EQ(b.attempts.size(), 1u);
  EXPECT_EQ(b.attempts[0].status, AttemptStatus::Cancelled);
  // The failed run is saved once more, the store's answer not looked at.
  EXPECT_EQ(h.store->calls().back(), "save");
  EXPECT_EQ(h.store->stored("run-1")->to_json(), run.to_json());
}

// a is held in flight when z, whose tool is unknown, cannot start, so the run fails with z's error
// and a's call is abandoned.
TEST(Executor, AFailedRunSendsTheCallsStillInFlightBackToPending) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  auto held = h.add_tool("held", {Step::ok().held(gate)});
  // "a" is in flight when "z", whose tool is unknown, cannot be started: the run fails.
  GraphTemplate t = graph({node("a", "held"), node("z", "nope")});
  GraphRun run = fresh_run(t);
  auto r = h.run(run, t, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Tool 'nope' not registered");
  EXPECT_EQ(h.taken_events(),
            (Events{run_is(R::Running), node_is("a", S::Pending, S::Running), node_is("z", S::Pending, S::Failed),
                    node_is("a", S::Running, S::Pending), run_is(R::Failed)}));
  // As at the end of a pause's grace: a resume calls it again.
  const NodeRun& a = *run.node_run("a");
  EXPECT_EQ(a.status, S::Pending);
  EXPECT_FALSE(a.started_at);
  EXPECT_FALSE(a.finished_at);
  ASSERT_EQ(a.attempts.size(), 1u);
  EXPECT_EQ(a.attempts[0].status, AttemptStatus::Cancelled);
  EXPECT_TRUE(a.attempts[0].finished_at);
  EXPECT_EQ(held->cancelled(), 1);  // the abandoned call saw its cancellation
  // The run's start save, a's start update, and the final save holding z's failure and a's
  // cancellation.
  EXPECT_EQ(h.store->calls(), (std::vector<std::string>{"save", "update:a", "save"}));
  EXPECT_EQ(h.store->stored("run-1")->to_json(), run.to_json());
}

TEST(Executor, EventsGoOutOnlyOnceTheirChangesAreCommitted) {
  // At each commit: the store calls made so far, and the events already sent.
  struct Recorder {
    testing::Harness h;
    std::vector<std::pair<size_t, size_t>> commits;
    size_t sent = 0;
    Recorder() {
      // The store holds its writes until a commit, and on_commit reports each commit to the
      // recorder.
      h.store->hold_writes = true;
      h.store->on_commit = [this] {
        sent += h.taken_events().size();
        commits.emplace_back(h.store->calls().size(), sent);
      };
    }
  };
  // Calls that answer at once share one commit: nothing is sent before it. (The window is
  // widened so that a slow machine or a sanitizer build still answers within it; the run does
  // not wait for it once no call is in flight.)
  {
    Recorder r;
    // A wide window lets both quick calls share one commit.
    r.h.commit_window = std::chrono::seconds(30);
    r.h.add_tool("t", {Step::ok({{"e", 1}})});
    GraphTemplate t = graph({node("a", "t"), node("b", "t", {"a"})});
    GraphRun run = fresh_run(t);
    ASSERT_TRUE(r.h.run(run, t).ok());
    r.sent += r.h.taken_events().size();
    // Run start, a start, a done, b start, b done, run end.
    EXPECT_EQ(r.sent, 6u);
    // Everything with the run's end, then the end of the batch.
    EXPECT_EQ(r.commits, (std::vector<std::pair<size_t, size_t>>{{6, 0}, {6, 6}}));
  }
  // A call that does not answer within the commit window: its start is committed and reported
  // while it runs.
  {
    Recorder r;
    auto gate = std::make_shared<Gate>();
    r.h.add_tool("t", {Step::ok({{"e", 1}}).held(gate)});
    GraphTemplate t = graph({node("a", "t"), node("b", "t", {"a"})});
    GraphRun run = fresh_run(t);
    r.h.start(run, t, 4);
    // 200 ms is well past the default 20 ms window, so the held call forces a commit while it
    // runs.
    r.h.io.run_for(std::chrono::milliseconds(200));
    r.sent += r.h.taken_events().size();
    EXPECT_EQ(r.sent, 2u);  // the run's and a's start
    EXPECT_EQ(r.commits, (std::vector<std::pair<size_t, size_t>>{{2, 0}}));
    gate->open();
    r.h.io.run();
    ASSERT_TRUE(r.h.result && r.h.result->ok());
    r.sent += r.h.taken_events().size();
    EXPECT_EQ(r.sent, 6u);
    // Before waiting for b: a's success and b's start stored. Then b's success with the run's
    // end, and the end of the batch.
    EXPECT_EQ(r.commits, (std::vector<std::pair<size_t, size_t>>{{2, 0}, {4, 2}, {6, 4}, {6, 6}}));
  }
}

TEST(Executor, TheEventsOfAFailedCommitAreDropped) {
  Harness h;
  h.store->hold_writes = true;
  // The second commit fails; the first succeeds.
  h.store->commit_fails = [](size_t commit) { return commit == 2; };
  // a answers at once; the window is wide enough that it does so within it also on a busy
  // machine, so that its start and success share the first commit with b's start.
  h.commit_window = std::chrono::seconds(2);
  size_t commits = 0;
  h.store->on_commit = [&] { ++commits; };
  auto gate = std::make_shared<Gate>();
  h.add_tool("t", {Step::ok({{"e", 1}})});
  h.add_tool("held", {Step::ok({{"e", 2}}).held(gate)});
  GraphTemplate t = graph({node("a", "t"), node("b", "held", {"a"})});
  GraphRun run = fresh_run(t);
  h.start(run, t, 4);
  // Runs the loop in 10 ms slices until the first commit, bounded by the test's patience.
  for (auto until = std::chrono::steady_clock::now() + test::patience(std::chrono::seconds(60));
       commits == 0 && std::chrono::steady_clock::now() < until;)
    h.io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(commits, 1u);
  // The first commit stored a's success and b's start before b's call was waited for.
  EXPECT_EQ(h.taken_events(), (Events{run_is(R::Running), node_is("a", S::Pending, S::Running),
                                      node_is("a", S::Running, S::Succeeded), node_is("b", S::Pending, S::Running)}));
  gate->open();
  h.io.run();
  ASSERT_TRUE(h.result && !h.result->ok());
  EXPECT_EQ(h.result->error().to_string(), "Storage error: disk full");
  // b's success and the run's end went into the commit that failed: neither is reported.
  EXPECT_EQ(h.taken_events(), Events{run_is(R::Failed)});
  EXPECT_EQ(run.status, R::Failed);
}

// Every store call fails, so the run's first save fails: only the run's end is reported and a
// never leaves pending. No tool "t" is registered, which the run never reaches.
TEST(Executor, FirstSaveFailing) {
  Harness h;
  h.store->fail_when = [](size_t, const std::string&) { return true; };
  GraphTemplate t = graph({node("a", "t")});
  GraphRun run = fresh_run(t);
  ASSERT_FALSE(h.run(run, t).ok());
  EXPECT_EQ(h.taken_events(), Events{run_is(R::Failed)});
  EXPECT_EQ(run.node_runs[0].status, S::Pending);
}

// A tool that throws counts as a failure with code TASK_PANICKED, category Unknown and not
// retryable, so the three allowed attempts give only one call. b behind it is blocked, c succeeds,
// and the run ends PartiallySucceeded.
TEST(Executor, ThrowingToolIsAFailureThatIsNotRetried) {
  std::vector<std::string> lines;
  // Collects the Error lines logged while the run goes on.
  diag::set_receiver([&](log::Level l, const std::string& m) {
    if (l == log::Level::Error) lines.push_back(m);
  });
  Harness h;
  auto tool = h.add_tool("t", {Step::raise("boom")});
  h.add_tool("u", {Step::ok()});
  NodeTemplate a = node("a", "t");
  a.retry_policy = policy(BackoffKind::None, 0, 0, 3);
  GraphTemplate t = graph({a, node("b", "u", {"a"}), node("c", "u")});
  GraphRun run = fresh_run(t);
  ASSERT_TRUE(h.run(run, t).ok());
  // The receiver is reset before the checks, since it refers to the local lines.
  diag::set_receiver({});

  EXPECT_EQ(tool->calls().size(), 1u);
  const NodeRun& n = *run.node_run("a");
  EXPECT_EQ(n.status, S::Failed);
  ASSERT_TRUE(n.last_error);
  EXPECT_EQ(n.last_error->category, ErrorCategory::Unknown);
  EXPECT_EQ(n.last_error->code, std::optional<std::string>("TASK_PANICKED"));
  EXPECT_EQ(n.last_error->message, "Task panicked: boom");
  EXPECT_FALSE(n.last_error->retryable);
  EXPECT_EQ(n.attempts[0].status, AttemptStatus::Failed);
  EXPECT_EQ(run.node_run("b")->status, S::Blocked);
  EXPECT_EQ(run.status, R::PartiallySucceeded);
  EXPECT_EQ(lines, std::vector<std::string>{"Task panicked: boom"});
}

// ------------------------------------------------------------------ on a thread pool

asio::awaitable<void> run_on_pool(GraphRun* run, const GraphTemplate* t, const ToolRegistry* tools,
                                  testing::MemoryStateStore* store, size_t max_parallel,
                                  std::promise<EngineResult<Unit>>* done) {
  // The repair registry and artifact store live in this coroutine's frame, so they stay alive
  // until execute_run's awaitable completes, as the executor requires of everything it borrows.
  RepairRegistry repairs;
  testing::NullArtifactStore artifacts;
  // The promise hands the run's result to the test thread waiting on the future.
  done->set_value(co_await execute_run(*run, *t, *tools, repairs, *store, artifacts, nullptr, max_parallel,
                                       std::nullopt, std::nullopt));
}

// Sixty nodes on four threads with a limit of 3; n40 to n59 depend on n0. max_running shows the
// limit holds even though calls run on strands of their own on the pool.
TEST(Executor, PoolRunKeepsTheParallelLimit) {
  asio::thread_pool pool(4);
  ToolRegistry tools;
  auto gate = std::make_shared<Gate>();
  gate->open();  // each call still suspends once, so calls overlap on the pool
  auto tool = std::make_shared<testing::ScriptedTool>("t", std::vector<Step>{Step::ok().held(gate)});
  tools.register_tool(tool);
  std::vector<NodeTemplate> nodes;
  // Nodes from index 40 on depend on n0; the others are independent.
  for (int i = 0; i < 60; ++i) nodes.push_back(node("n" + std::to_string(i), "t", i >= 40 ? std::vector<std::string>{"n0"} : std::vector<std::string>{}));
  GraphTemplate t = graph(nodes);
  GraphRun run = fresh_run(t);
  testing::MemoryStateStore store;
  std::promise<EngineResult<Unit>> done;
  auto future = done.get_future();
  asio::co_spawn(pool, run_on_pool(&run, &t, &tools, &store, 3, &done), asio::detached);
  // The wait is bounded by the test's patience, so a hung run fails the test instead of blocking
  // it.
  ASSERT_EQ(future.wait_for(test::patience(std::chrono::seconds(30))), std::future_status::ready);
  ASSERT_TRUE(future.get().ok());
  // Joining the pool before the checks means no pool thread still touches run or store.
  pool.join();
  EXPECT_EQ(run.status, R::Succeeded);
  EXPECT_EQ(tool->calls().size(), 60u);
  EXPECT_LE(tool->max_running(), 3);
  EXPECT_EQ(store.stored("run-1")->to_json(), run.to_json());
}

}  // namespace
}  // namespace vemro
