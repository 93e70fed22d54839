// Structure rows of the project database: saving and loading structures, and the result
// commands (list, relabel, move or copy, delete).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db_state.hpp"
#include "db/util_structure.hpp"

namespace vemro::db {

struct SaveStructureResult {
  int64_t row_id = 0;
  std::string formula;
};

struct ResultRow {
  int64_t id = 0;
  std::string formula;
  std::string label;
  std::optional<double> energy;
  std::string workflow_id;
  std::string step_id;
  std::string node_type;
  int64_t natoms = 0;
};

struct ResultsResponse {
  std::vector<ResultRow> results;
};

struct MoveOrCopyResult {
  int64_t row_id = 0;
  std::string project_id;
  std::string action;  // "moved" or "copied"
};

struct LabelResult {
  std::string label;
  int64_t row_id = 0;
};

inline constexpr const char* kExportRefusal = "Structure export requires Python backend (pymatgen/ASE). Use HTTP mode.";
inline constexpr const char* kSerializeRefusal =
    "Structure serialization requires Python backend (pymatgen/ASE). Use HTTP mode.";

// The structure is read straight into the row's blobs (structure_row_from_value): nothing per
// site is built on the way.
Result<SaveStructureResult, std::string> db_save_structure(DbState& state, const Json& structure,
                                                           const std::string& name,
                                                           const std::optional<std::string>& project_id);
// The same for a structure given as its JSON text (one well-formed value), as a host that keeps a
// large argument unparsed hands it over: the row is read from the text in one pass.
Result<SaveStructureResult, std::string> db_save_structure_text(DbState& state, std::string_view structure,
                                                                const std::string& name,
                                                                const std::optional<std::string>& project_id);
// The structure object of any row, as compact JSON text (every object's keys in ascending order),
// written from the row's blobs where SQLite holds them. A row whose text could take more than
// `max_reply_bytes` (structure_reply_bound) is refused with an error that says so.
Result<std::string, std::string> db_get_result_structure(DbState& state, int64_t row_id,
                                                         size_t max_reply_bytes = kMaxStructureReplyBytes);

class StructureReply;
// The row's reply, or the error db_get_result_structure gives.
Result<StructureReply, std::string> open_result_structure(DbState& state, int64_t row_id,
                                                          size_t max_reply_bytes = kMaxStructureReplyBytes);

// A row read and checked for db_get_result_structure, its reply not yet written: the statement
// that holds the row's blobs (and with them the row as it was read) stays open until it goes.
// Writing cannot fail; the reply goes out in pieces, so that a host that passes them on as they
// come holds one piece of a million sites' text, never the whole.
class StructureReply {
 public:
  // About how many bytes the text takes (structure_reply_estimate).
  size_t estimate() const { return structure_reply_estimate(row_.numbers.size() / 4); }
  void write(const TextSink& sink) const { write_structure_reply(row_, sink); }
  std::string text() const { return structure_reply_text(row_); }

 private:
  friend Result<StructureReply, std::string> open_result_structure(DbState&, int64_t, size_t);
  // The connection outlives its statement (members go in reverse order).
  sqlite::Connection conn_;
  sqlite::Statement st_;
  StoredStructure row_;
};

Result<ResultsResponse, std::string> db_query_results(DbState& state, const std::string& workflow_id);
Result<LabelResult, std::string> db_update_result_label(DbState& state, int64_t row_id, const std::string& label);
Result<MoveOrCopyResult, std::string> db_move_or_copy_result(DbState& state, int64_t row_id,
                                                             const std::string& project_id);
Result<void, std::string> db_delete_result(DbState& state, int64_t row_id);

}  // namespace vemro::db

namespace vemro {

template <>
struct JsonCodec<db::SaveStructureResult> {
  static void write(JsonWriter& w, const db::SaveStructureResult& v) {
    w.begin_object().field("row_id", v.row_id).field("formula", v.formula).end_object();
  }
};

template <>
struct JsonCodec<db::ResultRow> {
  static void write(JsonWriter& w, const db::ResultRow& v) {
    w.begin_object().field("id", v.id).field("formula", v.formula).field("label", v.label).field("energy", v.energy);
    w.field("workflow_id", v.workflow_id).field("step_id", v.step_id).field("node_type", v.node_type);
    w.field("natoms", v.natoms).end_object();
  }
};

template <>
struct JsonCodec<db::ResultsResponse> {
  static void write(JsonWriter& w, const db::ResultsResponse& v) {
    w.begin_object().field("results", v.results).key("count").u64(v.results.size()).end_object();
  }
};

template <>
struct JsonCodec<db::MoveOrCopyResult> {
  static void write(JsonWriter& w, const db::MoveOrCopyResult& v) {
    w.begin_object().field("row_id", v.row_id).field("project_id", v.project_id).field("action", v.action).end_object();
  }
};

template <>
struct JsonCodec<db::LabelResult> {
  static void write(JsonWriter& w, const db::LabelResult& v) {
    w.begin_object().field("label", v.label).field("row_id", v.row_id).end_object();
  }
};

}  // namespace vemro
