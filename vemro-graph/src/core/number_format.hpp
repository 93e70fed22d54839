// Shortest round-trip decimal forms of 64-bit floats.
#pragma once

#include <string>

namespace vemro {

// v (finite) as shortest digits: v = digits[0].digits[1..] x 10^exp10 (zero gives "0", 0).
struct DecimalDigits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;  // number of digits
  int exp10 = 0;
  std::string_view view() const { return std::string_view(digits, static_cast<size_t>(count)); }
};
DecimalDigits decompose_shortest(double v);

// Appends a finite float in the JSON number form: plain notation for 1e-5 <= |v| < 1e16 with
// ".0" on whole numbers, otherwise exponent form without "+" or padding ("1e16", "1.5e-7").
// Non-finite values are written as null.
void append_json_number(std::string& out, double v);
// The same form into buf (at least 48 bytes); returns the length written.
size_t format_json_number(char* buf, double v);
std::string json_number(double v);

}  // namespace vemro
