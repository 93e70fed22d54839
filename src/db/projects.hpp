// Projects and workflow folders (two trees of containers), moving workflows between them, and
// the enriched results of a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db_state.hpp"

namespace vemro::db {

// A project row; parent_id makes projects a tree and is checked as a foreign key, so a parent
// naming no row is refused on create and on update.
struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> ase_db_path;
  std::optional<std::string> parent_id;
  std::string created_at;
  std::string updated_at;
};

// Counts only workflows assigned to this project itself: a parent holding two workflows whose
// child holds one lists 2 and 1.
struct ProjectSummary {
  Project project;
  int64_t workflow_count = 0;
};

// step_count counts the workflow's steps and completed_steps those with status 'completed': a
// two-node graph with one finished step gives 2 and 1.
struct ProjectWorkflowEntry {
  std::string id;
  std::string name;
  std::string status;
  int64_t step_count = 0;
  int64_t completed_steps = 0;
  std::string created_at;
};

// Direct members only, the most recently assigned first.
struct ProjectDetail {
  Project project;
  std::vector<ProjectWorkflowEntry> workflows;
};

// A folder row; folders form a second tree, without ase_db_path or a workflow count.
struct WorkflowFolderSummary {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> parent_id;
  std::string created_at;
  std::string updated_at;
};

struct WorkflowFolderWorkflow {
  std::string id;
  std::string name;
  std::string status;
  int64_t step_count = 0;
  int64_t completed_steps = 0;
};

struct WorkflowFolderDetail {
  WorkflowFolderSummary folder;
  std::vector<WorkflowFolderWorkflow> workflows;
};

// The fields of the two update commands; absent ones are left as they are.
struct ContainerUpdate {
  // An id naming no row fails with "query: Query returned no rows".
  std::string id;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  // A parent naming no row refuses the whole update, so a name given with it is not written
  // either.
  std::optional<std::string> parent_id = std::nullopt;
  bool unset_parent = false;  // wins over parent_id
};

// A row with an unreadable column, such as a NULL description, is left out instead of failing the
// list.
Result<std::vector<ProjectSummary>, std::string> db_list_projects(DbState& state);
Result<ProjectDetail, std::string> db_get_project(DbState& state, const std::string& id);
Result<ProjectSummary, std::string> db_create_project(DbState& state, const std::string& name,
                                                      const std::optional<std::string>& description,
                                                      const std::optional<std::string>& parent_id);
// With no field given nothing is written and the stored record comes back with updated_at
// unchanged; any given field, even an empty description, writes a new time.
Result<ProjectSummary, std::string> db_update_project(DbState& state, const ContainerUpdate& update);
// Deletes the project and the projects below it, ending even where parents form a cycle, and
// leaves their workflows in no container with updated_at unchanged; an unknown id still succeeds.
Result<void, std::string> db_delete_project(DbState& state, const std::string& id);

Result<std::vector<WorkflowFolderSummary>, std::string> db_list_workflow_folders(DbState& state);
Result<WorkflowFolderDetail, std::string> db_get_workflow_folder(DbState& state, const std::string& id);
Result<WorkflowFolderSummary, std::string> db_create_workflow_folder(DbState& state, const std::string& name,
                                                                     const std::optional<std::string>& description,
                                                                     const std::optional<std::string>& parent_id);
Result<WorkflowFolderSummary, std::string> db_update_workflow_folder(DbState& state, const ContainerUpdate& update);
Result<void, std::string> db_delete_workflow_folder(DbState& state, const std::string& id);

// An unknown project fails with "assign: FOREIGN KEY constraint failed" and leaves the workflow
// where it was; an unknown workflow succeeds with nothing changed.
Result<void, std::string> db_assign_workflow_to_project(DbState& state, const std::string& workflow_id,
                                                        const std::string& project_id);
// Fills the same container field as project assignment, so a workflow sits in one project or
// folder at most; an unknown folder fails with "update: FOREIGN KEY constraint failed".
Result<void, std::string> db_assign_workflow_to_folder(DbState& state, const std::string& workflow_id,
                                                       const std::string& folder_id);
Result<void, std::string> db_unassign_workflow_from_folder(DbState& state, const std::string& workflow_id);

// One result row of a project's workflows, as a JSON object with its keys in ascending order.
struct EnrichedResult {
  int64_t id = 0;
  int64_t natoms = 0;
  std::optional<double> energy;
  // energy divided by natoms, or energy itself when natoms is 0: -14.5 over 3 atoms gives
  // -4.833333333333333.
  std::optional<double> energy_per_atom;
  std::optional<double> volume;
  std::string formula;
  std::string workflow_id;
  std::string step_id;
  std::string step_label;
  std::string node_type;
};

// Each structure row whose workflow_id property names a workflow of the container, once even when
// several properties match; rows with NULL natoms and rows saved under the container's own id are
// left out, an unknown id gives an empty list, and a folder id works like a project id.
Result<std::vector<EnrichedResult>, std::string> db_get_enriched_results(DbState& state,
                                                                         const std::string& project_id);

}  // namespace vemro::db

namespace vemro {

template <>
struct JsonCodec<db::Project> {
  // Writes the fields without braces, so the summary and detail codecs can add workflow_count or
  // workflows to one flat object.
  static void write_fields(JsonWriter& w, const db::Project& v) {
    w.field("id", v.id).field("name", v.name).field("description", v.description);
    w.field("ase_db_path", v.ase_db_path).field("parent_id", v.parent_id);
    w.field("created_at", v.created_at).field("updated_at", v.updated_at);
  }
};

template <>
struct JsonCodec<db::ProjectSummary> {
  static void write(JsonWriter& w, const db::ProjectSummary& v) {
    w.begin_object();
    JsonCodec<db::Project>::write_fields(w, v.project);
    w.field("workflow_count", v.workflow_count).end_object();
  }
};

template <>
struct JsonCodec<db::ProjectWorkflowEntry> {
  static void write(JsonWriter& w, const db::ProjectWorkflowEntry& v) {
    w.begin_object().field("id", v.id).field("name", v.name).field("status", v.status);
    w.field("step_count", v.step_count).field("completed_steps", v.completed_steps);
    w.field("created_at", v.created_at).end_object();
  }
};

template <>
struct JsonCodec<db::ProjectDetail> {
  static void write(JsonWriter& w, const db::ProjectDetail& v) {
    w.begin_object();
    JsonCodec<db::Project>::write_fields(w, v.project);
    w.field("workflows", v.workflows).end_object();
  }
};

template <>
struct JsonCodec<db::WorkflowFolderSummary> {
  static void write_fields(JsonWriter& w, const db::WorkflowFolderSummary& v) {
    w.field("id", v.id).field("name", v.name).field("description", v.description).field("parent_id", v.parent_id);
    w.field("created_at", v.created_at).field("updated_at", v.updated_at);
  }
  static void write(JsonWriter& w, const db::WorkflowFolderSummary& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

template <>
struct JsonCodec<db::WorkflowFolderWorkflow> {
  static void write(JsonWriter& w, const db::WorkflowFolderWorkflow& v) {
    w.begin_object().field("id", v.id).field("name", v.name).field("status", v.status);
    w.field("step_count", v.step_count).field("completed_steps", v.completed_steps).end_object();
  }
};

template <>
struct JsonCodec<db::WorkflowFolderDetail> {
  static void write(JsonWriter& w, const db::WorkflowFolderDetail& v) {
    w.begin_object();
    JsonCodec<db::WorkflowFolderSummary>::write_fields(w, v.folder);
    w.field("workflows", v.workflows).end_object();
  }
};

template <>
struct JsonCodec<db::EnrichedResult> {
  static void write(JsonWriter& w, const db::EnrichedResult& v) {
    // Keys go out in ascending order, with six always null and workflow_name always empty, so a
    // new key must go in at its sorted place.
    w.begin_object().key("a").null().key("alpha").null().key("b").null().key("beta").null().key("c").null();
    w.field("energy", v.energy).field("energy_per_atom", v.energy_per_atom).field("formula", v.formula);
    w.key("gamma").null().field("id", v.id).field("natoms", v.natoms).field("node_type", v.node_type);
    w.field("step_id", v.step_id).field("step_label", v.step_label).field("volume", v.volume);
    w.field("workflow_id", v.workflow_id).field("workflow_name", std::string()).end_object();
  }
};

}  // namespace vemro
