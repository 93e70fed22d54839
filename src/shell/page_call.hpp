// A page's call as its bridge sends it (a JSON object: the token, the kind, the command, its
// arguments under "a", the call's id), read as its text arrives. A long list of bytes among the
// arguments (what write_file and the like send: numbers 0 to 255) is read straight into bytes as
// it arrives, never into a JSON value per number nor into a text of its own, and reaches the
// command as a binary value, which command::Args::bytes hands over without a copy (every other
// reader sees the list it was). Everything else is read as JSON once the text is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_array.hpp"
#include "core/json.hpp"

namespace vemro::shell {

struct PageCall {
  Json msg;  // the call's object
  // The argument whose list of bytes was longer than the reader keeps (empty: none), and how
  // many bytes it had.
  std::string too_long;
  uint64_t too_long_count = 0;
};

class PageCallReader {
 public:
  // Lists of at least this many bytes are held as bytes; shorter ones stay lists.
  static constexpr uint64_t kHeldFrom = 1024;

  // `max_bytes`: the most bytes one argument's list may hold; a longer one is counted, not kept,
  // and the call names it in `too_long`. `size_hint`: how long the whole text will be, when
  // known (the bytes then get their room at once).
  explicit PageCallReader(uint64_t max_bytes, uint64_t size_hint = 0);

  // The call's text, in pieces as it arrives.
  void feed(std::string_view text);
  // The call, once all of it has been fed; nothing when it is not a JSON object.
  std::optional<PageCall> finish();

 private:
  struct Held {
    std::string key;
    std::vector<uint8_t> bytes;
    uint64_t count = 0;
    bool over = false;
  };
  void scan(const char* p, const char* end);
  void begin_bytes();
  void end_bytes();
  void key_done();
  void forget_held(const std::string& key);

  const uint64_t max_bytes_;
  uint64_t left_hint_;  // what is still to come of the text, as far as known
  std::string rest_;    // the call's text with every held list replaced by null
  std::vector<Held> held_;

  // Where the scan is: the nesting (1 inside the call's object), inside a text and after its
  // backslash, and what the containers of the first two levels are.
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool top_object_ = false;  // the text is an object
  bool args_open_ = false;   // the object at level 2 is the arguments ("a")
  bool expect_key_ = false;  // the next text at this level 1 or 2 object is a key
  bool in_key_ = false;
  bool key_cut_ = false;     // the key was too long to keep (no key we look for is)
  std::string key_;          // the key being read, raw (escapes as written)
  std::string member_;       // the last key of level 1 or 2, decoded
  // What the value after the next ':' is: the arguments, an argument, or neither.
  enum class After { kNothing, kArgsKey, kMemberKey } after_ = After::kNothing;
  bool await_value_ = false;  // between that ':' and its value
  std::optional<ByteArrayReader> bytes_;  // reading a list of an argument
  bool skipping_ = false;  // in a list too long to keep that turned out not to be bytes
};

// A whole call text at once.
std::optional<PageCall> read_page_call(std::string_view text, uint64_t max_bytes);

}  // namespace vemro::shell
