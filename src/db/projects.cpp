/*
 * Reads and writes two tree-shaped container tables, projects and workflow_folders, together with
 * the workflows linked to them. Both tables share the columns id, name, description, parent_id,
 * created_at and updated_at, so insert, update and subtree deletion are written once and take the
 * table name as a parameter. Every public function first leases a connection through get_conn and
 * returns its error text unchanged; it then runs its statements and decodes rows with the read_*
 * functions, which pick columns by name. A workflow's project_id holds either a project id or a
 * folder id. Enriched results collect the system rows that text_key_values tags with a project's
 * workflow ids, together with their numbers, formula and tags.
 */
#include "db/projects.hpp"

#include <cmath>
#include <set>

#include "core/ids.hpp"
#include "db/mod.hpp"
#include "db/util_elements.hpp"
#include "db/util_rows.hpp"

namespace vemro::db {

using sqlite::SqlResult;
using sqlite::Statement;

namespace {

// Decodes a full projects row by column name. ase_db_path and parent_id may be NULL and become
// empty optionals.
SqlResult<Project> read_project(Statement& st) {
  VEMRO_DB_COL(id, std::string, "id");
  VEMRO_DB_COL(name, std::string, "name");
  VEMRO_DB_COL(description, std::string, "description");
  VEMRO_DB_COL(ase_db_path, std::optional<std::string>, "ase_db_path");
  VEMRO_DB_COL(parent_id, std::optional<std::string>, "parent_id");
  VEMRO_DB_COL(created_at, std::string, "created_at");
  VEMRO_DB_COL(updated_at, std::string, "updated_at");
  return Project{std::move(id),        std::move(name),       std::move(description), std::move(ase_db_path),
                 std::move(parent_id), std::move(created_at), std::move(updated_at)};
}

// Decodes the project columns of the current row and then the workflow_count alias. A query using
// it must select p.* together with that alias.
SqlResult<ProjectSummary> read_project_summary(Statement& st) {
  auto p = read_project(st);
  if (!p.ok()) return Err(std::move(p).error());
  VEMRO_DB_COL(count, int64_t, "workflow_count");
  return ProjectSummary{std::move(p).value(), count};
}

SqlResult<WorkflowFolderSummary> read_folder(Statement& st) {
  VEMRO_DB_COL(id, std::string, "id");
  VEMRO_DB_COL(name, std::string, "name");
  VEMRO_DB_COL(description, std::string, "description");
  VEMRO_DB_COL(parent_id, std::optional<std::string>, "parent_id");
  VEMRO_DB_COL(created_at, std::string, "created_at");
  VEMRO_DB_COL(updated_at, std::string, "updated_at");
  return WorkflowFolderSummary{std::move(id),        std::move(name),       std::move(description),
                               std::move(parent_id), std::move(created_at), std::move(updated_at)};
}

// step_count and completed_steps are the aliases of the subqueries in kProjectWorkflows and
// kFolderWorkflows.
SqlResult<ProjectWorkflowEntry> read_project_workflow(Statement& st) {
  VEMRO_DB_COL(id, std::string, "id");
  VEMRO_DB_COL(name, std::string, "name");
  VEMRO_DB_COL(status, std::string, "status");
  VEMRO_DB_COL(steps, int64_t, "step_count");
  VEMRO_DB_COL(completed, int64_t, "completed_steps");
  VEMRO_DB_COL(created_at, std::string, "created_at");
  return ProjectWorkflowEntry{std::move(id), std::move(name), std::move(status), steps, completed, std::move(created_at)};
}

SqlResult<WorkflowFolderWorkflow> read_folder_workflow(Statement& st) {
  VEMRO_DB_COL(id, std::string, "id");
  VEMRO_DB_COL(name, std::string, "name");
  VEMRO_DB_COL(status, std::string, "status");
  VEMRO_DB_COL(steps, int64_t, "step_count");
  VEMRO_DB_COL(completed, int64_t, "completed_steps");
  return WorkflowFolderWorkflow{std::move(id), std::move(name), std::move(status), steps, completed};
}

// Reads the first column as text. It serves the one-column id lists of delete_tree and the
// enriched results.
SqlResult<std::string> read_first_text(Statement& st) { return st.get<std::string>(0); }

// For each workflow whose project_id is ?1, counts all of its steps and its completed steps with
// correlated subqueries. The most recently updated workflow comes first.
constexpr const char* kProjectWorkflows =
    "SELECT w.id, w.name, w.status,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = 'completed') as "
    "completed_steps,\n"
    "       w.created_at\n"
    "FROM workflows w WHERE w.project_id = ?1 ORDER BY w.updated_at DESC";

// The same query without created_at. It also filters on project_id, because a workflow's folder id
// is stored in that column.
constexpr const char* kFolderWorkflows =
    "SELECT w.id, w.name, w.status,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,\n"
    "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = 'completed') as "
    "completed_steps\n"
    "FROM workflows w WHERE w.project_id = ?1 ORDER BY w.updated_at DESC";

// n comma-joined question marks for an IN list, e.g. 3 gives "?,?,?". Both callers pass at least
// one value.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Runs `sql` with the texts bound by position.
Result<void, std::string> run_with_texts(sqlite::Connection& conn, const std::string& sql,
                                         const std::vector<std::string>& values) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return Err(std::move(st).error());
  for (size_t i = 0; i < values.size(); ++i) {
    auto b = st->bind(static_cast<int>(i + 1), values[i]);
    if (!b.ok()) return Err(std::move(b).error());
  }
  auto r = st->run();
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

// Builds the change list of an update; empty when nothing is given.
std::vector<std::string> update_changes(const ContainerUpdate& u, std::vector<std::string>& values) {
  std::vector<std::string> changes;
  if (u.name) {
    changes.push_back("name = ?");
    values.push_back(*u.name);
  }
  if (u.description) {
    changes.push_back("description = ?");
    values.push_back(*u.description);
  }
  if (u.unset_parent) {
    changes.push_back("parent_id = NULL");
  } else if (u.parent_id) {
    changes.push_back("parent_id = ?");
    values.push_back(*u.parent_id);
  }
  return changes;
}

// Writes the update of one container row, when any field is given.
Result<void, std::string> apply_update(sqlite::Connection& conn, const char* table, const ContainerUpdate& u) {
  // updated_at and the id are added only once another change exists, and the id goes last to match
  // "WHERE id = ?". Example: a description-only update runs "UPDATE projects SET description = ?,
  // updated_at = ? WHERE id = ?" with [desc, time, id]. An id that matches no row changes nothing
  // and is not an error here.
  std::string time = db_time_now();
  std::vector<std::string> values;
  auto changes = update_changes(u, values);
  if (changes.empty()) return {};
  changes.push_back("updated_at = ?");
  values.push_back(time);
  std::string set;
  for (size_t i = 0; i < changes.size(); ++i) set += (i ? ", " : "") + changes[i];
  values.push_back(u.id);
  auto r = run_with_texts(conn, "UPDATE " + std::string(table) + " SET " + set + " WHERE id = ?", values);
  if (!r.ok()) return Err("update: " + r.error());
  return {};
}

// Reads a container back after an update: "prepare: {}" or "query: {}".
template <class T, class RowFn>
Result<T, std::string> read_back(sqlite::Connection& conn, const char* sql, const std::string& id, RowFn&& row) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return Err("prepare: " + st.error());
  auto b = st->bind(1, id);
  if (!b.ok()) return Err("query: " + b.error());
  auto more = st->step();
  if (!more.ok()) return Err("query: " + more.error());
  if (!more.value()) return Err("query: " + std::string(sqlite::kNoRowsText));
  auto r = row(st.value());
  if (!r.ok()) return Err("query: " + r.error());
  return std::move(r).value();
}

// Collects the container and all its descendants, each once (a cycle of parents ends the walk),
// releases their workflows and deletes them.
Result<void, std::string> delete_tree(sqlite::Connection& conn, const std::string& id, const char* children_sql,
                                      const char* table) {
  // Walks the tree depth-first with an explicit stack. `seen` keeps each id once, so duplicates
  // and parent cycles end the walk. Example: A with children B and C, where B lists A as a child,
  // collects [A, B, C].
  std::vector<std::string> collected{id};
  std::set<std::string> seen{id};
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    auto children = read_list<std::string>(conn, children_sql, read_first_text, current);
    if (!children.ok()) return Err(std::move(children).error());
    for (auto& c : children.value()) {
      if (!seen.insert(c).second) continue;
      collected.push_back(c);
      stack.push_back(std::move(c));
    }
  }
  std::string in = placeholders(collected.size());
  // Workflows in any collected container are detached first, then every collected row is deleted
  // in one statement with the same IN list.
  auto release = run_with_texts(conn, "UPDATE workflows SET project_id = NULL WHERE project_id IN (" + in + ")", collected);
  if (!release.ok()) return Err("update wf: " + release.error());
  auto del = run_with_texts(conn, "DELETE FROM " + std::string(table) + " WHERE id IN (" + in + ")", collected);
  if (!del.ok()) return Err("delete: " + del.error());
  return {};
}

// Inserts a new container row ("insert: {}") and returns its id and time stamp.
struct NewContainer {
  std::string id, time, description;
};
Result<NewContainer, std::string> insert_container(sqlite::Connection& conn, const char* table, const std::string& name,
                                                   const std::optional<std::string>& description,
                                                   const std::optional<std::string>& parent_id) {
  // A fresh UUID, and one timestamp used for both created_at and updated_at.
  NewContainer c{uuid_v4(), db_time_now(), description.value_or("")};
  auto ins = conn.execute("INSERT INTO " + std::string(table) +
                              " (id, name, description, parent_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          c.id, name, c.description, parent_id, c.time, c.time);
  if (!ins.ok()) return Err("insert: " + ins.error());
  return c;
}

}  // namespace

// ---------------------------------------------------------------- projects

Result<std::vector<ProjectSummary>, std::string> db_list_projects(DbState& state) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // Every project with its workflow count, most recently updated first.
  return read_list<ProjectSummary>(conn.value(),
                                   "SELECT p.*,\n"
                                   "       (SELECT COUNT(*) FROM workflows WHERE project_id = p.id) as workflow_count\n"
                                   "FROM projects p ORDER BY p.updated_at DESC",
                                   read_project_summary);
}

Result<ProjectDetail, std::string> db_get_project(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // The query error, including the no-rows text for an unknown id, is kept after the "Project not
  // found: " prefix.
  auto project = conn->query_row<Project>("SELECT * FROM projects WHERE id = ?1", read_project, id);
  if (!project.ok()) return Err("Project not found: " + project.error());
  auto workflows = read_list<ProjectWorkflowEntry>(conn.value(), kProjectWorkflows, read_project_workflow, id);
  if (!workflows.ok()) return Err(std::move(workflows).error());
  return ProjectDetail{std::move(project).value(), std::move(workflows).value()};
}

Result<ProjectSummary, std::string> db_create_project(DbState& state, const std::string& name,
                                                      const std::optional<std::string>& description,
                                                      const std::optional<std::string>& parent_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  auto c = insert_container(conn.value(), "projects", name, description, parent_id);
  if (!c.ok()) return Err(std::move(c).error());
  // A new project normally has no workflows yet; if the count query fails, 0 is reported.
  // ase_db_path is empty because the insert does not set it.
  auto count = conn->query_row<int64_t>("SELECT COUNT(*) FROM workflows WHERE project_id = ?1",
                                        [](Statement& st) { return st.get<int64_t>(0); }, c->id);
  return ProjectSummary{Project{c->id, name, c->description, std::nullopt, parent_id, c->time, c->time},
                        count.value_or(0)};
}

Result<ProjectSummary, std::string> db_update_project(DbState& state, const ContainerUpdate& u) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // After the update the row is read back, so the summary shows the stored fields, including those
  // the update left alone.
  auto up = apply_update(conn.value(), "projects", u);
  if (!up.ok()) return Err(up.error());
  return read_back<ProjectSummary>(
      conn.value(),
      "SELECT p.*, (SELECT COUNT(*) FROM workflows WHERE project_id = p.id) as workflow_count FROM projects p WHERE "
      "p.id = ?1",
      u.id, read_project_summary);
}

Result<void, std::string> db_delete_project(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // A project's children are the projects whose parent_id is the project's id.
  return delete_tree(conn.value(), id, "SELECT id FROM projects WHERE parent_id = ?1", "projects");
}

// ---------------------------------------------------------------- folders

Result<std::vector<WorkflowFolderSummary>, std::string> db_list_workflow_folders(DbState& state) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // Folders alone, with no workflow counts, most recently updated first.
  return read_list<WorkflowFolderSummary>(conn.value(), "SELECT * FROM workflow_folders ORDER BY updated_at DESC",
                                          read_folder);
}

Result<WorkflowFolderDetail, std::string> db_get_workflow_folder(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  auto folder = conn->query_row<WorkflowFolderSummary>("SELECT * FROM workflow_folders WHERE id = ?1", read_folder, id);
  // Unlike projects, the error for a missing folder is prefixed "not found: ".
  if (!folder.ok()) return Err("not found: " + folder.error());
  auto workflows = read_list<WorkflowFolderWorkflow>(conn.value(), kFolderWorkflows, read_folder_workflow, id);
  if (!workflows.ok()) return Err(std::move(workflows).error());
  return WorkflowFolderDetail{std::move(folder).value(), std::move(workflows).value()};
}

Result<WorkflowFolderSummary, std::string> db_create_workflow_folder(DbState& state, const std::string& name,
                                                                     const std::optional<std::string>& description,
                                                                     const std::optional<std::string>& parent_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  auto c = insert_container(conn.value(), "workflow_folders", name, description, parent_id);
  if (!c.ok()) return Err(std::move(c).error());
  // The folder's summary is built from the inserted values, without a read back.
  return WorkflowFolderSummary{c->id, name, c->description, parent_id, c->time, c->time};
}

Result<WorkflowFolderSummary, std::string> db_update_workflow_folder(DbState& state, const ContainerUpdate& u) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  auto up = apply_update(conn.value(), "workflow_folders", u);
  if (!up.ok()) return Err(up.error());
  return read_back<WorkflowFolderSummary>(conn.value(), "SELECT * FROM workflow_folders WHERE id = ?1", u.id,
                                          read_folder);
}

Result<void, std::string> db_delete_workflow_folder(DbState& state, const std::string& id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  return delete_tree(conn.value(), id, "SELECT id FROM workflow_folders WHERE parent_id = ?1", "workflow_folders");
}

// ---------------------------------------------------------------- membership

Result<void, std::string> db_assign_workflow_to_project(DbState& state, const std::string& workflow_id,
                                                        const std::string& project_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::string time = db_time_now();
  // Parameter numbers follow the argument order: ?1 is the project, ?2 the workflow, ?3 the time.
  // An unknown workflow id updates no row and still succeeds.
  auto r = conn->execute("UPDATE workflows SET project_id = ?1, updated_at = ?3 WHERE id = ?2", project_id,
                         workflow_id, time);
  if (!r.ok()) return Err("assign: " + r.error());
  return {};
}

// Folder ids share `workflows.project_id` with project ids, whose foreign key names `projects`:
// the folder is checked here, and the reference check is off for this one statement.
Result<void, std::string> db_assign_workflow_to_folder(DbState& state, const std::string& workflow_id,
                                                       const std::string& folder_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::string time = db_time_now();
  // The folder's existence is checked by hand. The refusal text matches SQLite's foreign-key
  // error, so callers see the same text as for a missing project.
  auto exists = conn->query_row<int64_t>("SELECT COUNT(*) FROM workflow_folders WHERE id = ?1",
                                         [](Statement& st) { return st.get<int64_t>(0); }, folder_id);
  if (!exists.ok()) return Err("update: " + exists.error());
  if (exists.value() == 0) return Err(std::string("update: FOREIGN KEY constraint failed"));
  // Reference checks are switched off only around the single UPDATE. They are switched back on
  // whatever that UPDATE returned, and the result of switching them on is ignored.
  auto off = conn->exec("PRAGMA foreign_keys=OFF");
  if (!off.ok()) return Err("update: " + off.error());
  auto r = conn->execute("UPDATE workflows SET project_id = ?1, updated_at = ?2 WHERE id = ?3", folder_id, time,
                         workflow_id);
  (void)conn->exec("PRAGMA foreign_keys=ON");
  if (!r.ok()) return Err("update: " + r.error());
  return {};
}

Result<void, std::string> db_unassign_workflow_from_folder(DbState& state, const std::string& workflow_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  std::string time = db_time_now();
  // Setting project_id to NULL detaches the workflow from whatever held it, project or folder.
  auto r = conn->execute("UPDATE workflows SET project_id = NULL, updated_at = ?1 WHERE id = ?2", time, workflow_id);
  if (!r.ok()) return Err("update: " + r.error());
  return {};
}

// ---------------------------------------------------------------- enriched results

Result<std::vector<EnrichedResult>, std::string> db_get_enriched_results(DbState& state,
                                                                         const std::string& project_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // The workflow ids of the project come first. An empty list returns early, which also keeps the
  // IN list below from being empty.
  auto workflow_ids =
      read_list<std::string>(conn.value(), "SELECT id FROM workflows WHERE project_id = ?1", read_first_text, project_id);
  if (!workflow_ids.ok()) return Err(std::move(workflow_ids).error());
  std::vector<EnrichedResult> out;
  if (workflow_ids->empty()) return out;

  // The system rows tagged with any of these workflow ids under the 'workflow_id' key, each row id
  // once.
  auto ids_st = conn->prepare("SELECT DISTINCT id FROM text_key_values WHERE key = 'workflow_id' AND value IN (" +
                              placeholders(workflow_ids->size()) + ")");
  if (!ids_st.ok()) return Err("prepare: " + ids_st.error());
  for (size_t i = 0; i < workflow_ids->size(); ++i) {
    auto b = ids_st->bind(static_cast<int>(i + 1), (*workflow_ids)[i]);
    if (!b.ok()) return Err("query: " + b.error());
  }
  auto row_ids = read_rows<int64_t>(ids_st.value(), [](Statement& st) { return st.get<int64_t>(0); });

  // The per-row statements are prepared once and reused for every row.
  auto numbers = conn->prepare("SELECT id, natoms, energy, volume FROM systems WHERE id = ?1");
  auto species = conn->prepare("SELECT Z, SUM(n) FROM species WHERE id = ?1 GROUP BY Z ORDER BY Z");
  auto property = conn->prepare("SELECT value FROM text_key_values WHERE id = ?1 AND key = ?2");
  if (!numbers.ok()) return out;  // every row would be left out

  // The text under `key` for one row, or "" when the statement, the binding or the step fails or
  // the row has no such key. reset lets the one prepared statement serve every call.
  auto text_property = [&](int64_t id, const char* key) -> std::string {
    if (!property.ok()) return "";
    auto& st = property.value();
    st.reset();
    if (!st.bind(1, id).ok() || !st.bind(2, key).ok()) return "";
    auto row = st.step();
    if (!row.ok() || !row.value()) return "";
    return st.get<std::string>(0).value_or("");
  };
  // Species are summed per atomic number and ordered by it. Each symbol is followed by its count
  // when above 1, and "X" stands in when element_symbol has no symbol. Example: Z 6 with n 1 and Z
  // 8 with n 2 give "CO2". Any read error turns the whole formula into "".
  auto formula = [&](int64_t id) -> std::string {
    if (!species.ok()) return "";
    auto& st = species.value();
    st.reset();
    if (!st.bind(1, id).ok()) return "";
    std::string f;
    while (true) {
      auto row = st.step();
      if (!row.ok()) return "";
      if (!row.value()) break;
      auto z = st.get<int64_t>(0);
      auto n = st.get<int64_t>(1);
      if (!z.ok() || !n.ok()) return "";
      std::string_view symbol = element_symbol(z.value());
      f += symbol.empty() ? std::string_view("X") : symbol;
      if (n.value() > 1) f += std::to_string(n.value());
    }
    return f;
  };

  // A row that cannot be bound, is missing from systems, or has an unreadable column is left out,
  // and the remaining rows continue.
  for (int64_t row_id : row_ids) {
    auto& st = numbers.value();
    st.reset();
    if (!st.bind(1, row_id).ok()) continue;
    auto row = st.step();
    if (!row.ok() || !row.value()) continue;
    auto id = st.get<int64_t>("id");
    auto natoms = st.get<int64_t>("natoms");
    auto energy = st.get<std::optional<double>>("energy");
    auto volume = st.get<std::optional<double>>("volume");
    if (!id.ok() || !natoms.ok() || !energy.ok() || !volume.ok()) continue;
    EnrichedResult r;
    r.id = id.value();
    r.natoms = natoms.value();
    // Keeps a value only when it is present and finite, so NaN and infinities become empty.
    auto finite = [](std::optional<double> v) { return v && std::isfinite(*v) ? v : std::nullopt; };
    // The energy is divided by natoms only when natoms is above 0, otherwise the energy itself is
    // used; e.g. -10.0 over 4 atoms gives -2.5. Because this uses the unfiltered energy, an
    // infinite energy yields an infinite value per atom, which the filter below then drops.
    if (energy.value()) {
      double e = *energy.value();
      r.energy_per_atom = r.natoms > 0 ? e / static_cast<double>(r.natoms) : e;
    }
    r.energy = finite(energy.value());
    r.energy_per_atom = finite(r.energy_per_atom);
    r.volume = finite(volume.value());
    r.formula = formula(row_id);
    r.workflow_id = text_property(row_id, "workflow_id");
    r.step_id = text_property(row_id, "step_id");
    r.step_label = text_property(row_id, "label");
    r.node_type = text_property(row_id, "node_type");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vemro::db
