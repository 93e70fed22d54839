/*
 * Makes random identifiers. random_bytes fills a buffer from getrandom. uuid_v4_simple marks 16
 * such bytes as version 4 and writes them as 32 lower-case hex digits. uuid_v4 hyphenates that
 * text, and is_uuid_text checks the hyphenated form.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vemro {

void random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop continues with the rest. An
    // interrupted call is retried, and any other error aborts.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string uuid_v4_simple() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Keeps the low nibble and sets the high one to 4, e.g. 0xff becomes 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to 10, e.g. 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string uuid_v4() {
  std::string s = uuid_v4_simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" +
         s.substr(20);
}

bool is_uuid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    // Hyphens belong at 8, 13, 18 and 23, splitting the text 8-4-4-4-12. Upper-case hex digits are
    // rejected.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vemro
