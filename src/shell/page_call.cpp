#include "shell/page_call.hpp"

#include <algorithm>
#include <cstring>

namespace vemro::shell {

namespace {

// The longest key that is kept while it is read; the keys looked for are short.
constexpr size_t kLongestKey = 256;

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
    held_.push_back(Held{member_, {}, r.count(), true});
    rest_ += "null";
  } else if (r.count() >= kHeldFrom) {
    held_.push_back(Held{member_, std::move(r.bytes()), r.count(), false});
    rest_ += "null";
  } else {
    r.append_text(rest_);
    rest_ += ']';
  }
  bytes_.reset();
}

void PageCallReader::scan(const char* p, const char* end) {
  const char* copy_from = p;  // what is copied into rest_ next, up to p
  const char* quote = nullptr;  // the next '"' at or after p in this piece, once looked for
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
          // Not a list of bytes after all: what was read goes back as text, and the list is read
          // as any other value from here. One too long to give back makes the call fail.
          if (bytes_->over()) {
            held_.push_back(Held{member_, {}, bytes_->count(), true});
            rest_ += "null";
            skipping_ = true;
          } else {
            bytes_->append_text(rest_);
          }
          bytes_.reset();
          depth_ = 3;
          break;
      }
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
      if (!quote || quote < p) {
        quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!quote) quote = end;
      }
      const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
      const char* stop = backslash ? backslash : quote;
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
        if (!skipping_) rest_.append(copy_from, p);
        begin_bytes();
        ++p;
        copy_from = p;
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
        --depth_;
        if (skipping_ && depth_ == 2) {
          // The end of a list too long to give back, which rest_ holds as null.
          skipping_ = false;
          copy_from = p + 1;
        }
        break;
      case ',':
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
  if (!skipping_) rest_.append(copy_from, p);
}

std::optional<PageCall> PageCallReader::finish() {
  if (bytes_) {
    // The text ended inside a list: it is not JSON, and reads as such below.
    if (!bytes_->over()) bytes_->append_text(rest_);
    bytes_.reset();
  }
  auto parsed = parse_json(rest_, false);
  std::string().swap(rest_);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  PageCall call{std::move(parsed).value(), {}, 0};
  auto a = call.msg.find("a");
  if (a == call.msg.end() || !a->is_object()) return call;
  for (Held& h : held_) {
    auto it = a->find(h.key);
    if (it == a->end()) continue;
    if (h.over) {
      call.too_long = h.key;
      call.too_long_count = h.count;
      continue;
    }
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
