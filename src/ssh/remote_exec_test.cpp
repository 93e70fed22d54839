/*
 * Checks the quoting helpers, the login bash line, the hand-sized JSON writer and the signal line,
 * each against exact expected text; the JSON cases must match the generic record writer byte for
 * byte.
 */
#include "ssh/remote_exec.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace vemro::ssh {
namespace {

TEST(Quoting, ShlexAndSingleQuote) {
  struct Case {
    // Each case gives the input, then the expected result of shlex_quote and of
    // shell_single_quote; "ls" stays bare only under shlex_quote, while the empty input is "''"
    // under both.
    const char *in, *shlex, *single;
  } cases[] = {
      {"", "''", "''"},
      {"ls", "ls", "'ls'"},
      {"a%+,-./:=@_Z9", "a%+,-./:=@_Z9", "'a%+,-./:=@_Z9'"},
      {"ls -la", "'ls -la'", "'ls -la'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"é", "'é'", "'é'"},
      {"$HOME `id`", "'$HOME `id`'", "'$HOME `id`'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shlex_quote(c.in), c.shlex) << c.in;
    EXPECT_EQ(shell_single_quote(c.in), c.single) << c.in;
  }
  EXPECT_EQ(login_bash_line(shlex_quote("it's")), "bash -l -c -- 'it'\\''s'");
  // Left unquoted, a command that begins with "-" still follows the end of bash's options.
  EXPECT_EQ(login_bash_line(shlex_quote("--version")), "bash -l -c -- --version");
}

// 100000 line feeds escape to 200000 characters, more than exec_result_json reserves (text +
// text/16 + 64), so the buffer must grow and still match; the codes reach both int32 extremes.
TEST(ExecResultJson, SameTextAsTheRecordWriter) {
  const ExecResult cases[] = {
      {"", "", 0},
      {"out\n", "err\n", 3},
      {"a\"b\\c\t\x01\x7f é", "[signal TERM] \n", -1},
      {std::string(100000, '\n'), "", 2147483647},
      {"x", std::string(70000, '"'), -2147483647 - 1},
  };
  for (const auto& r : cases) EXPECT_EQ(exec_result_json(r), to_json_string(r)) << r.stdout_text.size();
}

TEST(ExecResultText, SignalLinesAndRecord) {
  EXPECT_EQ(signal_line("TERM", "Terminated"), "[signal TERM] Terminated\n");
  EXPECT_EQ(signal_line("KILL", ""), "[signal KILL] \n");
  EXPECT_EQ(signal_line("USR2", "x"), "[signal Custom(\"USR2\")] x\n");
  // A custom name's quote and backslash each gain a backslash inside Custom("...").
  EXPECT_EQ(signal_line("A\"B\\", ""), "[signal Custom(\"A\\\"B\\\\\")] \n");
  EXPECT_EQ(to_json_string(ExecResult{"o", "e", 3}), R"({"stdout":"o","stderr":"e","code":3})");
  EXPECT_EQ(to_json_string(ExecResult::failure("m")), R"({"stdout":"","stderr":"m","code":-1})");
}

}  // namespace
}  // namespace vemro::ssh
