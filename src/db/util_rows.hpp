// How the project-database commands read rows: lists leave out rows that cannot be read and
// end quietly at a failing step; single reads report their failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vemro::db {

// The stepping half of read_list, for a statement that is already bound.
template <class T, class RowFn>
std::vector<T> read_rows(sqlite::Statement& st, RowFn&& row) {
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more.ok() || !more.value()) break;
    auto r = row(st);
    if (r.ok()) out.push_back(std::move(r).value());
  }
  return out;
}

// Prepares `sql` ("prepare: {}"), binds `values` as ?1, ?2, ... ("query: {}") and reads every
// row with row(Statement&) -> SqlResult<T>. A row that cannot be read is left out; a failing
// step ends the list with the rows read so far.
template <class T, class RowFn, class... A>
Result<std::vector<T>, std::string> read_list(sqlite::Connection& conn, std::string_view sql, RowFn&& row,
                                              const A&... values) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return Err("prepare: " + st.error());
  auto b = st->bind_all(values...);
  if (!b.ok()) return Err("query: " + b.error());
  return read_rows<T>(st.value(), row);
}

// Reads column `col` (a position or a name) of the current row of `st` as `type` into a new
// variable `var`, returning the column's error from the enclosing row reader.
#define VEMRO_DB_COL(var, type, col)                           \
  auto var##_r = st.get<type>(col);                            \
  if (!var##_r.ok()) return ::vemro::Err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

// The current UTC time as database rows keep it: RFC 3339 with "+00:00".
std::string db_time_now();

}  // namespace vemro::db
