#include "ssh/exec_reply.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ssh/limits.hpp"
#include "ssh/remote_exec.hpp"

namespace vemro::ssh {
namespace {

// The reply gathered piece by piece is the record writer's text of the decoded outputs, however
// either output is cut: escapes and UTF-8 sequences (valid or not) split between pieces, the
// larger output on either side. Its size is what the outputs take in that text.
TEST(ExecReplyText, SameTextAsTheRecordWriterHoweverCut) {
  struct Case {
    std::string out, err;
    int32_t code;
  } cases[] = {
      {"", "", 0},
      {"line 1\nline \"2\"\t\\ \x01\x1f\x7f", "err\n", 3},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "", 0},
      {"a\xc3\nb\xff\xfe\xe2\x82" "c\xed\xa0\x80\xc3", "\xc3(", -1},
      {"\xf0\x9f\x98", "\xe2\x82\xac\xe2", 1},  // both end inside a character
      {"\xf0\x80\x80\xc0\xaf\xf4\x90\x80\x80\xe0\x9f", "x", 2},
      {std::string("\0\0a\0", 4), std::string(100, '\0'), 4},
      {"o", "", 0},  // a large standard output, made below
      {"", "", 5},   // a large standard error, made below
  };
  const size_t n = std::size(cases);
  cases[n - 2].out.assign(3u << 20, 'x').append("\n\xff").append(70000, '\n');
  cases[n - 1].out = "small \xc3";
  cases[n - 1].err.assign(2u << 20, 'e').append("\xe2\x82").append(1000, '"');
  for (const auto& c : cases) {
    const std::string expected = exec_result_json(ExecResult{text::lossy_utf8(c.out), text::lossy_utf8(c.err), c.code});
    const size_t overhead = std::string_view(R"({"stdout":"","stderr":"","code":})").size() + std::to_string(c.code).size();
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(65536), size_t(1) << 30}) {
      if (c.out.size() + c.err.size() > 100000 && cut < 7) continue;  // small cuts of a large output prove nothing more
      ExecReplyText reply;
      // The two outputs interleaved as they come, piece by piece.
      for (size_t at = 0; at < std::max(c.out.size(), c.err.size()); at += cut) {
        if (at < c.out.size()) reply.append_stdout(std::string_view(c.out).substr(at, cut));
        if (at < c.err.size()) reply.append_stderr(std::string_view(c.err).substr(at, cut));
      }
      const uint64_t size = reply.size();
      const std::string got = std::move(reply).finish(c.code);
      EXPECT_EQ(got, expected) << c.out.size() << " cut " << cut;
      // A sequence still held back at the end counts as the U+FFFD it becomes: the size is never
      // passed by the reply finished.
      EXPECT_EQ(size, got.size() - overhead) << c.out.size() << " cut " << cut;
    }
  }
}

// Each byte counts for what it takes in the reply: its JSON escape, or the U+FFFD it becomes.
TEST(ExecReplyText, SizeIsWhatTheOutputTakesInTheReply) {
  struct Case {
    std::string bytes;
    uint64_t size;
  } cases[] = {
      {"plain text", 10},
      {"a\nb\tc", 7},
      {std::string(1000, '\0'), 6000},
      {"\"\\", 4},
      {"\xff", 3},
      {"\xc3\xa9", 2},
      // Cut sequences at the end: the U+FFFD each becomes unless a later piece completes it.
      {"ab\xf0\x9f\x98", 5},
      {"\xe2", 3},
  };
  for (const auto& c : cases) {
    ExecReplyText out, err;
    out.append_stdout(c.bytes);
    err.append_stderr(c.bytes);
    EXPECT_EQ(out.size(), c.size) << text::debug_quote(c.bytes);
    EXPECT_EQ(err.size(), c.size) << text::debug_quote(c.bytes);
  }
}

TEST(ExecOutputLimit, SettingTextAndMessage) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {nullptr, kDefaultExecOutputLimit}, {"", kDefaultExecOutputLimit},   {"0", kDefaultExecOutputLimit},
      {"-5", kDefaultExecOutputLimit},    {"12x", kDefaultExecOutputLimit}, {" 12", kDefaultExecOutputLimit},
      {"99999999999999999999", kDefaultExecOutputLimit},                    {"1", 1},
      {"8388608", 8388608},               {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_from_text(c.text, kDefaultExecOutputLimit), c.bytes) << (c.text ? c.text : "unset");
  EXPECT_EQ(kDefaultExecOutputLimit, 268435456u);
  EXPECT_EQ(exec_output_limit_text(8388608),
            "SSH command output passed the limit of 8388608 bytes (VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES), so the command "
            "was ended");
}

}  // namespace
}  // namespace vemro::ssh
