/*
 * Provides text helpers over UTF-8 held in std::string_view: validation, decoding and encoding of
 * code points, trimming by Unicode white space, and counting and cutting by characters. It also
 * covers debug quoting, OS error texts, decimal display of doubles, hex output and percent
 * decoding. seq_len is the shared check behind validation, lossy repair and decoding, so all three
 * agree on what is valid.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/number_format.hpp"

namespace vemro::text {

// The set is Unicode's White_Space property; the default branch adds 0x2000 to 0x200A.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid; `bad_len` receives
// the length of the maximal invalid subpart (at least 1) when invalid.
size_t seq_len(std::string_view s, size_t i, size_t& bad_len) {
  // Returns -1 past the end, so a truncated sequence fails the range check at the missing byte;
  // "\xE2\x82" at the end gives bad_len 2.
  auto b = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = b(0);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  int need;
  int lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and 0xF5 and up fall to the else branch. The narrowed second-byte
  // ranges reject overlong forms (E0, F0), surrogates (ED) and values above 0x10FFFF (F4).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    int bk = b(k);
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (bk < l || bk > h) {
      // bad_len counts the lead byte and the continuation bytes that passed, so E0 80 gives 1 and
      // lossy_utf8 resumes at the 80.
      bad_len = static_cast<size_t>(k);
      return 0;
    }
  }
  return static_cast<size_t>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = seq_len(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Returns the byte offset where the first invalid sequence starts, or the full size; "ab\xFF"
// gives 2.
size_t valid_utf8_prefix(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = seq_len(s, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = seq_len(s, i, bad);
    if (n == 0) {
      // Writes one U+FFFD per maximal invalid subpart: "\xE2\x82A" becomes one replacement
      // followed by A.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Callers must pass i < s.size(). Unlike lossy_utf8, an invalid sequence advances i by one byte
// only, so each bad byte yields its own U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i) {
  size_t bad;
  size_t n = seq_len(s, i, bad);
  if (n == 0) {
    i += 1;
    return 0xFFFD;
  }
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c;
  switch (n) {
    case 1: c = u(0); break;
    // E.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((u(0) & 0x1F) << 6) | (u(1) & 0x3F); break;
    case 3: c = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F); break;
    default:
      c = ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
  }
  i += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // Decoding into j leaves i on the first non-space. Invalid bytes decode to U+FFFD, which is
    // not white space, so trimming stops there.
    if (!is_white_space(decode_utf8(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    char32_t c = decode_utf8(s, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Counts bytes that are not continuation bytes, so each valid character counts once. On invalid
// input the count can differ from first_chars, which decodes: "\xE2\x82" counts 1 here but 2
// there.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    decode_utf8(s, i);
    ++count;
  }
  return s.substr(0, i);
}

namespace {

bool is_invisible(char32_t c) {
  // Escapes rather than prints C0 and C1 controls, the listed format characters and private-use
  // code points.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xAD: case 0x061C: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view whole, size_t max_chars) {
  // The cut is by characters; when it happens, the byte size of the whole text follows the closing
  // quote, as in "abc"… (10 bytes).
  const std::string_view s = first_chars(whole, max_chars);
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_invisible(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  if (s.size() < whole.size()) out += "\u2026 (" + std::to_string(whole.size()) + " bytes)";
  return out;
}

std::string short_text(std::string_view whole) {
  const std::string_view s = first_chars(whole, kQuotedChars);
  // Text that fits is returned unchanged, even if it is not valid UTF-8; only a cut prefix is
  // repaired.
  if (s.size() == whole.size()) return std::string(whole);
  return lossy_utf8(s) + "\u2026 (" + std::to_string(whole.size()) + " bytes)";
}

std::string debug_list(const std::vector<std::string>& items, size_t max_chars) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i], max_chars);
  }
  out += ']';
  return out;
}

std::string os_error_description(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may point at buf or at a static string, so msg is
  // used rather than buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("Unknown error");
}

std::string os_error(int errnum) {
  return os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

// exp10 is read as the power of ten of the first digit. Digits 125 give 125000 at 5, 1.25 at 0 and
// 0.0125 at -2; exponent notation is never used.
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  auto d = decompose_shortest(v);
  std::string out = d.negative ? "-" : "";
  const std::string dig(d.view());
  int len = static_cast<int>(dig.size());
  if (d.exp10 >= len - 1) {
    out += dig;
    out.append(static_cast<size_t>(d.exp10 - (len - 1)), '0');
  } else if (d.exp10 >= 0) {
    out += dig.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += dig.substr(static_cast<size_t>(d.exp10 + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += dig;
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// substr clamps to the length of s, so a p longer than s compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A % needs two following characters: a trailing "%2", non-hex digits or an encoded NUL give
    // nullopt. "a%2Fb" decodes to "a/b".
    if (i + 2 >= raw.size()) return std::nullopt;
    int h = hex(raw[i + 1]), l = hex(raw[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    char c = static_cast<char>(h * 16 + l);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

}  // namespace vemro::text
