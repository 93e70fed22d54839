/*
 * A pull reader over JSON text. Callers step through a value with begin_object/next_key and
 * begin_array/next_element plus typed reads, or take a whole value with read_value, or check one
 * with skip_value. Each error is thrown as a JsonErrorException. When positions are kept, the
 * error's line and column are found on demand by counting line feeds from the given_up_ mark. An
 * optional consumed hook gets offsets that the reader will never look at again, both inside long
 * strings and between members or elements, so the caller may drop that text. given_up_ keeps the
 * line count up to that point. The file also holds in-place unescaping, enum and map codecs,
 * record field errors, and json_equal, which keeps integers and floats apart.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/large_pages.hpp"
#include "core/number_format.hpp"
#include "core/text.hpp"

namespace vemro {

// A line of 0 means no position is known: the reader keeps none, or the offset lies before text
// already given up. Only the message is returned then.
std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonReader::JsonReader(std::string_view text, bool with_positions, int depth_limit)
    : text_(text), with_positions_(with_positions), depth_limit_(depth_limit) {}

JsonError JsonReader::error_at(size_t consumed) const {
  JsonError e;
  if (!with_positions_) return e;
  if (consumed > text_.size()) consumed = text_.size();
  // Before text given up no error is reported (the reader's errors are all at or after it).
  if (consumed < given_up_.offset) return e;
  // A copy, so that asking for an error's place never moves the mark that later reports and errors
  // count from.
  LineMark m = given_up_;
  count_lines(m, consumed);
  e.line = m.line;
  e.column = consumed - m.line_start;
  return e;
}

// Moves mark m from its offset to `to`, counting each line feed and noting the byte after it as
// the line's start. It reads text_ over that range, so the range must still hold the original
// text.
void JsonReader::count_lines(LineMark& m, size_t to) const {
  for (size_t i = m.offset; i < to; ++i)
    if (text_[i] == '\n') {
      ++m.line;
      m.line_start = i + 1;
    }
  m.offset = to;
}

void JsonReader::on_consumed(JsonConsumedHook hook, size_t step) {
  consumed_hook_ = std::move(hook);
  // A step of at least 1 makes each due report lie strictly beyond the last one.
  consumed_step_ = std::max<size_t>(step, 1);
}

// Everything before pos_ has been taken into the string that begins at `string_start`: the
// line feeds before that string are counted (its body, checked so far, holds none), then the
// text up to pos_ is given up.
void JsonReader::report_consumed(size_t string_start) {
  // Lines are counted only up to the string's opening quote. The remaining text up to pos_ is the
  // checked part of the string body, where a raw line feed fails as a control character, so
  // skipping it keeps line and line_start right. Called from next_key or next_element with pos_
  // itself, everything up to pos_ is counted.
  if (with_positions_ && string_start > given_up_.offset) count_lines(given_up_, string_start);
  given_up_.offset = pos_;
  consumed_hook_(pos_);
}

// Throws at pos_, which the callers first move past the offending byte. It never returns, so
// callers put no code after it.
void JsonReader::fail(std::string message) const {
  JsonError e = error_at(pos_);
  e.message = std::move(message);
  throw JsonErrorException{std::move(e)};
}

// Whitespace is skipped so that the column names the offending character itself, counted from 1.
// In "[1 2]" pos_ lands on the '2' at offset 3, so the error reads column 4. At the end of the
// text the column is the text's length.
void JsonReader::fail_at_next(std::string message) {
  skip_ws();
  JsonError e = error_at(pos_ < text_.size() ? pos_ + 1 : pos_);
  e.message = std::move(message);
  throw JsonErrorException{std::move(e)};
}

void JsonReader::passed_memory_bound() const {
  JsonError e = error_at(pos_);
  e.message = "the value read takes more than " + std::to_string(memory_bound_) + " bytes of memory";
  // too_large lets a caller tell a passed memory bound from a syntax error.
  e.too_large = true;
  throw JsonErrorException{std::move(e)};
}

void JsonReader::not_a_value() {
  skip_ws();
  const std::string_view rest = text_.substr(pos_);
  // The match is case-sensitive and only at the start of the rest. "Nan" gets the plain "expected
  // value", and "-Infinity" reports column 1.
  for (std::string_view word : {"NaN", "Infinity", "-Infinity"})
    if (rest.substr(0, word.size()) == word)
      fail_at_next(std::string(word) + " is not a JSON value: JSON numbers are finite");
  fail_at_next("expected value");
}

void JsonReader::fail_at_key(std::string message) const {
  // key_end_ is just past the closing quote of the last key read. In {"name":"a","name":"b"} that
  // is offset 18, which gives column 18.
  JsonError e = error_at(key_end_);
  e.message = std::move(message);
  throw JsonErrorException{std::move(e)};
}

int JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    // The byte is returned as 0 to 255 and is not consumed, so -1 can only mean the end of the
    // text.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++pos_;
    else
      return c;
  }
  return -1;
}

JsonReader::Kind JsonReader::peek_kind() {
  // Chooses by the first byte only. A '-' gives Number even where the text goes on as "-Infinity";
  // parse_number then names that.
  switch (skip_ws()) {
    case -1: return Kind::End;
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Kind::Number;
    default: return Kind::Invalid;
  }
}

void JsonReader::parse_literal(std::string_view rest) {
  // The first letter has been consumed.
  for (char c : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    // At a mismatch pos_ steps past the wrong byte, so "nulx" fails at column 4. A text cut short,
    // such as "nul", fails with EOF at column 3.
    if (text_[pos_] != c) {
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

namespace {

// True when `lex` is a whole JSON number with a fraction or an exponent that cannot be beyond a
// 64-bit float's range (below 1e300 whatever its digits): known without converting it. Underflow
// reads as zero and never fails.
bool float_surely_in_range(std::string_view lex) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < lex.size() && lex[i] >= '0' && lex[i] <= '9') ++i;
    return i - from;
  };
  if (i < lex.size() && lex[i] == '-') ++i;
  const size_t whole = digits();
  // A leading zero such as "01" is never taken as surely in range. The full read then reports it
  // as an invalid number.
  if (whole == 0 || (whole > 1 && lex[i - whole] == '0')) return false;
  bool is_float = false;
  if (i < lex.size() && lex[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    is_float = true;
  }
  size_t exponent = 0;
  bool negative = false;
  if (i < lex.size() && (lex[i] == 'e' || lex[i] == 'E')) {
    ++i;
    if (i < lex.size() && (lex[i] == '+' || lex[i] == '-')) negative = lex[i++] == '-';
    const size_t from = i;
    const size_t n = digits();
    // At most three exponent digits keeps the sum below from overflowing. A longer exponent such
    // as "1e0300" is left to the real conversion.
    if (n == 0 || n > 3) return false;
    for (size_t k = from; k < i; ++k) exponent = exponent * 10 + size_t(lex[k] - '0');
    is_float = true;
  }
  // Whole digits plus a positive exponent at most 300 bounds the value below 1e301. "12.5e299"
  // gives 2 + 299 = 301 and is read in full. A negative exponent adds nothing, since underflow
  // never fails. Integers always fall to the real read, because those past 64 bits turn into
  // floats that may overflow.
  return is_float && i == lex.size() && whole + (negative ? 0 : exponent) <= 300;
}

}  // namespace

// Needs pos_ on a '-' or a digit, which each caller checks. It scans the JSON number grammar, and
// each failure puts the error one past the bad byte.
JsonReader::Number JsonReader::parse_number() {
  size_t start = pos_;
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit(pos_)) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    // For "-I" pos_ goes back to the '-' so that not_a_value names -Infinity at column 1.
    if (neg && text_[pos_] == 'I') {
      pos_ = start;
      not_a_value();
    }
    ++pos_;
    fail("invalid number");
  }
  bool is_float = false;
  // Only one zero may open the integer part: "01" fails at column 2.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) {
      ++pos_;
      fail("invalid number");
    }
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  std::string_view lex = text_.substr(start, pos_ - start);
  Number n{};
  if (!is_float) {
    std::string_view digits = neg ? lex.substr(1) : lex;
    uint64_t u = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (res.ec == std::errc()) {
      if (!neg) {
        n.kind = Number::U;
        n.u = u;
        return n;
      }
      // "-0" has no integer form; it reads as the float -0.0.
      if (u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n.kind = Number::I;
        // -2^63 is set directly, since its magnitude 2^63 cannot be negated as an int64_t.
        // "-9223372036854775808" thus reads as the minimum.
        n.i = u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                  ? std::numeric_limits<int64_t>::min()
                  : -static_cast<int64_t>(u);
        return n;
      }
    }
    // Too large for 64 bits: held as a float, as JSON readers conventionally do.
  }
  double d = 0;
  // Integers beyond 64 bits also land here: 18446744073709551616 becomes 1.8446744073709552e19.
  auto res = std::from_chars(lex.data(), lex.data() + lex.size(), d);
  // from_chars gives out_of_range for both overflow and underflow, told apart by a '-' right after
  // the exponent mark. "1e-400" reads as 0.0, "-1e-400" as -0.0, and "1e400" fails at column 5.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t e = lex.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < lex.size() && lex[e + 1] == '-';
    if (!tiny) fail("number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    fail("number out of range");
  }
  n.kind = Number::F;
  n.f = d;
  return n;
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a byte that is not a hex digit. Both callers treat it as an invalid escape.
  return -1;
}
}  // namespace

namespace {
// True when one of the eight bytes of w needs a closer look in a string: a quote, a backslash,
// a control character or a byte of a multi-byte character. Exact for "none".
bool needs_a_look(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // The usual zero-byte test: a byte's high bit is set after the subtraction only where the byte
  // was zero or borrowed from one. Because of borrows it can also flag bytes above a true hit. So
  // it is exact only for "none", which is all the caller asks.
  auto zero_byte = [&](uint64_t x) { return (x - ones) & ~x & highs; };
  // Bytes below 0x20 set their high bit when 0x20 is taken away. Bytes at or above 0x80 are caught
  // by `w & highs` instead.
  const uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  return ((w & highs) | below_space | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones))) != 0;
}

// Appends a run of a string's plain characters. A string that grows past a megabyte is given
// room for the rest of the input at once (it cannot be longer), in large pages: it is then
// never moved, and costs a few hundred page faults instead of one per 4 KiB.
void append_run(std::string& out, std::string_view run, size_t input_left) {
  // Only when this append would reallocate and the string would reach 1 MiB. An unescaped body is
  // never longer than its text, so the current size plus the run plus the rest of the input is
  // enough room for the rest of the string.
  if (out.size() + run.size() > out.capacity() && out.size() + run.size() >= (size_t(1) << 20)) {
    try {
      reserve_in_large_pages(out, out.size() + run.size() + input_left);
    } catch (const std::bad_alloc&) {
      // Where address space is counted strictly: the string grows as it comes.
    }
  }
  out.append(run);
}
}  // namespace

// Decodes a string body in place and returns false on a raw control byte, a bad or cut-short
// escape, a lone surrogate, or invalid UTF-8. On false the body is left partly rewritten. Writes
// never overtake reads, since each escape's UTF-8 is no longer than the escape.
bool unescape_json_string_body(std::string& body) {
  char* const base = body.data();
  const size_t n = body.size();
  size_t r = 0, w = 0;
  // Reads four hex digits at r and advances it. It fails when fewer than four bytes remain or one
  // is not hex.
  auto hex4 = [&](uint32_t& v) {
    if (n - r < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexval(base[r++]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return true;
  };
  while (r < n) {
    // Copies the plain run up to the next backslash down to w in one piece, after checking it for
    // control bytes.
    const char* bs = static_cast<const char*>(std::memchr(base + r, '\\', n - r));
    const size_t run_end = bs ? static_cast<size_t>(bs - base) : n;
    for (size_t i = r; i < run_end; ++i)
      if (static_cast<unsigned char>(base[i]) < 0x20) return false;
    if (w != r) std::memmove(base + w, base + r, run_end - r);
    w += run_end - r;
    r = run_end;
    if (r == n) break;
    // A backslash as the last byte leaves an escape without its letter.
    if (++r == n) return false;
    const char e = base[r++];
    char one = 0;
    switch (e) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (n - r < 2 || base[r] != '\\' || base[r + 1] != 'u') return false;
          r += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        std::string utf8;
        text::append_utf8(utf8, cp);
        std::memcpy(base + w, utf8.data(), utf8.size());  // at most the escape's own length
        w += utf8.size();
        continue;
      }
      default:
        return false;
    }
    base[w++] = one;
  }
  body.resize(w);
  // Plain runs were copied without checking their multi-byte characters, so the whole result is
  // checked here.
  return text::is_valid_utf8(body);
}

// Starts just past the opening quote and ends past the closing one. With keep it returns the
// unescaped value: plain runs from run_start are copied in bulk, escapes are decoded one by one.
// Without keep it only checks and returns an empty string. Reports of consumed text are
// interleaved as the string is read.
std::string JsonReader::parse_string_body(bool keep) {
  std::string out;
  const size_t start = pos_;
  size_t run_start = pos_;
  // Where the next report of the text consumed is due (never without a hook).
  size_t report_at = consumed_hook_ ? pos_ + consumed_step_ : std::string_view::npos;
  for (;;) {
    const size_t limit = std::min(text_.size(), report_at);
    // Plain ASCII passes eight bytes at a time: a long text is read at the speed of a copy.
    while (pos_ + 8 <= limit) {
      uint64_t w;
      std::memcpy(&w, text_.data() + pos_, 8);
      if (needs_a_look(w)) break;
      pos_ += 8;
    }
    // True only when the scan stopped short of report_at, not at the text's end. The pending run
    // is copied first, because the caller may overwrite everything up to pos_ once it is reported.
    if (pos_ + 8 > limit && limit < text_.size()) {
      // A report is due: the bytes checked so far are taken before the text is given up.
      if (keep) append_run(out, text_.substr(run_start, pos_ - run_start), text_.size() - pos_);
      run_start = pos_;
      report_consumed(start);
      report_at = pos_ + consumed_step_;
    }
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (keep) append_run(out, text_.substr(run_start, pos_ - run_start), text_.size() - pos_);
      ++pos_;
      break;
    }
    if (c == '\\') {
      // The run before the escape is flushed, then the escape's own bytes go straight into out.
      if (keep) append_run(out, text_.substr(run_start, pos_ - run_start), text_.size() - pos_);
      ++pos_;
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': if (keep) out += '"'; break;
        case '\\': if (keep) out += '\\'; break;
        case '/': if (keep) out += '/'; break;
        case 'b': if (keep) out += '\b'; break;
        case 'f': if (keep) out += '\f'; break;
        case 'n': if (keep) out += '\n'; break;
        case 'r': if (keep) out += '\r'; break;
        case 't': if (keep) out += '\t'; break;
        case 'u': {
          auto hex4 = [&]() -> uint32_t {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (pos_ >= text_.size()) fail("EOF while parsing a string");
              int h = hexval(text_[pos_++]);
              if (h < 0) fail("invalid escape");
              v = v * 16 + static_cast<uint32_t>(h);
            }
            return v;
          };
          uint32_t cp = hex4();
          // A surrogate escape stands for a character only as the leading half of a pair
          // followed at once by the trailing half; either half alone is reported as such, at
          // the end of the escape that shows it alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ + 1 >= text_.size() && (pos_ == text_.size() || text_[pos_] == '\\')) {
                pos_ = text_.size();
                fail("EOF while parsing a string");
              }
              fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (keep) text::append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
      run_start = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Other ASCII bytes from 0x20 up, DEL included, are plain text.
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Multi-byte character: must be valid UTF-8.
    size_t i = pos_;
    char32_t cp = text::decode_utf8(text_, i);
    // decode_utf8 gives U+FFFD both for a bad sequence and for the literal bytes EF BF BD. Only
    // the second is accepted. The error is placed past the bad sequence, so "\"\xFF\"" fails at
    // column 2.
    if (cp == 0xFFFD && !(i - pos_ == 3 && text_.substr(pos_, 3) == "\xEF\xBF\xBD")) {
      pos_ = i;
      fail("invalid unicode code point");
    }
    pos_ = i;
  }
  return out;
}

void JsonReader::enter() {
  // Called before the opening bracket is consumed. With a limit of 1024, the 1025th '[' at offset
  // 1024 therefore fails at column 1024.
  if (++depth_ > depth_limit_) fail("recursion limit exceeded");
}

std::string JsonReader::describe_number(const Number& n) {
  switch (n.kind) {
    // The wording of type and value errors. Floats go through json_number, so 1e2 shows as
    // `100.0`.
    case Number::U: return "integer `" + std::to_string(n.u) + "`";
    case Number::I: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + json_number(n.f) + "`";
  }
}

std::string JsonReader::describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // debug_quote gives the string's quoted form, as in string "22".
    case Json::value_t::string: return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_number(v.get<double>()) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

// Reads the offending scalar in full so that the error names it and points past it: "\"22\"" where
// u32 is expected fails at column 4. Lists and maps are not read, and fail at their first byte.
// Every path throws.
void JsonReader::invalid_type(std::string_view expected) {
  std::string what;
  int c = skip_ws();
  switch (c) {
    case -1:
      fail("EOF while parsing a value");
    case 'n':
      ++pos_;
      parse_literal("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_literal("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_literal("alse");
      what = "boolean `false`";
      break;
    case '"':
      ++pos_;
      what = "string " + text::debug_quote(parse_string_body());
      break;
    case '[':
      fail_at_next("invalid type: sequence, expected " + std::string(expected));
    case '{':
      fail_at_next("invalid type: map, expected " + std::string(expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        what = describe_number(parse_number());
        break;
      }
      not_a_value();
  }
  fail("invalid type: " + what + ", expected " + std::string(expected));
}

void JsonReader::invalid_value(const std::string& unexpected, std::string_view expected) const {
  // For a value of the right type but outside the range asked for. It has been read, so the
  // position is past it.
  fail("invalid value: " + unexpected + ", expected " + std::string(expected));
}

void JsonReader::read_null(std::string_view expected) {
  if (skip_ws() != 'n') invalid_type(expected);
  ++pos_;
  parse_literal("ull");
}

// Lets an optional field take a null and leave any other value to a typed read.
bool JsonReader::take_null() {
  if (skip_ws() != 'n') return false;
  ++pos_;
  parse_literal("ull");
  return true;
}

bool JsonReader::read_bool(std::string_view expected) {
  int c = skip_ws();
  if (c == 't') {
    ++pos_;
    parse_literal("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_literal("alse");
    return false;
  }
  // invalid_type always throws, so nothing is returned on this path.
  invalid_type(expected);
}

std::string JsonReader::read_string(std::string_view expected) {
  if (skip_ws() != '"') invalid_type(expected);
  ++pos_;
  return parse_string_body();
}

std::string_view JsonReader::read_string_view(std::string& scratch, std::string_view expected) {
  if (skip_ws() != '"') invalid_type(expected);
  ++pos_;
  const size_t start = pos_;
  // With a hook the text behind a report may be overwritten, so a view into it cannot be returned
  // and the value is always copied.
  if (!consumed_hook_) {
    (void)parse_string_body(false);  // checked, nothing kept
    // The raw body stops before the closing quote. Without a backslash it equals the value and is
    // returned as a view into the input. Otherwise pos_ goes back and the body is decoded into
    // scratch.
    const std::string_view raw = text_.substr(start, pos_ - 1 - start);
    if (raw.find('\\') == std::string_view::npos) return raw;
    pos_ = start;
  }
  scratch = parse_string_body();
  return scratch;
}

double JsonReader::read_f64(std::string_view expected) {
  int c = skip_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expected);
  Number n = parse_number();
  switch (n.kind) {
    // 64-bit integers above 2^53 are rounded to the nearest double.
    case Number::U: return static_cast<double>(n.u);
    case Number::I: return static_cast<double>(n.i);
    default: return n.f;
  }
}

uint64_t JsonReader::read_unsigned(uint64_t max, std::string_view name) {
  int c = skip_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(name);
  Number n = parse_number();
  // An integral float such as "1.0" is still a type error. A number not read as an integer never
  // passes.
  if (n.kind == Number::F) fail("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  // Negative values and values above max are value errors. "-1" where u32 is expected fails at
  // column 2.
  if (n.kind == Number::I || n.u > max) invalid_value(describe_number(n), name);
  return n.u;
}

int64_t JsonReader::read_signed(int64_t min, int64_t max, std::string_view name) {
  int c = skip_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(name);
  Number n = parse_number();
  if (n.kind == Number::F) fail("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  if (n.kind == Number::U) {
    // max is a non-negative bound here, so the cast of max does not change its value.
    if (n.u > static_cast<uint64_t>(max)) invalid_value(describe_number(n), name);
    return static_cast<int64_t>(n.u);
  }
  if (n.i < min || n.i > max) invalid_value(describe_number(n), name);
  return n.i;
}

uint64_t JsonReader::read_u64(std::string_view expected) {
  return read_unsigned(std::numeric_limits<uint64_t>::max(), expected);
}
int64_t JsonReader::read_i64(std::string_view expected) {
  return read_signed(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), expected);
}

void JsonReader::begin_object(std::string_view expected) {
  if (skip_ws() != '{') invalid_type(expected);
  // The depth is counted before the brace is consumed. The 1 on first_ marks that no member has
  // been read yet.
  enter();
  ++pos_;
  first_.push_back(1);
}

bool JsonReader::next_key(std::string& key) {
  // Between members everything before pos_ is behind the reader: given up once a step has passed.
  if (consumed_hook_ && pos_ - given_up_.offset >= consumed_step_) report_consumed(pos_);
  int c = skip_ws();
  // first_ holds one entry per open list or map. It is 1 until that container's first member or
  // element begins.
  bool first = first_.back();
  if (c == -1) fail("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    // After the closing bracket, the container's entry is popped and leave() is called.
    first_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') fail_at_next("expected `,` or `}`");
    ++pos_;
    c = skip_ws();
    // A comma must be followed by another member.
    if (c == '}') fail_at_next("trailing comma");
    if (c == -1) fail("EOF while parsing a value");
  }
  first_.back() = 0;
  if (c != '"') fail_at_next("key must be a string");
  ++pos_;
  key = parse_string_body();
  // Kept for fail_at_key, which places duplicate-field errors just past this key.
  key_end_ = pos_;
  take_colon();
  return true;
}

void JsonReader::take_colon() {
  int c = skip_ws();
  if (c == -1) fail("EOF while parsing an object");
  if (c != ':') fail_at_next("expected `:`");
  ++pos_;
}

void JsonReader::begin_array(std::string_view expected) {
  if (skip_ws() != '[') invalid_type(expected);
  enter();
  ++pos_;
  first_.push_back(1);
}

// Like next_key: it returns false after consuming ']', and otherwise takes the separating comma.
// The caller must read or skip exactly one element before calling it again.
bool JsonReader::next_element() {
  // Between elements, as between members.
  if (consumed_hook_ && pos_ - given_up_.offset >= consumed_step_) report_consumed(pos_);
  int c = skip_ws();
  bool first = first_.back();
  if (c == -1) fail("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') fail_at_next("expected `,` or `]`");
    ++pos_;
    c = skip_ws();
    if (c == ']') fail_at_next("trailing comma");
    if (c == -1) fail("EOF while parsing a value");
  }
  first_.back() = 0;
  return true;
}

void JsonReader::expect_end() {
  // Only whitespace may follow the value. "1 2" fails at column 3.
  if (skip_ws() != -1) fail_at_next("trailing characters");
}

Json JsonReader::read_value() {
  // Inner values are charged by their container's loop, so every slot is counted once.
  charge(sizeof(Json));  // the value's own slot; inside lists and maps the container's
  return read_value_inner();
}

Json JsonReader::read_value_inner() {
  int c = skip_ws();
  switch (c) {
    case -1:
      fail("EOF while parsing a value");
    case 'n':
      ++pos_;
      parse_literal("ull");
      return Json(nullptr);
    case 't':
      ++pos_;
      parse_literal("rue");
      return Json(true);
    case 'f':
      ++pos_;
      parse_literal("alse");
      return Json(false);
    case '"': {
      ++pos_;
      Json s(parse_string_body());
      // A string is charged after it is read, which is why a long string can pass the bound only
      // when it ends.
      charge(json_string_bytes(s.get_ref<const std::string&>().size()));
      return s;
    }
    case '[': {
      begin_array("a sequence");
      charge(json_container_bytes(false, 0));
      Json arr = Json::array();
      auto& a = arr.get_ref<JsonArray&>();
      while (next_element()) {
        charge(sizeof(Json));
        a.push_back(read_value_inner());
      }
      // The block of slots as the allocator rounds it (each slot was counted as it came).
      charge(json_container_bytes(false, a.size()) - json_container_bytes(false, 0) - a.size() * sizeof(Json));
      return arr;
    }
    case '{': {
      begin_object("a map");
      // The cost of one member, beyond its key's bytes, as the difference between maps of one and
      // of no members.
      static const size_t member = json_container_bytes(true, 1) - json_container_bytes(true, 0);
      charge(json_container_bytes(true, 0));
      Json obj = Json::object();
      auto& o = obj.get_ref<JsonObject&>();
      std::string key;
      while (next_key(key)) {
        charge(member + json_key_bytes(key.size()));
        // A repeated key overwrites the earlier value, so {"a":1,"a":2} reads as {"a":2}. Each
        // occurrence is still charged.
        o[key] = read_value_inner();
      }
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::U: return Json(n.u);
          case Number::I: return Json(n.i);
          default: return Json(n.f);
        }
      }
      not_a_value();
  }
}

// Checks a value as read_value would, without building or charging it.
void JsonReader::skip_value() {
  int c = skip_ws();
  switch (c) {
    case '"':
      // Checked as a string is, and not kept.
      ++pos_;
      (void)parse_string_body(false);
      return;
    case '[':
      begin_array("a sequence");
      while (next_element()) skip_value();
      return;
    case '{': {
      begin_object("a map");
      std::string key;
      while (next_key(key)) skip_value();
      return;
    }
    default: {
      // A float whose text shows it in range is passed over without being converted; anything
      // else is read, so that it fails as a read value does, at the same place.
      size_t end = pos_;
      // Gathers the bytes a number may hold. An empty run, as for a literal or a stray byte, goes
      // to read_value_inner, which reads or fails.
      auto in_number = [](char ch) {
        return (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '+' || ch == 'e' || ch == 'E';
      };
      while (end < text_.size() && in_number(text_[end])) ++end;
      // Only a float that is shown in range skips conversion. Everything else converts, so errors
      // match the read ones byte for byte.
      if (end > pos_ && float_surely_in_range(text_.substr(pos_, end - pos_))) {
        pos_ = end;
        return;
      }
      (void)read_value_inner();
    }
  }
}

// ---------------------------------------------------------------- enum and map codecs

std::string unknown_variant_text(std::string_view word, std::span<const std::string_view> words) {
  // Lists the accepted words in the message: none, one, two joined by "or", or all of them
  // separated by commas.
  std::string out = "unknown variant `" + std::string(word) + "`, ";
  if (words.empty()) return out + "there are no variants";
  if (words.size() == 1) return out + "expected `" + std::string(words[0]) + "`";
  if (words.size() == 2)
    return out + "expected `" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "expected one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

// Accepts "word" or the one-member form {"word": null} and returns the word's index. An unknown
// word fails through find.
size_t read_enum_word(JsonReader& r, std::string_view enum_name, std::span<const std::string_view> words) {
  auto find = [&](const std::string& w) -> size_t {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    r.fail(unknown_variant_text(w, words));
  };
  auto kind = r.peek_kind();
  if (kind == JsonReader::Kind::String) return find(r.read_string());
  if (kind == JsonReader::Kind::Object) {
    // The one-member form {"word": null}.
    r.begin_object("enum " + std::string(enum_name));
    std::string key;
    // An empty map names no variant. A second member fails with "expected `}`" after the first
    // one's null.
    if (!r.next_key(key)) r.fail("invalid type: map, expected enum " + std::string(enum_name));
    size_t idx = find(key);
    r.read_null("unit variant");
    if (r.next_key(key)) r.fail("expected `}`");
    return idx;
  }
  r.invalid_type("enum " + std::string(enum_name));
}

void JsonCodec<JsonObject>::read(JsonReader& r, JsonObject& out) {
  // Clears any earlier contents. A repeated key keeps its last value.
  out.clear();
  r.begin_object("a map");
  std::string key;
  while (r.next_key(key)) out[key] = r.read_value();
}

void JsonCodec<JsonObject>::write(JsonWriter& w, const JsonObject& v) {
  w.begin_object();
  for (const auto& [k, val] : v) w.key(k).value(val);
  w.end_object();
}

namespace detail {
void missing_field(JsonReader& r, std::string_view name) {
  // Raised at the current position, which the record reader has moved past the closing brace.
  r.fail("missing field `" + std::string(name) + "`");
}
void duplicate_field(JsonReader& r, std::string_view name) {
  r.fail_at_key("duplicate field `" + std::string(name) + "`");
}
void invalid_record_length(JsonReader& r, size_t got, std::string_view record, size_t n) {
  // "element" is used for 1 and "elements" for any other count, 0 included.
  r.fail("invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements"));
}
}  // namespace detail

Result<Json, JsonError> parse_json(std::string_view text, bool with_positions, const JsonConsumedHook& consumed) {
  return from_json_text<Json>(text, with_positions, consumed);
}

// Stricter than the value type's == in one way: integers and floats are never equal, so 1 differs
// from 1.0. Signed and unsigned integers are equal when they hold the same non-negative value.
// Floats compare with ==, so 0.0 equals -0.0. Lists and maps are compared member by member once
// their sizes match, maps in iteration order.
bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (is_int(a.type()) && is_int(b.type())) {
    if (a.type() == b.type()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    int64_t s = a.type() == T::number_integer ? a.get<int64_t>() : b.get<int64_t>();
    uint64_t u = a.type() == T::number_unsigned ? a.get<uint64_t>() : b.get<uint64_t>();
    // A negative signed value can never equal an unsigned one: -1 differs from 1.
    return s >= 0 && static_cast<uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      const auto& x = a.get_ref<const JsonArray&>();
      const auto& y = b.get_ref<const JsonArray&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const JsonObject&>();
      const auto& y = b.get_ref<const JsonObject&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      return true;
    }
    case T::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

}  // namespace vemro
