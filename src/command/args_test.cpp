#include "command/args.hpp"

#include <gtest/gtest.h>

namespace vemro::command {
namespace {

// Texts come out byte for byte as the page sent them, whichever way they are read.
TEST(Args, TextsComeOutAsSent) {
  const std::string texts[] = {"", "plain", std::string("a\0b", 3), "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "\"quoted\" \\ back\nslash\t", std::string(1 << 20, 'x')};
  for (const auto& t : texts) {
    Json payload = {{"content", t}};
    Args args("sftp_write", payload);
    EXPECT_EQ(args.str("content"), t);
    EXPECT_EQ(args.opt_str("content"), t);
  }
  Json payload = {{"content", 5}, {"none", nullptr}};
  Args args("sftp_write", payload);
  EXPECT_EQ(args.opt_str("none"), std::nullopt);
  try {
    (void)args.str("content");
    ADD_FAILURE() << "a number read as a text";
  } catch (const ArgError& e) {
    EXPECT_EQ(e.message.rfind("invalid args `content` for command `sftp_write`: invalid type: integer `5`", 0), 0u)
        << e.message;
  }
}

// A text is read where it lies in the arguments, however often: never copied. One that is not
// valid UTF-8 reads as the JSON reader reads it (each invalid sequence replaced), every time and
// whichever way, also where it is taken.
TEST(Args, TextsAreReadWhereTheyLie) {
  Json payload = {{"content", std::string(1 << 20, 'x')}, {"odd", std::string("a\xff" "b")}};
  const std::string* at = &payload["content"].get_ref<const std::string&>();
  Args args("sftp_write", payload);
  EXPECT_EQ(&args.str("content"), at);
  EXPECT_EQ(&args.str("content"), at);
  const std::string replaced = "a\xef\xbf\xbd" "b";
  EXPECT_EQ(args.str("odd"), replaced);
  EXPECT_EQ(args.str("odd"), replaced);
  EXPECT_EQ(args.take_str("odd"), replaced);

  const Json fixed = {{"odd", std::string("a\xff" "b")}};
  Args read_only("sftp_write", fixed);
  EXPECT_EQ(read_only.str("odd"), replaced);
  EXPECT_EQ(read_only.str("odd"), replaced);
  EXPECT_EQ(read_only.take_str("odd"), replaced);
}

// A text taken out of arguments that may be changed is moved, never copied; over constant
// arguments, or for a value that is not a text, take_str reads as str does.
TEST(Args, TakeStrMovesTextsOutOfArgumentsThatMayChange) {
  const std::string big(1 << 20, 'x');
  Json payload = {{"content", big}};
  const char* at = payload["content"].get_ref<const std::string&>().data();
  Args args("sftp_write", payload);
  std::string taken = args.take_str("content");
  EXPECT_EQ(taken, big);
  EXPECT_EQ(taken.data(), at);

  const Json fixed = {{"content", big}};
  Args read_only("sftp_write", fixed);
  EXPECT_EQ(read_only.take_str("content"), big);
  EXPECT_EQ(fixed["content"], big);

  Json number = {{"content", 5}};
  Args n("sftp_write", number);
  EXPECT_THROW((void)n.take_str("content"), ArgError);
}

// Bytes come out the same whether the page's call held them as a list of numbers or straight
// as bytes (a binary value); held bytes are moved out of arguments that may change, not copied.
TEST(Args, BytesHeldAsBytesAreMovedOut) {
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Json held = {{"data", Json::binary(big)}};
  const uint8_t* at = held["data"].get_binary().data();
  Args args("write_file", held);
  std::vector<uint8_t> taken = args.bytes("data");
  EXPECT_EQ(taken, big);
  EXPECT_EQ(taken.data(), at);

  const Json fixed = {{"data", Json::binary(big)}};
  EXPECT_EQ(Args("write_file", fixed).bytes("data"), big);
  EXPECT_EQ(fixed["data"].get_binary().size(), big.size());

  Json listed = {{"data", Json::array({0, 255, 7})}, {"wrong", Json::array({1, 256})}};
  Args list_args("write_file", listed);
  EXPECT_EQ(list_args.bytes("data"), (std::vector<uint8_t>{0, 255, 7}));
  EXPECT_THROW((void)list_args.bytes("wrong"), ArgError);
  // Read as anything else, held bytes are the list they were.
  Json again = {{"data", Json::binary(std::vector<uint8_t>{1, 2})}};
  EXPECT_EQ(to_json_text(Args("write_file", again).json("data")), "[1,2]");
  EXPECT_EQ(Args("write_file", again).record<std::vector<int>>("data"), (std::vector<int>{1, 2}));
  EXPECT_THROW((void)Args("write_file", again).str("data"), ArgError);
}

}  // namespace
}  // namespace vemro::command
