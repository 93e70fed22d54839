#include "workflow_engine/commands.hpp"

#include <asio/thread_pool.hpp>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "api/svelteflow.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/connections.hpp"
#include "db/sqlite.hpp"
#include "runtime/engine.hpp"
#include "runtime/events.hpp"
#include "storage/file_store.hpp"
#include "storage/vemro_store.hpp"
#include "tools/http_bridge.hpp"
#include "workflow_engine/closable_store.hpp"
#include "workflow_engine/event_relay.hpp"

namespace vemro::workflow_engine {

namespace sqlite = db::sqlite;

std::string extract_python_url(std::string_view config_json) {
  auto parsed = parse_json(config_json);
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("python_url");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return kDefaultPythonUrl;
}

ToolRegistry build_registry(const GraphTemplate& tmpl, const std::string& base_url) {
  ToolRegistry registry;
  register_native_tools(registry);
  std::set<std::string> names;
  for (const auto& node : tmpl.nodes) names.insert(node.tool);
  const uint64_t max_answer = http_bridge::max_answer_bytes_from_text(std::getenv(HttpBridgeTool::kMaxAnswerSetting));
  for (const auto& name : names) {
    if (name.empty() || registry.get(name)) continue;
    registry.register_tool(std::make_shared<HttpBridgeTool>(base_url, name, kBridgeTimeout, max_answer));
  }
  return registry;
}

namespace {

// A connection for one short read or write, leased from the database layer's kept connections
// (no schema check). `open_word` names the open step in the error ("sqlite open" or "sqlite").
Result<sqlite::Connection, std::string> open_short(const std::string& db_path, std::string_view open_word) {
  return db::kept_connection(db_path, open_word);
}

Result<std::string, std::string> read_text(sqlite::Connection& conn, std::string_view sql, const std::string& id,
                                           std::string_view step) {
  auto v = conn.query_row<std::string>(sql, [](sqlite::Statement& st) { return st.get<std::string>(0); }, id);
  if (!v.ok()) return Err(std::string(step) + ": " + v.error());
  return std::move(v).value();
}

// What a set-up gathered before its run can start.
struct Prepared {
  std::string db_path;
  GraphTemplate tmpl;
  std::shared_ptr<GraphEngine> engine;
  std::shared_ptr<ClosableStore> store;  // the engine's store, which the task closes at its end
};

// The steps that run and resume share once the graph is loaded: convert, registry, stores,
// engine. `conversion_word` prefixes a conversion failure.
Result<Prepared, std::string> prepare(WorkflowEngineState& state, std::string db_path,
                                      const std::string& workflow_id, const std::string& config_json,
                                      std::string_view conversion_word) {
  auto graph = load_graph_json(db_path, workflow_id);
  if (!graph.ok()) return Err(std::move(graph).error());
  auto tmpl = svelteflow_to_template(graph.value(), workflow_id);
  if (!tmpl.ok()) return Err(std::string(conversion_word) + ": " + tmpl.error().to_string());
  std::string base_url = extract_python_url(config_json);
  ToolRegistry registry = build_registry(tmpl.value(), base_url);
  auto opened = VemroStateStore::open(db_path);
  if (!opened.ok()) return Err("state store: " + opened.error().to_string());
  auto store = std::make_shared<ClosableStore>(std::move(opened).value());

  // The workflow id is one path component of the runs folder, taken as it is.
  std::string runs_dir = "/tmp/vemro_runs/" + workflow_id;
  ValueBounds bounds{node_value_bytes_from_text(std::getenv(kNodeValueLimitEnv)), kValueDepthLimit};
  RuntimeConfig config{runs_dir, db_path, kMaxParallel, bounds};
  auto artifacts = std::make_shared<FileArtifactStore>(runs_dir);
  auto engine = std::make_shared<GraphEngine>(std::move(config), std::move(registry), store, std::move(artifacts));
  ExecutorTiming timing;
  timing.pause_grace = state.pause_grace();
  engine->set_timing(std::move(timing));
  return Prepared{std::move(db_path), std::move(tmpl).value(), std::move(engine), std::move(store)};
}

// The last steps of a set-up before its task starts: mark the workflow running, hand the
// reserved entry over to the task and start the event relay. Gives the task's event sender and
// token.
struct Launch {
  EventSender sender;
  std::stop_source token;
};
Result<Launch, std::string> launch(command::AppHandle& app, RunningReservation& reservation, const std::string& db_path,
                                   const std::string& workflow_id, const std::string& run_id) {
  auto marked = mark_workflow_running(db_path, workflow_id, run_id);
  if (!marked.ok()) return Err(std::move(marked).error());
  auto committed = reservation.commit();
  if (!committed.ok()) return Err(std::move(committed).error());
  auto [sender, receiver] = make_event_channel();
  spawn_event_relay(app, workflow_id, std::move(receiver));
  return Launch{std::move(sender), reservation.token()};
}

// The end of a run task. The run's store is closed first: the status word is written on a
// connection of its own, which must not wait for the store's (when the file was replaced
// during the run, it would wait for as long as the store keeps the old file open). The final
// status is written before the task gives its map entry back, so that a new run of the
// workflow can never have its "running" overwritten by the old run's last word.
struct TaskEnd {
  std::shared_ptr<WorkflowEngineState::RunningMap> running;
  std::stop_source token;
  std::shared_ptr<ClosableStore> store;
  std::string db_path, workflow_id, run_id;
};
void finish_task(const TaskEnd& end, GraphRunStatus status, std::string_view finished_prefix) {
  end.store->close();
  mark_workflow_finished(end.db_path, end.workflow_id, end.run_id, status);
  release_running(*end.running, end.workflow_id, end.token);
  log::info("[WorkflowEngine] {} {} finished: {}", finished_prefix, end.workflow_id, display_name(status));
}

}  // namespace

Result<std::string, std::string> load_graph_json(const std::string& db_path, const std::string& workflow_id) {
  // A read: a run or resume that fails before it stores anything leaves the file as it was.
  auto conn = db::reading_connection(db_path, "sqlite open", true);
  if (!conn.ok()) return Err(std::move(conn).error());
  return read_text(conn.value(), "SELECT graph_json FROM workflows WHERE id = ?1", workflow_id, "load graph_json");
}

Result<void, std::string> mark_workflow_running(const std::string& db_path, const std::string& workflow_id,
                                                const std::string& run_id) {
  auto conn = open_short(db_path, "sqlite open");
  if (!conn.ok()) return Err(std::move(conn).error());
  auto r = conn->execute(
      "UPDATE workflows SET status = 'running', engine_type = 'nexo', nexo_run_id = ?1 WHERE id = ?2", run_id,
      workflow_id);
  if (!r.ok()) return Err("update workflow: " + r.error());
  return {};
}

std::string_view finished_status_word(GraphRunStatus status) {
  switch (status) {
    case GraphRunStatus::Paused: return "paused";
    case GraphRunStatus::Succeeded:
    case GraphRunStatus::PartiallySucceeded: return "completed";
    default: return "failed";
  }
}

void mark_workflow_finished(const std::string& db_path, const std::string& workflow_id, const std::string& run_id,
                            GraphRunStatus status) {
  auto conn = open_short(db_path, "sqlite open");
  if (!conn.ok()) return;
  // A row whose status is already the final one (the run store writes it with the run's
  // record) is left alone: updating it would rewrite the row's whole run record once more. A
  // row that does not hold this run is left alone too: the file at the path may be another
  // one since the run started (one moved over it), whose workflow of the same id never ran it.
  (void)conn->execute("UPDATE workflows SET status = ?1 WHERE id = ?2 AND nexo_run_id IS ?3 AND status IS NOT ?1",
                      std::string(finished_status_word(status)), workflow_id, run_id);
}

Result<std::string, std::string> db_run_workflow(command::AppHandle& app, db::DbState& db, WorkflowEngineState& state,
                                                 const std::string& workflow_id, const std::string& config_json) {
  auto reservation = RunningReservation::take(state.running(), workflow_id);
  if (!reservation.ok()) return Err(std::move(reservation).error());
  auto db_path = db.resolve_path();
  if (!db_path.ok()) return Err(std::move(db_path).error());
  auto prepared = prepare(state, std::move(db_path).value(), workflow_id, config_json, "template conversion");
  if (!prepared.ok()) return Err(std::move(prepared).error());
  Prepared& p = prepared.value();

  auto run = p.engine->instantiate_graph(p.tmpl, Json::object());
  if (!run.ok()) return Err("instantiate: " + run.error().to_string());
  std::string run_id = run->id;
  auto launched = launch(app, reservation.value(), p.db_path, workflow_id, run_id);
  if (!launched.ok()) return Err(std::move(launched).error());
  std::stop_source token = launched->token;
  p.engine->spawn_run(app.pool().get_executor(), std::move(run).value(), std::move(p.tmpl),
                      std::move(launched->sender), token.get_token(),
                      [end = TaskEnd{state.running(), token, p.store, p.db_path, workflow_id, run_id}](
                          GraphRun run, EngineResult<Unit> result) {
                        GraphRunStatus status = run.status;
                        if (!result.ok()) {
                          log::error("[WorkflowEngine] Workflow {} error: {}", end.workflow_id,
                                     result.error().to_string());
                          status = GraphRunStatus::Failed;
                        }
                        finish_task(end, status, "Workflow");
                      });
  log::info("[WorkflowEngine] Started workflow {} (run_id: {})", workflow_id, run_id);
  return run_id;
}

Result<std::string, std::string> db_resume_workflow(command::AppHandle& app, db::DbState& db,
                                                    WorkflowEngineState& state, const std::string& workflow_id,
                                                    const std::string& config_json) {
  auto reservation = RunningReservation::take(state.running(), workflow_id);
  if (!reservation.ok()) return Err(std::move(reservation).error());
  auto db_path = db.resolve_path();
  if (!db_path.ok()) return Err(std::move(db_path).error());

  std::string run_id;
  {
    // A read: a resume that fails before it stores anything leaves the file as it was, and a
    // missing file is not created.
    auto conn = db::reading_connection(db_path.value(), "sqlite", false);
    if (!conn.ok()) return Err(std::move(conn).error());
    // A database that never ran a workflow lacks the run store's columns: its workflows never
    // ran, so their run id reads as NULL (the store adds the columns when it opens, to write).
    auto has_column = conn->query_row<int64_t>(
        "SELECT COUNT(*) FROM pragma_table_info('workflows') WHERE name = 'nexo_run_id'",
        [](sqlite::Statement& st) { return st.get<int64_t>(0); });
    const char* sql = has_column.ok() && has_column.value() == 0
                          ? "SELECT NULL AS nexo_run_id FROM workflows WHERE id = ?1"
                          : "SELECT nexo_run_id FROM workflows WHERE id = ?1";
    auto id = read_text(conn.value(), sql, workflow_id, "load run_id");
    if (!id.ok()) return Err(std::move(id).error());
    run_id = std::move(id).value();
  }

  auto prepared = prepare(state, std::move(db_path).value(), workflow_id, config_json, "template");
  if (!prepared.ok()) return Err(std::move(prepared).error());
  Prepared& p = prepared.value();
  // A stored run that is there but cannot be read is refused before the workflow is marked
  // running, so the workflow keeps its status; a missing run fails in the task, as before.
  EngineResult<GraphRun> loaded = p.engine->load_for_resume(run_id);
  if (!loaded.ok() && loaded.error().kind() == EngineError::Kind::Json) return Err(loaded.error().to_string());
  auto launched = launch(app, reservation.value(), p.db_path, workflow_id, run_id);
  if (!launched.ok()) return Err(std::move(launched).error());
  std::stop_source token = launched->token;
  p.engine->spawn_resume(app.pool().get_executor(), std::move(loaded), std::move(p.tmpl), std::move(launched->sender),
                         token.get_token(),
                         [end = TaskEnd{state.running(), token, p.store, p.db_path, workflow_id, run_id}](
                             EngineResult<GraphRun> result) {
                           GraphRunStatus status = GraphRunStatus::Failed;
                           if (result.ok()) {
                             status = result->status;
                           } else {
                             log::error("[WorkflowEngine] Resume {} error: {}", end.workflow_id,
                                        result.error().to_string());
                           }
                           finish_task(end, status, "Resumed workflow");
                         });
  log::info("[WorkflowEngine] Resumed workflow {} (run_id: {})", workflow_id, run_id);
  return run_id;
}

Result<void, std::string> db_pause_workflow(WorkflowEngineState& state, const std::string& workflow_id) {
  auto running = state.running();
  auto l = running->lock();
  if (!l.ok()) return Err(std::string(kPoisonedLockText));
  auto it = l.value()->find(workflow_id);
  if (it == l.value()->end()) return Err("Workflow " + text::short_text(workflow_id) + " is not running");
  log::info("[WorkflowEngine] Pausing workflow {}", workflow_id);
  it->second.request_stop();
  return {};
}

}  // namespace vemro::workflow_engine
