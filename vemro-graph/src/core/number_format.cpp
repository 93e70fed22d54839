/*
 * Formats doubles as JSON numbers. decompose_shortest takes the shortest round-trip digits and
 * decimal exponent from std::to_chars, and format_json_number lays them out in plain or exponent
 * notation. The other two functions wrap it with a 48-byte buffer on the stack.
 */
#include "core/number_format.hpp"

#include <charconv>
#include <cmath>

namespace vemro {

DecimalDigits decompose_shortest(double v) {
  DecimalDigits d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits[0] = '0';
    d.count = 1;
    return d;
  }
  char buf[40];
  // Scientific form of the shortest text that reads back exactly: "d.ddde[+-]xx".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  int exp = 0;
  // Skips a '+', which from_chars does not accept, though it accepts '-'.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  d.exp10 = exp;
  // Trailing zeros carry no information.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

size_t format_json_number(char* buf, double v) {
  auto lit = [&](const char* t) {
    size_t n = std::char_traits<char>::length(t);
    std::char_traits<char>::copy(buf, t, n);
    return n;
  };
  if (!std::isfinite(v)) return lit("null");
  if (v == 0) return lit(std::signbit(v) ? "-0.0" : "0.0");
  DecimalDigits d = decompose_shortest(v);
  char* o = buf;
  if (d.negative) *o++ = '-';
  const char* dig = d.digits;
  int len = d.count;
  auto put = [&](const char* s, int n) {
    for (int i = 0; i < n; ++i) *o++ = s[i];
  };
  if (d.exp10 >= -5 && d.exp10 < 16) {
    // A whole number, e.g. 1000: digits "1", exp10 3, so three zeros follow and then ".0", giving
    // "1000.0".
    if (d.exp10 >= len - 1) {
      put(dig, len);
      for (int i = 0; i < d.exp10 - (len - 1); ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (d.exp10 >= 0) {
      // For 1234.5: digits "12345", exp10 3, so "1234", a point, then "5".
      put(dig, d.exp10 + 1);
      *o++ = '.';
      put(dig + d.exp10 + 1, len - d.exp10 - 1);
    } else {
      *o++ = '0';
      *o++ = '.';
      // For 0.00125: digits "125", exp10 -3, so "0." plus two zeros plus "125".
      for (int i = 0; i < -d.exp10 - 1; ++i) *o++ = '0';
      put(dig, len);
    }
  } else {
    *o++ = dig[0];
    if (len > 1) {
      *o++ = '.';
      put(dig + 1, len - 1);
    }
    *o++ = 'e';
    // Writes a '-' for negative exponents and never a '+', so 1.5e-7 becomes "1.5e-7".
    o = std::to_chars(o, buf + 48, d.exp10).ptr;
  }
  return static_cast<size_t>(o - buf);
}

void append_json_number(std::string& out, double v) {
  char buf[48];
  out.append(buf, format_json_number(buf, v));
}

std::string json_number(double v) {
  std::string s;
  append_json_number(s, v);
  return s;
}

}  // namespace vemro
