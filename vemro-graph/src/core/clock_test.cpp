/*
 * Checks RFC 3339 formatting and parsing as round trips: fraction widths, zones converted to UTC,
 * years outside four digits, and texts that must be rejected. A loose sanity check of the clock
 * follows.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace vemro {
namespace {

TEST(Rfc3339, FractionRuleAndZones) {
  Timestamp base = parse_rfc3339("2025-03-01T08:15:30Z").value();
  struct Case {
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T08:15:30Z"},
      {120000000, "2025-03-01T08:15:30.120Z"},
      {120000, "2025-03-01T08:15:30.000120Z"},
      {1000, "2025-03-01T08:15:30.000001Z"},
      {1500, "2025-03-01T08:15:30.000001500Z"},
      {1, "2025-03-01T08:15:30.000000001Z"},
      {123456789, "2025-03-01T08:15:30.123456789Z"},
  };
  // Each nanosecond count must format to its text, and that text must parse back to the same
  // instant.
  for (const auto& c : cases) {
    Timestamp t{base.secs, c.nanos};
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value(), t);
  }
  EXPECT_EQ(format_rfc3339(Timestamp{base.secs, 5000000}, TzStyle::PlusZero), "2025-03-01T08:15:30.005+00:00");
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2025-03-01T10:15:30+02:00").value()), "2025-03-01T08:15:30Z");
  // An offset that crosses midnight moves the UTC date back a day.
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2025-03-01T00:15:30+01:30").value()), "2025-02-28T22:45:30Z");
  EXPECT_EQ(format_rfc3339(Timestamp{0, 0}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, YearsOutsideFourDigits) {
  Timestamp far = parse_rfc3339("9999-12-31T23:59:59Z").value();
  // One second past the last four-digit year gets the "+" form, and the parser reads that form
  // back to the same second.
  EXPECT_EQ(format_rfc3339(Timestamp{far.secs + 1, 0}), "+10000-01-01T00:00:00Z");
  Timestamp zero = parse_rfc3339("0000-01-01T00:00:00Z").value();
  EXPECT_EQ(format_rfc3339(Timestamp{zero.secs - 1, 0}), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(parse_rfc3339("+10000-01-01T00:00:00Z").value().secs, far.secs + 1);
  EXPECT_EQ(format_rfc3339(parse_rfc3339("0001-01-01T00:00:00Z").value()), "0001-01-01T00:00:00Z");
}

TEST(Rfc3339, Rejected) {
  // These include a date with no time, a missing zone, month 13, February 29 of a non-leap year,
  // trailing text and a fraction with no digits.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T08:15:30", "2025-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2025-03-01T08:15:30Zx", "not a date", "2025-03-01T08:15:30.Z"})
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
  EXPECT_TRUE(parse_rfc3339("2024-02-29t00:00:00z").ok());
  auto r = from_json_text<Timestamp>("\"yesterday\"");
  ASSERT_FALSE(r.ok());
  // The codec's failure carries parse_rfc3339's reason with a position added.
  EXPECT_EQ(r.error().to_string(), "input contains invalid characters at line 1 column 11");
}

TEST(Clock, NowIsRecent) {
  Timestamp t = now();
  // Only a loose lower bound on the seconds and a range check on the nanoseconds.
  EXPECT_GT(t.secs, 1700000000);
  EXPECT_LT(t.nanos, 1000000000u);
}

}  // namespace
}  // namespace vemro
