#include "ssh/json_body.hpp"

#include <cstring>

#include "core/json_escape.hpp"
#include "core/large_pages.hpp"
#include "core/text.hpp"

namespace vemro::ssh {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// For a byte that starts a sequence of several bytes: how many continuation bytes follow it
// and the range the first of them must lie in. 0 for an ASCII byte, -1 for a byte that can
// start no sequence.
int continuations(unsigned char b0, unsigned char& lo, unsigned char& hi) {
  lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 1;
  if (b0 == 0xE0) return lo = 0xA0, 2;
  if (b0 == 0xED) return hi = 0x9F, 2;
  if (b0 >= 0xE1 && b0 <= 0xEF) return 2;
  if (b0 == 0xF0) return lo = 0x90, 3;
  if (b0 == 0xF4) return hi = 0x8F, 3;
  if (b0 >= 0xF1 && b0 <= 0xF3) return 3;
  return -1;
}

bool continues(size_t k, unsigned char b, unsigned char lo, unsigned char hi) {
  return k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
}

// How many bytes from s[0] on are the start of one valid sequence (its lead byte and the
// continuation bytes that fit it): the maximal subpart when the sequence is broken, at least 1.
size_t prefix_of_one_sequence(std::string_view s) {
  unsigned char lo, hi;
  const int need = continuations(static_cast<unsigned char>(s[0]), lo, hi);
  size_t k = 1;
  while (need > 0 && k <= size_t(need) && k < s.size() && continues(k, static_cast<unsigned char>(s[k]), lo, hi)) ++k;
  return k;
}

// The length of a sequence at the end of `s` that is valid so far but incomplete (0 to 3
// bytes): a later piece may complete it.
size_t incomplete_tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead lies further back
    unsigned char lo, hi;
    const int need = continuations(b, lo, hi);
    if (need <= 0 || back > size_t(need)) return 0;
    return prefix_of_one_sequence(s.substr(n - back)) == back ? back : 0;
  }
  return 0;
}

// The length of the ASCII run at the start of `s`, eight bytes at a time.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void JsonBodyWriter::append_whole(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const size_t ascii = ascii_prefix(s);
    const size_t valid = ascii == s.size() ? ascii : ascii + text::valid_utf8_prefix(s.substr(ascii));
    append_json_string_body(out, s.substr(0, valid));
    s.remove_prefix(valid);
    if (s.empty()) return;
    out += kReplacement;
    s.remove_prefix(prefix_of_one_sequence(s));
  }
}

void JsonBodyWriter::append(std::string& out, std::string_view bytes) {
  // Room for the most the bytes can take (six for a control byte), so that the text never
  // grows by itself: a string that grows copies what it holds, twice its size for a moment.
  make_room_in_large_pages(out, bytes.size() * 6 + 8);
  if (held_len_ > 0) {
    // The bytes that follow a held sequence complete it or break it.
    unsigned char lo, hi;
    const size_t need = size_t(continuations(static_cast<unsigned char>(held_[0]), lo, hi));
    while (held_len_ <= need && !bytes.empty() && continues(held_len_, static_cast<unsigned char>(bytes[0]), lo, hi)) {
      held_[held_len_++] = bytes[0];
      bytes.remove_prefix(1);
    }
    if (held_len_ == need + 1)
      out.append(held_, held_len_);
    else if (bytes.empty())
      return;  // still incomplete
    else
      out += kReplacement;
    held_len_ = 0;
  }
  const size_t tail = incomplete_tail(bytes);
  append_whole(out, bytes.substr(0, bytes.size() - tail));
  std::memcpy(held_, bytes.data() + bytes.size() - tail, tail);
  held_len_ = uint8_t(tail);
}

void JsonBodyWriter::finish(std::string& out) {
  if (held_len_ > 0) out += kReplacement;
  held_len_ = 0;
}

}  // namespace vemro::ssh
