// vemro-cli end to end: requests in, replies and events out.
#include <gtest/gtest.h>

#include "cli_runner.hpp"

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

}  // namespace
}  // namespace vemro::test
