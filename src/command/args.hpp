// Argument readers: each reads one key of a command's argument object as one kind, or throws
// ArgError with the text the page sees:
//   "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   "invalid args `{key}` for command `{cmd}`: {the JSON reader's message}"
// Optional kinds treat null and absence alike. Keys are case-sensitive; unread keys are ignored.
#pragma once

#include <cstdint>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "core/json.hpp"

namespace vemro::command {

struct ArgError {
  std::string message;
};

class Args {
 public:
  Args(std::string_view cmd, const Json& payload, AppHandle* app = nullptr)
      : cmd_(cmd), payload_(payload), app_(app) {}
  // Over arguments that the command may take texts out of (see take_str).
  Args(std::string_view cmd, Json& payload, AppHandle* app = nullptr)
      : cmd_(cmd), payload_(payload), owned_(&payload), app_(app) {}

  // The text itself, where it lies in the arguments: nothing is copied, however long it is. The
  // reference is valid while the call's arguments live (a synchronous handler's whole run); a
  // handler that keeps a text beyond its return (on another thread, in a callback) copies it or
  // takes it (take_str). Reading a key again gives the same text.
  const std::string& str(std::string_view key) const;
  // str(), the text moved out of the arguments where they may be taken from (a text kept beyond
  // the handler's return is then never copied); the key is left empty. Read such a key once.
  std::string take_str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  std::optional<uint64_t> opt_usize(std::string_view key) const;
  Json json(std::string_view key) const;  // any value, taken whole; missing is an error
  // The same value without a copy, valid while the call's arguments live (a large text).
  const Json& json_ref(std::string_view key) const;
  // The JSON text of an argument the host kept unparsed (Invoke::text_args), if it did; valid
  // while the call's arguments live.
  std::optional<std::string_view> json_text(std::string_view key) const;
  // Makes the arguments kept as text readable through json_text.
  void with_texts(const std::map<std::string, std::string_view, std::less<>>* texts) { texts_ = texts; }
  // A list of numbers 0 to 255. A long one that the window shell read straight into bytes (a
  // binary value) is moved out where texts may be taken (see take_str): read such a key last.
  std::vector<uint8_t> bytes(std::string_view key) const;
  std::shared_ptr<Channel> channel(std::string_view key) const;

  // A record read by its JsonCodec (ConnectConfig, OtpSubmission, ...).
  template <class T>
  T record(std::string_view key) const {
    const Json& v = required(key);
    auto r = from_json_value<T>(v);
    if (!r.ok()) fail(key, r.error().to_string());
    return std::move(r).value();
  }

  std::string_view command() const { return cmd_; }

  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

 private:
  const Json* find(std::string_view key) const;  // nullptr when absent
  const Json& required(std::string_view key) const;
  template <class T>
  T read_as(std::string_view key, const Json& v) const;
  const std::string& text_value(std::string_view key, const Json& v) const;

  std::string_view cmd_;
  const Json& payload_;
  Json* owned_ = nullptr;  // the same object, when texts may be taken out of it
  AppHandle* app_;
  const std::map<std::string, std::string_view, std::less<>>* texts_ = nullptr;
  // Texts that were not valid UTF-8, as read, over arguments that may not be changed.
  mutable std::forward_list<std::string> read_texts_;
};

}  // namespace vemro::command
