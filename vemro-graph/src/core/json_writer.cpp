#include <array>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/large_pages.hpp"
#include "core/number_format.hpp"
#include "core/text.hpp"

namespace vemro {

namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence (check UTF-8).
struct EscapeTable {
  uint8_t t[256];
  constexpr EscapeTable() : t{} {
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t[static_cast<int>('"')] = 1;
    t[static_cast<int>('\\')] = 1;
    for (int c = 0x80; c < 256; ++c) t[c] = 2;
  }
};
constexpr EscapeTable kEscape;

// Writes the characters of s between a string literal's quotes through put(char) /
// put(string_view); bytes of 0x80 and above are copied as they are.
template <class Out>
void write_json_string_body(Out& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    if (kEscape.t[static_cast<unsigned char>(*p)] != 1) {
      ++p;
      continue;
    }
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.put(std::string_view(u, 6));
      }
    }
    run = ++p;
  }
  out.put(std::string_view(run, static_cast<size_t>(end - run)));
}

// Writes s (valid UTF-8) as a string literal through put(char) / put(string_view).
template <class Out>
void write_valid_json_string(Out& out, std::string_view s) {
  out.put('"');
  write_json_string_body(out, s);
  out.put('"');
}

// Invalid UTF-8 is replaced, never an error.
template <class Out>
void write_json_string(Out& out, std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || text::is_valid_utf8(s))
    write_valid_json_string(out, s);
  else
    write_valid_json_string(out, text::lossy_utf8(s));
}

struct StringOut {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
};

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  StringOut o{out};
  write_json_string(o, s);
}

void append_json_string_body(std::string& out, std::string_view bytes) {
  StringOut o{out};
  write_json_string_body(o, bytes);
}

uint64_t json_string_body_size(std::string_view bytes) {
  struct Counter {
    uint64_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view v) { n += v.size(); }
  } counter;
  write_json_string_body(counter, bytes);
  return counter.n;
}

size_t json_literal_bytes(std::string_view s) {
  const uint64_t n = 2 + json_string_body_size(s);
  if (text::is_valid_utf8(s)) return static_cast<size_t>(n);
  // Each byte of an invalid subpart may become U+FFFD: counted at most.
  return n > SIZE_MAX / 3 ? SIZE_MAX : static_cast<size_t>(3 * n);
}

void JsonWriter::grow(size_t n) {
  // The buffer's size runs ahead of the text by at most a megabyte: the string fills what it
  // adds with zeros, which takes the memory, so a text of a hundred megabytes takes about its own
  // size and not up to twice it. Its capacity still doubles (below), so growing stays cheap.
  constexpr size_t kMostAhead = size_t(1) << 20;
  const size_t want = std::max(len_ + n, out_.size() + std::clamp<size_t>(out_.size(), 256, kMostAhead));
  // A text that grows large gets its room reserved at once (address space: memory is taken as it
  // is written), so that a record of a hundred megabytes is not copied at every doubling.
  if (want > out_.capacity()) make_room_in_large_pages(out_, want - out_.size());
  out_.resize(want);
}

void JsonWriter::put_string(std::string_view s) {
  struct Out {
    JsonWriter& w;
    void put(char c) { w.put(c); }
    void put(std::string_view v) { w.put(v); }
  } out{*this};
  write_json_string(out, s);
}

void JsonWriter::newline_indent() {
  put('\n');
  for (size_t i = 0; i < first_.size(); ++i) put("  ");
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) put(',');
  first_.back() = 0;
  if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  put('{');
  first_.push_back(1);
  deepest_ = std::max(deepest_, first_.size());
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  put('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  put('[');
  first_.push_back(1);
  deepest_ = std::max(deepest_, first_.size());
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  put(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  put_string(k);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  put_string(s);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  char buf[48];
  put(std::string_view(buf, format_json_number(buf, v)));
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  put(v ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  put("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  put(json_text);
  return *this;
}

// Compact form straight into the buffer: the hot path for large values. `depth` is the number of
// arrays and objects around v.
void JsonWriter::put_compact(const Json& v, size_t depth) {
  using T = Json::value_t;
  char buf[48];
  switch (v.type()) {
    case T::null:
    case T::discarded:
      put("null");
      return;
    case T::boolean:
      put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case T::number_integer:
      put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + 24, v.get<int64_t>()).ptr - buf)));
      return;
    case T::number_unsigned:
      put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + 24, v.get<uint64_t>()).ptr - buf)));
      return;
    case T::number_float:
      put(std::string_view(buf, format_json_number(buf, v.get<double>())));
      return;
    case T::string:
      put_string(v.get_ref<const std::string&>());
      return;
    case T::array: {
      put('[');
      deepest_ = std::max(deepest_, depth + 1);
      bool first = true;
      for (const auto& e : v.get_ref<const JsonArray&>()) {
        if (!first) put(',');
        first = false;
        put_compact(e, depth + 1);
      }
      put(']');
      return;
    }
    case T::object: {
      put('{');
      deepest_ = std::max(deepest_, depth + 1);
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const JsonObject&>()) {
        if (!first) put(',');
        first = false;
        put_string(k);
        put(':');
        put_compact(e, depth + 1);
      }
      put('}');
      return;
    }
    case T::binary: {
      put('[');
      deepest_ = std::max(deepest_, depth + 1);
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) put(',');
        first = false;
        put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + 24, b).ptr - buf)));
      }
      put(']');
      return;
    }
  }
}

JsonWriter& JsonWriter::value(const Json& v) {
  using T = Json::value_t;
  if (!pretty_) {
    before_value();
    put_compact(v, first_.size());
    return *this;
  }
  switch (v.type()) {
    case T::array:
      begin_array();
      for (const auto& e : v.get_ref<const JsonArray&>()) value(e);
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const JsonObject&>()) {
        key(k);
        value(e);
      }
      return end_object();
    default:
      before_value();
      put_compact(v, first_.size());
      return *this;
  }
}

std::string to_json_text(const Json& v, bool pretty) {
  JsonWriter w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace vemro
