// Workflows, their step and edge rows, and their run status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db_state.hpp"
#include "db/sqlite.hpp"

namespace vemro::db {

struct WorkflowSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string status;
  std::optional<std::string> template_id;
  std::optional<std::string> project_id;
  std::string created_at;
  std::string updated_at;
  int64_t step_count = 0;
  int64_t completed_steps = 0;
};

struct WorkflowDetail {
  WorkflowSummary summary;
  std::string graph_json;
  std::string metadata;
};

struct StepInfo {
  std::string id;
  std::string node_id;
  std::string node_type;
  std::string label;
  std::string status;
  std::string config_json;
};

// The last three are left out of the JSON object when absent.
struct StepStatusInfo {
  std::string id;
  std::string status;
  std::optional<std::string> hpc_job_id;
  std::optional<std::string> tool;
  std::optional<std::string> label;
};

struct WorkflowRunStatusResult {
  std::string workflow_id;
  std::string status;
  double progress = 0.0;
  std::vector<StepStatusInfo> steps;
};

// The fields of db_update_workflow; absent ones are left as they are.
struct WorkflowUpdate {
  std::string id;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> graph_json = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> metadata = std::nullopt;
};

Result<std::vector<WorkflowSummary>, std::string> db_list_workflows(DbState& state);
// The same list as the page receives it: the JSON array of WorkflowSummary objects, written
// straight from the rows (same rows, order and errors as db_list_workflows, same text as
// writing its result).
Result<std::string, std::string> db_list_workflows_json(DbState& state);
Result<WorkflowDetail, std::string> db_get_workflow_detail(DbState& state, const std::string& id);
Result<WorkflowDetail, std::string> db_create_workflow(DbState& state, const std::string& name,
                                                       const std::string& graph_json,
                                                       const std::optional<std::string>& description,
                                                       const std::optional<std::string>& template_id);
// Writes the given fields and, with a graph, the step and edge rows, in one transaction: a
// failure leaves the workflow as it was.
Result<WorkflowDetail, std::string> db_update_workflow(DbState& state, const WorkflowUpdate& update);
Result<void, std::string> db_delete_workflow(DbState& state, const std::string& id);
Result<std::vector<StepInfo>, std::string> db_list_steps(DbState& state, const std::string& workflow_id);
Result<WorkflowRunStatusResult, std::string> db_get_run_status(DbState& state, const std::string& workflow_id);

// Rewrites the workflow's step and edge rows from the editor graph text. The whole graph is
// checked before anything is deleted, and the rows are written inside one savepoint, so a bad
// graph leaves the old rows in place.
Result<void, std::string> sync_steps_from_graph(sqlite::Connection& conn, const std::string& workflow_id,
                                                const std::string& graph_json);

}  // namespace vemro::db

namespace vemro {

namespace db::detail {
// The fields of a WorkflowSummary, for the record itself and for a row read in place (whose
// texts are string views into the statement's row).
template <class S>
void write_summary_fields(JsonWriter& w, const S& v) {
  auto text_or_null = [&w](std::string_view k, const auto& t) {
    w.key(k);
    if (t)
      w.string(*t);
    else
      w.null();
  };
  w.key("id").string(v.id).key("name").string(v.name);
  w.key("description").string(v.description).key("status").string(v.status);
  text_or_null("template_id", v.template_id);
  text_or_null("project_id", v.project_id);
  w.key("created_at").string(v.created_at).key("updated_at").string(v.updated_at);
  w.key("step_count").i64(v.step_count).key("completed_steps").i64(v.completed_steps);
}
}  // namespace db::detail

template <>
struct JsonCodec<db::WorkflowSummary> {
  static void write_fields(JsonWriter& w, const db::WorkflowSummary& v) { db::detail::write_summary_fields(w, v); }
  static void write(JsonWriter& w, const db::WorkflowSummary& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

template <>
struct JsonCodec<db::WorkflowDetail> {
  static void write(JsonWriter& w, const db::WorkflowDetail& v) {
    w.begin_object();
    JsonCodec<db::WorkflowSummary>::write_fields(w, v.summary);
    w.field("graph_json", v.graph_json).field("metadata", v.metadata);
    w.end_object();
  }
};

template <>
struct JsonCodec<db::StepInfo> {
  static void write(JsonWriter& w, const db::StepInfo& v) {
    w.begin_object().field("id", v.id).field("node_id", v.node_id).field("node_type", v.node_type);
    w.field("label", v.label).field("status", v.status).field("config_json", v.config_json).end_object();
  }
};

template <>
struct JsonCodec<db::StepStatusInfo> {
  static void write(JsonWriter& w, const db::StepStatusInfo& v) {
    w.begin_object().field("id", v.id).field("status", v.status);
    if (v.hpc_job_id) w.field("hpc_job_id", *v.hpc_job_id);
    if (v.tool) w.field("tool", *v.tool);
    if (v.label) w.field("label", *v.label);
    w.end_object();
  }
};

template <>
struct JsonCodec<db::WorkflowRunStatusResult> {
  static void write(JsonWriter& w, const db::WorkflowRunStatusResult& v) {
    w.begin_object().field("workflow_id", v.workflow_id).field("status", v.status).field("progress", v.progress);
    w.field("steps", v.steps).end_object();
  }
};

}  // namespace vemro
