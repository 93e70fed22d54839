/*
 * Checks encoding of inputs up to three bytes and a decode table of accepted and rejected texts. A
 * round trip over suffixes of all 256 byte values runs tail lengths of zero, one and two.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/text.hpp"

namespace vemro {
namespace {

TEST(Base64, EncodeAndLenientDecode) {
  EXPECT_EQ(b64::encode("abc"), "YWJj");
  EXPECT_EQ(b64::encode("ab"), "YWI=");
  EXPECT_EQ(b64::encode("a"), "YQ==");
  EXPECT_EQ(b64::encode(""), "");
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: "invalid base64"
  } cases[] = {
      {"YWJj", "abc"},       {"YWI=", "ab"},         {"YWI", "ab"},          {"YQ", "a"},
      {"Y", ""},             {"", ""},               {"YW=Jj", "abc"},       {"Y W\nJ\tj\r\f", "abc"},
      {"YR==", "a"},         {"=Y=W=J=j=", "abc"},   {"YWJj-", std::nullopt}, {"YW\vJj", std::nullopt},
      {"YWJj!", std::nullopt}, {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = b64::decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << text::debug_quote(c.in);
      EXPECT_EQ(r.value(), *c.out) << text::debug_quote(c.in);
    } else {
      ASSERT_FALSE(r.ok()) << text::debug_quote(c.in);
      EXPECT_EQ(r.error(), "invalid base64");
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Lengths 256 down to 250 give remainders of 1, 0 and 2 modulo three, so every padding path is
  // exercised with every byte value.
  for (size_t n = 0; n < 7; ++n) EXPECT_EQ(b64::decode(b64::encode(all.substr(n))).value(), all.substr(n));
}

}  // namespace
}  // namespace vemro
