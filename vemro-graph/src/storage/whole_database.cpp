#include "storage/whole_database.hpp"

#include <sqlite3.h>

#include "storage/sqlite.hpp"

namespace vemro::db::sqlite {

Result<void, std::string> make_whole(const std::string& path) {
  auto conn = Connection::open(path, OpenMode::ReadWrite);
  if (!conn.ok()) return Err(std::move(conn).error());
  // A program that is committing holds the file a moment: waited for, as a save waits.
  if (auto wait = conn->exec("PRAGMA busy_timeout=5000"); !wait.ok()) return Err(std::move(wait).error());
  // A file the process may only read is opened for reading without a word: nothing could be written.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) return Err(std::string("attempt to write a readonly database"));
  // Asking the mode reads the file: that first read plays a hot journal back and finds the log.
  auto mode = conn->query_row<std::string>("PRAGMA main.journal_mode",
                                           [](Statement& st) { return st.get<std::string>(0); });
  if (!mode.ok()) return Err(std::move(mode).error());
  if (mode.value() == "wal") {
    // Every frame written into the file and the log cut to nothing; a program that reads or
    // writes it meanwhile makes the checkpoint stop short ("busy").
    auto busy = conn->query_row<int64_t>("PRAGMA main.wal_checkpoint(TRUNCATE)",
                                         [](Statement& st) { return st.get<int64_t>(0); });
    if (!busy.ok()) return Err(std::move(busy).error());
    if (busy.value() != 0) return Err(std::string("database is locked"));
  }
  conn->close();
  return {};
}

}  // namespace vemro::db::sqlite
