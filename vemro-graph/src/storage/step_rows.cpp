/*
 * Mirrors one node into its workflow step row. step_row_of takes the status word, counts and times
 * from the node, and takes the spans of its status, outputs, artifacts, attempts and last error
 * within its record text. write_step then binds all of these in kWriteStep's parameter order,
 * cutting each span out of `text`. bind_view binds without a copy, so `text` must stay alive until
 * run_and_reset has run and cleared the statement.
 */
#include "storage/step_rows.hpp"

#include <sqlite3.h>

#include "storage/vemro_store.hpp"

namespace vemro {

namespace sql = db::sqlite;

namespace {

// An absent time binds as NULL.
std::optional<std::string> time_text(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339(*t, TzStyle::PlusZero);
}

}  // namespace

StepRow step_row_of(const NodeRun& n, const NodeText& t) {
  StepRow r;
  r.node_id = n.node_id;
  r.status_word = std::string(step_status_word(n.status));
  r.current_attempt = n.current_attempt;
  r.repair_count = n.repair_count;
  r.started_at = time_text(n.started_at);
  r.finished_at = time_text(n.finished_at);
  // These flags make write_step bind NULL, not a span, for a missing error or output.
  r.has_last_error = n.last_error.has_value();
  r.has_outputs = n.outputs.has_value();
  r.status = t.status;
  r.outputs = t.outputs;
  r.artifacts = t.artifacts;
  r.attempts = t.attempts;
  r.last_error = t.last_error;
  return r;
}

EngineResult<Unit> write_step(sql::Statement& st, const std::string& workflow_id, const StepRow& row,
                              std::string_view text) {
  auto fail = [](const std::string& e) { return EngineError::storage("Failed to update workflow_steps: " + e); };
  auto view = [&](NodeText::Span sp) { return text.substr(sp.at, sp.len); };
  // Clears what a failed earlier use of the shared statement may have left bound.
  st.reset();
  st.clear_bindings();
  sql::SqlResult<Unit> r = st.bind(1, row.status_word);
  if (r.ok()) r = bind_view(st, 2, view(row.status));
  if (r.ok()) r = st.bind(3, row.current_attempt);
  if (r.ok()) r = st.bind(4, row.repair_count);
  // Each step runs only while all earlier ones succeeded, so the first error is the one reported.
  if (r.ok()) r = row.has_last_error ? bind_view(st, 5, view(row.last_error)) : st.bind(5, nullptr);
  if (r.ok()) r = bind_view(st, 6, view(row.attempts));
  if (r.ok()) r = st.bind(7, row.started_at);
  if (r.ok()) r = st.bind(8, row.finished_at);
  if (r.ok()) r = row.has_outputs ? bind_view(st, 9, view(row.outputs)) : st.bind(9, nullptr);
  if (r.ok()) r = bind_view(st, 10, view(row.artifacts));
  if (r.ok()) r = st.bind(11, workflow_id);
  if (r.ok()) r = st.bind(12, row.node_id);
  if (r.ok()) r = run_and_reset(st);
  if (!r.ok()) return Err(fail(r.error()));
  return Unit{};
}

sql::SqlResult<Unit> bind_view(sql::Statement& st, int index, std::string_view v) {
  // With SQLITE_STATIC, SQLite reads v's bytes in place and makes no copy.
  int rc = sqlite3_bind_text64(st.raw(), index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc == SQLITE_OK) return Unit{};
  return Err(std::string(sqlite3_errmsg(sqlite3_db_handle(st.raw()))));
}

sql::SqlResult<Unit> run_and_reset(sql::Statement& st) {
  auto r = st.run();
  // Runs even when run() failed, so no binding keeps pointing into the caller's text.
  st.reset();
  st.clear_bindings();
  return r;
}

}  // namespace vemro
