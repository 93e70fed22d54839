// Texts of many megabytes where a command expects a short one (an id, a key, a path, an element,
// a command's name): the answer is a clear error that quotes the text by its first characters and
// its length, whatever the family of the command, and the commands after it still work.
#include <gtest/gtest.h>

#include <string>

#include "cli_runner.hpp"
#include "command_runner.hpp"
#include "db_test_support.hpp"
#include "sshd_fixture.hpp"

namespace vemro {
namespace {

constexpr size_t kLong = 10u << 20;

// The first `n` characters of `text` as an error shows a long text, and its length.
std::string cut(const std::string& text, size_t n = 64) {
  return text.substr(0, n) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

class LongTexts : public ::testing::Test, protected dbtest::TempHome {
 protected:
  void SetUp() override { set_env("VEMRO_DB_PATH", at("current.db")); }
  test::TempDataHome data_home;
};

TEST_F(LongTexts, ArgumentsAreQuotedByTheirFirstCharactersInEveryFamily) {
  test::CommandRunner run;
  const std::string id(kLong, 'i');
  const std::string path = root + "/" + std::string(kLong, 'p');
  const std::string element(kLong, 'E');
  const Json structure = {{"lattice", {{"matrix", {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}}}}},
                          {"sites", {{{"species", {{{"element", element}}}}, {"xyz", {0, 0, 0}}}}}};
  const std::string key_refusal = "endpoint key \"" + cut(id).insert(64, "\"") +
                                  " is too long: its file name would take " + std::to_string(kLong + 5) +
                                  " bytes, more than the 255 a file name may take";
  struct Case {
    const char* cmd;
    Json args;
    std::string text;  // empty: only the length is checked
  } cases[] = {
      {"ssh_pty_write", {{"sessionId", id}, {"channelId", "c"}, {"data", Json::array()}},
       "No such SSH session: " + cut(id)},
      {"ssh_exec", {{"sessionId", id}, {"cmd", "true"}}, ""},
      {"sftp_list", {{"sessionId", id}, {"path", "/"}}, "No such SSH session: " + cut(id)},
      {"ssh_key_store", {{"endpointKey", id}, {"privateOpenssh", "key"}}, key_refusal},
      {"ssh_key_load", {{"endpointKey", id}}, key_refusal},
      {"db_open", {{"path", path}}, "File not found: \"" + path.substr(0, 4096) + "\"\u2026 (" + std::to_string(path.size()) + " bytes)"},
      {"db_save_structure", {{"structure", structure}, {"name", "n"}}, ""},
      {"db_pause_workflow", {{"workflowId", id}}, "Workflow " + cut(id) + " is not running"},
      {"pty_write", {{"id", id}, {"data", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto a = run.call(c.cmd, c.args, std::chrono::minutes(2));
    EXPECT_LT(a.text.size(), 5000u) << a.text.substr(0, 300);
    if (!c.text.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.text);
    }
  }
  EXPECT_TRUE(run.call("db_get_current", Json::object()).ok);
}

// The page's command name is quoted the same way, and the process answers the next request.
TEST_F(LongTexts, AnUnknownCommandOfManyMegabytes) {
  const std::string cmd(kLong, 'c');
  auto out = test::run_cli({test::request(1, cmd), test::request(2, "db_get_current")});
  ASSERT_EQ(out.exit_status, 0) << out.stderr_text.substr(0, 2000);
  auto first = out.reply(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("error", ""), "command " + cut(cmd) + " not found");
  auto second = out.reply(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->value("ok", false));
}

}  // namespace
}  // namespace vemro
