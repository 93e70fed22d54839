// The default-database rules, each checked in a fresh vemro-cli process with its own
// environment, working folder and (for the rule beside the program) its own copy of the program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// A vemro-cli child that takes one request at a time and answers it before the next is written,
// so that the test can change files between two commands.
class CliSession {
 public:
  explicit CliSession(const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(kCli.c_str(), kCli.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~CliSession() { finish(); }
  Json call(const std::string& request) {
    std::fputs((request + "\n").c_str(), to_);
    std::fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from_);
    std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "null";
    free(buf);
    return Json::parse(line);
  }
  // Ends the input and waits for the process (its shut-down runs).
  int finish() {
    if (pid_ < 0) return status_;
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string project_names(const Json& reply) {
  std::string names;
  for (const auto& p : reply["value"]) names += p["name"].get<std::string>() + ";";
  return names;
}

// The database file is replaced by another program between two commands: the second command
// works on the new file. At the end of its input the process closes its connections, which
// checkpoints the write-ahead log into the file.
TEST(DbKeptConnections, AFileReplacedBetweenTwoCommandsIsReopened) {
  TempDir t;
  std::string path = t.file("p.db");
  CliSession cli({{"HOME", t.path()}, {"VEMRO_DB_PATH", path}});
  Json made = cli.call(R"({"id":1,"cmd":"db_create_project","args":{"name":"first"}})");
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  EXPECT_EQ(project_names(cli.call(R"({"id":2,"cmd":"db_list_projects","args":{}})")), "first;");

  // Another file with other projects, renamed over ours.
  dbtest::write_file(t.file("other/.keep"), "");
  CliSession other({{"HOME", t.path()}, {"VEMRO_DB_PATH", t.file("other/p.db")}});
  ASSERT_TRUE(other.call(R"({"id":1,"cmd":"db_create_project","args":{"name":"second"}})")["ok"].get<bool>());
  ASSERT_EQ(other.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(t.file("other/p.db-wal")));
  std::filesystem::rename(t.file("other/p.db"), path);

  EXPECT_EQ(project_names(cli.call(R"({"id":3,"cmd":"db_list_projects","args":{}})")), "second;");
  ASSERT_TRUE(cli.call(R"({"id":4,"cmd":"db_create_project","args":{"name":"third"}})")["ok"].get<bool>());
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
