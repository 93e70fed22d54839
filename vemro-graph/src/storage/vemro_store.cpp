#include "storage/vemro_store.hpp"

#include <fmt/format.h>

namespace vemro {

namespace sql = db::sqlite;

namespace {

// Columns that the store keeps beside the project database's own. Each statement runs on its
// own at every open; a failure (the column exists already, or the table does not) is ignored.
constexpr const char* kAddColumns[] = {
    "ALTER TABLE workflow_steps ADD COLUMN nexo_status TEXT DEFAULT 'pending'",
    "ALTER TABLE workflow_steps ADD COLUMN retry_count INTEGER DEFAULT 0",
    "ALTER TABLE workflow_steps ADD COLUMN repair_count INTEGER DEFAULT 0",
    "ALTER TABLE workflow_steps ADD COLUMN last_error_json TEXT DEFAULT NULL",
    "ALTER TABLE workflow_steps ADD COLUMN attempts_json TEXT DEFAULT '[]'",
    "ALTER TABLE workflow_steps ADD COLUMN started_at TEXT DEFAULT NULL",
    "ALTER TABLE workflow_steps ADD COLUMN finished_at TEXT DEFAULT NULL",
    "ALTER TABLE workflow_steps ADD COLUMN outputs_json TEXT DEFAULT NULL",
    "ALTER TABLE workflow_steps ADD COLUMN artifacts_json TEXT DEFAULT '[]'",
    "ALTER TABLE workflows ADD COLUMN nexo_run_id TEXT DEFAULT NULL",
    "ALTER TABLE workflows ADD COLUMN nexo_run_json TEXT DEFAULT NULL",
    "ALTER TABLE workflows ADD COLUMN nexo_engine_pid INTEGER DEFAULT NULL",
    "ALTER TABLE workflows ADD COLUMN engine_type TEXT DEFAULT 'python'",
};

constexpr const char* kSaveRun =
    "UPDATE workflows SET status = ?1, nexo_run_id = ?2, nexo_run_json = ?3\n"
    "             WHERE id = ?4";

constexpr const char* kWriteStep =
    "UPDATE workflow_steps SET\n"
    "                status = ?1,\n"
    "                nexo_status = ?2,\n"
    "                retry_count = ?3,\n"
    "                repair_count = ?4,\n"
    "                last_error_json = ?5,\n"
    "                attempts_json = ?6,\n"
    "                started_at = ?7,\n"
    "                finished_at = ?8,\n"
    "                outputs_json = ?9,\n"
    "                artifacts_json = ?10\n"
    "            WHERE workflow_id = ?11 AND id = ?12";

constexpr const char* kFindWorkflow = "SELECT id FROM workflows WHERE nexo_run_id = ?1";
constexpr const char* kReadRunJson = "SELECT nexo_run_json FROM workflows WHERE id = ?1";
constexpr const char* kWriteRunJson = "UPDATE workflows SET nexo_run_json = ?1 WHERE id = ?2";
constexpr const char* kLoadRun = "SELECT nexo_run_json FROM workflows WHERE nexo_run_id = ?1";
constexpr const char* kListRuns = "SELECT nexo_run_json FROM workflows WHERE nexo_run_json IS NOT NULL";
constexpr const char* kDeleteRun =
    "UPDATE workflows SET nexo_run_id = NULL, nexo_run_json = NULL\n"
    "             WHERE nexo_run_id = ?1";

EngineError storage(std::string message) { return EngineError::storage(std::move(message)); }

EngineError poisoned() { return storage("Lock poisoned: " + PoisonError{}.to_string()); }

std::optional<std::string> time_text(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339(*t, TzStyle::PlusZero);
}

// Runs `sql` with the values bound as ?1, ?2, ... and reads the first row's column 0 as
// optional text: nothing when there is no row; the SQLite text on failure.
template <class... A>
Result<std::optional<std::optional<std::string>>, std::string> first_text(sql::Connection& conn, const char* text,
                                                                         const A&... values) {
  VEMRO_TRY(sql::Statement st, conn.prepare(text));
  VEMRO_TRY_VOID(st.bind_all(values...));
  VEMRO_TRY(bool row, st.step());
  if (!row) return std::optional<std::optional<std::string>>();
  VEMRO_TRY(std::optional<std::string> value, st.get<std::optional<std::string>>(0));
  return std::optional<std::optional<std::string>>(std::move(value));
}

}  // namespace

std::string_view step_status_word(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending:
    case NodeStatus::Ready: return "pending";
    case NodeStatus::Running:
    case NodeStatus::Repairing: return "running";
    case NodeStatus::Succeeded: return "completed";
    case NodeStatus::Failed:
    case NodeStatus::Blocked:
    case NodeStatus::Cancelled: return "failed";
    case NodeStatus::Skipped: return "skipped";
  }
  return "pending";
}

std::string_view workflow_status_word(GraphRunStatus s) {
  switch (s) {
    case GraphRunStatus::Created:
    case GraphRunStatus::Validated: return "draft";
    case GraphRunStatus::Running: return "running";
    case GraphRunStatus::Paused: return "paused";
    case GraphRunStatus::Succeeded:
    case GraphRunStatus::PartiallySucceeded: return "completed";
    case GraphRunStatus::Failed:
    case GraphRunStatus::Cancelled: return "failed";
  }
  return "draft";
}

EngineResult<std::shared_ptr<VemroStateStore>> VemroStateStore::open(const std::string& path) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  if (!conn.ok()) return Err(storage("Failed to open database: " + conn.error()));
  if (auto p = conn->exec("PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL;"); !p.ok()) {
    conn->close();
    return Err(storage("Failed to set PRAGMAs: " + p.error()));
  }
  auto store = std::make_shared<VemroStateStore>(std::move(conn).value());
  auto lock = store->conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  for (const char* stmt : kAddColumns) (void)lock.value()->exec(stmt);
  return store;
}

EngineResult<Unit> VemroStateStore::write_node_to_steps(sql::Connection& conn, const std::string& workflow_id,
                                                        const NodeRun& node) {
  auto fail = [](const std::string& e) { return storage("Failed to update workflow_steps: " + e); };
  std::optional<std::string> last_error;
  if (node.last_error) last_error = to_json_string(*node.last_error);
  std::optional<std::string> outputs;
  if (node.outputs) outputs = to_json_text(*node.outputs);
  auto st = conn.prepare(kWriteStep);
  if (!st.ok()) return Err(fail(st.error()));
  auto bound = st->bind_all(std::string(step_status_word(node.status)), to_json_string(node.status),
                            static_cast<int64_t>(node.current_attempt), static_cast<int64_t>(node.repair_count),
                            last_error, to_json_string(node.attempts), time_text(node.started_at),
                            time_text(node.finished_at), outputs, to_json_string(node.artifacts), workflow_id,
                            node.node_id);
  if (!bound.ok()) return Err(fail(bound.error()));
  if (auto r = st->run(); !r.ok()) return Err(fail(r.error()));
  return Unit{};
}

EngineResult<Unit> VemroStateStore::save_graph_run(const GraphRun& run) {
  auto lock = conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  sql::Connection& conn = *lock.value();
  if (auto b = conn.exec("BEGIN DEFERRED"); !b.ok()) return Err(storage("Failed to begin transaction: " + b.error()));
  auto body = [&]() -> EngineResult<Unit> {
    std::string json = run.to_json();
    auto saved = conn.execute(kSaveRun, std::string(workflow_status_word(run.status)), run.id, json, run.template_id);
    if (!saved.ok()) return Err(storage("Failed to update workflow status: " + saved.error()));
    for (const NodeRun& node : run.node_runs) VEMRO_TRY_VOID(write_node_to_steps(conn, run.template_id, node));
    if (auto c = conn.exec("COMMIT"); !c.ok()) return Err(storage("Failed to commit transaction: " + c.error()));
    return Unit{};
  };
  auto result = body();
  // Nothing of a failed save stays: neither the run row nor any step row.
  if (!result.ok()) (void)conn.exec("ROLLBACK");
  return result;
}

EngineResult<Unit> VemroStateStore::update_node_run(const std::string& run_id, const NodeRun& node) {
  auto lock = conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  sql::Connection& conn = *lock.value();

  std::string workflow_id;
  {
    auto st = conn.prepare(kFindWorkflow);
    if (!st.ok()) return Err(storage("Failed to find workflow for run: " + st.error()));
    if (auto b = st->bind(1, run_id); !b.ok()) return Err(storage("Failed to find workflow for run: " + b.error()));
    auto row = st->step();
    if (!row.ok()) return Err(storage("Failed to find workflow for run: " + row.error()));
    if (!row.value()) return Err(storage(fmt::format("No workflow found for run '{}'", run_id)));
    auto id = st->get<std::string>(0);
    if (!id.ok()) return Err(storage("Failed to find workflow for run: " + id.error()));
    workflow_id = std::move(id).value();
  }

  // The step row first, then the run JSON, without a transaction: a failure after this leaves
  // the step row newer than the run JSON until the next save of the whole run.
  VEMRO_TRY_VOID(write_node_to_steps(conn, workflow_id, node));

  auto stored = first_text(conn, kReadRunJson, workflow_id);
  if (!stored.ok()) return Err(storage("Failed to read run JSON: " + stored.error()));
  if (!stored.value() || !*stored.value()) return Unit{};
  auto run = GraphRun::from_json(**stored.value());
  if (!run.ok()) return Unit{};  // an unreadable stored run is left as it is

  // Only the node is replaced; the run's other fields, updated_at included, stay as stored.
  if (NodeRun* slot = run->node_run_mut(node.node_id)) *slot = node.clone();
  auto written = conn.execute(kWriteRunJson, run->to_json(), workflow_id);
  if (!written.ok()) return Err(storage("Failed to update run JSON: " + written.error()));
  return Unit{};
}

EngineResult<GraphRun> VemroStateStore::load_graph_run(const std::string& run_id) {
  auto lock = conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  auto stored = first_text(*lock.value(), kLoadRun, run_id);
  if (!stored.ok()) return Err(storage("Failed to query workflow: " + stored.error()));
  auto not_found = [&] { return storage(fmt::format("Graph run '{}' not found", run_id)); };
  if (!stored.value() || !*stored.value()) return Err(not_found());
  auto run = GraphRun::from_json(**stored.value());
  if (!run.ok()) return Err(not_found());
  return std::move(run).value();
}

EngineResult<std::vector<GraphRun>> VemroStateStore::list_graph_runs() {
  auto lock = conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  auto st = lock.value()->prepare(kListRuns);
  if (!st.ok()) return Err(storage("Failed to prepare list query: " + st.error()));
  std::vector<GraphRun> runs;
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row.ok()) {
      if (first) return Err(storage("Failed to list runs: " + row.error()));
      break;  // a later row that cannot be read ends the list with what was read
    }
    if (!row.value()) break;
    auto text = st->get<std::string>(0);
    if (!text.ok()) continue;
    auto run = GraphRun::from_json(text.value());
    if (run.ok()) runs.push_back(std::move(run).value());
  }
  return runs;
}

EngineResult<Unit> VemroStateStore::delete_graph_run(const std::string& run_id) {
  auto lock = conn_.lock();
  if (!lock.ok()) return Err(poisoned());
  auto r = lock.value()->execute(kDeleteRun, run_id);
  if (!r.ok()) return Err(storage("Failed to delete run: " + r.error()));
  return Unit{};
}

}  // namespace vemro
