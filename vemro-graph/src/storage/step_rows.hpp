// The run store's mirror of a node into its workflow step row, and the statement helpers the
// store's writes share (internal to the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/record_text.hpp"
#include "storage/sqlite.hpp"

namespace vemro {

// The statement that mirrors a node into its step row.
inline constexpr const char* kWriteStep =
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

// The step row's values of a node, whose record text is `t`.
StepRow step_row_of(const NodeRun& n, const NodeText& t);

// Mirrors a node into its step row with a prepared kWriteStep statement; `text` is the node's
// record text that the row's spans point into.
EngineResult<Unit> write_step(db::sqlite::Statement& st, const std::string& workflow_id, const StepRow& row,
                              std::string_view text);

// Binds text that stays alive until the statement has run, without SQLite's own copy.
db::sqlite::SqlResult<Unit> bind_view(db::sqlite::Statement& st, int index, std::string_view v);

// Runs a prepared statement with its bindings and makes it ready (and unbound) for the next use.
db::sqlite::SqlResult<Unit> run_and_reset(db::sqlite::Statement& st);

}  // namespace vemro
