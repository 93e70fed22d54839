// The project database file replaced by another program while one vemro-cli answers a stream of
// saves: the old file keeps every save acknowledged into it, the moved-in file keeps its own
// rows and gets the saves after the move, both files are intact, and nothing crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/sqlite.hpp"
#include "db_test_support.hpp"
#include "storage/vemro_store.hpp"

namespace vemro {
namespace {

using dbtest::TempDir;

// A structure of 400 atoms: about 4 pages of log per save, so that the log passes the
// background checkpoint's size within the first 300 saves and passes are pending around the move.
Json big_structure() {
  Json sites = Json::array();
  for (int i = 0; i < 400; ++i) {
    double x = (i % 8) * 1.5, y = (i / 8 % 8) * 1.5, z = (i / 64) * 1.5 + 0.001 * i;
    sites.push_back({{"species", Json::array({{{"element", i % 3 ? "O" : "Si"}, {"occu", 1}}})}, {"xyz", {x, y, z}}});
  }
  return {{"lattice", {{"matrix", {{12.0, 0, 0}, {0, 12.0, 0}, {0, 0, 12.0}}}}}, {"sites", sites}};
}

std::string save_line(int id, const std::string& name, const Json& structure) {
  return to_json_text(test::request(id, "db_save_structure", {{"structure", structure}, {"name", name}, {"projectId", "P"}}));
}

// The saved labels of a file, each with the row count, and its integrity check.
struct FileRows {
  std::map<std::string, int> labels;
  std::string integrity;
};

FileRows rows_of(const std::string& path) {
  FileRows out;
  auto c = db::sqlite::Connection::open(path, db::sqlite::OpenMode::ReadOnly);
  if (!c.ok()) {
    out.integrity = "open: " + c.error();
    return out;
  }
  auto st = c->prepare("SELECT value FROM text_key_values WHERE key = 'label'").value();
  while (st.step().value()) out.labels[st.get<std::string>(0).value()]++;
  out.integrity = c->query_row<std::string>("PRAGMA integrity_check", [](db::sqlite::Statement& s) {
                     return s.get<std::string>(0);
                   }).value_or("(failed)");
  return out;
}

// Saves rows `first` to `last` after the move (each answered ok) and ends the session.
void save_after_move(test::CliSession& cli, int first, int last, const Json& structure) {
  for (int i = first; i <= last; ++i) {
    std::string reply = cli.call(save_line(i, "s-" + std::to_string(i), structure));
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply.substr(0, 300);
  }
  ASSERT_EQ(cli.finish(), 0);
}

// The rows of the old file (through its second link) and of the file now at the path; both must
// be intact.
std::pair<FileRows, FileRows> old_and_new(const TempDir& t, const std::string& path) {
  std::pair<FileRows, FileRows> rows{rows_of(t.file("old-link.db")), rows_of(path)};
  EXPECT_EQ(rows.first.integrity, "ok");
  EXPECT_EQ(rows.second.integrity, "ok");
  return rows;
}

// Whether the database at `path` has no log, or an empty one.
bool log_empty(const std::string& path) {
  struct stat st;
  return ::stat((path + "-wal").c_str(), &st) != 0 || st.st_size == 0;
}

// The other file: five rows of its own ("other-0" to "other-4"), written and closed by another
// process.
void make_other(const TempDir& t, const std::string& other, const Json& structure) {
  test::CliSession maker({{"HOME", t.path()}, {"VEMRO_DB_PATH", other}});
  for (int i = 0; i < 5; ++i)
    ASSERT_NE(maker.call(save_line(i, "other-" + std::to_string(i), structure)).find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(maker.finish(), 0);
}

TEST(DbReplacedFile, MovedOverWhileSavesAreAnswered) {
  const Json structure = big_structure();
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir t;
    const std::string path = t.file("project.db"), other = t.file("other.db");
    ASSERT_NO_FATAL_FAILURE(make_other(t, other, structure));

    test::CliSession cli({{"HOME", t.path()}, {"VEMRO_DB_PATH", path}});
    const int streamed = 300, moved_after = 120 + 60 * trial;
    std::thread writer([&] {
      for (int i = 1; i <= streamed; ++i) cli.send(save_line(i, "s-" + std::to_string(i), structure));
    });
    std::map<int, bool> acked;  // by save number: acknowledged or refused
    for (int n = 1; n <= streamed; ++n) {
      Json reply = Json::parse(cli.read_line());
      acked[reply["id"].get<int>()] = reply["ok"].get<bool>();
      if (!reply["ok"].get<bool>()) {
        EXPECT_NE(reply["error"].get<std::string>().find("was replaced or removed"), std::string::npos) << reply;
      }
      if (n == moved_after) {
        ASSERT_EQ(::link(path.c_str(), t.file("old-link.db").c_str()), 0);
        ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
      }
    }
    writer.join();
    // The saves asked for after the move go into the moved-in file.
    ASSERT_NO_FATAL_FAILURE(save_after_move(cli, streamed + 1, streamed + 20, structure));
    auto [old_rows, new_rows] = old_and_new(t, path);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(new_rows.labels["other-" + std::to_string(i)], 1);
      EXPECT_EQ(old_rows.labels.count("other-" + std::to_string(i)), 0u);
    }
    int last_old = 0, first_new = streamed + 1, refused = 0;
    for (const auto& [i, ok] : acked) {
      const std::string label = "s-" + std::to_string(i);
      const int in_old = old_rows.labels.count(label) ? old_rows.labels[label] : 0;
      const int in_new = new_rows.labels.count(label) ? new_rows.labels[label] : 0;
      if (!ok) {
        ++refused;
        EXPECT_EQ(in_old + in_new, 0) << label << " was refused but stored";
        continue;
      }
      EXPECT_EQ(in_old + in_new, 1) << label << " acknowledged: in the old file " << in_old << ", in the new " << in_new;
      if (i <= moved_after) {
        EXPECT_EQ(in_old, 1) << label << " was answered before the move";
      }
      if (in_old) last_old = std::max(last_old, i);
      if (in_new) first_new = std::min(first_new, i);
    }
    EXPECT_LT(last_old, first_new);  // one switch, never back
    EXPECT_LE(refused, 2);
    for (int i = streamed + 1; i <= streamed + 20; ++i) EXPECT_EQ(new_rows.labels["s-" + std::to_string(i)], 1);
  }
}

// A project that took 50 saves through one vemro-cli and is quiet since (its log emptied by
// Vemro), and another file beside it with five rows of its own, to be moved over the project.
struct QuietProjectAndAnother {
  QuietProjectAndAnother() {
    make_other(t, other, structure);
    cli.emplace(std::map<std::string, std::string>{{"HOME", t.path()}, {"VEMRO_DB_PATH", path}});
    for (int i = 1; i <= 50; ++i)
      EXPECT_NE(cli->call(save_line(i, "s-" + std::to_string(i), structure)).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(dbtest::wait_for([&] { return log_empty(path); }));
  }
  // The project kept through a second link, the other file moved over its name.
  void move_other_over() {
    ASSERT_EQ(::link(path.c_str(), t.file("old-link.db").c_str()), 0);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  }
  // 20 more saves: they go into the moved-in file, which keeps its own five rows; the old file
  // keeps the 50 saves and `also_old` (labels of rows another program wrote into it).
  void save_and_check(const std::vector<std::string>& also_old = {}) {
    ASSERT_NO_FATAL_FAILURE(save_after_move(*cli, 51, 70, structure));
    auto [old_rows, new_rows] = old_and_new(t, path);
    EXPECT_EQ(old_rows.labels.size(), 50u + also_old.size());
    for (const auto& label : also_old) EXPECT_EQ(old_rows.labels[label], 1) << label;
    EXPECT_EQ(new_rows.labels.size(), 25u);
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(old_rows.labels["s-" + std::to_string(i)], 1) << i;
    for (int i = 51; i <= 70; ++i) EXPECT_EQ(new_rows.labels["s-" + std::to_string(i)], 1) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(new_rows.labels["other-" + std::to_string(i)], 1) << i;
  }

  const Json structure = big_structure();
  TempDir t;
  const std::string path = t.file("project.db"), other = t.file("other.db");
  std::optional<test::CliSession> cli;  // started once the other file is made
};

// A file moved over the project a moment after the last save, then read by another program
// (SQLite's shell, ASE), then saved into again: once Vemro has been quiet for a moment its log is
// empty, so the reader sees the moved-in file's own rows and writes nothing of the old file into
// it; the old file (through a second link) keeps all 50 saves, the moved-in file its 5 rows and
// the 20 saves after the move.
TEST(DbReplacedFile, MovedOverOnceQuietThenReadByAnotherProgram) {
  const std::pair<const char*, std::vector<std::string>> readers[] = {
      {"sqlite3", {"/usr/bin/sqlite3", "", "SELECT COUNT(*) FROM systems"}},
      {"ase", {"/usr/bin/python3", "-c", "import sys\nfrom ase.db import connect\nprint(connect(sys.argv[1]).count())", ""}},
  };
  for (const auto& [reader, argv] : readers) {
    SCOPED_TRACE(reader);
    QuietProjectAndAnother p;
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_NO_FATAL_FAILURE(p.move_other_over());
    std::vector<std::string> read = argv;
    (read[1].empty() ? read[1] : read.back()) = p.path;
    auto seen = dbtest::run_process(read);
    EXPECT_EQ(seen.out, "5\n") << seen.err;
    p.save_and_check();
  }
}

// Another program writes once after Vemro's last save, between Vemro's own emptying of the log
// and the close of its connections: Vemro empties that log too before it lets go of the file, so
// that the file moved over the project later and read by the sqlite3 program meets no log. The
// old file keeps Vemro's 50 saves and the other program's row, the moved-in file its own rows
// and the saves after the move.
TEST(DbReplacedFile, AnotherProgramsLastWriteIsEmptiedBeforeAFileIsMovedOver) {
  QuietProjectAndAnother p;
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto py = dbtest::run_python(
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
      "c.execute(\"INSERT INTO text_key_values (key, value, id) VALUES ('label', 'python', 0)\")\n"
      "c.commit()\n"
      "c.close()\n",
      {p.path});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  ASSERT_TRUE(dbtest::wait_for([&] { return log_empty(p.path) && !dbtest::holds_descriptor(p.cli->pid(), p.path); },
                               std::chrono::seconds(20)));
  ASSERT_NO_FATAL_FAILURE(p.move_other_over());
  auto seen = dbtest::run_process({"/usr/bin/sqlite3", p.path, "SELECT COUNT(*) FROM systems"});
  EXPECT_EQ(seen.out, "5\n") << seen.err;
  p.save_and_check({"python"});
}

// A workflow run's store has the file open when another file is moved over it: the store's next
// save is refused (which ends the run), the commands wait for the store to close and then work on
// the new file, and the old file keeps what the store saved before.
TEST(DbReplacedFile, ARunStoreOnTheReplacedFileStopsWritingAndHandsTheNameOver) {
  TempDir t;
  const std::string path = t.file("project.db");
  db::DbState state;
  state.current_path.lock().value().get() = path;
  {
    auto c = db::get_conn(state).value();
    ASSERT_TRUE(c.exec("INSERT INTO workflows (id, name, graph_json, created_at, updated_at) VALUES ('wf', 'w', '{}', "
                       "'t', 't'); INSERT INTO workflow_steps (id, workflow_id, node_type) VALUES ('a', 'wf', 'relax')")
                    .ok());
  }
  auto store = VemroStateStore::open(path).value();
  GraphRun run;
  run.id = "run-1";
  run.template_id = "wf";
  run.status = GraphRunStatus::Running;
  run.node_runs.push_back(NodeRun::fresh("a"));
  ASSERT_TRUE(store->save_graph_run(run).ok());

  ASSERT_EQ(::link(path.c_str(), t.file("old-link.db").c_str()), 0);
  {
    auto other = db::sqlite::Connection::open(t.file("other.db")).value();
    ASSERT_TRUE(db::ensure_tables(other).ok());
    ASSERT_TRUE(other.exec("INSERT INTO information VALUES ('marker', 'other')").ok());
  }
  ASSERT_EQ(::rename(t.file("other.db").c_str(), path.c_str()), 0);

  run.status = GraphRunStatus::Failed;
  auto refused = store->save_graph_run(run);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("was replaced or removed while open; the change was not written"),
            std::string::npos)
      << refused.error().to_string();

  db::sqlite::set_replaced_file_wait(std::chrono::milliseconds(50));
  auto early = db::get_conn(state);
  db::sqlite::set_replaced_file_wait(std::chrono::milliseconds(5000));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().rfind("sqlite open: database file ", 0), 0u) << early.error();

  store.reset();
  auto conn = db::get_conn(state);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto text = [](db::sqlite::Connection& c, const char* sql) {
    return c.query_row<std::string>(sql, [](db::sqlite::Statement& s) { return s.get<std::string>(0); })
        .value_or("(none)");
  };
  EXPECT_EQ(text(conn.value(), "SELECT value FROM information WHERE name = 'marker'"), "other");
  EXPECT_EQ(text(conn.value(), "SELECT COUNT(*) || '' FROM workflows"), "0");
  auto old = db::sqlite::Connection::open(t.file("old-link.db"), db::sqlite::OpenMode::ReadOnly).value();
  EXPECT_EQ(text(old, "SELECT nexo_run_id || ' ' || status FROM workflows WHERE id = 'wf'"), "run-1 running");
  EXPECT_EQ(text(old, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vemro
