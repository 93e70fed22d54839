// Commands that only read the project database, or fail before they have anything to store,
// leave the file as they found it: no file made, journal mode, tables and bytes unchanged.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/sqlite.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

using dbtest::TempDir;

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DbReadsLeaveFiles, RunStatusAndAFailedResume) {
  TempDir t;
  // A file of another program (no project tables), and a project database in rollback-journal
  // mode whose workflow never ran (no run store columns yet).
  {
    auto c = db::sqlite::Connection::open(t.file("other.db")).value();
    ASSERT_TRUE(c.exec("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('kept');").ok());
  }
  {
    auto c = db::sqlite::Connection::open(t.file("journal.db")).value();
    ASSERT_TRUE(db::ensure_tables(c).ok());
    ASSERT_TRUE(c.exec("INSERT INTO workflows (id, name, graph_json, created_at, updated_at) VALUES ('wf', 'w', "
                       "'{\"nodes\":[],\"edges\":[]}', 't', 't')")
                    .ok());
  }
  struct Case {
    std::string file, command, error;
  };
  const Case cases[] = {
      {"missing.db", "db_get_run_status", "sqlite: unable to open database file"},
      {"missing.db", "db_resume_workflow", "sqlite: unable to open database file"},
      {"other.db", "db_get_run_status", "workflow status: no such table: workflows"},
      {"other.db", "db_resume_workflow", "load run_id: no such table: workflows"},
      {"journal.db", "db_get_run_status", ""},
      {"journal.db", "db_resume_workflow", "load run_id: Invalid column type Null at index: 0, name: nexo_run_id"},
  };
  const auto before = files_in(t.path());
  const std::string other_bytes = dbtest::read_file(t.file("other.db"));
  const std::string journal_bytes = dbtest::read_file(t.file("journal.db"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " on " + c.file);
    test::CliOptions o;
    o.env = {{"HOME", t.path()}, {"VEMRO_DB_PATH", t.file(c.file)}};
    auto out = test::run_cli({test::request(1, c.command, {{"workflowId", "wf"}, {"configJson", "{}"}})}, o);
    auto reply = out.reply(1);
    ASSERT_TRUE(reply) << out.stderr_text;
    if (c.error.empty()) {
      EXPECT_TRUE((*reply)["ok"].get<bool>()) << *reply;
    } else {
      ASSERT_FALSE((*reply)["ok"].get<bool>());
      EXPECT_EQ((*reply)["error"].get<std::string>().rfind(c.error, 0), 0u) << *reply;
    }
    EXPECT_EQ(files_in(t.path()), before);
    EXPECT_TRUE(dbtest::read_file(t.file("other.db")) == other_bytes) << "other.db changed";
    EXPECT_TRUE(dbtest::read_file(t.file("journal.db")) == journal_bytes) << "journal.db changed";
  }
}

}  // namespace
}  // namespace vemro
