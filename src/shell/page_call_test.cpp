#include "shell/page_call.hpp"

#include <gtest/gtest.h>

namespace vemro::shell {
namespace {

std::string bytes_text(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((from + i * 7) % 256);
  return s;
}

// A call read in pieces of every size given is the call JSON reads from the same text (lists
// held as bytes write back as the lists they were), with exactly the arguments named held.
TEST(PageCallReader, ReadsCallsAsJsonDoesAndHoldsTheLongListsOfArguments) {
  const std::string big = "[" + bytes_text(3000) + "]";
  const std::string big2 = "[" + bytes_text(2000, 5) + "]";
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> held;
  };
  const Row rows[] = {
      {"a long list", R"({"k":"invoke","c":"plugin:fs|write_file","a":{"path":"/tmp/x","data":)" + big + R"(},"t":"tok","i":"7"})",
       {"data"}},
      {"a short list stays a list", R"({"a":{"data":[1,2,3]},"i":"1"})", {}},
      {"two long lists", R"({"a":{"one":)" + big + R"(,"two":)" + big2 + "}}", {"one", "two"}},
      {"spaces around", "{ \"a\" : { \"data\" :\n " + big + " , \"x\" : 1 } }", {"data"}},
      {"an escaped key", R"({"a":{"d\u0061ta":)" + big + "}}", {"data"}},
      {"a later key takes its place", R"({"a":{"data":)" + big + R"(,"data":"text"}})", {}},
      {"a later long list takes its place", R"({"a":{"data":)" + big + R"(,"data":)" + big2 + "}}", {"data"}},
      {"a later a takes its place", R"({"a":{"data":)" + big + R"(},"a":{"x":1}})", {}},
      {"a list with another element", R"({"a":{"data":[)" + bytes_text(2000) + R"(,"x"]}})", {}},
      {"a list with a number past 255", R"({"a":{"data":[)" + bytes_text(2000) + R"(,256]}})", {}},
      {"a list of lists", R"({"a":{"data":[)" + big + "," + big + "]}}", {}},
      {"deeper lists are values", R"({"a":{"payload":{"data":)" + big + R"(}},"x":)" + big + "}", {}},
      {"texts that look like structure", R"({"s":"\"a\":{\"data\":[1]}","a":{"t":"]}\\\"[","data":)" + big + "}}",
       {"data"}},
      {"the arguments as a list", R"({"a":[)" + bytes_text(2000) + "]}", {}},
  };
  for (const Row& row : rows) {
    const auto expected = parse_json(row.text, false);
    ASSERT_TRUE(expected.ok()) << row.name;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, row.text.size()}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      PageCallReader reader(1u << 20, row.text.size());
      for (size_t at = 0; at < row.text.size(); at += piece) reader.feed(std::string_view(row.text).substr(at, piece));
      auto call = reader.finish();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(to_json_text(call->msg), to_json_text(expected.value()));
      EXPECT_TRUE(call->too_long.empty());
      std::vector<std::string> held;
      if (auto a = call->msg.find("a"); a != call->msg.end() && a->is_object())
        for (const auto& [key, v] : a->items())
          if (v.is_binary()) held.push_back(key);
      EXPECT_EQ(held, row.held);
    }
  }
}

TEST(PageCallReader, AListLongerThanTheBoundIsCountedAndNamed) {
  const std::string text = R"({"c":"x","a":{"data":[)" + bytes_text(5000) + R"(]},"i":"3"})";
  auto call = read_page_call(text, 4000);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->too_long, "data");
  EXPECT_EQ(call->too_long_count, 5000u);
  EXPECT_EQ(call->msg["i"], "3");  // the call can still be answered
  // Past the bound and then not a list of bytes: still named, and the call still read.
  auto mixed = read_page_call(R"({"a":{"data":[)" + bytes_text(5000) + R"(,"x",[1]]},"i":"4"})", 4000);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->too_long, "data");
  EXPECT_EQ(mixed->msg["i"], "4");
}

TEST(PageCallReader, WhatIsNotAnObjectIsNoCall) {
  const std::string texts[] = {"", "[1,2]", "\"x\"", "{\"a\":{\"data\":[1,2", "{\"a\":{\"data\":[" + bytes_text(3000), "{} x"};
  for (const std::string& text : texts)
    EXPECT_FALSE(read_page_call(text, 1u << 20).has_value()) << text.substr(0, 40);
}

}  // namespace
}  // namespace vemro::shell
