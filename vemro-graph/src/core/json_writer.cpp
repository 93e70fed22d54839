#include <charconv>

#include "core/json.hpp"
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

void append_valid_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    uint8_t cls = kEscape.t[static_cast<unsigned char>(*p)];
    if (cls != 1) {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, 6);
      }
    }
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || text::is_valid_utf8(s)) {
    append_valid_json_string(out, s);
  } else {
    append_valid_json_string(out, text::lossy_utf8(s));
  }
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(first_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = 0;
  if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  append_json_number(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

namespace {

// Compact form straight into the buffer: the hot path for large values.
void append_compact(std::string& out, const Json& v) {
  using T = Json::value_t;
  char buf[24];
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr - buf));
      return;
    case T::number_unsigned:
      out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr - buf));
      return;
    case T::number_float:
      append_json_number(out, v.get<double>());
      return;
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const JsonArray&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const JsonObject&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_compact(out, e);
      }
      out += '}';
      return;
    }
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

JsonWriter& JsonWriter::value(const Json& v) {
  using T = Json::value_t;
  if (!pretty_) {
    before_value();
    append_compact(out_, v);
    return *this;
  }
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return i64(v.get<int64_t>());
    case T::number_unsigned:
      return u64(v.get<uint64_t>());
    case T::number_float:
      return f64(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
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
    case T::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      return end_array();
  }
  return *this;
}

std::string to_json_text(const Json& v, bool pretty) {
  JsonWriter w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace vemro
