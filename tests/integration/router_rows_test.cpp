// Database-file, result and terminal commands through the router, as the page calls them:
// argument keys, record texts and errors exactly as the page sees them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "command_runner.hpp"
#include "core/base64.hpp"
#include "db/results.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

using namespace std::chrono_literals;

// A fresh folder, and the listed environment set for the test and restored at the end.
class RouterRows : public ::testing::Test, protected dbtest::TempHome {};

using R = std::pair<bool, std::string>;
// Turns an answer into an (ok, text) pair, so one EXPECT_EQ compares both and prints both on
// failure.
R answer(const test::CommandAnswer& a) { return {a.ok, a.text}; }

// The steps build on each other: the copy and rename make r/2.txt, the listing expects exactly the
// two files, and the delete then removes r with both of them.
TEST_F(RouterRows, FileCommands) {
  test::CommandRunner run;
  auto call = [&](const char* cmd, Json args) { return answer(run.call(cmd, args)); };
  const std::string f = at("r/one.txt");
  EXPECT_EQ(call("db_write_file", {{"path", f}, {"content", "hi"}}), R(true, R"({"path":")" + f + R"(","name":"one.txt"})"));
  EXPECT_EQ(call("db_read_file", {{"path", f}}),
            R(true, R"({"path":")" + f + R"(","name":"one.txt","content":"hi"})"));
  EXPECT_EQ(call("db_fs_copy", {{"source", f}, {"destination", at("r/two.txt")}}),
            R(true, R"({"success":true,"message":"Copied to )" + at("r/two.txt") + R"("})"));
  EXPECT_EQ(call("db_fs_rename", {{"oldPath", at("r/two.txt")}, {"newPath", at("r/2.txt")}}),
            R(true, R"({"success":true,"message":"Renamed to )" + at("r/2.txt") + R"("})"));
  // Items come back sorted by name: "2.txt" sorts before "one.txt" because digits sort before
  // letters.
  EXPECT_EQ(call("db_browse_files", {{"dir", at("r")}}),
            R(true, R"({"dir":")" + at("r") + R"(","parent":")" + root + R"(","items":[{"name":"2.txt","type":"file","path":")" +
                        at("r/2.txt") + R"("},{"name":"one.txt","type":"file","path":")" + f + R"("}]})"));
  // A null dir is read as absent and lists home. Home is a direct child of root here and holds
  // nothing, so items is empty.
  EXPECT_EQ(call("db_browse_directory", {{"dir", nullptr}}),
            R(true, R"({"dir":")" + home + R"(","parent":")" + root + R"(","items":[]})"));
  EXPECT_EQ(call("db_fs_move", {{"source", f}}),
            R(false, "invalid args `destination` for command `db_fs_move`: command db_fs_move missing required key "
                     "destination"));
  EXPECT_EQ(call("db_fs_delete", {{"path", 5}}),
            R(false, "invalid args `path` for command `db_fs_delete`: invalid type: integer `5`, expected a string"));
  // Deleting r and making it again leaves an empty directory at the same path. Reading that path
  // must then fail as a directory, not as a missing file.
  EXPECT_EQ(call("db_fs_delete", {{"path", at("r")}}), R(true, R"({"success":true,"message":"Deleted )" + at("r") + R"("})"));
  EXPECT_EQ(call("db_fs_mkdir", {{"path", at("r")}}), R(true, R"({"success":true,"message":"Created )" + at("r") + R"("})"));
  EXPECT_EQ(call("db_read_file", {{"path", at("r")}}), R(false, "read file: not a regular file"));
}

// The third call shows that argument checks run before the refusal: a missing path is reported
// instead of kExportRefusal.
TEST_F(RouterRows, ExportAndSerializeAlwaysRefuse) {
  test::CommandRunner run;
  auto error = [&](const char* cmd, const char* args) { return run.call(cmd, Json::parse(args)).text; };
  EXPECT_EQ(error("db_export_structure", R"({"structure":{},"path":"/x"})"), db::kExportRefusal);
  EXPECT_EQ(error("db_serialize_structure", R"({"structure":null,"format":"cif"})"), db::kSerializeRefusal);
  EXPECT_EQ(error("db_export_structure", R"({"structure":{}})"),
            "invalid args `path` for command `db_export_structure`: command db_export_structure missing required key "
            "path");
}

// The decoded output of one terminal, from the "pty-output" events received so far.
std::string pty_output(const std::vector<std::string>& payloads, uint32_t id) {
  // Joins the decoded data of every event for this id, in arrival order. A payload that is not
  // valid JSON or base64 throws from value() and fails the test.
  std::string out;
  for (const auto& p : payloads) {
    Json v = parse_json(p).value();
    if (v["id"].get<uint32_t>() == id) out += b64::decode(v["data"].get<std::string>()).value();
  }
  return out;
}

// Terminal ids count up: the six rejected calls take none, the failed spawn takes 1, so the first
// shell that starts gets id 2.
TEST_F(RouterRows, TerminalCommands) {
  // A quiet login shell: a plain prompt and nothing from the user's own profile.
  dbtest::write_file(home + "/.bash_profile", "PS1='$ '\nunset PROMPT_COMMAND\n");
  // A plain prompt and no colour or terminal sequences keep the shell's output free of codes that
  // could split the text searched for below.
  set_env("SHELL", "/bin/bash");
  set_env("TERM", "dumb");
  set_env("COLORTERM", "none");
  test::CommandRunner run;
  auto call = [&](const char* cmd, Json args) { return answer(run.call(cmd, args)); };
  // Rejected arguments use no id.
  EXPECT_EQ(call("pty_spawn", {{"cols", 65536}, {"rows", 24}}),
            R(false, "invalid args `cols` for command `pty_spawn`: invalid value: integer `65536`, expected u16"));
  EXPECT_EQ(call("pty_spawn", {{"cols", -1}, {"rows", 24}}),
            R(false, "invalid args `cols` for command `pty_spawn`: invalid value: integer `-1`, expected u16"));
  EXPECT_EQ(call("pty_spawn", {{"cols", 80.5}, {"rows", 24}}),
            R(false, "invalid args `cols` for command `pty_spawn`: invalid type: floating point `80.5`, expected u16"));
  EXPECT_EQ(call("pty_spawn", {{"cols", 80}, {"rows", 24}, {"cwd", 5}}),
            R(false, "invalid args `cwd` for command `pty_spawn`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(call("pty_spawn", {{"cols", 80}, {"rows", 24}, {"shell", true}}),
            R(false, "invalid args `shell` for command `pty_spawn`: invalid type: boolean `true`, expected a string"));
  EXPECT_EQ(call("pty_spawn", {{"rows", 24}}),
            R(false, "invalid args `cols` for command `pty_spawn`: command pty_spawn missing required key cols"));
  // A failed spawn still uses its id.
  set_env("SHELL", "/no/such/shell");
  // Zero columns and rows pass argument checking; this call fails only because the shell path does
  // not exist.
  EXPECT_EQ(call("pty_spawn", {{"cols", 0}, {"rows", 0}}),
            R(false, "Failed to spawn shell: No such file or directory (os error 2)"));
  set_env("SHELL", "/bin/bash");
  // `shell` is accepted and ignored.
  EXPECT_EQ(call("pty_spawn", {{"cols", 0}, {"rows", 0}, {"cwd", nullptr}, {"shell", "/bin/zsh"}}), R(true, "2"));
  // The typed line echoes back as `echo "R"$((40+2))`, which does not contain "R42", so finding
  // R42 in the output shows the shell ran the command.
  EXPECT_EQ(call("pty_write", {{"id", 2}, {"data", "echo \"R\"$((40+2))\n"}}), R(true, "null"));
  EXPECT_TRUE(run.wait_messages("pty-output", [](const auto& m) { return pty_output(m, 2).find("R42") != std::string::npos; }));
  EXPECT_EQ(call("pty_write", {{"id", 2}, {"data", ""}}), R(true, "null"));
  EXPECT_EQ(call("pty_resize", {{"id", 2}, {"cols", 0}, {"rows", 0}}), R(true, "null"));
  EXPECT_EQ(call("pty_write", {{"id", 7}, {"data", "x"}}), R(false, "PTY session 7 not found"));
  // 4294967296 is 2^32, one past the largest u32.
  EXPECT_EQ(call("pty_resize", {{"id", 4294967296}, {"cols", 1}, {"rows", 1}}),
            R(false, "invalid args `id` for command `pty_resize`: invalid value: integer `4294967296`, expected u32"));
  EXPECT_EQ(call("pty_kill", {{"id", 2}}), R(true, "null"));
  // The second kill of the same id is refused, so a kill removes the session from those the router
  // knows.
  EXPECT_EQ(call("pty_kill", {{"id", 2}}), R(false, "PTY session 2 not found"));
  // Waits until at least one "pty-exit" event has arrived after the kill.
  EXPECT_TRUE(run.wait_messages("pty-exit", [](const auto& m) { return !m.empty(); }));
}

}  // namespace
}  // namespace vemro
