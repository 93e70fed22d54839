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

}  // namespace
}  // namespace vemro::test
