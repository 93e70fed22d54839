/*
 * Implements GraphEngine and the two detached coroutine tasks behind its spawn methods.
 * instantiate_graph validates a template, builds a fresh run and saves it before returning it.
 * run_graph_with_events hands the run to execute_run along with the engine's registries, stores,
 * parallelism, timing and value bounds. A resume has two steps, load_for_resume (load, then
 * reset_interrupted_nodes) and resume_loaded (run, then return the run), which
 * resume_graph_with_events and resume_task chain. The tasks take the engine, run and template by
 * value, and copies of the engine share its registries and stores through their shared pointers.
 */
#include "runtime/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "graph/validate.hpp"
#include "runtime/lifecycle.hpp"

namespace vemro {

namespace {

// Any exception from the run becomes a failed result, and done is then called once with the task's
// own copy of the run.
asio::awaitable<void> run_task(GraphEngine engine, GraphRun run, GraphTemplate tmpl, std::optional<EventSender> events,
                               std::optional<std::stop_token> cancel,
                               std::function<void(GraphRun, EngineResult<Unit>)> done) {
  std::exception_ptr failure;
  std::optional<EngineResult<Unit>> result;
  try {
    result.emplace(co_await engine.run_graph_with_events(run, tmpl, std::move(events), std::move(cancel)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only the task's copy is marked failed, with a fresh updated_at; nothing here saves it.
    run.status = GraphRunStatus::Failed;
    run.updated_at = now();
    result.emplace(Err(error_from_exception(failure)));
  }
  // result is always set by now, either from the run or from the exception. With no callback, the
  // outcome is dropped.
  if (done) done(std::move(run), std::move(*result));
}

// A resume of the run `loaded` gives, or of the run with id `run_id` loaded here when nothing
// was loaded before.
asio::awaitable<void> resume_task(GraphEngine engine, std::string run_id, std::optional<EngineResult<GraphRun>> loaded,
                                  GraphTemplate tmpl, std::optional<EventSender> events,
                                  std::optional<std::stop_token> cancel,
                                  std::function<void(EngineResult<GraphRun>)> done) {
  std::exception_ptr failure;
  std::optional<EngineResult<GraphRun>> result;
  try {
    // The spawn_resume overload that has already loaded passes an empty id, which is never read
    // because loaded is set.
    if (!loaded) loaded.emplace(engine.load_for_resume(run_id));
    // Named rather than a temporary inside the co_await expression: GCC 12 mishandles the
    // lifetime of temporaries there.
    asio::awaitable<EngineResult<GraphRun>> resumed =
        engine.resume_loaded(std::move(*loaded), tmpl, std::move(events), std::move(cancel));
    result.emplace(co_await std::move(resumed));
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed load or resume reports only the error; no run record comes back.
  if (failure) result.emplace(Err(error_from_exception(failure)));
  if (done) done(std::move(*result));
}

}  // namespace

// The registries are held as shared const objects, so the engine copies made for spawned tasks
// share them instead of copying them.
GraphEngine::GraphEngine(RuntimeConfig config, ToolRegistry tools, std::shared_ptr<StateStore> state_store,
                         std::shared_ptr<ArtifactStore> artifact_store)
    : config_(std::move(config)),
      tools_(std::make_shared<const ToolRegistry>(std::move(tools))),
      state_store_(std::move(state_store)),
      artifact_store_(std::move(artifact_store)),
      repair_registry_(std::make_shared<const RepairRegistry>()) {}

EngineResult<GraphRun> GraphEngine::instantiate_graph(const GraphTemplate& tmpl, Json inputs) const {
  // Validation comes first, so an invalid template reaches neither the clock nor the store.
  auto valid = validate_template(tmpl);
  if (!valid.ok()) return Err(std::move(valid).error());

  GraphRun run;
  run.id = uuid_v4();
  // A single timestamp is used for both fields, so a new run's created_at equals its updated_at.
  Timestamp t = now();
  run.created_at = t;
  run.updated_at = t;
  run.node_runs.reserve(tmpl.nodes.size());
  // One fresh node run per template node, in template order.
  for (const auto& n : tmpl.nodes) run.node_runs.push_back(NodeRun::fresh(n.id));
  run.template_id = tmpl.id;
  run.template_version = tmpl.version;
  // A second UUID, separate from the run id, names the directory; only the path text is built, and
  // no folder is created.
  run.run_dir = config_.runs_dir + "/" + uuid_v4();
  run.status = GraphRunStatus::Created;
  run.inputs = std::move(inputs);
  run.metadata = JsonMap{};
  run.rewrite_events.clear();

  // The run is returned only once saved. On a store failure, the caller gets the store's error and
  // the built run is dropped.
  auto saved = state_store_->save_graph_run(run);
  if (!saved.ok()) return Err(std::move(saved).error());
  return run;
}

asio::awaitable<EngineResult<Unit>> GraphEngine::run_graph_with_events(GraphRun& run, const GraphTemplate& tmpl,
                                                                       std::optional<EventSender> events,
                                                                       std::optional<std::stop_token> cancel) const {
  // timing_ is read at each call, so set_timing affects runs started after it.
  co_return co_await execute_run(run, tmpl, *tools_, *repair_registry_, *state_store_, *artifact_store_, nullptr,
                                 config_.max_parallel, std::move(events), std::move(cancel), timing_,
                                 config_.value_bounds);
}

EngineResult<GraphRun> GraphEngine::load_for_resume(const std::string& run_id) const {
  EngineResult<GraphRun> loaded = state_store_->load_graph_run(run_id);
  // Nodes are reset only after a successful load; a load error is returned untouched.
  if (loaded.ok()) reset_interrupted_nodes(loaded.value());
  return loaded;
}

asio::awaitable<EngineResult<GraphRun>> GraphEngine::resume_graph_with_events(
    std::string run_id, const GraphTemplate& tmpl, std::optional<EventSender> events,
    std::optional<std::stop_token> cancel) const {
  EngineResult<GraphRun> loaded = load_for_resume(run_id);
  asio::awaitable<EngineResult<GraphRun>> resumed =
      resume_loaded(std::move(loaded), tmpl, std::move(events), std::move(cancel));
  co_return co_await std::move(resumed);
}

asio::awaitable<EngineResult<GraphRun>> GraphEngine::resume_loaded(EngineResult<GraphRun> loaded,
                                                                   const GraphTemplate& tmpl,
                                                                   std::optional<EventSender> events,
                                                                   std::optional<std::stop_token> cancel) const {
  if (!loaded.ok()) co_return Err(std::move(loaded).error());
  GraphRun run = std::move(loaded).value();
  EngineResult<Unit> r = co_await run_graph_with_events(run, tmpl, std::move(events), std::move(cancel));
  // A run error drops the run; on success the caller gets the run as the executor left it, paused
  // or ended.
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return run;
}

void GraphEngine::spawn_run(asio::any_io_executor executor, GraphRun run, GraphTemplate tmpl,
                            std::optional<EventSender> events, std::optional<std::stop_token> cancel,
                            std::function<void(GraphRun, EngineResult<Unit>)> done) const {
  // *this is copied into the task, so the spawning engine may be destroyed at once. Being
  // detached, the task reports only through done.
  asio::co_spawn(executor,
                 run_task(*this, std::move(run), std::move(tmpl), std::move(events), std::move(cancel),
                          std::move(done)),
                 asio::detached);
}

void GraphEngine::spawn_resume(asio::any_io_executor executor, std::string run_id, GraphTemplate tmpl,
                               std::optional<EventSender> events, std::optional<std::stop_token> cancel,
                               std::function<void(EngineResult<GraphRun>)> done) const {
  asio::co_spawn(executor,
                 resume_task(*this, std::move(run_id), std::nullopt, std::move(tmpl), std::move(events),
                             std::move(cancel), std::move(done)),
                 asio::detached);
}

void GraphEngine::spawn_resume(asio::any_io_executor executor, EngineResult<GraphRun> loaded, GraphTemplate tmpl,
                               std::optional<EventSender> events, std::optional<std::stop_token> cancel,
                               std::function<void(EngineResult<GraphRun> result)> done) const {
  asio::co_spawn(executor,
                 resume_task(*this, std::string(), std::move(loaded), std::move(tmpl), std::move(events),
                             std::move(cancel), std::move(done)),
                 asio::detached);
}

void reset_interrupted_nodes(GraphRun& run) {
  for (auto& n : run.node_runs) {
    // Pending, finished and failed nodes keep their status, times and attempts.
    if (n.status != NodeStatus::Ready && n.status != NodeStatus::Running && n.status != NodeStatus::Repairing)
      continue;
    diag::warn("Resetting interrupted node '{}' from {} to Pending", n.node_id, display_name(n.status));
    n.status = NodeStatus::Pending;
    // started_at is cleared, while finished_at and current_attempt stay.
    n.started_at.reset();
    // The call that was in flight never answered: its attempt ends cancelled.
    cancel_open_attempt(n);
  }
}

}  // namespace vemro
