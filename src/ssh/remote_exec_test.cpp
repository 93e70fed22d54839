#include "ssh/remote_exec.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace vemro::ssh {
namespace {

TEST(Quoting, ShlexAndSingleQuote) {
  struct Case {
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

// The reply gathered piece by piece is the record writer's text of the decoded outputs, however
// the output is cut: escapes and UTF-8 sequences (valid or not) split between pieces.
TEST(ExecReplyText, SameTextAsTheRecordWriterHoweverCut) {
  struct Case {
    std::string out, err;
    int32_t code;
  } cases[] = {
      {"", "", 0},
      {"line 1\nline \"2\"\t\\ \x01\x1f\x7f", "err\n", 3},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "", 0},
      {"a\xc3\nb\xff\xfe\xe2\x82" "c\xed\xa0\x80\xc3", "\xc3(", -1},
      {"", "", 1},  // a large output, made below
  };
  cases[std::size(cases) - 1].out.assign(3u << 20, 'x').append("\n\xff").append(70000, '\n');
  for (const auto& c : cases) {
    const std::string expected = exec_result_json(ExecResult{text::lossy_utf8(c.out), text::lossy_utf8(c.err), c.code});
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(65536), size_t(1) << 30}) {
      if (c.out.size() > 100000 && cut < 7) continue;  // small cuts of a large output prove nothing more
      ExecReplyText reply;
      for (size_t at = 0; at < c.out.size(); at += cut) reply.append(std::string_view(c.out).substr(at, cut));
      EXPECT_EQ(std::move(reply).finish(c.err, c.code), expected) << c.out.size() << " cut " << cut;
    }
  }
}

TEST(ExecResultText, SignalLinesAndRecord) {
  EXPECT_EQ(signal_line("TERM", "Terminated"), "[signal TERM] Terminated\n");
  EXPECT_EQ(signal_line("KILL", ""), "[signal KILL] \n");
  EXPECT_EQ(signal_line("USR2", "x"), "[signal Custom(\"USR2\")] x\n");
  EXPECT_EQ(signal_line("A\"B\\", ""), "[signal Custom(\"A\\\"B\\\\\")] \n");
  EXPECT_EQ(to_json_string(ExecResult{"o", "e", 3}), R"({"stdout":"o","stderr":"e","code":3})");
  EXPECT_EQ(to_json_string(ExecResult::failure("m")), R"({"stdout":"","stderr":"m","code":-1})");
}

}  // namespace
}  // namespace vemro::ssh
