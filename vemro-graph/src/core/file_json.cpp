#include "core/file_json.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/byte_array.hpp"
#include "core/json_escape.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

namespace {

// The longest text a page takes in one string.
constexpr uint64_t kLongestPageText = (uint64_t{1} << 31) - 1;

}  // namespace

uint64_t whole_file_limit_from_text(const char* text) {
  const uint64_t fallback = kWholeFileLimitDefaultMb * 1000000;
  if (!text || !*text) return fallback;
  uint64_t mb = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || mb > UINT64_MAX / 10 / 1000000) return fallback;
    mb = mb * 10 + static_cast<uint64_t>(*p - '0');
  }
  return std::min(mb * 1000000, kLongestPageText);
}

std::string whole_file_limit_phrase(uint64_t limit) {
  return "more than the limit of " + std::to_string(limit) + " bytes for a whole file through the page (" +
         kWholeFileLimitSetting + ")";
}

uint64_t whole_file_limit() { return whole_file_limit_from_text(std::getenv(kWholeFileLimitSetting)); }

std::string whole_file_limit_text(std::string_view what, uint64_t size, uint64_t limit) {
  return std::string(what) + " is " + std::to_string(size) + " bytes, " + whole_file_limit_phrase(limit);
}

uint64_t json_reply_size(std::string_view content, JsonForm form) {
  if (form == JsonForm::kBytes) return byte_values_size(content) + 2;
  if (text::is_valid_utf8(content)) return json_string_body_size(content) + 2;
  return json_string_body_size(text::lossy_utf8(content)) + 2;
}

uint64_t json_size_bound(uint64_t size, JsonForm form) {
  // A byte as a number takes at most "255,"; in a text, at most a six-character escape.
  return form == JsonForm::kBytes ? byte_array_json_bound(size) : size * 6 + 2;
}

uint64_t json_size_least(uint64_t size, JsonForm form) {
  // A byte as a number takes at least "0,", but the last one no comma; in a text at least itself.
  if (form == JsonForm::kBytes) return size > 0 ? 2 * size - 1 + 2 : 2;
  return size + 2;
}

uint64_t json_reply_room(uint64_t size, JsonForm form, uint64_t limit) {
  return std::min(json_size_bound(size, form), limit > UINT64_MAX - 2 ? UINT64_MAX : limit + 2);
}

Result<void, std::string> check_whole_file_size(uint64_t size, JsonForm form, uint64_t limit) {
  // The bound is on the text between the reply's quotes or brackets.
  const uint64_t least = json_size_least(size, form) - 2;
  if (least <= limit) return {};
  if (form != JsonForm::kBytes) return Err(whole_file_limit_text("the file", size, limit));
  return Err("the file is " + std::to_string(size) + " bytes, a list of at least " + std::to_string(least) +
             " characters, " + whole_file_limit_phrase(limit));
}

namespace {

// How much of `s` ends on a character boundary: a last sequence that more bytes could still
// complete is left for the next piece. Cutting before a byte that is not a continuation byte
// never changes how the text decodes: a sequence always ends before such a byte.
size_t complete_part(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

Result<void, std::string> append_file_json(int fd, const struct stat& st, JsonForm form, std::string& out,
                                           uint64_t limit, const ReadLimits& limits) {
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t room = json_reply_room(expected, form, limit);
  try {
    out.reserve(out.size() + static_cast<size_t>(room));
  } catch (const std::bad_alloc&) {
    return Err("no memory for a text of " + std::to_string(room) + " bytes");
  }
  const bool bytes = form == JsonForm::kBytes;
  uint64_t body = 0;  // what is written between the brackets or quotes
  uint64_t read = 0;  // bytes of the file taken
  // Each piece is counted before it is written, so that the text never grows past the bound
  // (nor past the room reserved for it).
  auto fits = [&](uint64_t more) -> Result<void, std::string> {
    if (body + more <= limit) {
      body += more;
      return {};
    }
    return Err("the reply would be " + whole_file_limit_phrase(limit) + " after " + std::to_string(read) +
               " bytes of the file" +
               (bytes ? std::string(": a list takes up to 4 characters a byte")
                      : std::string(": a text takes 6 characters for a control byte, 3 for an invalid one")));
  };
  out += bytes ? '[' : '"';
  std::string carry;  // the start of a character that the next piece completes
  std::string decoded;
  auto take_body = [&](std::string_view now) -> Result<void, std::string> {
    if (auto f = fits(json_string_body_size(now)); !f.ok()) return f;
    append_json_string_body(out, now);
    return {};
  };
  auto take_text = [&](std::string_view piece) -> Result<void, std::string> {
    if (!carry.empty()) {
      carry.append(piece);
      piece = carry;
    }
    const size_t whole = complete_part(piece);
    std::string_view now = piece.substr(0, whole);
    if (!ascii_only(now) && !text::is_valid_utf8(now)) {
      if (form == JsonForm::kUtf8Text) return Err(std::string("stream did not contain valid UTF-8"));
      decoded = text::lossy_utf8(now);
      now = decoded;
    }
    if (auto t = take_body(now); !t.ok()) return t;
    std::string rest(piece.substr(whole));
    carry.swap(rest);
    return {};
  };
  auto take = [&](std::string_view piece) -> Result<void, std::string> {
    if (bytes) {
      if (piece.empty()) return {};
      const bool comma = body > 0;
      if (auto f = fits(byte_values_size(piece) + (comma ? 1 : 0)); !f.ok()) return f;
      if (comma) out += ',';
      append_byte_values(out, piece);
    } else if (auto t = take_text(piece); !t.ok()) {
      return t;
    }
    read += piece.size();
    return {};
  };
  if (st.st_size > 0) {
    if (auto r = read_bounded_checked(fd, st, take, limits); !r.ok()) return r;
  } else {
    // A file that reports no size (most under /proc) is small, or never ends: it is read whole
    // first, so that one that never ends is stopped at the read's bound, not at its text's,
    // which escapes could make several times as long.
    auto raw = read_all_bounded(fd, st, limits);
    if (!raw.ok()) return Err(std::move(raw).error());
    if (auto r = take(raw.value()); !r.ok()) return r;
  }
  if (!carry.empty()) {
    // The file ends inside a character.
    if (form == JsonForm::kUtf8Text) return Err(std::string("stream did not contain valid UTF-8"));
    if (auto t = take_body(text::lossy_utf8(carry)); !t.ok()) return t;
  }
  out += bytes ? ']' : '"';
  return {};
}

}  // namespace vemro::fileio
