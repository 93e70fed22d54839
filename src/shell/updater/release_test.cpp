/*
 * Tests the release helpers against fixed inputs: the order of semantic versions, reading a feed
 * reply and its error texts, choosing a platform entry and its required fields, and filling feed
 * address placeholders. The documents are inline JSON literals, and each case states the expected
 * value or error text.
 */
#include "shell/updater/release.hpp"

#include <gtest/gtest.h>

namespace vemro::updater {
namespace {

// A literal that does not parse throws, which fails the test that used it.
manifest::SemVer v(const char* text) {
  auto r = manifest::parse_semver(text);
  if (!r.ok()) throw std::runtime_error(r.error());
  return r.value();
}

// Pairs show each rule. "alpha" < "alpha.1" by length. "alpha.1" < "alpha.beta" because a number
// is below a word. "beta.2" < "beta.11" by value, although "11" sorts first as text. "rc.1" <
// "1.0.0" because a pre-release is below its release.
TEST(SemVerPrecedence, FollowsTheStandardOrder) {
  // Each lower than the next.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.4.13",           "1.4.14-rc.1",   "1.4.14",           "1.4.15",
                           "1.5.0",            "1.10.0",        "2.0.0",            "18446744073709551615.0.0"};
  // Each adjacent pair is checked both ways, so a comparison that always returned the same sign
  // would fail.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_precedence(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_precedence(v(ordered[i + 1]), v(ordered[i])), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata does not count; numeric identifiers compare by value, however long.
  EXPECT_EQ(compare_precedence(v("1.4.14+build.5"), v("1.4.14")), 0);
  EXPECT_EQ(compare_precedence(v("1.4.14-rc.1+a"), v("1.4.14-rc.1+b")), 0);
  // 20 digits against 21: decided by length after leading zeros, with no integer conversion.
  EXPECT_LT(compare_precedence(v("1.0.0-rc.99999999999999999999"), v("1.0.0-rc.100000000000000000000")), 0);
}

TEST(ReleaseDocument, ReadsTheFeedsFields) {
  // "extra" is not a known field and is accepted.
  auto doc = parse_release_document(R"({"version":"1.5.0","notes":"n","pub_date":"2025-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}},"extra":1})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->version, "1.5.0");
  EXPECT_EQ(doc->notes, "n");
  EXPECT_EQ(doc->pub_date, "2025-01-02T03:04:05Z");
  ASSERT_TRUE(doc->platforms);
  EXPECT_EQ(doc->platforms->at("linux-x86_64").url, "https://h/a");
  // An entry under platforms does not fill the top-level url.
  EXPECT_FALSE(doc->url);

  // Each error is checked for the fixed prefix and a fragment of the reader's text, not for the
  // whole message.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"notes":"x"})", "missing field `version`"},
      {R"({"version":150})", "invalid type: integer `150`, expected a string"},
      {R"({"version":"1.5.0","version":"1.6.0"})", "duplicate field `version`"},
      {R"(["1.5.0"])", "invalid type: sequence, expected struct RemoteRelease"},
      {R"({"version":"1.5.0","platforms":[]})", "invalid type: sequence, expected a map"},
      {"not json", "expected"},
  };
  for (const auto& [body, part] : bad) {
    auto r = parse_release_document(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().starts_with("the updater response is not a valid release document: ")) << r.error();
    EXPECT_NE(r.error().find(part), std::string::npos) << body << " -> " << r.error();
  }
}

TEST(ReleaseDocument, PlatformEntryAndItsRequiredFields) {
  const auto keys = platform_keys("linux", "x86_64", "deb");
  // The bundle kind gives the more specific key first.
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "aarch64", std::nullopt), (std::vector<std::string>{"linux-aarch64"}));

  // Cases, in order: the general entry alone; the deb entry chosen over the general one; top-level
  // fields without platforms; an entry or document missing url or signature; and platforms without
  // this build's keys, which fails even though the top-level url and signature are set.
  struct Case {
    const char* body;
    const char* url;  // expected download, or null for the error
    const char* error;
  } cases[] = {
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"S"}}})", "https://h/p",
       nullptr},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"S"},
          "linux-x86_64-deb":{"url":"https://h/deb","signature":"S"}}})",
       "https://h/deb", nullptr},
      {R"({"version":"2.0.0","url":"https://h/top","signature":"S"})", "https://h/top", nullptr},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"S"}}})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"2.0.0","signature":"S"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"2.0.0","url":"https://h/top"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"2.0.0","url":"https://h/top","signature":"S","platforms":{"windows-x86_64":{}}})", nullptr,
       "the platform `linux-x86_64` was not found in the `platforms` object of the updater response"},
  };
  // Every body parses, so each error comes from select_download.
  for (const auto& c : cases) {
    auto doc = parse_release_document(c.body);
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto t = select_download(doc.value(), keys);
    if (c.url) {
      ASSERT_TRUE(t.ok()) << c.body << ": " << t.error();
      EXPECT_EQ(t->url, c.url);
      // Every successful case carries signature S.
      EXPECT_EQ(t->signature, "S");
    } else {
      ASSERT_FALSE(t.ok()) << c.body;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

// Covers an address with no placeholder, plain placeholders, and percent-encoded ones with
// upper-case hex in one and lower-case in another.
TEST(Endpoint, PlaceholdersPlainAndPercentEncoded) {
  EXPECT_EQ(expand_endpoint("https://h/latest.json", "1.4.14", "linux", "x86_64"), "https://h/latest.json");
  EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}", "1.4.14", "linux", "x86_64"),
            "https://h/linux/x86_64/1.4.14");
  EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D", "1.4.14",
                            "linux", "aarch64"),
            "https://h/linux-aarch64?v=1.4.14");
}

}  // namespace
}  // namespace vemro::updater
