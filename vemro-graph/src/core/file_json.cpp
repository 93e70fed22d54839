#include "core/file_json.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/byte_array.hpp"
#include "core/json_escape.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

uint64_t whole_file_limit_from_text(const char* text) {
  const uint64_t fallback = kWholeFileLimitDefaultMb * 1000000;
  if (!text || !*text) return fallback;
  uint64_t mb = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || mb > UINT64_MAX / 10 / 1000000) return fallback;
    mb = mb * 10 + static_cast<uint64_t>(*p - '0');
  }
  return mb * 1000000;
}

uint64_t whole_file_limit() { return whole_file_limit_from_text(std::getenv(kWholeFileLimitSetting)); }

std::string whole_file_limit_text(std::string_view what, uint64_t size, uint64_t limit) {
  return std::string(what) + " is " + std::to_string(size) + " bytes, more than the limit of " + std::to_string(limit) +
         " bytes for a whole file through the page (" + kWholeFileLimitSetting + ")";
}

uint64_t json_size_bound(uint64_t size, JsonForm form) {
  // A byte as a number takes at most "255,"; in a text, at most a six-character escape.
  return form == JsonForm::kBytes ? byte_array_json_bound(size) : size * 6 + 2;
}

uint64_t json_size_estimate(uint64_t size, JsonForm form) {
  return form == JsonForm::kBytes ? byte_array_json_bound(size) : size + 2;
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
                                           uint64_t max_out, const ReadLimits& limits) {
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t room = std::min<uint64_t>(json_size_bound(expected, form), max_out > out.size() ? max_out - out.size() : 0);
  try {
    out.reserve(out.size() + static_cast<size_t>(room));
  } catch (const std::bad_alloc&) {
    return Err("no memory for a text of " + std::to_string(room) + " bytes");
  }
  const std::string too_long = "the text would be longer than " + std::to_string(max_out) + " bytes";
  const bool bytes = form == JsonForm::kBytes;
  out += bytes ? '[' : '"';
  bool first = true;
  std::string carry;  // the start of a character that the next piece completes
  std::string decoded;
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
    append_json_string_body(out, now);
    std::string rest(piece.substr(whole));
    carry.swap(rest);
    return {};
  };
  auto take = [&](std::string_view piece) -> Result<void, std::string> {
    if (bytes) {
      if (!first && !piece.empty()) out += ',';
      first = first && piece.empty();
      append_byte_values(out, piece);
    } else if (auto t = take_text(piece); !t.ok()) {
      return t;
    }
    if (out.size() > max_out) return Err(too_long);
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
    append_json_string_body(out, text::lossy_utf8(carry));
  }
  out += bytes ? ']' : '"';
  if (out.size() > max_out) return Err(too_long);
  return {};
}

}  // namespace vemro::fileio
