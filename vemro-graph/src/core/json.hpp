// The JSON toolkit: values, a strict pull reader for typed records, and a writer.
//
// Values are nlohmann::json, whose objects keep their members in ascending byte order of the
// keys. Typed records are read by JsonReader, which reports errors the same way everywhere:
// what went wrong, and where (" at line L column C") when reading from text. A repeated record
// field is an error, while a repeated key inside a free JSON value keeps its last value.
// Records are written in their field order by JsonWriter, with one number format throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vemro {

using Json = nlohmann::json;
using JsonObject = Json::object_t;  // std::map<std::string, Json>: ascending key order
using JsonArray = Json::array_t;

// An error of the JSON reader or writer.
struct JsonError {
  std::string message;  // without the position
  size_t line = 0;      // 0 when the input had no text position (a value, not text)
  size_t column = 0;
  // The read stopped because what it built passed the reader's bound on memory (bound_memory).
  bool too_large = false;
  std::string to_string() const;
};

// Thrown inside the reader; the public entry points turn it into Result<T, JsonError>.
struct JsonErrorException {
  JsonError error;
};

// ---------------------------------------------------------------- reader

// Told, while a long string, list or map is read, how many bytes of the text lie behind the
// reader: it never reads them again, so their owner may give their memory back.
using JsonConsumedHook = std::function<void(size_t consumed)>;

class JsonReader {
 public:
  static constexpr int kDefaultDepthLimit = 128;

  // `with_positions` false leaves line and column out of errors (reading a value that did not
  // come from text the user can see).
  explicit JsonReader(std::string_view text, bool with_positions = true,
                      int depth_limit = kDefaultDepthLimit);

  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };
  // Skips white space and tells what the next value is.
  Kind peek_kind();

  // Each reader below consumes one value, or throws JsonErrorException with
  // "invalid type: <what was found>, expected <expected>".
  void read_null(std::string_view expected = "unit");
  bool read_bool(std::string_view expected = "a boolean");
  std::string read_string(std::string_view expected = "a string");
  // The same text without a copy where it holds no escape: a view into the text read. Otherwise,
  // or where a hook may give up the text passed (on_consumed), it is decoded into `scratch`.
  // Valid while both live.
  std::string_view read_string_view(std::string& scratch, std::string_view expected = "a string");
  double read_f64(std::string_view expected = "f64");
  int64_t read_i64(std::string_view expected = "i64");
  uint64_t read_u64(std::string_view expected = "u64");
  // An unsigned integer no larger than max: "invalid value: integer `N`, expected <name>".
  uint64_t read_unsigned(uint64_t max, std::string_view name);
  int64_t read_signed(int64_t min, int64_t max, std::string_view name);
  // Any JSON value; a key repeated inside an object keeps its last value.
  Json read_value();
  void skip_value();
  // Consumes a null when one comes next.
  bool take_null();

  // Objects: begin_object, then next_key until it returns false (the closing brace consumed).
  void begin_object(std::string_view expected);
  bool next_key(std::string& key);
  // Arrays: begin_array, then next_element until it returns false.
  void begin_array(std::string_view expected);
  bool next_element();

  // Only white space may remain: otherwise "trailing characters".
  void expect_end();

  // Errors at the last consumed character, at the next character, or at the end of the last key.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at_next(std::string message);
  [[noreturn]] void fail_at_key(std::string message) const;
  // Consumes the next value to describe it, then fails with the invalid-type text.
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void invalid_value(const std::string& unexpected, std::string_view expected) const;

  bool with_positions() const { return with_positions_; }
  size_t offset() const { return pos_; }
  // How deep the reader is: the arrays and objects open around the next value.
  int depth() const { return depth_; }
  int depth_limit() const { return depth_limit_; }

  // Bounds the memory of what is read: the values read_value builds (counted as json_extent
  // counts them) and whatever a codec counts with charge() for the record it fills. Past the
  // bound the read stops at once with an error whose `too_large` is set, so that a short text
  // that would become a large value (many small members) is never built whole.
  void bound_memory(size_t max_bytes) { memory_bound_ = max_bytes; }
  void charge(size_t bytes) {
    charged_ += bytes;
    if (charged_ > memory_bound_) passed_memory_bound();
  }
  size_t charged() const { return charged_; }

  // Calls `hook` about every `step` bytes of a long string, and between the elements of a list
  // or the members of a map once `step` bytes have passed since the last report (never for a
  // shorter text). Errors still give their line and column: the line feeds before each
  // reported offset are counted before it is reported.
  static constexpr size_t kConsumedStep = size_t(4) << 20;
  void on_consumed(JsonConsumedHook hook, size_t step = kConsumedStep);

  // Describes a value the way the invalid-type text does: `string "x"`, `integer `5``,
  // `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
  static std::string describe(const Json& v);

 private:
  struct Number {
    enum { U, I, F } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  int skip_ws();  // the next byte (0..255) without consuming it, or -1 at the end
  Number parse_number();
  // After the opening quote; without `keep` the string is checked and not kept (the empty text).
  std::string parse_string_body(bool keep = true);
  void parse_literal(std::string_view rest);
  void take_colon();
  void enter();
  void leave() { --depth_; }
  JsonError error_at(size_t consumed) const;
  // Line feeds counted in the text before `offset`.
  struct LineMark {
    size_t offset = 0, line = 1, line_start = 0;
  };
  void count_lines(LineMark& m, size_t to) const;
  void report_consumed(size_t string_start);
  Json read_value_inner();
  static std::string describe_number(const Number& n);
  [[noreturn]] void passed_memory_bound() const;
  // At a character that starts no JSON value: names NaN and the infinities, which JSON lacks
  // and some writers still produce, else "expected value".
  [[noreturn]] void not_a_value();

  std::string_view text_;
  size_t pos_ = 0;
  bool with_positions_;
  int depth_limit_;
  int depth_ = 0;
  std::vector<uint8_t> first_;  // per open container: no element read yet
  size_t key_end_ = 0;
  JsonConsumedHook consumed_hook_;
  size_t consumed_step_ = kConsumedStep;
  LineMark given_up_;  // the text before its offset has been reported and is not read again
  size_t memory_bound_ = SIZE_MAX;
  size_t charged_ = 0;
};

// ---------------------------------------------------------------- writer

class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& f64(double v);
  JsonWriter& i64(int64_t v);
  JsonWriter& u64(uint64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& value(const Json& v);
  // Inserts text that is already one compact JSON value.
  JsonWriter& raw(std::string_view json_text);
  template <class T>
  JsonWriter& field(std::string_view k, const T& v);

  // The deepest nesting of arrays and objects written so far (0 while only scalars were).
  size_t deepest() const { return deepest_; }

  // Makes room for `n` bytes of text in all, so that a writer that knows about how long its text
  // will be allocates once instead of doubling its buffer (and touching fresh pages) as it goes.
  void reserve(size_t n) {
    if (n > out_.size()) out_.resize(n);
  }

  const std::string& str() const {
    out_.resize(len_);
    return out_;
  }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // The buffer is grown ahead of the text (out_.size() >= len_) so that single characters are
  // stored without a capacity check per call of the string's own append.
  void put(char c) {
    if (len_ == out_.size()) grow(1);
    out_[len_++] = c;
  }
  void put(std::string_view s) {
    if (len_ + s.size() > out_.size()) grow(s.size());
    std::char_traits<char>::copy(out_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void grow(size_t n);
  void put_string(std::string_view s);
  void put_compact(const Json& v, size_t depth);
  void before_value();
  void newline_indent();
  mutable std::string out_;
  size_t len_ = 0;
  bool pretty_;
  std::vector<uint8_t> first_;  // per open container
  bool after_key_ = false;
  size_t deepest_ = 0;
};

// Appends s as a JSON string literal (invalid UTF-8 replaced, never an error).
void append_json_string(std::string& out, std::string_view s);

// Bytes as a JSON array of numbers 0 to 255 (how byte data crosses to the page).
std::string byte_array_json(std::string_view bytes);
// The numbers of byte_array_json without the brackets, appended to `out` ("1,2,3").
void append_byte_values(std::string& out, std::string_view bytes);
// How long the text append_byte_values writes for these bytes is.
uint64_t byte_values_size(std::string_view bytes);

// Compact (or pretty, two-space indent) text of a value, keys in ascending byte order.
std::string to_json_text(const Json& v, bool pretty = false);
// Reads one JSON value; only white space may follow it.
// `consumed`, when given, hears how far the reader has gone through a long string.
Result<Json, JsonError> parse_json(std::string_view text, bool with_positions = true,
                                   const JsonConsumedHook& consumed = {});

// The size and nesting of a value, measured where it is, without copying or writing it and
// without recursion (any nesting is measured). `bytes` is about the memory the value takes as a
// Json (its slot, texts, arrays, objects and their members, with the allocator's rounding): a
// long text takes about its length, a value of many small members several times its JSON text.
// `depth` is the deepest nesting of arrays and objects (0 for a scalar, 1 for [1]). The walk
// stops as soon as either passes its bound, with `passed` set and the figures counted so far,
// so measuring a value far past a bound costs about the bound.
struct JsonExtent {
  size_t bytes = 0;
  size_t depth = 0;
  bool passed = false;
};
JsonExtent json_extent(const Json& v, size_t max_bytes = SIZE_MAX, size_t max_depth = SIZE_MAX);
// The parts json_extent counts, for code that measures a value it is about to build: a text of
// `length` bytes, an array or object of `members` (their values counted apart), and a member's
// key. A value's own slot is sizeof(Json).
size_t json_string_bytes(size_t length);
size_t json_container_bytes(bool object, size_t members);
size_t json_key_bytes(size_t length);
// Empties `v` from its innermost lists and maps out, one element at a time. The JSON library's
// own destructor first moves every element of a list or map aside into a second list, which for
// a large value briefly takes as much memory again; this never holds more than one pointer per
// level of nesting. `v` is an empty list or map (or the scalar it was) afterwards.
void release_json(Json& v);

// Strict equality: an integer never equals a float; objects by keys and values, arrays in order.
bool json_equal(const Json& a, const Json& b);

// ---------------------------------------------------------------- typed codecs

// JsonCodec<T> knows how to read and write T: static void read(JsonReader&, T&) and
// static void write(JsonWriter&, const T&).
template <class T, class Enable = void>
struct JsonCodec;

// Enumerations written as words: specialise EnumWords<E> with `name` and `words` (in
// declaration order, the enum's values being 0, 1, 2, ...).
template <class E>
struct EnumWords;

template <class E, class = void>
struct has_enum_words : std::false_type {};
template <class E>
struct has_enum_words<E, std::void_t<decltype(EnumWords<E>::words)>> : std::true_type {};

// "unknown variant `x`, expected one of `a`, `b`" (the list reads "expected `a`" for one word
// and "expected `a` or `b`" for two).
std::string unknown_variant_text(std::string_view word, std::span<const std::string_view> words);
// Index of `word` in `words`, or reads failure as unknown variant. Accepts "word" and {"word": null}.
size_t read_enum_word(JsonReader& r, std::string_view enum_name, std::span<const std::string_view> words);

template <class E>
struct JsonCodec<E, std::enable_if_t<std::is_enum_v<E> && has_enum_words<E>::value>> {
  static void read(JsonReader& r, E& out) {
    out = static_cast<E>(read_enum_word(r, EnumWords<E>::name, EnumWords<E>::words));
  }
  static void write(JsonWriter& w, const E& v) {
    w.string(EnumWords<E>::words[static_cast<size_t>(v)]);
  }
};

template <class E, std::enable_if_t<has_enum_words<E>::value, int> = 0>
std::string_view enum_word(E v) {
  return EnumWords<E>::words[static_cast<size_t>(v)];
}
// The value whose word is `word`, if any.
template <class E, std::enable_if_t<has_enum_words<E>::value, int> = 0>
std::optional<E> enum_from_word(std::string_view word) {
  const auto& ws = EnumWords<E>::words;
  for (size_t i = 0; i < ws.size(); ++i)
    if (ws[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

template <>
struct JsonCodec<std::string> {
  static void read(JsonReader& r, std::string& out) { out = r.read_string(); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
template <>
struct JsonCodec<bool> {
  static void read(JsonReader& r, bool& out) { out = r.read_bool(); }
  static void write(JsonWriter& w, const bool& v) { w.boolean(v); }
};
template <>
struct JsonCodec<double> {
  static void read(JsonReader& r, double& out) { out = r.read_f64(); }
  static void write(JsonWriter& w, const double& v) { w.f64(v); }
};
template <>
struct JsonCodec<Json> {
  static void read(JsonReader& r, Json& out) { out = r.read_value(); }
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
};

template <class T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void read(JsonReader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>)
      out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), int_type_name<T>()));
    else
      out = static_cast<T>(
          r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_type_name<T>()));
  }
  static void write(JsonWriter& w, const T& v) {
    if constexpr (std::is_unsigned_v<T>)
      w.u64(v);
    else
      w.i64(v);
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static void read(JsonReader& r, std::optional<T>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    T v{};
    JsonCodec<T>::read(r, v);
    out = std::move(v);
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      JsonCodec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static void read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    r.begin_array("a sequence");
    while (r.next_element()) {
      T v{};
      JsonCodec<T>::read(r, v);
      out.push_back(std::move(v));
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) JsonCodec<T>::write(w, e);
    w.end_array();
  }
};

// A map from text to JSON values; a repeated key keeps its last value.
template <>
struct JsonCodec<JsonObject> {
  static void read(JsonReader& r, JsonObject& out);
  static void write(JsonWriter& w, const JsonObject& v);
};

template <class T>
JsonWriter& JsonWriter::field(std::string_view k, const T& v) {
  key(k);
  JsonCodec<T>::write(*this, v);
  return *this;
}

// ---------------------------------------------------------------- records

enum class Presence {
  Required,   // missing: "missing field `x`"
  Optional,   // missing or null: absent (the reader leaves the field as it is)
  Defaulted,  // missing: left at its default; null is read with the field's type
};

struct FieldDesc {
  std::string_view name;
  Presence presence = Presence::Required;
  std::string_view alias1 = {};  // other accepted keys for the same field
  std::string_view alias2 = {};
  bool matches(std::string_view k) const {
    return k == name || (!alias1.empty() && k == alias1) || (!alias2.empty() && k == alias2);
  }
};

enum class RecordForms { ObjectOrArray, ObjectOnly };

namespace detail {
[[noreturn]] void missing_field(JsonReader& r, std::string_view name);
[[noreturn]] void duplicate_field(JsonReader& r, std::string_view name);
[[noreturn]] void invalid_record_length(JsonReader& r, size_t got, std::string_view record, size_t n);
}  // namespace detail

// Reads one record: in object form, keys in any order, unknown keys skipped, a repeated field
// an error, the first missing required field (in field order) named; in array form (when
// allowed), the values in field order. `read_field(i)` reads the value of field i from r; it is
// not called for an optional field given as null.
template <class F>
void read_record(JsonReader& r, std::string_view record_name, std::span<const FieldDesc> fields,
                 F&& read_field, RecordForms forms = RecordForms::ObjectOrArray) {
  const std::string expected = "struct " + std::string(record_name);
  std::vector<uint8_t> seen(fields.size(), 0);
  auto kind = r.peek_kind();
  if (kind == JsonReader::Kind::Array && forms == RecordForms::ObjectOrArray) {
    r.begin_array(expected);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!r.next_element()) {
        if (fields[i].presence == Presence::Defaulted) {
          for (size_t j = i + 1; j < fields.size(); ++j)
            if (fields[j].presence != Presence::Defaulted)
              detail::invalid_record_length(r, i, record_name, fields.size());
          return;
        }
        detail::invalid_record_length(r, i, record_name, fields.size());
      }
      if (fields[i].presence == Presence::Optional && r.take_null()) continue;
      read_field(i);
    }
    if (r.next_element()) r.fail_at_next("trailing characters");
    return;
  }
  r.begin_object(expected);
  std::string key;
  while (r.next_key(key)) {
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].matches(key)) {
        idx = i;
        break;
      }
    if (idx == fields.size()) {
      r.skip_value();
      continue;
    }
    if (seen[idx]) detail::duplicate_field(r, fields[idx].name);
    seen[idx] = 1;
    if (fields[idx].presence == Presence::Optional && r.take_null()) continue;
    read_field(idx);
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Presence::Required) detail::missing_field(r, fields[i].name);
}

// ---------------------------------------------------------------- entry points

// Reads T from text: only white space may follow the value, which may nest `depth_limit` arrays
// and objects deep.
// `max_bytes` bounds the memory of what is read (JsonReader::bound_memory).
template <class T>
Result<T, JsonError> from_json_text(std::string_view text, bool with_positions = true,
                                   const JsonConsumedHook& consumed = {},
                                   int depth_limit = JsonReader::kDefaultDepthLimit, size_t max_bytes = SIZE_MAX) {
  try {
    JsonReader r(text, with_positions, depth_limit);
    if (consumed) r.on_consumed(consumed);
    r.bound_memory(max_bytes);
    T out{};
    JsonCodec<T>::read(r, out);
    r.expect_end();
    return out;
  } catch (JsonErrorException& e) {
    return Err(std::move(e.error));
  }
}

// Reads T from a value in memory (errors carry no position).
template <class T>
Result<T, JsonError> from_json_value(const Json& v, size_t max_bytes = SIZE_MAX) {
  return from_json_text<T>(to_json_text(v), false, {}, JsonReader::kDefaultDepthLimit, max_bytes);
}

template <class T>
std::string to_json_string(const T& v, bool pretty = false) {
  JsonWriter w(pretty);
  JsonCodec<T>::write(w, v);
  return w.take();
}

// A record written by its codec, as a value (for places that hold values).
template <class T>
Json to_json_value(const T& v) {
  return parse_json(to_json_string(v)).value();
}

}  // namespace vemro
