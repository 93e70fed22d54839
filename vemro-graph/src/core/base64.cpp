/*
 * Converts bytes to and from standard Base64. Encoding packs each three bytes into 24 bits and
 * emits four alphabet characters, padding a one- or two-byte tail with '='. Decoding maps each
 * character through sextet, gathers four six-bit values into three bytes, and flushes a short
 * final group at the end.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace vemro {

namespace b64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // This is the exact encoded length: n = 4 gives (6 / 3) * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills only two characters, as "a" encodes to "YQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string, std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;  // sextets in acc
  for (unsigned char c : text) {
    // Padding is skipped like whitespace, so '=' in the middle is accepted and "=Y=W=J=j=" decodes
    // to "abc".
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    int s = sextet(c);
    if (s < 0) return Err(std::string("invalid base64"));
    acc = (acc << 6) | uint32_t(s);
    // Since acc is cleared after every four sextets, it never holds more than 24 bits.
    if (++held == 4) {
      out += char((acc >> 16) & 0xff);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      held = 0;
    }
  }
  // A short last group: three sextets give two bytes, two give one, one gives none.
  if (held == 3) {
    // Shifting up aligns the 18 bits to the top of 24. For "YWI" the top two bytes are 'a' and
    // 'b', and the low bits are dropped, so "YR" decodes to "a" like "YQ".
    acc <<= 6;
    out += char((acc >> 16) & 0xff);
    out += char((acc >> 8) & 0xff);
  } else if (held == 2) {
    acc <<= 12;
    out += char((acc >> 16) & 0xff);
  }
  // A single leftover sextet holds fewer than eight bits and adds nothing, so "Y" decodes to "".
  return out;
}

}  // namespace b64

}  // namespace vemro
