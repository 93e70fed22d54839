/*
 * Converts bytes to and from the JSON text of a list of numbers 0 to 255. The writers share one
 * table of each value's text and comma. ByteArrayReader::feed is a state machine whose fields
 * carry a half-read number from one call to the next, so the text may arrive cut anywhere.
 * append_text turns the reader's state back into JSON text. read_byte_array feeds everything after
 * the '[' in one call and turns the final state into bytes or an error.
 */
#include "core/byte_array.hpp"

#include <array>
#include <cstring>

namespace vemro {

void append_byte_values(std::string& out, std::string_view bytes) {
  // Each value with its comma, written four bytes at a time from a table (files are large).
  struct Entry {
    char text[4];
    uint8_t len;
  };
  static const auto table = [] {
    std::array<Entry, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      std::string s = std::to_string(v) + ",";
      std::memcpy(t[v].text, s.data(), s.size());
      t[v].len = uint8_t(s.size());
    }
    return t;
  }();
  if (bytes.empty()) return;
  const size_t start = out.size();
  // Each copy below writes all four table bytes, even for a shorter value, so four are reserved
  // per value and the surplus is cut off at the end. For {9, 255}: 8 bytes are reserved, "9,"
  // advances 2, "255," advances 4, then the last comma is dropped, leaving "9,255".
  out.resize(start + bytes.size() * 4);
  char* p = out.data() + start;
  for (unsigned char b : bytes) {
    std::memcpy(p, table[b].text, 4);
    p += table[b].len;
  }
  --p;  // the last comma
  out.resize(size_t(p - out.data()));
}

uint64_t byte_values_size(std::string_view bytes) {
  // One character a digit and one a comma, but none after the last value.
  uint64_t n = 0;
  for (unsigned char b : bytes) n += b < 10 ? 2 : b < 100 ? 3 : 4;
  // For {5, 42, 200}: 2 + 3 + 4 = 9, less the final comma gives 8, the length of "5,42,200". Empty
  // input gives 0.
  return n > 0 ? n - 1 : 0;
}

std::string byte_array_json(std::string_view bytes) {
  std::string out;
  out.reserve(byte_array_json_bound(bytes.size()));
  out += '[';
  append_byte_values(out, bytes);
  out += ']';
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

size_t ByteArrayReader::feed(std::string_view text) {
  if (state_ != State::kReading) return 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  // The count returned is p's distance from the start at the moment of stopping. kDone counts the
  // ']'; kNotBytes leaves the offending character untaken.
  auto stop = [&](State s) {
    state_ = s;
    return static_cast<size_t>(p - begin);
  };
  while (p < end) {
    const char c = *p;
    switch (expect_) {
      case Expect::kFirst:
      case Expect::kValue:
        if (is_space(c)) break;
        if (c >= '0' && c <= '9') {
          value_ = static_cast<unsigned>(c - '0');
          digits_ = 1;
          expect_ = Expect::kNumber;
          break;
        }
        // ']' closes the list only before any element (an empty list). After a comma it is a
        // trailing comma, which is not bytes.
        if (c == ']' && expect_ == Expect::kFirst) {
          ++p;
          return stop(State::kDone);
        }
        return stop(State::kNotBytes);
      case Expect::kNumber:
        if (c >= '0' && c <= '9') {
          // A leading zero ("05"), a fourth digit or a value past 255 is no byte.
          if (value_ == 0 || digits_ == 3) return stop(State::kNotBytes);
          const unsigned v = value_ * 10 + static_cast<unsigned>(c - '0');
          if (v > 255) return stop(State::kNotBytes);
          value_ = v;
          ++digits_;
          break;
        }
        if (c != ',' && c != ']' && !is_space(c)) return stop(State::kNotBytes);  // 1.5, 1e3, ...
        // count_ grows for every value, but a byte is kept only while fewer than keep_at_most_
        // came before it. A limit of 3 on five values keeps the first three and counts 5.
        if (count_++ < keep_at_most_) bytes_.push_back(static_cast<uint8_t>(value_));
        digits_ = 0;
        expect_ = Expect::kAfter;
        continue;  // the same character again, after the number
      case Expect::kAfter:
        if (is_space(c)) break;
        if (c == ',') {
          expect_ = Expect::kValue;
          break;
        }
        if (c == ']') {
          ++p;
          return stop(State::kDone);
        }
        return stop(State::kNotBytes);
    }
    ++p;
  }
  // Every character was used while still reading. value_ and digits_ hold a number cut by the end
  // of the piece, so "2" and then "5]" read as 25.
  return text.size();
}

void ByteArrayReader::append_text(std::string& out) const {
  out += '[';
  append_byte_values(out, std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
  // A comma is pending after one was just read (kValue), or before unfinished digits that follow
  // earlier bytes. "1,25" gives back "[1,25"; "05" gives back "[0".
  const bool comma = expect_ == Expect::kValue || (expect_ == Expect::kNumber && !bytes_.empty());
  if (comma) out += ',';
  if (expect_ == Expect::kNumber) out += std::to_string(value_);
}

Result<std::vector<uint8_t>, std::string> read_byte_array(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at == text.size() || text[at] != '[') return Err(std::string("not a list of bytes: it does not begin with '['"));
  ByteArrayReader r;
  // at becomes the offset in the whole text just past what the reader took. On kNotBytes that is
  // the offending character, and count() is the number of elements before it. For "[256]", "25" is
  // taken, so the error names element 0 at offset 3.
  size_t taken = r.feed(text.substr(at + 1));
  at += 1 + taken;
  switch (r.state()) {
    case ByteArrayReader::State::kReading:
      return Err(std::string("not a list of bytes: the list is not closed"));
    case ByteArrayReader::State::kNotBytes:
      return Err("not a list of bytes: element " + std::to_string(r.count()) + " at offset " + std::to_string(at) +
                 " is not a number from 0 to 255");
    case ByteArrayReader::State::kDone:
      break;
  }
  while (at < text.size() && is_space(text[at])) ++at;
  if (at != text.size()) return Err("not a list of bytes: text follows the list at offset " + std::to_string(at));
  return std::move(r.bytes());
}

}  // namespace vemro
