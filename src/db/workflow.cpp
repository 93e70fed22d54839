/*
 * Keeps the workflow rows, their step rows and their edge rows in the project database, and
 * answers lists, details and run status from them. Lists run one statement through
 * each_listed_workflow, which finds the columns once and reads each row as views (view_summary)
 * that are copied into a WorkflowSummary or written into JSON text before the next step. A single
 * workflow is read by read_workflow through read_detail and read_summary. Creating and updating a
 * workflow write its row and then hand the graph to sync_steps_from_graph, which checks every node
 * and edge before it replaces the workflow's steps and edges under a savepoint.
 */
#include "db/workflow.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "db/connections.hpp"
#include "db/mod.hpp"
#include "db/util_rows.hpp"
#include "db/write_transaction.hpp"

namespace vemro::db {

using sqlite::SqlResult;
using sqlite::Statement;

// The text that create and update store in created_at and updated_at; the list sorts by updated_at
// as text.
std::string db_time_now() { return format_rfc3339(now(), TzStyle::PlusZero); }

namespace {

// The list names its columns instead of taking w.*: a workflow's run record (nexo_run_json) can
// be megabytes, and the list shows none of it. Both counts come from one pass over the
// workflow's steps, packed into one integer (step count times 2^32 plus completed steps; see
// kStepCountUnit, exact below 2^31 steps in one workflow): a second sub-select would look the
// steps up again for every workflow, which was a fifth of the list's time.
constexpr const char* kListWorkflows =
    "SELECT w.id, w.name, w.description, w.status, w.template_id, w.project_id, w.created_at, w.updated_at,\n"
    "       (SELECT COUNT(*) * 4294967296 + COUNT(CASE WHEN status = 'completed' THEN 1 END)\n"
    "        FROM workflow_steps WHERE workflow_id = w.id) as step_counts\n"
    "FROM workflows w ORDER BY w.updated_at DESC";
// Must equal the 4294967296 written in kListWorkflows. With 5 steps of which 3 are completed the
// column holds 5 * 4294967296 + 3 = 21474836483, which view_summary splits back into 5 and 3.
constexpr int64_t kStepCountUnit = int64_t{1} << 32;

// Takes w.* because a detail also needs graph_json and metadata; for a single row the two
// sub-selects cost little.
constexpr const char* kReadWorkflow =
    "SELECT w.*,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = 'completed') as "
    "completed_steps\n"
    "FROM workflows w WHERE w.id = ?1";

// Where the columns of a WorkflowSummary stand in a statement's rows, found by name once per
// statement instead of once per row. The list statement has both step counts in one column
// (`step_counts`, see kListWorkflows); the others have one column per count.
struct SummaryColumns {
  int id, name, description, status, template_id, project_id, created_at, updated_at;
  int step_count, completed_steps;  // both the packed column for the list
  // Set only for kListWorkflows; it tells view_summary to split the shared column after reading
  // it.
  bool packed_counts = false;
};

// Each name is looked up in the order listed, and the first one the statement lacks returns
// column_index's error. With packed_counts both count slots get the index of step_counts.
SqlResult<SummaryColumns> summary_columns(const Statement& st, bool packed_counts = false) {
  SummaryColumns c{};
  c.packed_counts = packed_counts;
  const std::pair<int*, const char*> names[] = {
      {&c.id, "id"},
      {&c.name, "name"},
      {&c.description, "description"},
      {&c.status, "status"},
      {&c.template_id, "template_id"},
      {&c.project_id, "project_id"},
      {&c.created_at, "created_at"},
      {&c.updated_at, "updated_at"},
      {&c.step_count, packed_counts ? "step_counts" : "step_count"},
      {&c.completed_steps, packed_counts ? "step_counts" : "completed_steps"},
  };
  for (const auto& [slot, name] : names) {
    auto i = st.column_index(name);
    if (!i.ok()) return Err(std::move(i).error());
    *slot = i.value();
  }
  return c;
}

// A WorkflowSummary as it stands in the statement's current row: the texts point into SQLite's
// copy of the row and stay valid until the statement steps again.
struct SummaryView {
  std::string_view id, name, description, status;
  std::optional<std::string_view> template_id, project_id;
  std::string_view created_at, updated_at;
  int64_t step_count = 0, completed_steps = 0;
};

// Reads the current row in field order; the first column of the wrong kind gives the error that
// Statement::get gives for it.
SqlResult<SummaryView> view_summary(const Statement& st, const SummaryColumns& c) {
  // The texts are read straight from SQLite, so no std::string is built per column while a list is
  // read.
  sqlite3_stmt* raw = st.raw();
  auto text_at = [raw](int i) {
    // sqlite3_column_text must come before sqlite3_column_bytes, so that the length is that of the
    // text form. A NULL pointer becomes an empty view.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(raw, i)));
  };
  auto is = [&st](int i, sqlite::ColumnType t) { return st.column_type(i) == t; };
  using sqlite::ColumnType;
  SummaryView v;
  for (auto [col, out] : {std::pair{c.id, &v.id}, {c.name, &v.name}, {c.description, &v.description},
                          {c.status, &v.status}}) {
    // A column of another type, an integer name for example, is sent to Statement::get only so
    // that the error reads as that call words it.
    if (!is(col, ColumnType::Text)) return Err(st.get<std::string>(col).error());
    *out = text_at(col);
  }
  for (auto [col, out] : {std::pair{c.template_id, &v.template_id}, {c.project_id, &v.project_id}}) {
    // A NULL template_id or project_id leaves the field empty; any other non-text value is an
    // error.
    if (is(col, ColumnType::Null)) continue;
    if (!is(col, ColumnType::Text)) return Err(st.get<std::string>(col).error());
    *out = text_at(col);
  }
  for (auto [col, out] : {std::pair{c.created_at, &v.created_at}, {c.updated_at, &v.updated_at}}) {
    if (!is(col, ColumnType::Text)) return Err(st.get<std::string>(col).error());
    *out = text_at(col);
  }
  // For the list both passes read the same packed integer; the split follows below.
  for (auto [col, out] : {std::pair{c.step_count, &v.step_count}, {c.completed_steps, &v.completed_steps}}) {
    if (!is(col, ColumnType::Integer)) return Err(st.get<int64_t>(col).error());
    *out = sqlite3_column_int64(raw, col);
  }
  // Division gives the step count and the remainder gives the completed steps, as in the
  // kStepCountUnit example.
  if (c.packed_counts) {
    v.step_count /= kStepCountUnit;
    v.completed_steps %= kStepCountUnit;
  }
  return v;
}

// Copies every view into owned strings, so it must run before the statement steps again.
WorkflowSummary to_summary(const SummaryView& v) {
  auto owned = [](const std::optional<std::string_view>& t) {
    return t ? std::optional<std::string>(std::in_place, *t) : std::nullopt;
  };
  return WorkflowSummary{std::string(v.id),         std::string(v.name),       std::string(v.description),
                         std::string(v.status),     owned(v.template_id),      owned(v.project_id),
                         std::string(v.created_at), std::string(v.updated_at), v.step_count,
                         v.completed_steps};
}

// Looks the columns up by name on every call, which suits statements that answer a single row.
SqlResult<WorkflowSummary> read_summary(Statement& st) {
  auto cols = summary_columns(st);
  if (!cols.ok()) return Err(std::move(cols).error());
  auto v = view_summary(st, cols.value());
  if (!v.ok()) return Err(std::move(v).error());
  return to_summary(v.value());
}

// Reads the workflow list as every list is read: each readable row goes to fn(const
// SummaryView&) in the statement's order, an unreadable row is left out, and a failing step ends
// the list quietly.
template <class Fn>
Result<void, std::string> each_listed_workflow(sqlite::Connection& conn, Fn&& fn) {
  // A failure to prepare is the only error returned; every later failure gives a shorter list
  // instead.
  auto st = conn.prepare(kListWorkflows);
  if (!st.ok()) return Err("prepare: " + st.error());
  // Without one of the columns no row can be read, so the list is empty.
  auto cols = summary_columns(st.value(), true);
  // An Ok result with nothing passed to fn.
  if (!cols.ok()) return {};
  while (true) {
    auto more = st->step();
    // A failing step ends the list as if the rows had run out, and the rows already read are kept.
    if (!more.ok() || !more.value()) break;
    auto row = view_summary(st.value(), cols.value());
    if (row.ok()) fn(row.value());
  }
  return {};
}

// A NULL graph_json or metadata comes back as an empty string.
SqlResult<WorkflowDetail> read_detail(Statement& st) {
  auto summary = read_summary(st);
  if (!summary.ok()) return Err(std::move(summary).error());
  VEMRO_DB_COL(graph_json, std::optional<std::string>, "graph_json");
  VEMRO_DB_COL(metadata, std::optional<std::string>, "metadata");
  return WorkflowDetail{std::move(summary).value(), graph_json.value_or(""), metadata.value_or("")};
}

// A NULL config_json comes back as an empty string.
SqlResult<StepInfo> read_step(Statement& st) {
  VEMRO_DB_COL(id, std::string, "id");
  VEMRO_DB_COL(node_id, std::string, "node_id");
  VEMRO_DB_COL(node_type, std::string, "node_type");
  VEMRO_DB_COL(label, std::string, "label");
  VEMRO_DB_COL(status, std::string, "status");
  VEMRO_DB_COL(config_json, std::optional<std::string>, "config_json");
  return StepInfo{std::move(id),     std::move(node_id), std::move(node_type),
                  std::move(label),  std::move(status),  config_json.value_or("")};
}

// Reads by position, so the order id, status, hpc_job_id, tool, label must match the SELECT in
// db_get_run_status.
SqlResult<StepStatusInfo> read_step_status(Statement& st) {
  VEMRO_DB_COL(id, std::string, 0);
  VEMRO_DB_COL(status, std::string, 1);
  VEMRO_DB_COL(hpc_job_id, std::optional<std::string>, 2);
  VEMRO_DB_COL(tool, std::optional<std::string>, 3);
  VEMRO_DB_COL(label, std::optional<std::string>, 4);
  return StepStatusInfo{std::move(id), std::move(status), std::move(hpc_job_id), std::move(tool), std::move(label)};
}

// Reads one workflow on an open connection, as db_get_workflow_detail does.
Result<WorkflowDetail, std::string> read_workflow(sqlite::Connection& conn, const std::string& id) {
  auto st = conn.prepare(kReadWorkflow);
  if (!st.ok()) return Err("prepare: " + st.error());
  auto b = st->bind(1, id);
  if (!b.ok()) return Err("query: " + b.error());
  auto row = st->step();
  if (!row.ok()) return Err("get row: " + row.error());
  // A step without an error but also without a row means that no workflow has this id.
  if (!row.value()) return Err(std::string("Workflow not found"));
  auto detail = read_detail(st.value());
  if (!detail.ok()) return Err("get row: " + detail.error());
  return std::move(detail).value();
}

struct NodeRow {
  std::string id, type, label, params;
};
struct EdgeRow {
  std::string id, from, to;
};

// Gives null for a non-object, so a node that is not an object fails as "node.id missing".
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value that is present but not text counts as missing: a numeric "id" gives nullopt and then
// the node is refused.
std::optional<std::string> string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Replaces the workflow's steps and edges with those of graph_json. Nothing is written unless the
// whole graph parses and every node has a text id and type and every edge a text id, from and to.
// Every new step is 'pending'.
Result<void, std::string> sync_steps_from_graph(sqlite::Connection& conn, const std::string& workflow_id,
                                                const std::string& graph_json) {
  auto parsed = parse_json(graph_json);
  if (!parsed.ok()) return Err("parse graph_json: " + parsed.error().to_string());
  const Json& graph = parsed.value();
  const Json* nodes = member(graph, "nodes");
  if (!nodes || !nodes->is_array()) return Err(std::string("nodes not an array"));
  const Json* edges = member(graph, "edges");
  if (!edges || !edges->is_array()) return Err(std::string("edges not an array"));

  // Every node and edge is checked before anything is written.
  std::vector<NodeRow> node_rows;
  for (const Json& n : *nodes) {
    auto id = string_member(n, "id");
    if (!id) return Err(std::string("node.id missing"));
    auto type = string_member(n, "type");
    if (!type) return Err(std::string("node.type missing"));
    const Json* params = member(n, "params");
    // The label defaults to ""; params is stored as its JSON text, "{}" only when the key is
    // absent, so a params of null is stored as "null".
    node_rows.push_back(NodeRow{*id, *type, string_member(n, "label").value_or(""),
                                params ? to_json_text(*params) : std::string("{}")});
  }
  std::vector<EdgeRow> edge_rows;
  for (const Json& e : *edges) {
    auto id = string_member(e, "id");
    if (!id) return Err(std::string("edge.id missing"));
    auto from = string_member(e, "from");
    if (!from) return Err(std::string("edge.from missing"));
    auto to = string_member(e, "to");
    if (!to) return Err(std::string("edge.to missing"));
    edge_rows.push_back(EdgeRow{*id, *from, *to});
  }

  // A savepoint nests inside a transaction that is already open, as in db_update_workflow, and
  // also works when none is open.
  auto begin = conn.exec("SAVEPOINT sync_steps");
  if (!begin.ok()) return Err("delete old edges: " + begin.error());
  auto write = [&]() -> Result<void, std::string> {
    // Edges go before steps, so no edge is left pointing at a deleted step.
    auto de = conn.execute("DELETE FROM workflow_edges WHERE workflow_id = ?1", workflow_id);
    if (!de.ok()) return Err("delete old edges: " + de.error());
    auto ds = conn.execute("DELETE FROM workflow_steps WHERE workflow_id = ?1", workflow_id);
    if (!ds.ok()) return Err("delete old steps: " + ds.error());
    auto step = conn.prepare(
        "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, label, config_json, status) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, 'pending')");
    if (!step.ok()) return Err("insert step: " + step.error());
    for (const auto& n : node_rows) {
      step->reset();
      // The node id serves as both the step id and node_id, so edges can name steps by node id.
      auto r = step->bind_all(n.id, workflow_id, n.id, n.type, n.label, n.params);
      if (r.ok()) r = step->run();
      if (!r.ok()) return Err("insert step: " + r.error());
    }
    auto edge = conn.prepare(
        "INSERT INTO workflow_edges (id, workflow_id, source_step_id, target_step_id, source_node_id, "
        "target_node_id) VALUES (?1, ?2, ?3, ?4, ?3, ?4)");
    if (!edge.ok()) return Err("insert edge: " + edge.error());
    for (const auto& e : edge_rows) {
      edge->reset();
      auto r = edge->bind_all(e.id, workflow_id, e.from, e.to);
      if (r.ok()) r = edge->run();
      if (!r.ok()) return Err("insert edge: " + r.error());
    }
    return {};
  };
  auto written = write();
  if (!written.ok()) {
    (void)conn.exec("ROLLBACK TO sync_steps; RELEASE sync_steps");
    return written;
  }
  // With no outer transaction this commits; inside one it folds the writes into that transaction.
  auto commit = conn.exec("RELEASE sync_steps");
  if (!commit.ok()) {
    (void)conn.exec("ROLLBACK TO sync_steps; RELEASE sync_steps");
    return Err("commit steps: " + commit.error());
  }
  return {};
}

Result<std::vector<WorkflowSummary>, std::string> db_list_workflows(DbState& state) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::vector<WorkflowSummary> out;
  auto r = each_listed_workflow(conn.value(), [&out](const SummaryView& v) { out.push_back(to_summary(v)); });
  if (!r.ok()) return Err(std::move(r).error());
  return out;
}

Result<std::string, std::string> db_list_workflows_json(DbState& state) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // The list is usually about as long as last time: its text is written into one buffer of that
  // size (with some room to spare) instead of one that doubles from nothing, whose copies and
  // fresh pages cost as much as the rows.
  static std::atomic<size_t> last_size{0};
  const size_t expected = last_size.load(std::memory_order_relaxed);
  JsonWriter w;
  // About 6% of spare room: last time's 64000 bytes reserve 68000.
  w.reserve(expected + expected / 16);
  w.begin_array();
  auto r = each_listed_workflow(conn.value(), [&w](const SummaryView& v) {
    w.begin_object();
    detail::write_summary_fields(w, v);
    w.end_object();
  });
  if (!r.ok()) return Err(std::move(r).error());
  w.end_array();
  std::string text = w.take();
  // Sized to the whole text, so the next call starts at that size.
  last_size.store(text.size(), std::memory_order_relaxed);
  return text;
}

Result<WorkflowDetail, std::string> db_get_workflow_detail(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  return read_workflow(conn.value(), id);
}

Result<WorkflowDetail, std::string> db_create_workflow(DbState& state, const std::string& name,
                                                       const std::string& graph_json,
                                                       const std::optional<std::string>& description,
                                                       const std::optional<std::string>& template_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::string id = uuid_v4();
  std::string time = db_time_now();
  std::string desc = description.value_or("");
  // A new workflow starts as 'draft' with no project, empty metadata "{}", and the same time in
  // created_at and updated_at.
  auto ins = conn->execute(
      "INSERT INTO workflows (id, name, description, graph_json, status, template_id, project_id, created_at, "
      "updated_at, metadata) VALUES (?1, ?2, ?3, ?4, 'draft', ?5, NULL, ?6, ?7, '{}')",
      id, name, desc, graph_json, template_id, time, time);
  if (!ins.ok()) return Err("insert: " + ins.error());
  // The graph's steps are written after the workflow row, under their own savepoint.
  auto sync = sync_steps_from_graph(conn.value(), id, graph_json);
  if (!sync.ok()) return Err(sync.error());
  WorkflowDetail d;
  // Built from the arguments, not read back, so both step counts are 0.
  d.summary = WorkflowSummary{id, name, desc, "draft", template_id, std::nullopt, time, time, 0, 0};
  d.graph_json = graph_json;
  d.metadata = "{}";
  return d;
}

Result<WorkflowDetail, std::string> db_update_workflow(DbState& state, const WorkflowUpdate& u) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::string time = db_time_now();
  // The row and, with a new graph, its step and edge rows change together or not at all: a graph
  // whose steps cannot be written leaves the workflow as it was.
  WriteTransaction tx(conn.value());
  if (auto b = tx.begin(); !b.ok()) return Err("update: " + b.error());
  // ?1 is always the time. Each given field takes the next number after its value is pushed: with
  // name and status given, this reads "updated_at = ?1, name = ?2, status = ?3" and the id takes
  // ?4.
  std::vector<std::string> changes{"updated_at = ?1"};
  std::vector<std::string> values{time};
  auto add = [&](const char* column, const std::optional<std::string>& v) {
    if (!v) return;
    values.push_back(*v);
    changes.push_back(std::string(column) + " = ?" + std::to_string(values.size()));
  };
  add("name", u.name);
  add("description", u.description);
  add("graph_json", u.graph_json);
  add("status", u.status);
  add("metadata", u.metadata);
  std::string set;
  for (size_t i = 0; i < changes.size(); ++i) set += (i ? ", " : "") + changes[i];
  values.push_back(u.id);
  // The id is pushed last, so its placeholder is the highest number.
  std::string sql = "UPDATE workflows SET " + set + " WHERE id = ?" + std::to_string(values.size());
  auto st = conn->prepare(sql);
  if (!st.ok()) return Err("update: " + st.error());
  for (size_t i = 0; i < values.size(); ++i) {
    auto b = st->bind(static_cast<int>(i + 1), values[i]);
    if (!b.ok()) return Err("update: " + b.error());
  }
  auto run = st->run();
  if (!run.ok()) return Err("update: " + run.error());
  // The sync's savepoint nests inside tx, so a graph that fails returns before commit, as the
  // comment above the transaction states.
  if (u.graph_json) {
    auto sync = sync_steps_from_graph(conn.value(), u.id, *u.graph_json);
    if (!sync.ok()) return Err(sync.error());
  }
  if (auto c = tx.commit(); !c.ok()) return Err("update: " + c.error());
  auto again = get_conn(state);
  if (!again.ok()) return Err(std::move(again).error());
  // Read back after the commit, so the reply holds the new steps' counts.
  return read_workflow(again.value(), u.id);
}

Result<void, std::string> db_delete_workflow(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // Edges first, then steps, then the workflow row; each is its own statement.
  auto e = conn->execute("DELETE FROM workflow_edges WHERE workflow_id = ?1", id);
  if (!e.ok()) return Err("delete edges: " + e.error());
  auto s = conn->execute("DELETE FROM workflow_steps WHERE workflow_id = ?1", id);
  if (!s.ok()) return Err("delete steps: " + s.error());
  auto w = conn->execute("DELETE FROM workflows WHERE id = ?1", id);
  if (!w.ok()) return Err("delete: " + w.error());
  return {};
}

Result<std::vector<StepInfo>, std::string> db_list_steps(DbState& state, const std::string& workflow_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // Steps come back ordered by their id, which is the node id.
  return read_list<StepInfo>(
      conn.value(),
      "SELECT id, node_id, node_type, label, status, config_json FROM workflow_steps WHERE workflow_id = ?1 "
      "ORDER BY id",
      read_step, workflow_id);
}

Result<WorkflowRunStatusResult, std::string> db_get_run_status(DbState& state, const std::string& workflow_id) {
  auto path = state.resolve_path();
  if (!path.ok()) return Err(std::move(path).error());
  // A read leaves the file as it is: no file is created, and neither the journal mode nor
  // anything else the file keeps is set.
  auto conn = reading_connection(path.value(), "sqlite", false);
  if (!conn.ok()) return Err(std::move(conn).error());
  // A NULL status reads as 'draft', and NULL step statuses below read as 'pending'.
  auto status = conn->query_row<std::string>(
      "SELECT COALESCE(status, 'draft') FROM workflows WHERE id = ?1",
      [](Statement& st) { return st.get<std::string>(0); }, workflow_id);
  if (!status.ok()) return Err("workflow status: " + status.error());
  auto steps = read_list<StepStatusInfo>(
      conn.value(),
      "SELECT id, COALESCE(status, 'pending'), hpc_job_id, tool, label FROM workflow_steps WHERE workflow_id = ?1 "
      "ORDER BY id",
      read_step_status, workflow_id);
  if (!steps.ok()) return Err(std::move(steps).error());
  WorkflowRunStatusResult out;
  out.workflow_id = workflow_id;
  out.status = std::move(status).value();
  out.steps = std::move(steps).value();
  size_t completed = 0;
  for (const auto& s : out.steps)
    if (s.status == "completed") ++completed;
  // The fraction of steps that are completed: 3 of 4 gives 0.75. A workflow with no steps gives 0
  // and never divides by zero.
  out.progress = out.steps.empty() ? 0.0 : static_cast<double>(completed) / static_cast<double>(out.steps.size());
  return out;
}

}  // namespace vemro::db
