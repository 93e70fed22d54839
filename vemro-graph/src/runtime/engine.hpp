// GraphEngine: how the application runs workflow graphs. It holds the runtime configuration,
// the run's tool registry, the run store and the artifact store, and a (so far empty)
// registry of repair handlers. It turns a template into a new saved run (instantiate_graph),
// runs a run to its end or until it pauses (run_graph_with_events), and resumes a stored run
// (resume_graph_with_events).
//
// Driving it from a command: build one engine per run, call instantiate_graph on the command's
// thread, then hand the run to the shared thread pool with spawn_run (or spawn_resume), which
// copies what it needs, so the engine itself may go out of scope at once:
//
//   auto [events, receiver] = make_event_channel();
//   std::stop_source stop;                       // kept by the engine state; request_stop pauses
//   engine.spawn_run(pool.get_executor(), std::move(run), std::move(tmpl), std::move(events),
//                    stop.get_token(), [](GraphRun run, EngineResult<Unit> result) { ... });
//   // relay: while (auto e = co_await receiver.async_receive()) ...; it ends when the run does.
//
// The callback runs once, on a pool thread, after the run has ended, paused or failed; how it
// ended is the run record's status (paused, succeeded, partially_succeeded, failed, cancelled;
// failed also for every error). Inside a coroutine, co_await run_graph_with_events instead.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"
#include "runtime/events.hpp"
#include "runtime/executor.hpp"
#include "runtime/repair.hpp"
#include "storage/artifact_store.hpp"
#include "storage/state_store.hpp"
#include "tools/tool.hpp"

namespace vemro {

struct RuntimeConfig {
  std::string runs_dir;       // each new run's run_dir is runs_dir + "/" + a fresh UUID
  std::string database_path;  // kept with the configuration; the run store has its own
  size_t max_parallel = 4;    // the most tool calls one run keeps in flight
  ValueBounds value_bounds{};  // on each node's inputs and outputs
};

class GraphEngine {
 public:
  // Takes the registry over; creates an empty repair registry. Touches no disk or database.
  GraphEngine(RuntimeConfig config, ToolRegistry tools, std::shared_ptr<StateStore> state_store,
              std::shared_ptr<ArtifactStore> artifact_store);

  const RuntimeConfig& config() const { return config_; }
  const ToolRegistry& tools() const { return *tools_; }
  const std::shared_ptr<StateStore>& state_store() const { return state_store_; }
  const std::shared_ptr<ArtifactStore>& artifact_store() const { return artifact_store_; }
  const RepairRegistry& repair_registry() const { return *repair_registry_; }
  // How runs wait for retries and for calls while pausing (tests make these instant).
  void set_timing(ExecutorTiming timing) { timing_ = std::move(timing); }

  // Validates the template and creates its run: a fresh id, every node pending, status
  // created, run_dir under runs_dir (no folder is created), then saves it. Nothing is saved
  // when validation fails; a store failure is returned and the run discarded.
  EngineResult<GraphRun> instantiate_graph(const GraphTemplate& tmpl, Json inputs) const;

  // Runs `run` (lent, changed in place) with `tmpl` until it ends or pauses; see execute_run.
  // The engine must outlive the awaitable.
  asio::awaitable<EngineResult<Unit>> run_graph_with_events(GraphRun& run, const GraphTemplate& tmpl,
                                                            std::optional<EventSender> events,
                                                            std::optional<std::stop_token> cancel) const;

  // Loads the stored run, puts interrupted nodes back to pending and runs it. The run's status
  // is not checked first: an ended run is run again and ends as before. Returns the run as it
  // was left, or the load or run error.
  asio::awaitable<EngineResult<GraphRun>> resume_graph_with_events(std::string run_id, const GraphTemplate& tmpl,
                                                                   std::optional<EventSender> events,
                                                                   std::optional<std::stop_token> cancel) const;
  // The first half of a resume: the stored run with its interrupted nodes put back to pending
  // (reset_interrupted_nodes), or the store's error. A stored record that cannot be read fails
  // with the JSON kind ("Graph run '<id>' cannot be read: ..."), a missing run with the storage
  // kind, so that a caller can refuse the first before it changes anything.
  EngineResult<GraphRun> load_for_resume(const std::string& run_id) const;
  // The second half: runs what load_for_resume gave (or returns its error).
  asio::awaitable<EngineResult<GraphRun>> resume_loaded(EngineResult<GraphRun> loaded, const GraphTemplate& tmpl,
                                                        std::optional<EventSender> events,
                                                        std::optional<std::stop_token> cancel) const;

  // run_graph_with_events on `executor`, holding its own copies; `done` gets the run as it
  // was left and the result. An exception inside the run arrives as a tool-execution error.
  void spawn_run(asio::any_io_executor executor, GraphRun run, GraphTemplate tmpl, std::optional<EventSender> events,
                 std::optional<std::stop_token> cancel,
                 std::function<void(GraphRun run, EngineResult<Unit> result)> done) const;

  // resume_graph_with_events on `executor`, holding its own copies; `done` gets the result.
  void spawn_resume(asio::any_io_executor executor, std::string run_id, GraphTemplate tmpl,
                    std::optional<EventSender> events, std::optional<std::stop_token> cancel,
                    std::function<void(EngineResult<GraphRun> result)> done) const;
  // The same with the run loaded already (load_for_resume): resume_loaded on `executor`.
  void spawn_resume(asio::any_io_executor executor, EngineResult<GraphRun> loaded, GraphTemplate tmpl,
                    std::optional<EventSender> events, std::optional<std::stop_token> cancel,
                    std::function<void(EngineResult<GraphRun> result)> done) const;

 private:
  RuntimeConfig config_;
  std::shared_ptr<const ToolRegistry> tools_;
  std::shared_ptr<StateStore> state_store_;
  std::shared_ptr<ArtifactStore> artifact_store_;
  std::shared_ptr<const RepairRegistry> repair_registry_;
  ExecutorTiming timing_;
};

// Before a resume: every node that is ready, running or repairing goes back to pending with
// no start time (a warning line for each), and its attempt still marked running ends cancelled
// at the time of the reset. Everything else stays; no store call, no event.
void reset_interrupted_nodes(GraphRun& run);

}  // namespace vemro
