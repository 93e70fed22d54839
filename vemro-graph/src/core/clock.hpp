// The library clock and RFC 3339 time stamps.
//
// Instants are whole seconds since the Unix epoch plus nanoseconds, so any year reads and
// writes without the range limits of the platform's time types.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vemro {

struct Timestamp {
  int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0..999,999,999
  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;
};

// The current UTC time to the nanosecond, as the system clock gives it.
Timestamp now();
// Whole Unix seconds of the current time.
int64_t unix_seconds_now();
// Milliseconds since the epoch.
int64_t unix_millis_now();

enum class TzStyle { Z, PlusZero };

// RFC 3339 text in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction only when nanoseconds are not zero
// (3, 6 or 9 digits, the fewest that show it exactly), then "Z" or "+00:00". A year outside
// 0..9999 gets a sign and is zero-padded to five characters, sign included.
std::string format_rfc3339(Timestamp t, TzStyle tz = TzStyle::Z);

// Reads RFC 3339 date-time text with "Z" or a "+HH:MM"/"-HH:MM" offset, converted to UTC.
// A lower-case "t"/"z" or a blank between date and time is accepted too. On failure the
// reason ("premature end of input", "input contains invalid characters", "input is out of
// range", "trailing input") is returned.
Result<Timestamp, std::string> parse_rfc3339(std::string_view s);

// Days since the epoch for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Time stamps inside records are JSON strings in the "Z" form.
template <>
struct JsonCodec<Timestamp> {
  static void read(JsonReader& r, Timestamp& out);
  static void write(JsonWriter& w, const Timestamp& v) { w.string(format_rfc3339(v)); }
};

}  // namespace vemro
