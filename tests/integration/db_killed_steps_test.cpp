// vemro-cli killed (SIGKILL) at each step of its work on the project's folder: a structure save,
// a db_write_file over a file beside the project, a db_fs_copy of the open project, and the
// background emptying of the log. The child stops itself just before the chosen call (a
// preloaded library raises SIGSTOP there), so the kill lands exactly at that step. Afterwards
// the project opens in the sqlite3 program, intact, with every acknowledged row; the next
// vemro-cli start, doing the same once more, leaves nothing in the folder but the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

enum class Work { Save, WriteFile, CopyProject, EmptyLog };

struct Step {
  const char* name;
  Work work;
  const char* stop_at;  // "<call> <pattern> <n>", see stop_at_preload.c
};

Json structure() {
  Json sites = Json::array();
  for (int i = 0; i < 64; ++i)
    sites.push_back({{"species", Json::array({{{"element", i % 3 ? "O" : "Si"}, {"occu", 1}}})},
                     {"xyz", {(i % 4) * 2.4, (i / 4 % 4) * 2.4, (i / 16) * 2.4}}});
  return {{"lattice", {{"matrix", {{9.6, 0, 0}, {0, 9.6, 0}, {0, 0, 9.6}}}}}, {"sites", sites}};
}

// Whether the process is stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
}

class DbKilledSteps : public ::testing::Test {
 protected:
  std::string line(int id, Work w) const {
    switch (w) {
      case Work::WriteFile:
        return to_json_text(test::request(id, "db_write_file", {{"path", notes}, {"content", "notes " + std::to_string(id)}}));
      case Work::CopyProject:
        return to_json_text(test::request(id, "db_fs_copy", {{"source", project}, {"destination", backup}}));
      default:
        return to_json_text(test::request(id, "db_save_structure", {{"structure", s}, {"name", "s-" + std::to_string(id)}, {"projectId", "P"}}));
    }
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home.path()}, {"VEMRO_DB_PATH", project}}; }
  static std::string sqlite3(const std::string& file, const std::string& sql) {
    auto r = dbtest::run_process({"/usr/bin/sqlite3", file, sql});
    return r.out + r.err;
  }

  const Json s = structure();
  dbtest::TempDir home, folder;
  const std::string project = folder.file("project.db"), notes = folder.file("notes.txt"),
                    backup = folder.file("backup.db"), armed = home.file("armed");
};

TEST_F(DbKilledSteps, AKillAtEachStepLeavesTheProjectWholeAndNothingTheNextStartKeeps) {
  const Step steps[] = {
      {"save: before the log's first frame", Work::Save, "pwrite64 */project.db-wal 1"},
      {"save: between the log's frames", Work::Save, "pwrite64 */project.db-wal 3"},
      {"save: committed, before the reply", Work::Save, "write pipe:* 1"},
      {"write: filling the new file", Work::WriteFile, "write *(deleted) 1"},
      {"write: before the new file's sync", Work::WriteFile, "fsync *(deleted) 1"},
      {"write: before the new file gets its own name", Work::WriteFile, "linkat *.tmp-* 1"},
      {"write: named, before it takes the file's", Work::WriteFile, "renameat *.tmp-* 1"},
      {"copy: the project's pages into the copy", Work::CopyProject, "pwrite64 *.tmp-* 1"},
      {"copy: the copy into the new file", Work::CopyProject, "copy_file_range *(deleted) 1"},
      {"copy: the new file before its sync", Work::CopyProject, "fsync *(deleted) 1"},
      {"copy: named, before it takes the file's", Work::CopyProject, "renameat *.tmp-* 1"},
      {"copy: done, before the copy's removal", Work::CopyProject, "unlink *.tmp-* 1"},
      {"emptying: copying the log into the file", Work::EmptyLog, "pwrite64 */project.db 1"},
      {"emptying: before the file's sync", Work::EmptyLog, "fdatasync */project.db 1"},
      {"emptying: before the log is cut", Work::EmptyLog, "ftruncate */project.db-wal 1"},
  };
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  const int acknowledged = 20;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& e : dbtest::entries(folder.path())) std::filesystem::remove(folder.file(e));
    std::filesystem::remove(armed);
    {
      auto with_stop = env();
      with_stop["LD_PRELOAD"] = std::string(VEMRO_BINARY_DIR) + "/tests/stop_at_preload.so";
      with_stop["VEMRO_STOP_AT"] = step.stop_at;
      with_stop["VEMRO_STOP_ARMED"] = armed;
      with_stop["ASAN_OPTIONS"] = asan;
      test::CliSession cli(with_stop);
      for (int i = 1; i <= acknowledged; ++i)
        ASSERT_NE(cli.call(line(i, Work::Save)).find("\"ok\":true"), std::string::npos);
      // The file the step replaces is there already (and this process has looked at the folder).
      if (step.work == Work::WriteFile || step.work == Work::CopyProject) {
        const std::string reply = cli.call(line(100, step.work));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
      }
      dbtest::write_file(armed, "");
      // The log's emptying comes by itself once the file is quiet.
      if (step.work != Work::EmptyLog) cli.send(line(101, step.work));
      ASSERT_TRUE(dbtest::wait_for([&] { return stopped(cli.pid()); }, std::chrono::seconds(10))) << "never reached " << step.stop_at;
      ASSERT_EQ(::kill(cli.pid(), SIGKILL), 0);
      cli.finish();
    }
    // The next start saves, does the same once more and ends.
    {
      test::CliSession cli(env());
      ASSERT_NE(cli.call(line(102, Work::Save)).find("\"ok\":true"), std::string::npos);
      if (step.work == Work::WriteFile || step.work == Work::CopyProject) {
        const std::string reply = cli.call(line(103, step.work));
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
      }
      ASSERT_EQ(cli.finish(), 0);
    }
    std::vector<std::string> files{"project.db"};
    if (step.work == Work::WriteFile) files = {"notes.txt", "project.db"};
    if (step.work == Work::CopyProject) files = {"backup.db", "project.db"};
    EXPECT_EQ(dbtest::entries(folder.path()), files);
    const std::string rows = sqlite3(project, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;");
    if (step.work == Work::Save)  // the killed save may or may not have been committed
      EXPECT_TRUE(rows == "ok\n21\n" || rows == "ok\n22\n") << rows;
    else
      EXPECT_EQ(rows, "ok\n21\n");
    if (step.work == Work::WriteFile) EXPECT_EQ(dbtest::read_file(notes), "notes 103");
    if (step.work == Work::CopyProject)
      EXPECT_EQ(sqlite3(backup, "PRAGMA integrity_check; SELECT COUNT(*) FROM systems;"), "ok\n21\n");
  }
}

}  // namespace
}  // namespace vemro
