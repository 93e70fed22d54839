/*
 * Reads the system clock and converts between instants (Unix seconds plus nanoseconds) and RFC
 * 3339 text. Both directions go through days_from_civil and civil_from_days, which map dates to
 * days since 1970-01-01 and back using 400-year eras, so years below 0 or above 9999 work. The
 * parser walks a Cursor through fixed-width fields with digits and expect, checks ranges only
 * after the whole text has been read, and applies the offset to give UTC. The formatter writes
 * only UTC.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vemro {

// CLOCK_REALTIME is wall-clock time, so successive calls can go backwards when the system time is
// set.
Timestamp now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

int64_t unix_seconds_now() { return now().secs; }

// Truncates to the millisecond: 2 s and 999,999,999 ns give 2999.
int64_t unix_millis_now() {
  Timestamp t = now();
  return t.secs * 1000 + t.nanos / 1000000;
}

// Counts years from March so that the leap day ends the year, and uses eras of 146097 days. Traced
// for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 =
// 719468, so the result is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are indexed from March = 0, and (153 × index + 2) / 5 gives the days before that month,
  // for example 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the civil year after the March-based one.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string format_rfc3339(Timestamp t, TzStyle tz) {
  // Floor division keeps sod in 0..86399. secs = -1 gives day -1 and sod 86399, which is
  // 1969-12-31T23:59:59.
  int64_t days = t.secs >= 0 ? t.secs / 86400 : -((-t.secs + 86399) / 86400);
  int64_t sod = t.secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::string out;
  if (y >= 0 && y <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else {
    // The digits are padded to four after the sign, so year -1 prints "-0001" and 10000 prints
    // "+10000".
    std::snprintf(buf, sizeof buf, "%c%04lld", y < 0 ? '-' : '+', static_cast<long long>(y < 0 ? -y : y));
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", m, d, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  out += buf;
  if (t.nanos != 0) {
    // Uses the fewest of 3, 6 or 9 digits that is exact. 1500 ns is not a whole number of
    // microseconds, so nine digits are written: ".000001500".
    if (t.nanos % 1000000 == 0)
      std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
    else if (t.nanos % 1000 == 0)
      std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
    else
      std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out += buf;
  }
  out += tz == TzStyle::Z ? "Z" : "+00:00";
  return out;
}

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
};

// Reads exactly n digits.
Result<int64_t, std::string> digits(Cursor& c, size_t n) {
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (c.at_end()) return Err(std::string("premature end of input"));
    char ch = c.s[c.i];
    if (ch < '0' || ch > '9') return Err(std::string("input contains invalid characters"));
    v = v * 10 + (ch - '0');
    ++c.i;
  }
  return v;
}

// Takes one character, which must be among any_of; the date-time separator passes with "Tt ".
Result<void, std::string> expect(Cursor& c, std::string_view any_of) {
  if (c.at_end()) return Err(std::string("premature end of input"));
  if (any_of.find(c.s[c.i]) == std::string_view::npos) return Err(std::string("input contains invalid characters"));
  ++c.i;
  return {};
}

}  // namespace

Result<Timestamp, std::string> parse_rfc3339(std::string_view s) {
  Cursor c{s};
  int64_t year;
  // A leading sign allows an expanded year of 4 to 9 digits; without a sign the year is exactly
  // four digits.
  bool signed_year = !c.at_end() && (s[0] == '+' || s[0] == '-');
  if (signed_year) {
    bool neg = s[0] == '-';
    ++c.i;
    size_t start = c.i;
    int64_t v = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9' && c.i - start < 9) v = v * 10 + (c.s[c.i++] - '0');
    if (c.i - start < 4) return Err(std::string(c.at_end() ? "premature end of input" : "input contains invalid characters"));
    year = neg ? -v : v;
  } else {
    VEMRO_TRY(year, digits(c, 4));
  }
  VEMRO_TRY_VOID(expect(c, "-"));
  VEMRO_TRY(int64_t month, digits(c, 2));
  VEMRO_TRY_VOID(expect(c, "-"));
  VEMRO_TRY(int64_t day, digits(c, 2));
  VEMRO_TRY_VOID(expect(c, "Tt "));
  VEMRO_TRY(int64_t hour, digits(c, 2));
  VEMRO_TRY_VOID(expect(c, ":"));
  VEMRO_TRY(int64_t minute, digits(c, 2));
  VEMRO_TRY_VOID(expect(c, ":"));
  VEMRO_TRY(int64_t second, digits(c, 2));
  uint32_t nanos = 0;
  // Each fraction digit is weighted by scale, from 10^8 down. After the ninth digit scale is 0, so
  // further digits are read but add nothing. ".5" gives 500,000,000.
  if (!c.at_end() && s[c.i] == '.') {
    ++c.i;
    size_t start = c.i;
    uint64_t scale = 100000000;
    while (!c.at_end() && s[c.i] >= '0' && s[c.i] <= '9') {
      nanos += static_cast<uint32_t>((s[c.i] - '0') * scale);
      scale /= 10;
      ++c.i;
    }
    // A '.' with no digits after it is rejected.
    if (c.i == start) return Err(std::string(c.at_end() ? "premature end of input" : "input contains invalid characters"));
  }
  // A zone is required, so text that ends after the seconds fails here.
  if (c.at_end()) return Err(std::string("premature end of input"));
  int64_t offset = 0;
  char z = s[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    VEMRO_TRY(int64_t oh, digits(c, 2));
    VEMRO_TRY_VOID(expect(c, ":"));
    VEMRO_TRY(int64_t om, digits(c, 2));
    if (oh > 23 || om > 59) return Err(std::string("input is out of range"));
    // The offset is subtracted below to reach UTC: "10:15:30+02:00" has offset 7200 and becomes
    // 08:15:30.
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return Err(std::string("input contains invalid characters"));
  }
  if (!c.at_end()) return Err(std::string("trailing input"));
  static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Ranges are checked only now, after the whole text has parsed. February 29 passes only in a
  // Gregorian leap year.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<int64_t>(mdays[month - 1] + (month == 2 && leap ? 1 : 0)) || hour > 23 ||
      minute > 59 || second > 60)
    return Err(std::string("input is out of range"));
  // A leap second (:60) is held as the last second plus a whole second of nanoseconds is not
  // representable here; it is folded into the next second.
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, nanos};
}

void JsonCodec<Timestamp>::read(JsonReader& r, Timestamp& out) {
  // The string is read first and then parsed; a parse failure goes to r.fail with parse_rfc3339's
  // reason.
  std::string s = r.read_string("a formatted date and time string");
  auto t = parse_rfc3339(s);
  if (!t.ok()) r.fail(t.error());
  out = t.value();
}

}  // namespace vemro
