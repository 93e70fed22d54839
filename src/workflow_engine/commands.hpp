// The workflow commands: run, resume and pause a workflow, and the helpers they are built from.
//
// A run or resume loads the workflow's editor graph from the project database, converts it,
// builds the run's own tool registry, run store, artifact store and engine, marks the workflow
// running and hands the run to the shared pool together with its event relay. The run task
// closes its run store, writes the workflow's final status word, then gives its place in the
// running map back.
#pragma once

#include <string>
#include <string_view>

#include "command/app_handle.hpp"
#include "core/result.hpp"
#include "core/status.hpp"
#include "db/db_state.hpp"
#include "graph/template.hpp"
#include "tools/tool.hpp"
#include "workflow_engine/engine_state.hpp"

namespace vemro::workflow_engine {

// The calculation back end's base address when the configuration names none.
inline constexpr const char* kDefaultPythonUrl = "http://127.0.0.1:8000";
// How long one back-end call may take.
inline constexpr std::chrono::seconds kBridgeTimeout{86400};
// At most this many tool calls of one run are in flight.
inline constexpr size_t kMaxParallel = 4;

// `python_url` of the configuration text when it is a JSON object whose member is a text
// (taken unchanged, also when empty); the loopback default in every other case.
std::string extract_python_url(std::string_view config_json);

// The native tools plus one back-end bridge tool, aimed at `base_url`, for every other
// non-empty tool name of the template. The bridge tools' answer limit is read from the
// environment (VEMRO_BRIDGE_MAX_ANSWER_BYTES) each time.
ToolRegistry build_registry(const GraphTemplate& tmpl, const std::string& base_url);

// The workflow's graph_json on a short-lived connection of its own. Errors: "sqlite open: {}",
// "pragma: {}", "load graph_json: {}".
Result<std::string, std::string> load_graph_json(const std::string& db_path, const std::string& workflow_id);

// Marks the workflow running under the given run id. Errors: "sqlite open: {}", "pragma: {}",
// "update workflow: {}".
Result<void, std::string> mark_workflow_running(const std::string& db_path, const std::string& workflow_id,
                                                const std::string& run_id);

// The word written into `workflows.status` when a run has ended: "paused", "completed" for a
// succeeded or partially succeeded run, "failed" for everything else.
std::string_view finished_status_word(GraphRunStatus status);

// Writes that word into the workflow's row while the row holds the run `run_id`; every failure
// is swallowed.
void mark_workflow_finished(const std::string& db_path, const std::string& workflow_id, const std::string& run_id,
                            GraphRunStatus status);

// The three commands. Run and resume return the run id before the run ends.
Result<std::string, std::string> db_run_workflow(command::AppHandle& app, db::DbState& db, WorkflowEngineState& engine,
                                                 const std::string& workflow_id, const std::string& config_json);
Result<std::string, std::string> db_resume_workflow(command::AppHandle& app, db::DbState& db,
                                                    WorkflowEngineState& engine, const std::string& workflow_id,
                                                    const std::string& config_json);
Result<void, std::string> db_pause_workflow(WorkflowEngineState& engine, const std::string& workflow_id);

}  // namespace vemro::workflow_engine
