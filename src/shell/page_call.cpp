#include "shell/page_call.hpp"

#include <algorithm>
#include <cstring>

#include "core/file_json.hpp"
#include "core/json_escape.hpp"
#include "core/large_pages.hpp"
#include "core/text.hpp"

namespace vemro::shell {

namespace {

// The longest key that is kept while it is read; the keys looked for are short.
constexpr size_t kLongestKey = 256;
// The most of an element that is not a byte shown in the call's error.
constexpr size_t kElementShown = 40;

// The next backslash or quote at or after `p` in a text (`end`: none), the next quote being kept
// in `quote` from one call to the next.
const char* next_in_text(const char* p, const char* end, const char*& quote) {
  if (!quote || quote < p) {
    quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (!quote) quote = end;
  }
  const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
  return backslash ? backslash : quote;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A key as written between its quotes, decoded.
std::string decode_key(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  auto v = parse_json("\"" + raw + "\"", false);
  return v.ok() && v.value().is_string() ? v.value().get<std::string>() : std::string();
}

}  // namespace

PageCallReader::PageCallReader(uint64_t max_bytes, uint64_t size_hint) : max_bytes_(max_bytes), left_hint_(size_hint) {}

void PageCallReader::feed(std::string_view text) {
  scan(text.data(), text.data() + text.size());
  left_hint_ -= std::min<uint64_t>(left_hint_, text.size());
}

void PageCallReader::forget_held(const std::string& key) {
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; }), held_.end());
}

// A key of the call's object or of the arguments has been read.
void PageCallReader::key_done() {
  member_ = key_cut_ ? std::string("\x01") : decode_key(key_);
  if (depth_ == 1) {
    // A later "a" takes the place of an earlier one, as it does when the text is read as JSON.
    if (member_ == "a") held_.clear();
    after_ = member_ == "a" ? After::kArgsKey : After::kNothing;
  } else {
    forget_held(member_);  // a repeated argument: the last one counts
    after_ = After::kMemberKey;
  }
}

void PageCallReader::begin_bytes() {
  bytes_.emplace();
  bytes_->keep_at_most(max_bytes_);
  // Each byte takes at least two characters ("0,"): room for what the rest of the text can hold
  // is taken at once, and only what is filled costs memory.
  if (left_hint_ > 2 * kHeldFrom) bytes_->bytes().reserve(static_cast<size_t>(std::min(left_hint_ / 2, max_bytes_)));
}

void PageCallReader::end_bytes() {
  ByteArrayReader& r = *bytes_;
  if (r.over()) {
    held_.push_back(Held{member_, {}, fileio::whole_file_limit_text("the list of bytes", r.count(), max_bytes_), {}, false});
    rest_ += "null";
  } else if (r.count() >= kHeldFrom) {
    held_.push_back(Held{member_, std::move(r.bytes()), {}, {}, false});
    rest_ += "null";
  } else {
    r.append_text(rest_);
    rest_ += ']';
  }
  bytes_.reset();
}

void PageCallReader::not_bytes() {
  ByteArrayReader& r = *bytes_;
  if (r.over() || r.count() >= max_bytes_) {
    // Past the bound whatever follows: the rest is only counted, for the error.
    skip_ = Skip::kOver;
    skip_count_ = r.count() + 1;
  } else if (r.count() >= kHeldFrom) {
    // Long enough to be held as bytes: the element that is not one fails the argument here,
    // instead of the whole list becoming a value per number.
    skip_ = Skip::kBadElement;
    skip_count_ = r.count();
    capturing_ = true;
    element_ = r.pending_digits();
  } else {
    // A short start: the list is some other list, read as JSON from here, within the bound.
    in_text_list_ = true;
    list_start_ = rest_.size();
    r.append_text(rest_);
  }
  if (skip_ != Skip::kNone) rest_ += "null";
  bytes_.reset();
  depth_ = 3;
}

void PageCallReader::end_skip() {
  std::string why;
  switch (skip_) {
    case Skip::kOver:
      why = fileio::whole_file_limit_text("the list of bytes", skip_count_, max_bytes_);
      break;
    case Skip::kBadElement: {
      const size_t end = element_.find_last_not_of(" \n\r\t");
      element_.resize(end == std::string::npos ? 0 : end + 1);
      const bool cut = element_.size() > kElementShown;
      if (cut) element_.resize(kElementShown);
      why = "element " + std::to_string(skip_count_) + " of the list (counting from 0) is " +
            text::lossy_utf8(element_) + (cut ? "\u2026" : "") + ", not a byte (a whole number from 0 to 255)";
      break;
    }
    case Skip::kTextOver:
      why = "the list's text is " + fileio::whole_file_limit_phrase(max_bytes_);
      break;
    case Skip::kNone:
      return;
  }
  held_.push_back(Held{member_, {}, std::move(why), {}, false});
  skip_ = Skip::kNone;
  capturing_ = false;
  std::string().swap(element_);
}

void PageCallReader::end_text() {
  in_text_ = false;
  if (text_.size() < kTextHeldFrom) {
    rest_ += '"';
    rest_ += text_;
    rest_ += '"';
    text_.clear();
    return;
  }
  if (!unescape_json_string_body(text_)) malformed_ = true;
  held_.push_back(Held{member_, {}, {}, std::move(text_), true});
  text_ = std::string();
  rest_ += "null";
}

bool PageCallReader::text_list_over() {
  if (rest_.size() - list_start_ <= max_bytes_) return false;
  rest_.resize(list_start_);
  rest_.shrink_to_fit();
  rest_ += "null";
  in_text_list_ = false;
  return true;
}

void PageCallReader::scan(const char* p, const char* end) {
  const char* copy_from = p;  // what is copied into rest_ next, up to p
  const char* capture_from = p;  // what is added to element_ next, up to p
  const char* quote = nullptr;  // the next '"' at or after p in this piece, once looked for
  auto capture = [&] {
    const size_t room = kElementShown + 1 - std::min(kElementShown + 1, element_.size());
    element_.append(capture_from, std::min(room, static_cast<size_t>(p - capture_from)));
  };
  while (p < end) {
    if (bytes_) {
      p += bytes_->feed(std::string_view(p, static_cast<size_t>(end - p)));
      switch (bytes_->state()) {
        case ByteArrayReader::State::kReading:
          break;
        case ByteArrayReader::State::kDone:
          end_bytes();
          break;
        case ByteArrayReader::State::kNotBytes:
          not_bytes();
          capture_from = p;
          break;
      }
      copy_from = p;
      continue;
    }
    if (in_text_) {
      if (text_escaped_) {
        text_escaped_ = false;
        text_ += *p++;
        continue;
      }
      const char* stop = next_in_text(p, end, quote);
      const size_t n = static_cast<size_t>(stop - p);
      // A long text gets room for what can still come of the call at once (address space only),
      // so that it is never copied to grow.
      if (text_.size() + n > text_.capacity() && text_.size() + n >= (size_t{1} << 20))
        reserve_in_large_pages(text_, text_.size() + n + static_cast<size_t>(left_hint_));
      text_.append(p, n);
      p = stop;
      if (p == end) break;
      if (*p == '\\') {
        text_escaped_ = true;
        text_ += *p++;
        continue;
      }
      ++p;
      end_text();
      copy_from = p;
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        if (in_key_ && key_.size() < kLongestKey) key_ += *p;
        ++p;
        continue;
      }
      const char* stop = next_in_text(p, end, quote);
      if (in_key_) {
        size_t n = std::min<size_t>(static_cast<size_t>(stop - p), kLongestKey - std::min(kLongestKey, key_.size()));
        key_.append(p, n);
        if (static_cast<size_t>(stop - p) > n) key_cut_ = true;
      }
      p = stop;
      if (p == end) break;
      if (*p == '\\') {
        escaped_ = true;
        if (in_key_ && key_.size() < kLongestKey) key_ += '\\';
        ++p;
        continue;
      }
      in_string_ = false;
      ++p;
      if (in_key_) {
        in_key_ = false;
        key_done();
      }
      continue;
    }
    const char c = *p;
    if (await_value_ && !is_space(c)) {
      await_value_ = false;
      const After after = std::exchange(after_, After::kNothing);
      if (after == After::kMemberKey && c == '[') {
        rest_.append(copy_from, p);
        begin_bytes();
        ++p;
        copy_from = p;
        continue;
      }
      if (after == After::kMemberKey && c == '"') {
        rest_.append(copy_from, p);
        in_text_ = true;
        ++p;
        continue;
      }
      if (after == After::kArgsKey && c == '{') {
        ++depth_;
        args_open_ = true;
        expect_key_ = true;
        ++p;
        continue;
      }
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (expect_key_ && (depth_ == 1 || (depth_ == 2 && args_open_))) {
          in_key_ = true;
          key_cut_ = false;
          key_.clear();
        }
        expect_key_ = false;
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) top_object_ = c == '{';
        if (depth_ == 2) args_open_ = false;
        expect_key_ = depth_ == 1 && top_object_;
        break;
      case '}':
      case ']':
        if (capturing_ && depth_ == 3) {
          capture();
          capturing_ = false;
        }
        --depth_;
        if (depth_ == 2 && skip_ != Skip::kNone) {
          // The end of a list passed over, which rest_ holds as null.
          end_skip();
          copy_from = p + 1;
        } else if (depth_ == 2 && in_text_list_) {
          // The end of a list kept as text: within the bound, or given up now.
          rest_.append(copy_from, p + 1);
          copy_from = p + 1;
          in_text_list_ = false;
          if (text_list_over()) {
            skip_ = Skip::kTextOver;
            end_skip();
          }
        }
        break;
      case ',':
        if (capturing_ && depth_ == 3) {
          capture();
          capturing_ = false;
        }
        if (skip_ == Skip::kOver && depth_ == 3) ++skip_count_;
        expect_key_ = (depth_ == 1 && top_object_) || (depth_ == 2 && args_open_);
        break;
      case ':':
        if (after_ != After::kNothing && (depth_ == 1 || (depth_ == 2 && args_open_))) await_value_ = true;
        else after_ = After::kNothing;
        break;
      default:
        break;
    }
    ++p;
  }
  if (capturing_) capture();
  if (skip_ == Skip::kNone && !in_text_) rest_.append(copy_from, p);
  // A list kept as text that passes the bound is given up while it arrives.
  if (in_text_list_ && text_list_over()) skip_ = Skip::kTextOver;
}

std::optional<PageCall> PageCallReader::finish() {
  if (bytes_) {
    // The text ended inside a list: it is not JSON, and reads as such below.
    if (!bytes_->over()) bytes_->append_text(rest_);
    bytes_.reset();
  }
  if (in_text_ || malformed_) return std::nullopt;  // a text not ended, or no JSON text
  auto parsed = parse_json(rest_, false);
  std::string().swap(rest_);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  PageCall call{std::move(parsed).value(), {}, {}};
  auto a = call.msg.find("a");
  if (a == call.msg.end() || !a->is_object()) return call;
  for (Held& h : held_) {
    auto it = a->find(h.key);
    if (it == a->end()) continue;
    if (!h.error.empty()) {
      call.bad_arg = h.key;
      call.why = std::move(h.error);
      continue;
    }
    if (h.is_text)
      *it = Json(std::move(h.text));
    else
      *it = Json::binary(std::move(h.bytes));
  }
  held_.clear();
  return call;
}

std::optional<PageCall> read_page_call(std::string_view text, uint64_t max_bytes) {
  PageCallReader reader(max_bytes, text.size());
  reader.feed(text);
  return reader.finish();
}

}  // namespace vemro::shell
