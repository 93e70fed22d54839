/*
 * Tests PageCallReader by feeding call texts whole and in pieces of several sizes. Each result is
 * compared with what parse_json reads from the same text, and the tests check which arguments come
 * back as binary values. They also check the error named for lists past the bound or lists that
 * stop being bytes, and that anything other than a complete JSON object gives no call.
 */
#include "shell/page_call.hpp"

#include <gtest/gtest.h>

namespace vemro::shell {
namespace {

// Element i is (from + 7i) mod 256, so every element is a byte. For example, n=3 with from=0 gives
// "0,7,14".
std::string bytes_text(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((from + i * 7) % 256);
  return s;
}

// A call read in pieces of every size given is the call JSON reads from the same text (lists
// held as bytes write back as the lists they were), with exactly the arguments named held.
TEST(PageCallReader, ReadsCallsAsJsonDoesAndHoldsTheLongListsOfArguments) {
  // 3000 and 2000 elements are past kHeldFrom (1024), so both lists are held as bytes when they
  // sit directly under "a".
  const std::string big = "[" + bytes_text(3000) + "]";
  const std::string big2 = "[" + bytes_text(2000, 5) + "]";
  // A text long enough to be held apart, with every kind of escape, some cut by the pieces.
  std::string long_text;
  // The loop stops only past three times kTextHeldFrom, so the text is held apart whatever the
  // length of the repeated chunk.
  while (long_text.size() < 3 * PageCallReader::kTextHeldFrom)
    long_text += R"(line \"q\" \\ \/ \b\f\r\t\n \u00e9 \ud83d\ude00 € plain text )";
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> held;
  };
  // Rows with no held key cover several cases: lists under 1024 elements that then hold a
  // non-byte, which are read on as JSON text; lists nested in a list or an object below the
  // arguments; texts, which come back as strings; "a" given as a list, which finish leaves
  // untouched; and a later key or a later "a" dropping what was held.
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
      {"a short list with another element", R"({"a":{"data":[)" + bytes_text(1000) + R"(,"x"]}})", {}},
      {"a short list with a number past 255", R"({"a":{"data":[)" + bytes_text(1000) + R"(,256]}})", {}},
      {"a list of texts", R"({"a":{"paths":["a","b,]","c"]}})", {}},
      {"a long text", R"({"a":{"path":"/p","data":")" + long_text + R"(","n":1},"i":"2"})", {}},
      {"a long text, then a later one", R"({"a":{"data":")" + long_text + R"(","data":"short"}})", {}},
      {"a list of lists", R"({"a":{"data":[)" + big + "," + big + "]}}", {}},
      {"deeper lists are values", R"({"a":{"payload":{"data":)" + big + R"(}},"x":)" + big + "}", {}},
      {"texts that look like structure", R"({"s":"\"a\":{\"data\":[1]}","a":{"t":"]}\\\"[","data":)" + big + "}}",
       {"data"}},
      {"the arguments as a list", R"({"a":[)" + bytes_text(2000) + "]}", {}},
  };
  for (const Row& row : rows) {
    const auto expected = parse_json(row.text, false);
    ASSERT_TRUE(expected.ok()) << row.name;
    // Pieces of 1 and 7 split keys, escapes and numbers across feed calls, so the state kept
    // between calls is exercised.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, row.text.size()}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      // A 1 MiB bound is above every list here, so no row should name a bad argument.
      PageCallReader reader(1u << 20, row.text.size());
      for (size_t at = 0; at < row.text.size(); at += piece) reader.feed(std::string_view(row.text).substr(at, piece));
      auto call = reader.finish();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(to_json_text(call->msg), to_json_text(expected.value()));
      EXPECT_TRUE(call->bad_arg.empty()) << call->why;
      std::vector<std::string> held;
      // Only binary values count, so a long text held apart, which finish turns back into a
      // string, never shows up here.
      if (auto a = call->msg.find("a"); a != call->msg.end() && a->is_object())
        for (const auto& [key, v] : a->items())
          if (v.is_binary()) held.push_back(key);
      EXPECT_EQ(held, row.held);
    }
  }
}

TEST(PageCallReader, AListLongerThanTheBoundIsCountedAndNamed) {
  const std::string text = R"({"c":"x","a":{"data":[)" + bytes_text(5000) + R"(]},"i":"3"})";
  // 5000 elements past a bound of 4000 are only counted, and the list reads as null in the call.
  auto call = read_page_call(text, 4000);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->bad_arg, "data");
  EXPECT_EQ(call->why,
            "the list of bytes is 5000 bytes, more than the limit of 4000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
  // The rest of the call still parses because the skipped list stands as null.
  EXPECT_EQ(call->msg["i"], "3");  // the call can still be answered
  // Past the bound and then not a list of bytes, or not a byte just past it: the limit's error
  // whatever follows, with every element counted.
  auto mixed = read_page_call(R"({"a":{"data":[)" + bytes_text(5000) + R"(,"x",[1,2],{"y":[3,4]}]},"i":"4"})", 4000);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->bad_arg, "data");
  EXPECT_EQ(mixed->why,
            "the list of bytes is 5003 bytes, more than the limit of 4000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
  EXPECT_EQ(mixed->msg["i"], "4");
  // With exactly 4000 bytes before "x", count 4000 reaches the bound, so this is the limit's error
  // with 4001 and not the bad-element error.
  auto just_past = read_page_call(R"({"a":{"data":[)" + bytes_text(4000) + R"(,"x"]},"i":"5"})", 4000);
  ASSERT_TRUE(just_past.has_value());
  EXPECT_EQ(just_past->why,
            "the list of bytes is 4001 bytes, more than the limit of 4000 bytes for a whole file through the page "
            "(VEMRO_PAGE_FILE_LIMIT_MB)");
}

// A long list of bytes that then holds something else fails its argument at that element, read
// in pieces of any size, and the call is still answered; the element is shown, cut if long.
TEST(PageCallReader, ALongListOfBytesThatStopsBeingOneIsGivenUpAtTheElement) {
  struct Row {
    std::string element;
    std::string shown;
  };
  // The last row is 102 characters. It is cut to kElementShown (40): the quote plus 39 z, then an
  // ellipsis. For " 7e2 ", end_skip trims the trailing space.
  const Row rows[] = {
      {"256", "256"},
      {"1000", "1000"},
      {"05", "05"},
      {"1.5", "1.5"},
      {"-1", "-1"},
      {" 7e2 ", "7e2"},
      {R"("x")", R"("x")"},
      {R"("a,b]")", R"("a,b]")"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
      {"\"" + std::string(100, 'z') + "\"", "\"" + std::string(39, 'z') + "\u2026"},
  };
  for (const Row& row : rows) {
    // bytes_text(3000) fills places 0 to 2999, so the odd element is at place 3000.
    const std::string text = R"({"c":"x","a":{"data":[)" + bytes_text(3000) + "," + row.element + "," + bytes_text(10) +
                             R"(],"path":"/p"},"i":"9"})";
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, text.size()}) {
      SCOPED_TRACE(row.element + ", pieces of " + std::to_string(piece));
      PageCallReader reader(1u << 20, text.size());
      for (size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
      auto call = reader.finish();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(call->bad_arg, "data");
      EXPECT_EQ(call->why, "element 3000 of the list (counting from 0) is " + row.shown +
                               ", not a byte (a whole number from 0 to 255)");
      EXPECT_EQ(call->msg["i"], "9");
      // The argument after the skipped list is still read, so skipping ends at that list's closing
      // bracket.
      EXPECT_EQ(call->msg["a"]["path"], "/p");
    }
  }
}

// A list that is no list of bytes is read as JSON, but its text only up to the bound.
TEST(PageCallReader, OtherListsAreReadWithinTheBound) {
  std::string names;
  // The list text is about 1891 characters (10×7 + 90×8 + 100×9 for the quoted names, plus 199
  // commas and the brackets). That is within 4000 but past 1000.
  for (int i = 0; i < 200; ++i) names += std::string(i ? "," : "") + "\"name" + std::to_string(i) + "\"";
  const std::string text = R"({"a":{"paths":[)" + names + R"(],"x":1},"i":"2"})";
  auto within = read_page_call(text, 4000);
  ASSERT_TRUE(within.has_value());
  EXPECT_TRUE(within->bad_arg.empty());
  EXPECT_EQ(within->msg["a"]["paths"].size(), 200u);
  for (size_t piece : {size_t{1}, size_t{64}, text.size()}) {
    SCOPED_TRACE(piece);
    // The first element is a quote at count 0, so the list is kept as text. With small pieces it
    // is given up while it arrives; whole, it is given up at its closing bracket.
    PageCallReader reader(1000, text.size());
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    auto past = reader.finish();
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->bad_arg, "paths");
    EXPECT_EQ(past->why,
              "the list's text is more than the limit of 1000 bytes for a whole file through the page "
              "(VEMRO_PAGE_FILE_LIMIT_MB)");
    EXPECT_EQ(past->msg["a"]["x"], 1);
    EXPECT_EQ(past->msg["i"], "2");
  }
}

TEST(PageCallReader, WhatIsNotAnObjectIsNoCall) {
  // At exactly kTextHeldFrom characters, every long text below is held apart, so its escapes are
  // undone by unescape_json_string_body and a bad one sets malformed_.
  const std::string long_text(PageCallReader::kTextHeldFrom, 'x');
  // The short cases fail in parse_json. The unfinished byte list is appended to rest_ by finish
  // and then fails there too.
  const std::string texts[] = {"", "[1,2]", "\"x\"", "{\"a\":{\"data\":[1,2", "{\"a\":{\"data\":[" + bytes_text(3000), "{} x",
                               // long texts that are no JSON texts, as JSON reads them
                               R"({"a":{"data":")" + long_text + R"(\ud800"}})",
                               R"({"a":{"data":")" + long_text + R"(\udc00"}})",
                               R"({"a":{"data":")" + long_text + R"(\q"}})",
                               R"({"a":{"data":")" + long_text + R"(\u12"}})",
                               R"({"a":{"data":")" + long_text + "\x01" + R"("}})",
                               R"({"a":{"data":")" + long_text + "\xff" + R"("}})",
                               R"({"a":{"data":")" + long_text};
  // The last text never closes its string, so finish returns nothing because in_text_ is still
  // set.
  for (const std::string& text : texts)
    EXPECT_FALSE(read_page_call(text, 1u << 20).has_value()) << text.substr(0, 40);
}

}  // namespace
}  // namespace vemro::shell
