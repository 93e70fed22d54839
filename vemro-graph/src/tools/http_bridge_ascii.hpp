// The bridge's small text helpers for HTTP syntax (ASCII case, HTTP white space, decimal
// numbers), shared by its transport and its body-text decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemro::http_bridge::ascii {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Without the spaces, tabs and line ends around it.
inline std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole number written in decimal digits alone (as a Content-Length is); none for anything
// else, the empty text and numbers beyond 64 bits included.
inline std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace vemro::http_bridge::ascii
