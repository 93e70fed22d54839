#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

namespace vemro::text {
namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xE2\x82\x41", "\xEF\xBF\xBD" "A"},            // truncated 3-byte sequence then 'A'
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                  // truncated 4-byte at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
}

TEST(WhiteSpace, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 x y\t\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x83" "2x2x2\xE2\x80\xA8"), "2x2x2");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
}

TEST(DebugQuote, Escapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\r\x01'"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}'\"");
  EXPECT_EQ(debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(debug_list({"a", "b", "c"}), "[\"a\", \"b\", \"c\"]");
  EXPECT_EQ(debug_list({}), "[]");
}

// A long text is quoted by its first characters and its length: an error repeats what it quotes
// in its message, its details and every record of it.
TEST(DebugQuote, LongTextsAreCut) {
  EXPECT_EQ(debug_quote(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(debug_quote(std::string(65, 'a')), "\"" + std::string(64, 'a') + "\"\u2026 (65 bytes)");
  // Each quoted character may be written six times longer, never more than the first 64.
  std::string controls(20u << 20, '\x01');
  EXPECT_EQ(debug_quote(controls).size(), 2 + 64 * 5 + std::string("\u2026 (20971520 bytes)").size());
  // Cut at a character's end.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(short_text(accents), accents.substr(0, 128) + "\u2026 (200 bytes)");
  EXPECT_EQ(short_text("Vacancy"), "Vacancy");
  EXPECT_EQ(short_text(""), "");
  // Paths are shown whole up to the system's own limit on them.
  const std::string path = "/" + std::string(200, 'p');
  EXPECT_EQ(debug_list({path}, kQuotedPathChars), "[\"" + path + "\"]");
  EXPECT_EQ(debug_quote(std::string(5000, 'p'), kQuotedPathChars).size(),
            2 + 4096 + std::string("\u2026 (5000 bytes)").size());
}

TEST(OsError, Text) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(EXDEV), "Invalid cross-device link (os error 18)");
}

TEST(DisplayF64, PlainDecimal) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1e16, "10000000000000000"}, {2.0, "2"},     {0.5, "0.5"},   {-1.5, "-1.5"},
               {1e-7, "0.0000001"},         {0.0, "0"},     {-0.0, "-0"},   {std::nan(""), "NaN"},
               {HUGE_VAL, "inf"},           {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(display_f64(c.v), c.text);
}

TEST(Chars, CountAndPrefix) {
  EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace vemro::text
