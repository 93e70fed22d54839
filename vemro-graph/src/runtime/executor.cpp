#include "runtime/executor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "graph/resolver.hpp"
#include "graph/rewrite.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/node_inputs.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task_set.hpp"

namespace vemro {

namespace {

// What rewriting may add to one run.
constexpr RewriteLimits kRewriteLimits{10, 50};
// What rewrite rules read of a node without outputs.
const Json kNoOutputs;

asio::awaitable<void> timer_sleep(uint64_t secs) {
  // Far beyond any real delay, and still far from overflowing the clock.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(static_cast<int64_t>(std::min(secs, kLongest))));
  co_await timer.async_wait(asio::use_awaitable);
}

#define RUN_TRY(expr)                             \
  do {                                            \
    auto run_try_r = (expr);                      \
    if (!run_try_r.ok()) return run_try_r;        \
  } while (0)
#define RUN_CO_TRY(expr)                          \
  do {                                            \
    auto run_try_r = (expr);                      \
    if (!run_try_r.ok()) co_return run_try_r;     \
  } while (0)

// One call of execute_run, running on its strand.
class RunLoop {
 public:
  RunLoop(GraphRun& run, const GraphTemplate& tmpl, const ToolRegistry& tools, const RepairRegistry& repairs,
          StateStore& store, ArtifactStore& artifacts, const TemplateLibrary* library, size_t max_parallel,
          std::optional<EventSender> events, std::optional<std::stop_token> cancel, ExecutorTiming timing,
          ValueBounds bounds, Strand strand, asio::any_io_executor pool)
      : run_(run),
        tmpl_(&tmpl),
        tools_(tools),
        repairs_(repairs),
        store_(store),
        artifacts_(artifacts),
        library_(library),
        max_parallel_(max_parallel),
        events_(std::move(events)),
        cancel_(std::move(cancel)),
        timing_(std::move(timing)),
        bounds_(bounds),
        run_id_(run.id),
        tasks_(strand, std::move(pool), bounds) {}

  asio::awaitable<EngineResult<Unit>> run() {
    std::optional<EngineResult<Unit>> outcome;
    store_.begin_batch();
    try {
      outcome.emplace(co_await drive());
    } catch (...) {
      outcome.emplace(Err(error_from_exception(std::current_exception())));
    }
    EngineResult<Unit> r = std::move(*outcome);
    const bool failed = !r.ok();
    tasks_.abort_all();
    bool stored = true;
    if (failed) {
      // The calls still in flight were just abandoned: their nodes go back to pending, as at
      // the end of a pause, so that no node of a failed run stays running and a resume calls
      // them again. The run's own error is the one to report, so a failed save is not.
      abandon_running_nodes();
      run_.status = GraphRunStatus::Failed;
      run_.updated_at = now();
      stored = store_.save_graph_run(run_).ok();
    }
    EngineResult<Unit> ended = store_.end_batch();
    if (!ended.ok()) {
      stored = false;
      if (!failed) r = std::move(ended);
    }
    // Node events go out only with the commit that stores what they report; the run's end is
    // reported whatever could be stored.
    if (!stored) outbox_.clear();
    if (failed) emit_run(GraphRunStatus::Failed);
    send_events();
    events_.reset();
    co_return r;
  }

 private:
  // ------------------------------------------------------------ the loop

  asio::awaitable<EngineResult<Unit>> drive() {
    run_.status = GraphRunStatus::Running;
    RUN_CO_TRY(store_.save_graph_run(run_));
    emit_run(GraphRunStatus::Running);

    for (;;) {
      if (cancel_ && cancel_->stop_requested()) co_return co_await pause();
      RUN_CO_TRY(store_nodes(process_skip_conditions(run_, *tmpl_, index())));
      size_t in_flight = tasks_.in_flight();
      size_t free = max_parallel_ > in_flight ? max_parallel_ - in_flight : 0;
      // Only the first `free` ready nodes can start in this pass; the rest wait for a later one.
      std::vector<std::string> ready = find_ready_nodes(run_, *tmpl_, index(), free);
      const size_t failed_before = failed_before_call_;
      for (const auto& id : ready) RUN_CO_TRY(start_node(id));
      if (tasks_.in_flight() > 0) {
        std::optional<TaskResult> result = co_await next_result();
        if (!result) RUN_CO_TRY(last_error_);
        if (result) RUN_CO_TRY(co_await complete(std::move(*result)));
        continue;
      }
      // A node that failed without a call took a place of this pass: other nodes may be ready.
      if (failed_before_call_ != failed_before) continue;
      // The last results are committed with the run's end (the record is written whole then,
      // so their node rows are not written at all) and reported with it.
      co_return finish();
    }
  }

  // The next finished call. The turns of a run share one commit for a short while: results
  // that arrive within the commit window of the last commit are taken at once; once the window
  // has passed, or when none arrives in it, the changes so far are committed (and reported)
  // before the run waits. A failed commit ends the wait with nothing and leaves its error in
  // last_error_.
  asio::awaitable<std::optional<TaskResult>> next_result() {
    const auto since = std::chrono::steady_clock::now() - last_flush_;
    if (!store_.holds_writes()) {
      // Nothing to gain by waiting: every write is done already.
    } else if (since < timing_.commit_window) {
      std::optional<TaskResult> early = co_await tasks_.next(timing_.commit_window - since);
      if (early) co_return early;
    } else if (tasks_.has_result()) {
      // Results keep arriving: commit now and then, without waiting.
      last_error_ = flush();
      if (!last_error_.ok()) co_return std::nullopt;
      co_return co_await tasks_.next(std::nullopt);
    }
    last_error_ = flush();
    if (!last_error_.ok()) co_return std::nullopt;
    co_return co_await tasks_.next(std::nullopt);
  }

  // ------------------------------------------------------------ starting a node

  EngineResult<Unit> start_node(const std::string& id) {
    const NodeTemplate* t = template_node(id);
    NodeRun* node = node_run(id);
    if (!t || !node) return Err(EngineError::node_not_in_run(id, run_id_));
    RUN_TRY(transition_node(*node, NodeStatus::Ready));
    RUN_TRY(transition_node(*node, NodeStatus::Running));
    node->current_attempt += 1;

    // The inputs are measured as they are resolved, and the parents' outputs that wrapping adds
    // before they are copied: inputs that pass the bounds fail the node without being built.
    ResolutionBound bound{bounds_.max_bytes, bounds_.max_depth, {}};
    ToolExecutionContext ctx{run_id_, id, run_.run_dir + "/" + id, node->current_attempt, bounds_.max_bytes, {}};
    EngineResult<Json> resolved = resolve_inputs(run_, *t, &bound, &ctx.borrowed);
    if (bound.measured.passed)
      return fail_before_call(*node, passed_bound_error(id, "inputs", bound.measured, bounds_));
    if (!resolved.ok()) {
      StructuredError cause{ErrorCategory::InputResolution, std::nullopt, resolved.error().to_string(), false,
                            Json::object()};
      return fail_start(*node, std::move(resolved).error(), std::move(cause));
    }
    // The record keeps the inputs with the parents' outputs referred to; the tool borrows them
    // where the run keeps them, and so does it every other node's output its configuration names
    // whole: the call's context holds them, alive and unchanged, for as long as the call runs.
    Parents parents;
    if (is_wrapped(resolved.value())) {
      parents = parents_of(*t, [this](std::string_view dep) -> const NodeRun* { return node_run(dep); });
      if (!measure_wrapping(bound, *t, parents))
        return fail_before_call(*node, passed_bound_error(id, "inputs", bound.measured, bounds_));
    }
    std::shared_ptr<Tool> tool = tools_.get(t->tool);
    CallInputs inputs =
        call_inputs(std::move(resolved).value(), *t, parents, ctx.borrowed, !tool || tool->reads_config());
    set_resolved_inputs(*node, std::move(inputs.recorded));
    if (!tool) {
      EngineError error = EngineError::tool_not_registered(t->tool);
      StructuredError cause{ErrorCategory::ToolInvocation, std::string("TOOL_NOT_REGISTERED"), error.to_string(),
                            false, Json::object()};
      return fail_start(*node, std::move(error), std::move(cause));
    }

    NodeAttempt attempt;
    attempt.attempt_index = ctx.attempt;
    attempt.status = AttemptStatus::Running;
    attempt.started_at = now();
    // The request is the inputs just recorded: the attempt refers to them.
    attempt.tool_request = inputs_reference(id);
    node->attempts.push_back(std::move(attempt));

    RUN_TRY(store_.update_node_run(run_id_, *node));
    emit_node(id, NodeStatus::Pending, NodeStatus::Running);
    tasks_.spawn(id, std::move(tool), std::move(ctx), std::move(inputs.tool));
    return Unit{};
  }

  // A node whose inputs pass the bounds on one node's values fails without a call, as a node
  // does whose call failed for good: its dependents are blocked and the run goes on.
  EngineResult<Unit> fail_before_call(NodeRun& node, StructuredError cause) {
    const std::string id = node.node_id;
    ++failed_before_call_;
    RUN_TRY(transition_node(node, NodeStatus::Failed));
    node.last_error = std::move(cause);
    RUN_TRY(store_.update_node_run(run_id_, node));
    RUN_TRY(store_nodes(propagate_failure(run_, id, *tmpl_, index())));
    emit_node(id, NodeStatus::Pending, NodeStatus::Failed);
    return Unit{};
  }

  // A node that cannot be called ends the run: the node fails with `cause`, and `error` is
  // returned; the run's end (run()) fails the run, saves it and reports both changes.
  EngineResult<Unit> fail_start(NodeRun& node, EngineError error, StructuredError cause) {
    (void)transition_node(node, NodeStatus::Failed);
    node.last_error = std::move(cause);
    emit_node(node.node_id, NodeStatus::Pending, NodeStatus::Failed);
    return Err(std::move(error));
  }

  // ------------------------------------------------------------ results

  asio::awaitable<EngineResult<Unit>> complete(TaskResult result) {
    const NodeTemplate* t = template_node(result.node_id);
    if (!t) co_return Err(EngineError::node_not_in_run(result.node_id, run_id_));
    if (result.panic) diag::error("Task panicked: {}", *result.panic);
    if (result.outcome.ok()) co_return on_success(result.node_id, std::move(result.outcome).value());
    co_return co_await on_failure(result.node_id, *t, std::move(result.outcome).error());
  }

  EngineResult<Unit> on_success(const std::string& id, ToolExecutionResult result) {
    NodeRun* node = node_run(id);
    if (!node) return Err(EngineError::node_not_in_run(id, run_id_));
    if (!node->attempts.empty()) {
      NodeAttempt& last = node->attempts.back();
      last.status = AttemptStatus::Succeeded;
      last.finished_at = now();
      last.tool_result = recorded_result(id, result);
    }
    node->outputs = std::move(result.outputs);
    node->artifacts = std::move(result.artifacts);
    RUN_TRY(transition_node(*node, NodeStatus::Succeeded));
    RUN_TRY(store_.update_node_run(run_id_, *node));
    emit_node(id, NodeStatus::Running, NodeStatus::Succeeded);
    // The node's last_error keeps the error of an earlier failed attempt.
    return after_success(id);
  }

  // Rewrite rules may inject nodes after a success; only runs given a template library look
  // at them. A rule that cannot be applied is reported and skipped; the run goes on.
  EngineResult<Unit> after_success(const std::string& id) {
    if (!library_ || tmpl_->rewrite_rules.empty()) return Unit{};
    const NodeRun* node = node_run(id);
    // Held, not copied: rewriting may replace the record's nodes while the rules read it.
    const std::shared_ptr<const Json> held = node ? node->outputs.shared() : nullptr;
    const Json& outputs = held ? *held : kNoOutputs;
    // The rules stay where they are (in the template given, which the run never changes) while
    // rewriting grows the run's own copy.
    const auto fired = check_rewrite_rules(tmpl_->rewrite_rules, id, outputs, run_.rewrite_events);
    for (const RewriteRule& rule : fired) {
      EngineResult<RewriteEvent> event = apply_rewrite(rule, outputs, run_, own_template(), *library_, kRewriteLimits);
      if (!event.ok()) {
        diag::warn("Rewrite rule '{}' failed on node '{}': {}", rule.id, id, event.error().to_string());
        continue;
      }
      RUN_TRY(store_.save_graph_run(run_));
      emit(RewriteApplied{event->event_id, event->rule_id, id, event->injected_node_ids});
      diag::info("Rewrite rule '{}' fired on node '{}': injected {} nodes", rule.id, id,
                 event->injected_node_ids.size());
    }
    return Unit{};
  }

  asio::awaitable<EngineResult<Unit>> on_failure(const std::string& id, const NodeTemplate& t, StructuredError error) {
    RetryPolicy policy = t.retry_policy.value_or(RetryPolicy{});
    NodeRun* node = node_run(id);
    uint32_t attempt = node ? node->current_attempt : 0;
    bool retry = error.retryable && attempt < policy.max_attempts;

    uint64_t delay = 0;
    if (node) {
      if (!node->attempts.empty()) {
        NodeAttempt& last = node->attempts.back();
        last.status = AttemptStatus::Failed;
        last.finished_at = now();
        last.error = error;
      }
      node->last_error = error;
      if (retry) {
        node->status = NodeStatus::Pending;
        node->started_at.reset();
        node->finished_at.reset();
      } else {
        RUN_CO_TRY(transition_node(*node, NodeStatus::Failed));
      }
      RUN_CO_TRY(store_.update_node_run(run_id_, *node));
    }
    if (retry) {
      delay = retry_delay_secs(policy, attempt);
      emit(RetryScheduled{id, delay, node ? attempt + 1 : 2});
      if (delay != 0) {
        RUN_CO_TRY(flush());
        co_await sleep(delay);
      }
      co_return Unit{};
    }
    co_return co_await after_used_up_failure(id, t);
  }

  // A node with a repair policy gets its handler's help before it fails for good.
  asio::awaitable<EngineResult<Unit>> after_used_up_failure(const std::string& id, const NodeTemplate& t) {
    if (!t.repair_policy) co_return final_failure(id);
    co_return co_await repair(id, *t.repair_policy);
  }

  // The repair path: the node, failed, goes to repairing while its handler works on a copy of
  // it, and back to pending when the handler fixed it, so that the next pass starts it again.
  // The handler is awaited inside the loop: nothing else happens in the run meanwhile.
  asio::awaitable<EngineResult<Unit>> repair(const std::string& id, RepairPolicyRef policy) {
    NodeRun* node = node_run(id);
    const uint32_t done = node ? node->repair_count : 0;
    if (done >= policy.max_repairs) {
      diag::warn("Node '{}' exceeded max repair attempts ({}/{})", id, done, policy.max_repairs);
      co_return final_failure(id);
    }
    std::shared_ptr<RepairHandler> handler = repairs_.get(policy.handler);
    if (!handler) co_return final_failure(id);

    uint32_t count = 1;
    NodeRun copy = NodeRun::fresh(id);
    if (node) {
      node->repair_count += 1;
      RUN_CO_TRY(transition_node(*node, NodeStatus::Repairing));
      count = node->repair_count;
      // The handler works on the values the node was called with, not on the record's
      // references to other nodes' outputs.
      copy = node_with_values(*node, run_);
    }
    RUN_CO_TRY(store_.save_graph_run(run_));
    emit_node(id, NodeStatus::Failed, NodeStatus::Repairing);
    emit(RepairStarted{id, policy.handler, count});

    // Named locals rather than temporaries inside the co_await expression: GCC 12 mishandles
    // the lifetime of temporaries there.
    RepairContext context{run_id_, id, run_.run_dir + "/" + id};
    RUN_CO_TRY(flush());
    asio::awaitable<RepairResult> pending = call_repair(handler, std::move(context), std::move(copy));
    RepairResult answer = co_await std::move(pending);
    node = node_run(id);
    if (answer.ok()) {
      RepairOutcome& outcome = answer.value();
      if (node) {
        node->status = NodeStatus::Pending;
        node->started_at.reset();
        node->finished_at.reset();
        // The next start resolves the configuration again; until then the record shows what
        // the handler gave, as values of its own.
        if (outcome.inputs) set_resolved_inputs(*node, recorded_literal(*outcome.inputs));
        for (auto& a : outcome.artifacts) node->artifacts.push_back(std::move(a));
      }
      RUN_CO_TRY(store_.save_graph_run(run_));
      emit(RepairFinished{id, true});
      co_return Unit{};
    }
    if (node) {
      RUN_CO_TRY(transition_node(*node, NodeStatus::Failed));
      node->last_error = std::move(answer).error();
    }
    emit(RepairFinished{id, false});
    co_return final_failure(id);
  }

  // A handler that throws has failed to repair the node; the run goes on.
  static asio::awaitable<RepairResult> call_repair(std::shared_ptr<RepairHandler> handler, RepairContext ctx,
                                                   NodeRun node) {
    std::string what;
    try {
      asio::awaitable<RepairResult> answer = handler->repair(std::move(ctx), std::move(node));
      co_return co_await std::move(answer);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    diag::error("Repair handler panicked: {}", what);
    co_return Err(StructuredError{ErrorCategory::RepairFailed, std::string("REPAIR_PANICKED"),
                                  "Repair handler panicked: " + what, false, Json::object()});
  }

  EngineResult<Unit> final_failure(const std::string& id) {
    // The blocked dependents send no events; their stored records carry their state.
    RUN_TRY(store_nodes(propagate_failure(run_, id, *tmpl_, index())));
    emit_node(id, NodeStatus::Running, NodeStatus::Failed);
    return Unit{};
  }

  // ------------------------------------------------------------ ending and pausing

  EngineResult<Unit> finish() {
    bool any_pending = false;
    for (const auto& n : run_.node_runs) any_pending |= n.status == NodeStatus::Pending;
    if (!is_terminal(run_) && any_pending) {
      // Pending nodes that can never become ready: block what the failed and skipped nodes
      // hold up.
      std::vector<std::string> stopped;
      for (const auto& n : run_.node_runs)
        if (n.status == NodeStatus::Failed || n.status == NodeStatus::Skipped) stopped.push_back(n.node_id);
      for (const auto& id : stopped) RUN_TRY(store_nodes(propagate_failure(run_, id, *tmpl_, index())));
    }
    GraphRunStatus status = determine_run_status(run_);
    run_.status = status;
    run_.updated_at = now();
    // Every node change since the start went to the store node by node.
    RUN_TRY(store_.save_run_state(run_));
    emit_run(status);
    return flush();
  }

  asio::awaitable<EngineResult<Unit>> pause() {
    SteadyDuration grace = timing_.pause_grace;
    // What the turns before wrote is stored and reported now; what the grace brings is stored
    // by the pause's save and reported after it.
    RUN_CO_TRY(flush());
    while (tasks_.in_flight() > 0) {
      std::optional<TaskResult> result = co_await tasks_.next(grace);
      if (!result) {
        abandon_running_nodes();
        break;
      }
      record_while_pausing(std::move(*result));
    }
    run_.status = GraphRunStatus::Paused;
    run_.updated_at = now();
    RUN_CO_TRY(store_.save_graph_run(run_));
    emit_run(GraphRunStatus::Paused);
    co_return flush();
  }

  // A result that arrives while pausing is kept in the record without a store call of its
  // own (the pause saves the run): a success finishes the node without an event, a failure
  // sends it back to pending to be tried again on resume.
  void record_while_pausing(TaskResult result) {
    if (result.panic) diag::error("Task panicked: {}", *result.panic);
    NodeRun* node = node_run(result.node_id);
    if (!node) return;
    NodeAttempt* last = node->attempts.empty() ? nullptr : &node->attempts.back();
    if (result.outcome.ok()) {
      ToolExecutionResult& r = result.outcome.value();
      if (last) {
        last->status = AttemptStatus::Succeeded;
        last->finished_at = now();
        last->tool_result = recorded_result(node->node_id, r);
      }
      node->outputs = std::move(r.outputs);
      node->artifacts = std::move(r.artifacts);
      (void)transition_node(*node, NodeStatus::Succeeded);
    } else {
      if (last) {
        last->status = AttemptStatus::Failed;
        last->finished_at = now();
        last->error = result.outcome.error();
      }
      send_back_to_pending(*node);
    }
  }

  // The calls still running are abandoned (the grace period passed, or the run failed): their
  // open attempts end cancelled and their nodes go back to pending.
  void abandon_running_nodes() {
    for (auto& node : run_.node_runs) {
      if (node.status != NodeStatus::Running) continue;
      cancel_open_attempt(node);
      send_back_to_pending(node);
    }
  }

  void send_back_to_pending(NodeRun& node) {
    NodeStatus before = node.status;
    node.status = NodeStatus::Pending;
    node.started_at.reset();
    node.finished_at.reset();
    if (before != NodeStatus::Pending) emit_node(node.node_id, before, NodeStatus::Pending);
  }

  // ------------------------------------------------------------ helpers

  // Positions of the nodes, rebuilt only when the run or the template copy changed size.
  const ScheduleIndex& index() {
    if (!index_ || !index_->fits(run_, *tmpl_)) index_.emplace(run_, *tmpl_);
    return *index_;
  }
  NodeRun* node_run(std::string_view id) {
    size_t pos = index().run_position(id);
    return pos == ScheduleIndex::npos ? nullptr : &run_.node_runs[pos];
  }
  const NodeTemplate* template_node(std::string_view id) {
    size_t pos = index().template_position(id);
    return pos == ScheduleIndex::npos ? nullptr : &tmpl_->nodes[pos];
  }
  // The template that rewriting grows: the run's own copy, made at the first change.
  GraphTemplate& own_template() {
    if (!own_tmpl_) {
      own_tmpl_.emplace(*tmpl_);
      tmpl_ = &*own_tmpl_;
    }
    return *own_tmpl_;
  }

  asio::awaitable<void> sleep(uint64_t secs) {
    if (timing_.sleep)
      co_await timing_.sleep(secs);
    else
      co_await timer_sleep(secs);
  }

  // Events wait in the outbox until the changes they report are durable (flush).
  void emit(ExecutionEvent event) {
    if (events_) outbox_.push_back(std::move(event));
  }
  void send_events() {
    for (auto& e : outbox_) vemro::emit(events_ ? &*events_ : nullptr, std::move(e));
    outbox_.clear();
  }
  // Makes the changes so far durable, then sends the events that report them. The events of a
  // failed commit are dropped: what they report was not stored.
  EngineResult<Unit> flush() {
    EngineResult<Unit> committed = store_.commit_batch();
    if (!committed.ok()) {
      outbox_.clear();
      return committed;
    }
    last_flush_ = std::chrono::steady_clock::now();
    send_events();
    return Unit{};
  }
  // Stores the nodes a scheduling step changed (blocked or skipped ones).
  EngineResult<Unit> store_nodes(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (const NodeRun* n = node_run(id)) RUN_TRY(store_.update_node_run(run_id_, *n));
    return Unit{};
  }
  void emit_node(const std::string& id, NodeStatus from, NodeStatus to) { emit(NodeStatusChanged{id, from, to}); }
  void emit_run(GraphRunStatus status) { emit(RunStatusChanged{run_id_, status}); }

  GraphRun& run_;
  // The template the run was given, until rewriting grows it: then the run's own copy. The copy
  // is made only then, so that a run does not hold its template, parameters and all, twice.
  const GraphTemplate* tmpl_;
  std::optional<GraphTemplate> own_tmpl_;
  const ToolRegistry& tools_;
  const RepairRegistry& repairs_;
  StateStore& store_;
  [[maybe_unused]] ArtifactStore& artifacts_;  // tools report their artifacts in their results
  const TemplateLibrary* library_;
  size_t max_parallel_;
  std::optional<EventSender> events_;
  std::optional<std::stop_token> cancel_;
  ExecutorTiming timing_;
  ValueBounds bounds_;
  std::string run_id_;
  TaskSet tasks_;
  std::optional<ScheduleIndex> index_;
  size_t failed_before_call_ = 0;
  std::vector<ExecutionEvent> outbox_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  EngineResult<Unit> last_error_ = Unit{};
};

// The run's body on its strand. co_spawn needs a result type that can be built empty.
asio::awaitable<std::optional<EngineResult<Unit>>> run_on_strand(
    GraphRun& run, const GraphTemplate& tmpl, const ToolRegistry& tools, const RepairRegistry& repairs,
    StateStore& store, ArtifactStore& artifacts, const TemplateLibrary* library, size_t max_parallel,
    std::optional<EventSender> events, std::optional<std::stop_token> cancel, ExecutorTiming timing,
    ValueBounds bounds, Strand strand, asio::any_io_executor pool) {
  RunLoop loop(run, tmpl, tools, repairs, store, artifacts, library, max_parallel, std::move(events),
               std::move(cancel), std::move(timing), bounds, strand, std::move(pool));
  co_return co_await loop.run();
}

}  // namespace

EngineError error_from_exception(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return EngineError::tool_execution(
      StructuredError{ErrorCategory::Unknown, std::string("INTERNAL"), what, false, Json::object()});
}

uint64_t retry_delay_secs(const RetryPolicy& policy, uint32_t current_attempt) {
  switch (policy.backoff) {
    case BackoffKind::None:
      return 0;
    case BackoffKind::Fixed:
      return policy.base_delay_secs;
    case BackoffKind::Exponential: {
      uint32_t k = current_attempt == 0 ? 0 : current_attempt - 1;
      uint64_t factor = k >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << k);
      uint64_t delay;
      if (__builtin_mul_overflow(factor, policy.base_delay_secs, &delay)) delay = policy.max_delay_secs;
      return std::min(delay, policy.max_delay_secs);
    }
  }
  return 0;
}

ToolExecutionResult recorded_result(const std::string& node_id, const ToolExecutionResult& result) {
  return ToolExecutionResult{outputs_reference(node_id), result.artifacts, result.logs, result.metadata};
}

asio::awaitable<EngineResult<Unit>> execute_run(GraphRun& run, const GraphTemplate& tmpl, const ToolRegistry& tools,
                                                const RepairRegistry& repairs, StateStore& state_store,
                                                ArtifactStore& artifact_store, const TemplateLibrary* library,
                                                size_t max_parallel, std::optional<EventSender> events,
                                                std::optional<std::stop_token> cancel, ExecutorTiming timing,
                                                ValueBounds bounds) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  std::optional<EngineResult<Unit>> r = co_await asio::co_spawn(
      strand,
      run_on_strand(run, tmpl, tools, repairs, state_store, artifact_store, library, max_parallel, std::move(events),
                    std::move(cancel), std::move(timing), bounds, strand, ex),
      asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace vemro
