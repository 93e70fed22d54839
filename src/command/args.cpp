#include "command/args.hpp"

#include "core/text.hpp"

namespace vemro::command {

void Args::fail(std::string_view key, const std::string& reason) const {
  throw ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) + "`: " + reason};
}

const Json* Args::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  return it == payload_.end() ? nullptr : &*it;
}

const Json& Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "command " + std::string(cmd_) + " missing required key " + std::string(key));
  return *v;
}

template <class T>
T Args::read_as(std::string_view key, const Json& v) const {
  auto r = from_json_value<T>(v);
  if (!r.ok()) fail(key, r.error().to_string());
  return std::move(r).value();
}

// A text is taken as it is: for valid UTF-8, writing it out as JSON and reading it back gives the
// same bytes, and a large text (a file's content) would pay for both. Other texts are read as the
// JSON reader reads them (invalid sequences replaced) and kept: in the arguments where they may
// be changed (a second read finds the same text), else beside them in this reader.
const std::string& Args::text_value(std::string_view key, const Json& v) const {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (text::is_valid_utf8(s)) return s;
  }
  std::string read = read_as<std::string>(key, v);
  if (owned_ && v.is_string()) {
    // `v` lies inside *owned_, which this reader may change.
    auto& held = const_cast<Json&>(v).get_ref<std::string&>();
    held = std::move(read);
    return held;
  }
  read_texts_.push_front(std::move(read));
  return read_texts_.front();
}

const std::string& Args::str(std::string_view key) const { return text_value(key, required(key)); }

std::optional<std::string> Args::opt_str(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return text_value(key, *v);
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read_as<bool>(key, *v);
}

int64_t Args::i64(std::string_view key) const { return read_as<int64_t>(key, required(key)); }
uint16_t Args::u16(std::string_view key) const { return read_as<uint16_t>(key, required(key)); }
uint32_t Args::u32(std::string_view key) const { return read_as<uint32_t>(key, required(key)); }

std::optional<uint64_t> Args::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read_as<uint64_t>(key, *v);
}

std::optional<uint64_t> Args::opt_usize(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    std::string text = to_json_text(*v);  // the reader keeps a view of it
    JsonReader r(text, false);
    uint64_t out = r.read_u64("usize");
    return out;
  } catch (JsonErrorException& e) {
    fail(key, e.error.to_string());
  }
}

Json Args::json(std::string_view key) const { return required(key); }
const Json& Args::json_ref(std::string_view key) const { return required(key); }

std::optional<std::string_view> Args::json_text(std::string_view key) const {
  if (!texts_) return std::nullopt;
  auto it = texts_->find(key);
  if (it == texts_->end()) return std::nullopt;
  return it->second;
}

std::string Args::take_str(std::string_view key) const {
  const Json& v = required(key);
  if (!owned_ || !v.is_string()) return str(key);
  (void)text_value(key, v);  // valid UTF-8 from here on
  // `v` lies inside *owned_, which this reader may change.
  return std::move(const_cast<Json&>(v).get_ref<std::string&>());
}

std::vector<uint8_t> Args::bytes(std::string_view key) const {
  const Json& v = required(key);
  if (v.is_binary()) {
    // A long list as the page's call reader keeps it: taken out where the arguments may be
    // taken from (the bytes of a file to write are not copied), else copied as bytes.
    auto& held = static_cast<const std::vector<uint8_t>&>(v.get_binary());
    if (!owned_) return held;
    return std::move(const_cast<std::vector<uint8_t>&>(held));
  }
  return read_as<std::vector<uint8_t>>(key, v);
}

std::shared_ptr<Channel> Args::channel(std::string_view key) const {
  const Json& v = required(key);
  if (!app_) fail(key, "channels are not available here");
  auto r = app_->channel_from_arg(v);
  if (!r.ok()) fail(key, r.error());
  return std::move(r).value();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vemro::command
