/*
 * Stores structures as rows of an ASE database, the systems table with its species, keys,
 * text_key_values and number_key_values side tables, and reads, lists, relabels, moves, copies and
 * deletes them. Each saved or copied row carries four text properties, workflow_id, step_id,
 * node_type and label, written both as text_key_values rows, which the listing reads, and into the
 * JSON of systems.key_value_pairs, which ASE reads. Every write runs between a WriteTransaction's
 * begin and commit, and each error returns before the commit. Loading keeps the connection and
 * statement inside the returned reply, so a structure's blobs are read where SQLite holds them.
 */
#include "db/results.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <map>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "db/mod.hpp"
#include "db/util_elements.hpp"
#include "db/util_rows.hpp"
#include "db/util_structure.hpp"
#include "db/write_transaction.hpp"

namespace vemro::db {

using sqlite::Blob;
using sqlite::Statement;
using sqlite::Value;

namespace {

// The `data` column as ASE writes an empty dictionary: an 8-byte little-endian offset, then "{}".
const Blob kEmptyData = {8, 0, 0, 0, 0, 0, 0, 0, '{', '}'};

// The JSON object of a row's text properties, which ASE reads from `key_value_pairs`.
std::string key_value_pairs(const std::string& owner, const std::string& label) {
  // The marker values "__saved__" and "user_save" match the text_key_values rows written with the
  // row; db_move_or_copy_result moves rows whose node_type is "user_save" and copies the rest.
  Json kv = Json::object();
  kv["workflow_id"] = owner;
  kv["step_id"] = "__saved__";
  kv["node_type"] = "user_save";
  kv["label"] = label;
  return to_json_text(kv);
}

// Writes the systems side of a change of one text property: `key_value_pairs` gets the new value
// when it holds a JSON object (ASE reads the property from there), and `mtime` the time of the
// change, as ASE's own updates do.
sqlite::SqlResult<Unit> update_systems_property(sqlite::Connection& conn, int64_t row_id, const char* key,
                                                const std::string& value) {
  // A missing row, a NULL column, text that does not parse, or JSON that is not an object all
  // leave kvp empty, so that only mtime is written; a failed read is not reported.
  auto text = conn.query_row<std::optional<std::string>>(
      "SELECT key_value_pairs FROM systems WHERE id = ?1",
      [](Statement& st) { return st.get<std::optional<std::string>>(0); }, row_id);
  std::optional<std::string> kvp;
  if (text.ok() && text.value()) {
    auto parsed = parse_json(*text.value());
    if (parsed.ok() && parsed->is_object()) {
      Json kv = std::move(parsed).value();
      // Sets or replaces the one key and keeps the object's other properties.
      kv[key] = value;
      kvp = to_json_text(kv);
    }
  }
  auto r = kvp ? conn.execute("UPDATE systems SET mtime = ?1, key_value_pairs = ?2 WHERE id = ?3", row_time_now(), *kvp,
                              row_id)
               : conn.execute("UPDATE systems SET mtime = ?1 WHERE id = ?2", row_time_now(), row_id);
  if (!r.ok()) return Err(std::move(r).error());
  return Unit{};
}

// The tables beyond ASE's standard ones whose rows refer to a systems row (ASE's external
// tables, for instance), with the referring column: a row's entries there go with the row.
std::vector<std::pair<std::string, std::string>> external_row_tables(sqlite::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  // Walks the foreign keys of every table in sqlite_master; lower() matches the referenced table
  // and excludes the four standard tables whatever the case of their names.
  auto st = conn.prepare(
      "SELECT m.name, f.\"from\" FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f\n"
      "WHERE m.type = 'table' AND lower(f.\"table\") = 'systems'\n"
      "  AND lower(m.name) NOT IN ('species', 'keys', 'text_key_values', 'number_key_values')");
  // A statement that can't be prepared gives an empty list, and a step error ends the list early;
  // deletion then goes on with the tables found so far.
  if (!st.ok()) return out;
  while (true) {
    auto more = st->step();
    if (!more.ok() || !more.value()) break;
    auto table = st->get<std::string>(0);
    auto column = st->get<std::string>(1);
    if (table.ok() && column.ok()) out.emplace_back(std::move(table).value(), std::move(column).value());
  }
  return out;
}

// Wraps a name in double quotes and doubles each quote inside, so a"b becomes "a""b"; table and
// column names can't be bound as parameters, so they go into the SQL text this way.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Inserts the row of a structure read from the argument; its blobs are bound where they lie
// (a million sites' positions are not copied again for the statement).
Result<SaveStructureResult, std::string> insert_structure(DbState& state, const StructureRow& s,
                                                          const std::string& name,
                                                          const std::optional<std::string>& project_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  double now_t = row_time_now();
  // A row saved without a project gets "__user__" as its workflow_id property.
  std::string owner = project_id.value_or("__user__");

  WriteTransaction tx(conn.value());
  auto begin = tx.begin();
  if (!begin.ok()) return Err("insert systems: " + begin.error());
  auto st = conn->prepare(
      "INSERT INTO systems (unique_id, ctime, mtime, numbers, positions, cell, pbc, natoms, volume, energy,\n"
      "                     key_value_pairs, data)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11)");
  if (!st.ok()) return Err("insert systems: " + st.error());
  const sqlite::Blob cell = pack_f64_blob(std::vector<double>(s.cell.begin(), s.cell.end()));
  // numbers and positions are bound as NULL here and bound again below; energy is written as a
  // NULL literal for every saved structure.
  auto bound = st->bind_all(uuid_v4_simple(), now_t, now_t, sqlite::Null{}, sqlite::Null{}, cell, s.pbc, s.natoms,
                            s.volume, key_value_pairs(owner, name), kEmptyData);
  if (!bound.ok()) return Err("insert systems: " + bound.error());
  // SQLITE_STATIC makes SQLite read the bytes from s itself, which outlives the step below; an
  // empty vector passes "" because a null pointer would bind SQL NULL instead of an empty blob.
  for (auto [index, blob] : {std::pair{4, &s.numbers}, std::pair{5, &s.positions}})
    if (sqlite3_bind_blob64(st->raw(), index, blob->empty() ? "" : static_cast<const void*>(blob->data()),
                            blob->size(), SQLITE_STATIC) != SQLITE_OK)
      return Err("insert systems: " + std::string(sqlite3_errmsg(conn->raw())));
  auto ins = st->step();
  if (!ins.ok()) return Err("insert systems: " + ins.error());
  int64_t row_id = conn->last_insert_rowid();
  // counts is indexed by Z, and only nonzero entries get a row: counts[1] = 2 and counts[8] = 1
  // give species rows (1, 2, id) and (8, 1, id).
  for (int32_t z = 0; z < static_cast<int32_t>(s.counts.size()); ++z) {
    if (s.counts[static_cast<size_t>(z)] == 0) continue;
    auto r = conn->execute("INSERT INTO species (Z, n, id) VALUES (?1, ?2, ?3)", z, s.counts[static_cast<size_t>(z)],
                           row_id);
    if (!r.ok()) return Err("insert species: " + r.error());
  }
  // The four properties in one statement each for both tables, in this order.
  auto tkv = conn->execute(
      "INSERT INTO text_key_values (key, value, id) VALUES ('workflow_id', ?1, ?3), ('step_id', '__saved__', ?3),"
      " ('node_type', 'user_save', ?3), ('label', ?2, ?3)",
      owner, name, row_id);
  if (!tkv.ok()) return Err("insert tkv: " + tkv.error());
  (void)conn->execute(
      "INSERT INTO keys (key, id) VALUES ('workflow_id', ?1), ('step_id', ?1), ('node_type', ?1), ('label', ?1)",
      row_id);
  // Read inside the transaction: the formula of the species rows just written, without a read
  // transaction of its own afterwards.
  std::string formula = formula_from_species(conn.value(), row_id);
  auto commit = tx.commit();
  // A failed commit reports with the same "insert tkv: " prefix as the property insert.
  if (!commit.ok()) return Err("insert tkv: " + commit.error());
  return SaveStructureResult{row_id, std::move(formula)};
}

// A blob or NULL column of the current row, as the bytes SQLite holds (valid until the next step).
sqlite::SqlResult<std::string_view> blob_column(sqlite::Statement& st, int i) {
  // NULL gives an empty view, the same as an empty blob; any other non-blob type fails with the
  // error get<Blob> gives for that column. The view points into the statement's current row, so it
  // ends at the next step or reset.
  auto* raw = st.raw();
  const int type = sqlite3_column_type(raw, i);
  if (type == SQLITE_NULL) return std::string_view();
  if (type != SQLITE_BLOB) return Err(st.get<sqlite::Blob>(i).error());
  const void* p = sqlite3_column_blob(raw, i);
  const int n = sqlite3_column_bytes(raw, i);
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------- save and load

Result<SaveStructureResult, std::string> db_save_structure(DbState& state, const Json& structure,
                                                           const std::string& name,
                                                           const std::optional<std::string>& project_id) {
  // The two save commands differ only in how the structure is parsed into a StructureRow; a parse
  // error is returned unchanged before the database is touched.
  auto row = structure_row_from_value(structure);
  if (!row.ok()) return Err(std::move(row).error());
  return insert_structure(state, row.value(), name, project_id);
}

Result<SaveStructureResult, std::string> db_save_structure_text(DbState& state, std::string_view structure,
                                                                const std::string& name,
                                                                const std::optional<std::string>& project_id) {
  auto row = structure_row_from_text(structure);
  if (!row.ok()) return Err(std::move(row).error());
  return insert_structure(state, row.value(), name, project_id);
}

// The connection and statement move into the reply before any column is read, so the views kept in
// reply.row_ point into memory the reply owns; st_ must not step or reset while they are used.
Result<StructureReply, std::string> open_result_structure(DbState& state, int64_t row_id, size_t max_reply_bytes) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  StructureReply reply;
  reply.conn_ = std::move(conn).value();
  auto st = reply.conn_.prepare("SELECT numbers, positions, cell, pbc, energy FROM systems WHERE id = ?1");
  if (!st.ok()) return Err("query: " + st.error());
  reply.st_ = std::move(st).value();
  auto bound = reply.st_.bind_all(row_id);
  if (!bound.ok()) return Err("query: " + bound.error());
  auto more = reply.st_.step();
  if (!more.ok()) return Err("query: " + more.error());
  if (!more.value()) return Err("query: " + std::string(sqlite::kNoRowsText));
  // The blobs are read where SQLite holds them, and the reply written from them. The atoms are
  // counted first: a row whose text could pass the bound is refused before more is read.
  StoredStructure& row = reply.row_;
  auto numbers = blob_column(reply.st_, 0);
  if (!numbers.ok()) return Err("query: " + numbers.error());
  // Each atomic number takes 4 bytes, so a 4000-byte numbers blob means 1000 atoms; the bound for
  // that count is checked before positions or cell are read.
  const size_t atoms = numbers->size() / 4;
  if (const size_t most = structure_reply_bound(atoms); most > max_reply_bytes)
    return Err(fmt::format("Structure row {} is too large to load: its {} atoms could take up to {} bytes of text, "
                           "more than {} bytes, the most one loaded structure may take",
                           row_id, atoms, most, max_reply_bytes));
  auto positions = blob_column(reply.st_, 1);
  auto cell = blob_column(reply.st_, 2);
  auto pbc = reply.st_.get<int32_t>(3);
  auto energy = reply.st_.get<std::optional<double>>(4);
  // The remaining reads are checked in column order only after all of them are made.
  for (auto* e : {&numbers, &positions, &cell})
    if (!e->ok()) return Err("query: " + e->error());
  if (!pbc.ok()) return Err("query: " + pbc.error());
  if (!energy.ok()) return Err("query: " + energy.error());
  row.numbers = numbers.value();
  row.positions = positions.value();
  row.cell = cell.value();
  row.pbc = pbc.value();
  row.energy = energy.value();
  return reply;
}

Result<std::string, std::string> db_get_result_structure(DbState& state, int64_t row_id, size_t max_reply_bytes) {
  // The text is written while reply still holds its statement, so the blob views stay valid for
  // the whole write.
  auto reply = open_result_structure(state, row_id, max_reply_bytes);
  if (!reply.ok()) return Err(std::move(reply).error());
  return reply->text();
}

// ---------------------------------------------------------------- result commands

Result<ResultsResponse, std::string> db_query_results(DbState& state, const std::string& workflow_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // DISTINCT lists a row once even when several of its workflow_id properties name this workflow.
  auto ids = read_list<int64_t>(conn.value(),
                                "SELECT DISTINCT id FROM text_key_values WHERE key = 'workflow_id' AND value = ?1",
                                [](Statement& st) { return st.get<int64_t>(0); }, workflow_id);
  if (!ids.ok()) return Err(std::move(ids).error());
  ResultsResponse out;
  auto numbers = conn->prepare("SELECT id, natoms, energy FROM systems WHERE id = ?1");
  if (!numbers.ok()) return out;  // every row would be left out
  StructureRowReader reader(conn.value());
  for (int64_t id : ids.value()) {
    auto& st = numbers.value();
    // One statement serves every id: reset clears the last step before the new binding.
    st.reset();
    if (!st.bind(1, id).ok()) continue;
    auto more = st.step();
    // Ids whose systems row is gone, or whose id, natoms or energy can't be read, are skipped
    // without an error.
    if (!more.ok() || !more.value()) continue;
    auto rid = st.get<int64_t>(0);
    auto natoms = st.get<int64_t>(1);
    auto energy = st.get<std::optional<double>>(2);
    if (!rid.ok() || !natoms.ok() || !energy.ok()) continue;
    ResultRow r;
    r.id = rid.value();
    r.natoms = natoms.value();
    r.energy = energy.value();
    r.formula = reader.formula(id);
    r.label = reader.text_kv(id, "label");
    r.workflow_id = reader.text_kv(id, "workflow_id");
    r.step_id = reader.text_kv(id, "step_id");
    r.node_type = reader.text_kv(id, "node_type");
    out.results.push_back(std::move(r));
  }
  return out;
}

Result<LabelResult, std::string> db_update_result_label(DbState& state, int64_t row_id, const std::string& label) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // Both tables change together or not at all: our list reads text_key_values, ASE reads
  // key_value_pairs.
  WriteTransaction tx(conn.value());
  auto begin = tx.begin();
  if (!begin.ok()) return Err("update: " + begin.error());
  // When a label property exists it is updated in place; otherwise one is inserted with a keys
  // row, where INSERT OR IGNORE keeps an existing keys row and a failure is ignored.
  auto current = conn->query_row<std::string>(
      "SELECT value FROM text_key_values WHERE id = ?1 AND key = 'label'",
      [](Statement& st) { return st.get<std::string>(0); }, row_id);
  if (current.ok()) {
    auto r = conn->execute("UPDATE text_key_values SET value = ?1 WHERE id = ?2 AND key = 'label'", label, row_id);
    if (!r.ok()) return Err("update: " + r.error());
  } else {
    auto r = conn->execute("INSERT INTO text_key_values (key, value, id) VALUES ('label', ?1, ?2)", label, row_id);
    if (!r.ok()) return Err("insert: " + r.error());
    (void)conn->execute("INSERT OR IGNORE INTO keys (key, id) VALUES ('label', ?1)", row_id);
  }
  auto sys = update_systems_property(conn.value(), row_id, "label", label);
  if (!sys.ok()) return Err("update: " + sys.error());
  auto commit = tx.commit();
  if (!commit.ok()) return Err("update: " + commit.error());
  return LabelResult{label, row_id};
}

Result<MoveOrCopyResult, std::string> db_move_or_copy_result(DbState& state, int64_t row_id,
                                                             const std::string& project_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  // node_type is read before the transaction begins and decides the branch: a user save is moved
  // by changing its workflow_id, and any other row is copied into a new user save while the
  // original stays where it is.
  bool move = get_text_kv(conn.value(), row_id, "node_type") == "user_save";
  WriteTransaction tx(conn.value());
  auto begin = tx.begin();
  // The error prefix names the branch: "update: " for a move, "read src: " for a copy.
  if (!begin.ok()) return Err((move ? "update: " : "read src: ") + begin.error());
  if (move) {
    auto owner = conn->query_row<std::string>(
        "SELECT value FROM text_key_values WHERE id = ?1 AND key = 'workflow_id'",
        [](Statement& st) { return st.get<std::string>(0); }, row_id);
    // A user save without a workflow_id property is still reported as moved, with nothing written.
    if (owner.ok()) {
      auto r = conn->execute("UPDATE text_key_values SET value = ?1 WHERE id = ?2 AND key = 'workflow_id'", project_id,
                             row_id);
      if (!r.ok()) return Err("update: " + r.error());
      auto sys = update_systems_property(conn.value(), row_id, "workflow_id", project_id);
      if (!sys.ok()) return Err("update: " + sys.error());
      auto commit = tx.commit();
      if (!commit.ok()) return Err("update: " + commit.error());
    }
    return MoveOrCopyResult{row_id, project_id, "moved"};
  }

  // Values keep their stored types (older files hold text in `data`, for instance); only the
  // two required columns are checked.
  auto src = conn->query_row<std::vector<Value>>(
      "SELECT numbers, positions, cell, pbc, energy, free_energy, natoms, volume, mass, charge,\n"
      "                unique_id, calculator, calculator_parameters, forces, stress, data, constraints\n"
      "         FROM systems WHERE id = ?1",
      [](Statement& st) -> sqlite::SqlResult<std::vector<Value>> {
        auto pbc = st.get<int32_t>(3);
        if (!pbc.ok()) return Err(pbc.error());
        auto natoms = st.get<int64_t>(6);
        if (!natoms.ok()) return Err(natoms.error());
        std::vector<Value> v;
        for (int i = 0; i < 17; ++i) v.push_back(st.get<Value>(i).value());
        return v;
      },
      row_id);
  if (!src.ok()) return Err("read src: " + src.error());
  const auto& v = src.value();
  std::string label = get_text_kv(conn.value(), row_id, "label");
  // A NULL data column becomes kEmptyData; any other value, text included, is copied as it is.
  Value data = std::holds_alternative<sqlite::Null>(v[15]) ? Value{kEmptyData} : v[15];
  double now_t = row_time_now();
  // v[10], the source's unique_id, is left out: the copy gets a new one, new ctime and mtime, and
  // key_value_pairs rebuilt for the target project with the source's label.
  auto ins = conn->execute(
      "INSERT INTO systems (unique_id, ctime, mtime, numbers, positions, cell, pbc,\n"
      "         energy, free_energy, natoms, volume, mass, charge, calculator, calculator_parameters,\n"
      "         forces, stress, data, constraints, key_value_pairs)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
      uuid_v4_simple(), now_t, now_t, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[11], v[12], v[13],
      v[14], data, v[16], key_value_pairs(project_id, label));
  if (!ins.ok()) return Err("insert copy: " + ins.error());
  int64_t new_id = conn->last_insert_rowid();
  // A copy is made whole or not at all: a copy without its species or properties would be
  // listed with a wrong formula or under no project.
  auto species = conn->execute("INSERT INTO species (Z, n, id) SELECT Z, n, ?1 FROM species WHERE id = ?2", new_id,
                               row_id);
  if (!species.ok()) return Err("insert copy: " + species.error());
  // The same four properties insert_structure writes, so the copy is listed as a user save of the
  // target project and is moved, not copied, next time.
  const std::pair<const char*, std::string> props[] = {
      {"workflow_id", project_id}, {"step_id", "__saved__"}, {"node_type", "user_save"}, {"label", label}};
  for (const auto& [key, value] : props) {
    auto r = conn->execute("INSERT INTO text_key_values (key, value, id) VALUES (?1, ?2, ?3)", key, value, new_id);
    if (!r.ok()) return Err("insert copy: " + r.error());
    (void)conn->execute("INSERT OR IGNORE INTO keys (key, id) VALUES (?1, ?2)", key, new_id);
  }
  auto commit = tx.commit();
  if (!commit.ok()) return Err("insert copy: " + commit.error());
  return MoveOrCopyResult{new_id, project_id, "copied"};
}

Result<void, std::string> db_delete_result(DbState& state, int64_t row_id) {
  auto conn = get_conn(state);
  if (!conn.ok()) return Err(std::move(conn).error());
  WriteTransaction tx(conn.value());
  auto begin = tx.begin();
  if (!begin.ok()) return Err("delete: " + begin.error());
  // Side tables and any external tables are cleared before the systems row, so no referring row is
  // left behind; their errors are ignored, and only the systems delete or the commit can fail the
  // call.
  for (const char* sql : {"DELETE FROM text_key_values WHERE id = ?1", "DELETE FROM number_key_values WHERE id = ?1",
                          "DELETE FROM keys WHERE id = ?1", "DELETE FROM species WHERE id = ?1"})
    (void)conn->execute(sql, row_id);
  for (const auto& [table, column] : external_row_tables(conn.value()))
    (void)conn->execute("DELETE FROM " + quote_identifier(table) + " WHERE " + quote_identifier(column) + " = ?1",
                        row_id);
  auto r = conn->execute("DELETE FROM systems WHERE id = ?1", row_id);
  if (!r.ok()) return Err("delete: " + r.error());
  auto commit = tx.commit();
  if (!commit.ok()) return Err("delete: " + commit.error());
  return {};
}

}  // namespace vemro::db
