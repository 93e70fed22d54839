#include "storage/vemro_store.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "storage/record_text.hpp"
#include "storage/step_rows.hpp"
#include "storage/wal_checkpointer.hpp"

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
    // The node rows: the newest record of each node written since the run's record was last
    // written whole, applied over `nexo_run_json` when the run is read. Rows go with their
    // workflow.
    "CREATE TABLE IF NOT EXISTS workflow_run_nodes (\n"
    "    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,\n"
    "    run_id TEXT NOT NULL,\n"
    "    node_id TEXT NOT NULL,\n"
    "    node_json TEXT NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS workflow_run_nodes_node ON workflow_run_nodes(workflow_id, node_id)",
};

constexpr const char* kSaveRun =
    "UPDATE workflows SET status = ?1, nexo_run_id = ?2, nexo_run_json = ?3\n"
    "             WHERE id = ?4";

constexpr const char* kFindWorkflow = "SELECT id FROM workflows WHERE nexo_run_id = ?1";
constexpr const char* kRunOfWorkflow = "SELECT nexo_run_id FROM workflows WHERE id = ?1";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kReadRunJson = "SELECT nexo_run_json FROM workflows WHERE id = ?1";
constexpr const char* kLoadRun = "SELECT id, nexo_run_json FROM workflows WHERE nexo_run_id = ?1";
constexpr const char* kListRuns = "SELECT id, nexo_run_json FROM workflows WHERE nexo_run_json IS NOT NULL";
constexpr const char* kDeleteRun =
    "UPDATE workflows SET nexo_run_id = NULL, nexo_run_json = NULL\n"
    "             WHERE nexo_run_id = ?1";
constexpr const char* kNodeRowPut =
    "INSERT INTO workflow_run_nodes (workflow_id, run_id, node_id, node_json) VALUES (?1, ?2, ?3, ?4)\n"
    "    ON CONFLICT (workflow_id, node_id) DO UPDATE SET run_id = excluded.run_id, node_json = excluded.node_json";
constexpr const char* kNodeRowsRead = "SELECT node_json FROM workflow_run_nodes WHERE workflow_id = ?1 AND run_id = ?2";
constexpr const char* kNodeRowsClear = "DELETE FROM workflow_run_nodes WHERE workflow_id = ?1";
constexpr const char* kNodeRowsDropRun = "DELETE FROM workflow_run_nodes WHERE run_id = ?1";

EngineError storage(std::string message) { return EngineError::storage(std::move(message)); }

EngineError poisoned() { return storage("Lock poisoned: " + PoisonError{}.to_string()); }

}  // namespace

struct VemroStateStore::State {
  // The connection's log checkpoints run beside it, not inside its commits.
  explicit State(sql::Connection c) : conn(std::move(c)) { checkpoint_in_background(conn); }
  sql::Connection conn;
  // Statements used for every node write, prepared once (declared after the connection, so
  // they are finalized before it closes).
  std::optional<sql::Statement> write_step;
  std::optional<sql::Statement> put_node_row;
  std::optional<sql::Statement> data_version;
  std::optional<sql::Statement> run_of_workflow;
  std::map<std::string, RunCache> runs;  // by run id
  bool batching = false;
  bool in_tx = false;
};

namespace {

using State = VemroStateStore::State;

template <class Slot>
sql::SqlResult<sql::Statement*> prepared(State& s, Slot State::*slot, const char* text) {
  std::optional<sql::Statement>& st = s.*slot;
  if (!st) {
    auto p = s.conn.prepare(text);
    if (!p.ok()) return Err(std::move(p).error());
    st.emplace(std::move(p).value());
  }
  return &*st;
}

// Fails with "No workflow found for run '{}'" unless the run's workflow row still holds the run:
// a workflow deleted (or given another run) while its run goes on ends that run instead of
// taking its writes into nowhere. The row is read again only when another connection has
// committed since it was last seen (SQLite's data_version), so the run's own writes cost one
// pragma each.
EngineResult<Unit> check_row_holds_run(State& s, const std::string& run_id, RunCache& c) {
  auto fail = [](const std::string& e) { return storage("Failed to find workflow for run: " + e); };
  auto dv = prepared(s, &State::data_version, kDataVersion);
  if (!dv.ok()) return Err(fail(dv.error()));
  sql::Statement& version_st = *dv.value();
  auto stepped = version_st.step();
  auto version = stepped.ok() ? version_st.get<int64_t>(0) : sql::SqlResult<int64_t>(Err(stepped.error()));
  version_st.reset();
  if (!version.ok()) return Err(fail(version.error()));
  if (c.row_seen_at == version.value()) return Unit{};

  auto q = prepared(s, &State::run_of_workflow, kRunOfWorkflow);
  if (!q.ok()) return Err(fail(q.error()));
  sql::Statement& st = *q.value();
  sql::SqlResult<std::optional<std::string>> held = std::optional<std::string>();
  sql::SqlResult<Unit> b = st.bind(1, c.workflow_id);
  if (!b.ok()) held = Err(b.error());
  sql::SqlResult<bool> row = b.ok() ? st.step() : sql::SqlResult<bool>(false);
  if (!row.ok()) held = Err(row.error());
  if (row.ok() && row.value()) held = st.get<std::optional<std::string>>(0);
  st.reset();
  st.clear_bindings();
  if (!held.ok()) return Err(fail(held.error()));
  if (held.value() != run_id) return Err(storage(fmt::format("No workflow found for run '{}'", run_id)));
  c.row_seen_at = version.value();
  return Unit{};
}

// Writes a run's pending node changes: every step row, and with `node_rows` the node rows of the
// nodes its record holds (without, the whole record about to be written carries them).
EngineResult<Unit> write_pending(State& s, const std::string& run_id, RunCache& c, bool node_rows) {
  if (c.pending.empty()) return Unit{};
  VEMRO_TRY_VOID(check_row_holds_run(s, run_id, c));
  auto step = prepared(s, &State::write_step, kWriteStep);
  if (!step.ok()) return Err(storage("Failed to update workflow_steps: " + step.error()));
  auto fail = [](const std::string& e) { return storage("Failed to update run JSON: " + e); };
  for (const auto& p : c.pending) {
    std::string_view text = p.pos != SIZE_MAX ? std::string_view(c.nodes[p.pos]) : std::string_view(p.own_text);
    VEMRO_TRY_VOID(write_step(*step.value(), c.workflow_id, p.row, text));
    if (!node_rows || p.pos == SIZE_MAX) continue;
    auto put = prepared(s, &State::put_node_row, kNodeRowPut);
    if (!put.ok()) return Err(fail(put.error()));
    sql::Statement& st = *put.value();
    sql::SqlResult<Unit> r = st.bind(1, c.workflow_id);
    if (r.ok()) r = st.bind(2, run_id);
    if (r.ok()) r = st.bind(3, p.row.node_id);
    if (r.ok()) r = bind_view(st, 4, text);
    if (r.ok()) r = run_and_reset(st);
    if (!r.ok()) return Err(fail(r.error()));
  }
  c.pending.clear();
  c.pending_at.clear();
  return Unit{};
}

// Writes are made inside the store's transaction, begun by the first write and committed
// before the call returns outside a batch, by commit_batch inside one. Node updates only note
// their change in memory; commit writes what they noted. Each other call's writes sit inside a
// savepoint, so a failed call leaves nothing of itself while the batch's earlier writes stay.
EngineResult<Unit> begin_tx(State& s) {
  if (s.in_tx) return Unit{};
  auto b = s.conn.exec("BEGIN IMMEDIATE");
  if (!b.ok()) return Err(storage("Failed to begin transaction: " + b.error()));
  s.in_tx = true;
  return Unit{};
}

// Gives up the open transaction; what the store noted of its runs may describe writes that are
// gone, so it is read again from the database when next needed.
void abandon_tx(State& s) {
  if (s.in_tx) (void)s.conn.exec("ROLLBACK");
  s.in_tx = false;
  s.runs.clear();
}

// Writes every pending node change into the open transaction (begun when needed).
EngineResult<Unit> write_all_pending(State& s) {
  for (auto& [run_id, c] : s.runs) {
    if (c.pending.empty()) continue;
    VEMRO_TRY_VOID(begin_tx(s));
    VEMRO_TRY_VOID(write_pending(s, run_id, c, true));
  }
  return Unit{};
}

EngineResult<Unit> commit(State& s) {
  if (auto w = write_all_pending(s); !w.ok()) {
    abandon_tx(s);
    return w;
  }
  if (!s.in_tx) return Unit{};
  auto c = s.conn.exec("COMMIT");
  if (!c.ok()) {
    std::string e = c.error();
    abandon_tx(s);
    return Err(storage("Failed to commit transaction: " + e));
  }
  s.in_tx = false;
  return Unit{};
}

template <class F>
EngineResult<Unit> write(State& s, F&& body, const std::string& run_id) {
  VEMRO_TRY_VOID(begin_tx(s));
  if (auto sp = s.conn.exec("SAVEPOINT store_call"); !sp.ok()) {
    if (!s.batching) abandon_tx(s);
    return Err(storage("Failed to begin transaction: " + sp.error()));
  }
  EngineResult<Unit> r = body();
  if (!r.ok()) {
    (void)s.conn.exec("ROLLBACK TO store_call; RELEASE store_call");
    s.runs.erase(run_id);  // read again from the database when next needed
    if (!s.batching) abandon_tx(s);
    return r;
  }
  if (auto rel = s.conn.exec("RELEASE store_call"); !rel.ok()) {
    abandon_tx(s);
    return Err(storage("Failed to commit transaction: " + rel.error()));
  }
  if (!s.batching) return commit(s);
  return Unit{};
}

// Applies the run's node rows to the record read from its workflow row. A row that does not
// read as a node record is skipped with a diagnostic line.
sql::SqlResult<Unit> apply_node_rows(State& s, const std::string& workflow_id, GraphRun& run) {
  auto st = s.conn.prepare(kNodeRowsRead);
  if (!st.ok()) return Err(std::move(st).error());
  auto b = st->bind_all(workflow_id, run.id);
  if (!b.ok()) return Err(std::move(b).error());
  std::unordered_map<std::string_view, size_t> positions;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!row.value()) break;
    if (positions.empty())
      for (size_t i = run.node_runs.size(); i-- > 0;) positions[run.node_runs[i].node_id] = i;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
    std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st->raw(), 0)));
    auto node = NodeRun::from_json(text);
    if (!node.ok()) {
      diag::warn("Run '{}': skipping an unreadable node row: {}", run.id, node.error().to_string());
      continue;
    }
    auto at = positions.find(node->node_id);
    if (at != positions.end()) run.node_runs[at->second] = std::move(node).value();
  }
  return Unit{};
}

// What a workflow row holds of a run: nothing, a record that cannot be read (with the reader's
// error), or the record as it stands, the node rows applied.
struct StoredRecord {
  std::optional<GraphRun> run;
  std::optional<JsonError> unreadable;
};

sql::SqlResult<StoredRecord> read_record(State& s, const std::string& workflow_id,
                                         const std::optional<std::string>& text) {
  StoredRecord out;
  if (!text) return out;
  auto run = GraphRun::from_json(*text);
  if (!run.ok()) {
    out.unreadable = std::move(run).error();
    return out;
  }
  auto replayed = apply_node_rows(s, workflow_id, run.value());
  if (!replayed.ok()) return Err(std::move(replayed).error());
  out.run = std::move(run).value();
  return out;
}

// A record that the record reader would refuse is never written: a piece of it that nests
// deeper than the reader takes ends the call with this error, and nothing of the call is stored.
EngineResult<Unit> check_record_depth(size_t depth, const std::string& what) {
  if (depth <= static_cast<size_t>(kRecordDepthLimit)) return Unit{};
  return Err(storage(fmt::format("{} would nest {} levels deep in the stored run, deeper than the {} levels a run "
                                 "record may have; it was not written",
                                 what, depth, kRecordDepthLimit)));
}

EngineResult<Unit> check_node_depth(const NodeText& t, const NodeRun& n) {
  return check_record_depth(node_depth_in_record(t), fmt::format("The record of node '{}'", n.node_id));
}

RunCache cache_of(const GraphRun& run, std::string workflow_id) {
  RunCache c;
  c.workflow_id = std::move(workflow_id);
  c.has_record = true;
  c.head = run_head(run);
  c.tail = run_tail(run);
  std::vector<std::string> texts;
  texts.reserve(run.node_runs.size());
  for (const auto& n : run.node_runs) texts.push_back(write_node(n).text);
  c.set_nodes(std::move(texts), run);
  return c;
}

// The cache of a run the store has not written yet in this session, read from the database.
EngineResult<RunCache*> cached_run(State& s, const std::string& run_id) {
  auto it = s.runs.find(run_id);
  if (it != s.runs.end()) return &it->second;

  auto find_fail = [](const std::string& e) { return storage("Failed to find workflow for run: " + e); };
  std::string workflow_id;
  {
    auto st = s.conn.prepare(kFindWorkflow);
    if (!st.ok()) return Err(find_fail(st.error()));
    if (auto b = st->bind(1, run_id); !b.ok()) return Err(find_fail(b.error()));
    auto row = st->step();
    if (!row.ok()) return Err(find_fail(row.error()));
    if (!row.value()) return Err(storage(fmt::format("No workflow found for run '{}'", run_id)));
    auto id = st->get<std::string>(0);
    if (!id.ok()) return Err(find_fail(id.error()));
    workflow_id = std::move(id).value();
  }
  auto read_fail = [](const std::string& e) { return storage("Failed to read run JSON: " + e); };
  std::optional<std::string> text;
  {
    auto st = s.conn.prepare(kReadRunJson);
    if (!st.ok()) return Err(read_fail(st.error()));
    if (auto b = st->bind(1, workflow_id); !b.ok()) return Err(read_fail(b.error()));
    auto row = st->step();
    if (!row.ok()) return Err(read_fail(row.error()));
    if (row.value()) {
      auto v = st->get<std::optional<std::string>>(0);
      if (!v.ok()) return Err(read_fail(v.error()));
      text = std::move(v).value();
    }
  }
  auto record = read_record(s, workflow_id, text);
  if (!record.ok()) return Err(read_fail(record.error()));
  if (record->unreadable)
    diag::warn("Run '{}': the stored record cannot be read ({}); only the step rows are written", run_id,
               record->unreadable->to_string());
  RunCache c;
  if (record->run && record->run->id == run_id) {
    c = cache_of(*record->run, workflow_id);
  } else {
    // No readable record of this run: only the node's step rows are written.
    c.workflow_id = workflow_id;
  }
  return &(s.runs[run_id] = std::move(c));
}

// Writes the whole record, from the node records the store holds, into the workflow row with
// the run's status word, and drops the node rows it replaces. With `last` (the run has ended)
// the node texts are let go as soon as the record is composed, so that a large run does not hold
// them and the record and SQLite's copy of its row at once; the caller then forgets the run.
EngineResult<bool> write_whole_record(State& s, RunCache& c, const GraphRun& run, bool last = false) {
  auto fail = [&](const std::string& e) { return storage("Failed to update workflow status: " + e); };
  std::string text = c.compose();
  if (last) {
    std::vector<std::string>().swap(c.nodes);
    c.positions.clear();
  }
  auto st = s.conn.prepare(kSaveRun);
  if (!st.ok()) return Err(fail(st.error()));
  sql::SqlResult<Unit> r = st->bind(1, std::string(workflow_status_word(run.status)));
  if (r.ok()) r = st->bind(2, run.id);
  if (r.ok()) r = bind_view(st.value(), 3, text);
  if (r.ok()) r = st->bind(4, c.workflow_id);
  if (r.ok()) r = st->run();
  if (!r.ok()) return Err(fail(r.error()));
  const bool row_exists = s.conn.changes() > 0;
  if (auto d = s.conn.execute(kNodeRowsClear, c.workflow_id); !d.ok()) return Err(fail(d.error()));
  return row_exists;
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

VemroStateStore::VemroStateStore(sql::Connection conn)
    : state_(std::make_unique<Guarded<State>>(std::in_place, std::move(conn))) {}

VemroStateStore::~VemroStateStore() {
  auto lock = state_->lock_ignoring_poison();
  (void)commit(*lock);
}

void VemroStateStore::add_store_schema(sql::Connection& conn) {
  for (const char* stmt : kAddColumns) (void)conn.exec(stmt);
}

EngineResult<std::shared_ptr<VemroStateStore>> VemroStateStore::open(const std::string& path) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  if (!conn.ok()) return Err(storage("Failed to open database: " + conn.error()));
  // In WAL mode NORMAL syncs at checkpoints only: a crash of the process loses nothing that
  // was committed, a power cut may lose the last commits.
  if (auto p = conn->exec("PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      !p.ok()) {
    conn->close();
    return Err(storage("Failed to set PRAGMAs: " + p.error()));
  }
  auto store = std::make_shared<VemroStateStore>(std::move(conn).value());
  auto lock = store->state_->lock();
  if (!lock.ok()) return Err(poisoned());
  add_store_schema(lock.value()->conn);
  return store;
}

EngineResult<Unit> VemroStateStore::write_node_to_steps(sql::Connection& conn, const std::string& workflow_id,
                                                        const NodeRun& node) {
  auto st = conn.prepare(kWriteStep);
  if (!st.ok()) return Err(storage("Failed to update workflow_steps: " + st.error()));
  NodeText t = write_node(node);
  return write_step(st.value(), workflow_id, step_row_of(node, t), t.text);
}

EngineResult<Unit> VemroStateStore::save_graph_run(const GraphRun& run) {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  State& s = *lock.value();

  // The run's node texts go into the cache the store keeps of it; `texts` keeps where each
  // step row's members sit in them.
  RunCache fresh;
  fresh.workflow_id = run.template_id;
  fresh.has_record = true;
  size_t depth = 0;
  fresh.head = run_head(run, &depth);
  fresh.tail = run_tail(run, &depth);
  VEMRO_TRY_VOID(check_record_depth(depth, fmt::format("The record of run '{}'", run.id)));
  std::vector<NodeText> texts;
  std::vector<std::string> nodes;
  texts.reserve(run.node_runs.size());
  nodes.reserve(run.node_runs.size());
  for (const auto& n : run.node_runs) {
    texts.push_back(write_node(n));
    VEMRO_TRY_VOID(check_node_depth(texts.back(), n));
    nodes.push_back(std::move(texts.back().text));
  }
  fresh.set_nodes(std::move(nodes), run);

  // A workflow row holds one run: what the store noted of other runs of it is dropped.
  for (auto it = s.runs.begin(); it != s.runs.end();)
    it = it->first != run.id && it->second.workflow_id == run.template_id ? s.runs.erase(it) : std::next(it);
  // Step rows are rewritten for the nodes whose record changed since this store last wrote
  // them, and all of them when it has not written this run yet.
  auto known = s.runs.find(run.id);
  const RunCache* before = known != s.runs.end() && known->second.has_record &&
                                   known->second.workflow_id == run.template_id &&
                                   known->second.nodes.size() == fresh.nodes.size()
                               ? &known->second
                               : nullptr;
  bool row_exists = false;
  auto saved = write(
      s,
      [&]() -> EngineResult<Unit> {
        // A run this store has seen in its row must still be there. Node changes not written yet
        // get their step rows; the record written whole below replaces their node rows.
        if (known != s.runs.end()) {
          VEMRO_TRY_VOID(check_row_holds_run(s, run.id, known->second));
          VEMRO_TRY_VOID(write_pending(s, run.id, known->second, false));
        }
        VEMRO_TRY(row_exists, write_whole_record(s, fresh, run));
        auto step = prepared(s, &State::write_step, kWriteStep);
        if (!step.ok()) return Err(storage("Failed to update workflow_steps: " + step.error()));
        for (size_t i = 0; i < texts.size(); ++i) {
          if (before && before->nodes[i] == fresh.nodes[i]) continue;
          VEMRO_TRY_VOID(write_step(*step.value(), run.template_id, step_row_of(run.node_runs[i], texts[i]),
                                    fresh.nodes[i]));
        }
        return Unit{};
      },
      run.id);
  if (!saved.ok()) return saved;

  s.runs.erase(run.id);
  if (row_exists) s.runs[run.id] = std::move(fresh);
  return saved;
}

EngineResult<Unit> VemroStateStore::save_run_state(const GraphRun& run) {
  {
    auto lock = state_->lock();
    if (!lock.ok()) return Err(poisoned());
    State& s = *lock.value();
    auto it = s.runs.find(run.id);
    // The store holds the run's node records when it wrote or read this run and the run has
    // the same nodes (a rewrite that added nodes goes through save_graph_run first).
    bool holds = it != s.runs.end() && it->second.has_record && it->second.workflow_id == run.template_id &&
                 it->second.nodes.size() == run.node_runs.size();
    for (size_t i = 0; holds && i < run.node_runs.size(); ++i) {
      auto at = it->second.positions.find(run.node_runs[i].node_id);
      holds = at != it->second.positions.end() && at->second == i;
    }
    if (holds) {
      RunCache& c = it->second;
      EngineResult<Unit> r = write(
          s,
          [&]() -> EngineResult<Unit> {
            VEMRO_TRY_VOID(check_row_holds_run(s, run.id, c));
            VEMRO_TRY_VOID(write_pending(s, run.id, c, false));
            size_t depth = 0;
            c.head = run_head(run, &depth);
            c.tail = run_tail(run, &depth);
            VEMRO_TRY_VOID(check_record_depth(depth, fmt::format("The record of run '{}'", run.id)));
            c.record_bytes = c.head.size() + c.tail.size();
            for (const auto& n : c.nodes) c.record_bytes += n.size() + 1;
            VEMRO_TRY_VOID(write_whole_record(s, c, run, true));
            return Unit{};
          },
          run.id);
      // The run has ended: what the store held of it is written whole and not needed again (a
      // later call reads the run from the database).
      if (r.ok()) s.runs.erase(run.id);
      return r;
    }
  }
  return save_graph_run(run);
}

EngineResult<Unit> VemroStateStore::update_node_run(const std::string& run_id, const NodeRun& node) {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  State& s = *lock.value();
  auto cached = cached_run(s, run_id);
  if (!cached.ok()) return Err(std::move(cached).error());
  RunCache& c = *cached.value();
  // The store's copy of the run must not outlive its row: a run whose workflow is gone ends.
  VEMRO_TRY_VOID(check_row_holds_run(s, run_id, c));

  // The change is noted; its step row and node row are written at the next commit, which
  // outside a batch is now.
  NodeText t = write_node(node);
  VEMRO_TRY_VOID(check_node_depth(t, node));
  RunCache::Pending p;
  p.row = step_row_of(node, t);
  auto at = c.has_record ? c.positions.find(node.node_id) : c.positions.end();
  if (at != c.positions.end()) {
    std::string& slot = c.nodes[at->second];
    c.record_bytes = c.record_bytes - slot.size() + t.text.size();
    slot = std::move(t.text);
    p.pos = at->second;
  } else {
    p.own_text = std::move(t.text);  // the record holds no such node: it stays as it is
  }
  auto [entry, added] = c.pending_at.emplace(node.node_id, c.pending.size());
  if (added)
    c.pending.push_back(std::move(p));
  else
    c.pending[entry->second] = std::move(p);
  if (!s.batching) return commit(s);
  return Unit{};
}

EngineResult<GraphRun> VemroStateStore::load_graph_run(const std::string& run_id) {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  State& s = *lock.value();
  // Changes noted in a batch are written (not committed) first, so that the read sees them.
  if (auto w = write_all_pending(s); !w.ok()) {
    abandon_tx(s);
    return Err(w.error());
  }
  auto fail = [](const std::string& e) { return storage("Failed to query workflow: " + e); };
  auto not_found = [&] { return storage(fmt::format("Graph run '{}' not found", run_id)); };
  std::string workflow_id;
  std::optional<std::string> text;
  {
    auto st = s.conn.prepare(kLoadRun);
    if (!st.ok()) return Err(fail(st.error()));
    if (auto b = st->bind(1, run_id); !b.ok()) return Err(fail(b.error()));
    auto row = st->step();
    if (!row.ok()) return Err(fail(row.error()));
    if (!row.value()) return Err(not_found());
    auto id = st->get<std::string>(0);
    if (!id.ok()) return Err(fail(id.error()));
    auto v = st->get<std::optional<std::string>>(1);
    if (!v.ok()) return Err(fail(v.error()));
    workflow_id = std::move(id).value();
    text = std::move(v).value();
  }
  auto record = read_record(s, workflow_id, text);
  if (!record.ok()) return Err(fail(record.error()));
  // A record that is there but cannot be read is told apart from a missing one: its reader's
  // error is the answer.
  if (record->unreadable)
    return Err(EngineError::json(
        fmt::format("Graph run '{}' cannot be read: {}", run_id, record->unreadable->to_string())));
  if (!record->run) return Err(not_found());
  return std::move(*record->run);
}

EngineResult<std::vector<GraphRun>> VemroStateStore::list_graph_runs() {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  State& s = *lock.value();
  if (auto w = write_all_pending(s); !w.ok()) {
    abandon_tx(s);
    return Err(w.error());
  }
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = s.conn.prepare(kListRuns);
    if (!st.ok()) return Err(storage("Failed to prepare list query: " + st.error()));
    for (bool first = true;; first = false) {
      auto row = st->step();
      if (!row.ok()) {
        if (first) return Err(storage("Failed to list runs: " + row.error()));
        break;  // a later row that cannot be read ends the list with what was read
      }
      if (!row.value()) break;
      auto id = st->get<std::string>(0);
      auto text = st->get<std::string>(1);
      if (id.ok() && text.ok()) rows.emplace_back(std::move(id).value(), std::move(text).value());
    }
  }
  std::vector<GraphRun> runs;
  for (const auto& [workflow_id, text] : rows) {
    auto record = read_record(s, workflow_id, text);
    if (!record.ok()) continue;
    if (record->unreadable)
      diag::warn("The run of workflow '{}' cannot be read and is not listed: {}", workflow_id,
                 record->unreadable->to_string());
    if (record->run) runs.push_back(std::move(*record->run));
  }
  return runs;
}

EngineResult<Unit> VemroStateStore::delete_graph_run(const std::string& run_id) {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  State& s = *lock.value();
  s.runs.erase(run_id);  // nothing noted of the run is written any more
  auto r = write(
      s,
      [&]() -> EngineResult<Unit> {
        auto cleared = s.conn.execute(kDeleteRun, run_id);
        if (!cleared.ok()) return Err(storage("Failed to delete run: " + cleared.error()));
        auto dropped = s.conn.execute(kNodeRowsDropRun, run_id);
        if (!dropped.ok()) return Err(storage("Failed to delete run: " + dropped.error()));
        return Unit{};
      },
      run_id);
  return r;
}

void VemroStateStore::begin_batch() {
  auto lock = state_->lock();
  if (lock.ok()) lock.value()->batching = true;
}

EngineResult<Unit> VemroStateStore::commit_batch() {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  return commit(*lock.value());
}

EngineResult<Unit> VemroStateStore::end_batch() {
  auto lock = state_->lock();
  if (!lock.ok()) return Err(poisoned());
  lock.value()->batching = false;
  return commit(*lock.value());
}

}  // namespace vemro
