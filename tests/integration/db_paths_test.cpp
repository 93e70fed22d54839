// The default-database rules, each checked in a fresh vemro-cli process with its own
// environment, working folder and (for the rule beside the program) its own copy of the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

using dbtest::ProcOptions;
using dbtest::TempDir;

const std::string kCli = std::string(VEMRO_BINARY_DIR) + "/tools/vemro-cli";

// The path that db_get_current answers in a child process.
std::string current_in_child(const ProcOptions& opt, const std::string& exe = kCli) {
  ProcOptions o = opt;
  o.input = R"({"id":1,"cmd":"db_get_current","args":{}})"
            "\n";
  auto r = dbtest::run_process({exe}, o);
  auto lines = dbtest::reply_lines(r.out);
  if (lines.size() != 1) return "no reply: " + r.err;
  auto v = Json::parse(lines[0]);
  if (!v["ok"].get<bool>()) return "error: " + v["error"].get<std::string>();
  return v["value"]["path"].get<std::string>();
}

TEST(DbDefaultPath, RulesInOrder) {
  TempDir t;
  std::filesystem::create_directories(t.file("proj/sub/deeper"));
  std::filesystem::create_directories(t.file("home"));
  std::filesystem::create_directories(t.file("elsewhere"));
  dbtest::write_file(t.file("proj/package.json"), "{}");
  dbtest::write_file(t.file("remembered.db"), "");
  dbtest::write_file(t.file("home/.vemro/last_db.txt"), "  " + t.file("remembered.db") + "\n");

  ProcOptions in_project;
  in_project.cwd = t.file("proj/sub/deeper");
  in_project.env = {{"HOME", t.file("home")}, {"VEMRO_DB_PATH", std::nullopt}};

  // 1. The environment wins, trimmed, whether or not the file exists; white space alone is ignored.
  ProcOptions env = in_project;
  env.env["VEMRO_DB_PATH"] = " \t" + t.file("nowhere/x.db") + " \n";
  EXPECT_EQ(current_in_child(env), t.file("nowhere/x.db"));
  env.env["VEMRO_DB_PATH"] = " \t\n";
  EXPECT_EQ(current_in_child(env), t.file("remembered.db"));

  // 2. The remembered path, while its file exists, wins over the project folder.
  EXPECT_EQ(current_in_child(in_project), t.file("remembered.db"));
  std::filesystem::remove(t.file("remembered.db"));

  // 3. The nearest folder above that holds package.json.
  EXPECT_EQ(current_in_child(in_project), t.file("proj/server/data/vemro_results.db"));

  // 4. Beside the program, when that database exists.
  std::filesystem::create_directories(t.file("bin/server/data"));
  std::filesystem::copy_file(kCli, t.file("bin/vemro-cli"));
  ProcOptions outside = in_project;
  outside.cwd = t.file("elsewhere");
  EXPECT_EQ(current_in_child(outside, t.file("bin/vemro-cli")), t.file("home/.vemro/data/vemro_results.db"));
  dbtest::write_file(t.file("bin/server/data/vemro_results.db"), "");
  EXPECT_EQ(current_in_child(outside, t.file("bin/vemro-cli")), t.file("bin/server/data/vemro_results.db"));

  // 5 and 6. The per-user database, and without HOME the relative path.
  EXPECT_EQ(current_in_child(outside), t.file("home/.vemro/data/vemro_results.db"));
  outside.env["HOME"] = std::nullopt;
  EXPECT_EQ(current_in_child(outside), "server/data/vemro_results.db");
  // Nothing was created by asking.
  EXPECT_FALSE(std::filesystem::exists(t.file("proj/server")));
  EXPECT_FALSE(std::filesystem::exists(t.file("home/.vemro/data")));
}

TEST(DbDefaultPath, CommandsCreateTheProjectFolderDatabaseAndRememberChoices) {
  TempDir t;
  std::filesystem::create_directories(t.file("proj/sub"));
  std::filesystem::create_directories(t.file("home"));
  dbtest::write_file(t.file("proj/package.json"), "{}");
  ProcOptions o;
  o.cwd = t.file("proj/sub");
  o.env = {{"HOME", t.file("home")}, {"VEMRO_DB_PATH", std::nullopt}};
  o.input = R"({"id":1,"cmd":"db_list_workflows","args":{}})"
            "\n"
            R"({"id":2,"cmd":"db_new","args":{"path":")" +
            t.file("chosen") + R"("}})" + "\n";
  auto r = dbtest::run_process({kCli}, o);
  auto lines = dbtest::reply_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  EXPECT_EQ(lines[0], R"({"id":1,"ok":true,"value":[]})");
  EXPECT_TRUE(std::filesystem::exists(t.file("proj/server/data/vemro_results.db")));
  EXPECT_EQ(dbtest::read_file(t.file("home/.vemro/last_db.txt")), t.file("chosen.db"));
  // The next launch starts from the remembered file.
  EXPECT_EQ(current_in_child(o), t.file("chosen.db"));
}

std::string project_names(const std::string& reply) {
  std::string names;
  Json parsed = Json::parse(reply);
  for (const auto& p : parsed["value"]) names += p["name"].get<std::string>() + ";";
  return names;
}

bool ok(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

// The database file is replaced by another program between two commands: the second command
// works on the new file. At the end of its input the process closes its connections, which
// checkpoints the write-ahead log into the file.
TEST(DbKeptConnections, AFileReplacedBetweenTwoCommandsIsReopened) {
  TempDir t;
  std::string path = t.file("p.db");
  test::CliSession cli({{"HOME", t.path()}, {"VEMRO_DB_PATH", path}});
  std::string made = cli.call(R"({"id":1,"cmd":"db_create_project","args":{"name":"first"}})");
  ASSERT_TRUE(ok(made)) << made;
  EXPECT_EQ(project_names(cli.call(R"({"id":2,"cmd":"db_list_projects","args":{}})")), "first;");

  // Another file with other projects, renamed over ours.
  test::CliSession other({{"HOME", t.path()}, {"VEMRO_DB_PATH", t.file("other/p.db")}});
  ASSERT_TRUE(ok(other.call(R"({"id":1,"cmd":"db_create_project","args":{"name":"second"}})")));
  ASSERT_EQ(other.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(t.file("other/p.db-wal")));
  std::filesystem::rename(t.file("other/p.db"), path);

  EXPECT_EQ(project_names(cli.call(R"({"id":3,"cmd":"db_list_projects","args":{}})")), "second;");
  ASSERT_TRUE(ok(cli.call(R"({"id":4,"cmd":"db_create_project","args":{"name":"third"}})")));
  ASSERT_EQ(cli.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  auto r = dbtest::run_python(R"(
import sqlite3, sys
print(";".join(sorted(n for (n,) in sqlite3.connect(sys.argv[1]).execute("SELECT name FROM projects"))))
)",
                              {path});
  EXPECT_EQ(r.out, "second;third\n") << r.err;
}

}  // namespace
}  // namespace vemro
