// vemro-cli end to end: requests in, replies and events out.
#include <gtest/gtest.h>

#include "cli_runner.hpp"
#include "core/text.hpp"

namespace vemro::test {
namespace {

TEST(Cli, RepliesEchoIdsAndReportErrors) {
  auto out = run_cli({
      request(1, "get_opened_files"),
      request("two", "DB_GET_CURRENT"),
      request(Json{{"n", 3}}, "get_opened_files", Json{{"state", "ignored"}}),
  });
  EXPECT_EQ(out.exit_status, 0);
  ASSERT_TRUE(out.reply(1).has_value());
  EXPECT_EQ(to_json_text(*out.reply(1)), R"({"id":1,"ok":true,"value":[]})");
  EXPECT_EQ(to_json_text(*out.reply("two")), R"({"error":"command DB_GET_CURRENT not found","id":"two","ok":false})");
  EXPECT_TRUE(out.reply(Json{{"n", 3}})->at("ok").get<bool>());
}

TEST(Cli, BadRequestLinesAreAnsweredNotFatal) {
  auto out = run_cli({Json("not an object"), request(7, "get_opened_files")});
  EXPECT_EQ(out.exit_status, 0);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_FALSE(out.lines[0]["ok"].get<bool>());
  EXPECT_TRUE(out.reply(7).has_value());
}

// Input is read in large blocks: a request line of many megabytes (crossing many blocks) and
// small lines around it, several in one block, each answered once.
TEST(Cli, LargeRequestLinesAmongSmallOnes) {
  std::vector<Json> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(request(i, "get_opened_files"));
  requests.push_back(request("big", "get_opened_files", Json{{"pad", std::string(24u << 20, 'p')}}));
  for (int i = 200; i < 400; ++i) requests.push_back(request(i, "get_opened_files"));
  auto out = run_cli(requests);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.lines.size(), 401u);
  for (int i = 0; i < 400; ++i) EXPECT_TRUE(out.reply(i).has_value()) << i;
  ASSERT_TRUE(out.reply("big").has_value());
  EXPECT_EQ(to_json_text(*out.reply("big")), R"({"id":"big","ok":true,"value":[]})");
}

// A large line's pages are given back while it is parsed: the content decoded from it is whole
// (quoted back by the error that names a string where a number belongs), an error after a long
// string still names its place, and the lines after them are read whole.
TEST(Cli, LargeLinesAreGivenBackWhileParsed) {
  std::string content;
  while (content.size() < (12u << 20)) content += "line\n\"quoted\"\t\\back \xc3\xa9 \xf0\x9f\x98\x80 ";
  CliSession cli({});
  auto quoted = parse_json(cli.call(to_json_text(request("big", "pty_kill", Json{{"id", content}}))));
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted.value()["error"].get<std::string>(),
            "invalid args `id` for command `pty_kill`: invalid type: string " + text::debug_quote(content) +
                ", expected u32");
  const std::string bad = R"({"id":"bad","cmd":"get_opened_files","args":{"pad":")" + std::string(24u << 20, 'p') +
                          R"(\n"}, tru})";
  auto refused = parse_json(cli.call(bad));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(to_json_text(refused.value()),
            to_json_text(Json{{"id", "bad"}, {"ok", false}, {"error", parse_json(bad).error().to_string()}}));
  EXPECT_EQ(cli.call(to_json_text(request(1, "get_opened_files"))), R"({"id":1,"ok":true,"value":[]})");
  EXPECT_EQ(cli.finish(), 0);
}

// A surrogate escape without its other half in a request line is answered as what it is; the
// session reads on.
TEST(Cli, ALoneSurrogateEscapeIsReportedAsSuch) {
  CliSession cli({});
  struct Case {
    std::string line, error;
  } cases[] = {
      {R"({"id":"s","cmd":"get_opened_files","args":{"x":"\ud800"}})", "lone leading surrogate in hex escape at line 1 column %d"},
      {R"({"id":"t","cmd":"get_opened_files","args":{"x":"a\ud800b"}})", "lone leading surrogate in hex escape at line 1 column %d"},
      {R"({"id":"u","cmd":"get_opened_files","args":{"x":"\udc00"}})", "lone trailing surrogate in hex escape at line 1 column %d"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t end = c.line.find("\\u") + 6;
    c.error.replace(c.error.find("%d"), 2, std::to_string(end));
    auto reply = parse_json(cli.call(c.line));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(to_json_text(reply.value()),
              to_json_text(Json{{"id", c.line.substr(7, 1)}, {"ok", false}, {"error", c.error}}));
  }
  // A pair is a character.
  auto pair = parse_json(cli.call(R"({"id":"p","cmd":"pty_kill","args":{"id":"\ud83d\ude00"}})"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.value()["error"].get<std::string>(),
            "invalid args `id` for command `pty_kill`: invalid type: string " + text::debug_quote("\xf0\x9f\x98\x80") +
                ", expected u32");
  EXPECT_EQ(cli.call(to_json_text(request(1, "get_opened_files"))), R"({"id":1,"ok":true,"value":[]})");
  EXPECT_EQ(cli.finish(), 0);
}

// A request that fails after its id was read is answered with that id, so that its caller can
// match the answer; one whose id was not read is answered with a null id. Numbers JSON lacks are
// named.
TEST(Cli, ARequestThatFailsAfterItsIdIsAnsweredWithIt) {
  CliSession cli({});
  struct Case {
    std::string line;
    Json id;
    std::string error;
  } cases[] = {
      {R"({"id":7,"cmd":"get_opened_files","args":{"v":1e999}})", 7, "number out of range at line 1 column 50"},
      {R"({"cmd":"db_save_structure","id":{"k":[1]},"args":{"structure":{"sites":[{"xyz":[NaN,0,0]}]}}})",
       Json{{"k", {1}}}, "NaN is not a JSON value: JSON numbers are finite at line 1 column 81"},
      {R"({"id":"i","args":{"v":-Infinity}})", "i",
       "-Infinity is not a JSON value: JSON numbers are finite at line 1 column 23"},
      {R"({"args":{"v":1e999},"id":8})", nullptr, "number out of range at line 1 column 18"},
      {R"({"id":1e999,"cmd":"get_opened_files"})", nullptr, "number out of range at line 1 column 11"},
      {R"({"id":9,"cmd":"get_opened_files"} x)", 9, "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = parse_json(cli.call(c.line));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(to_json_text(reply.value()), to_json_text(Json{{"id", c.id}, {"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(cli.call(to_json_text(request(1, "get_opened_files"))), R"({"id":1,"ok":true,"value":[]})");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::test
