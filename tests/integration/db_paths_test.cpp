// The default-database rules, each checked in a fresh vemro-cli process with its own
// environment, working folder and (for the rule beside the program) its own copy of the program.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace vemro
