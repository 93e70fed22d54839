// A page's call as its bridge sends it (a JSON object: the token, the kind, the command, its
// arguments under "a", the call's id), read as its text arrives. A long list of bytes among the
// arguments (what write_file and the like send: numbers 0 to 255) is read straight into bytes as
// it arrives, never into a JSON value per number nor into a text of its own, and reaches the
// command as a binary value, which command::Args::bytes hands over without a copy (every other
// reader sees the list it was). Everything else is read as JSON once the text is complete.
// A long text among the arguments (what write_text_file sends) is likewise gathered apart, as it
// arrives, and its escapes undone in place: the call holds it once, never as the call's text and
// its value beside it. Every list of an argument is read within the bound: a list of bytes past it is counted, not
// kept; a long list of bytes that then holds something else is given up at that element, never
// read into a value per number; and a list that was no list of bytes from near its start is kept
// as text only up to the bound. Each of these fails the call with why, naming the argument.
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
  // An argument whose list the reader did not take (empty: none), and why: "the list of bytes is
  // N bytes, more than the limit ...", "element N of the list (counting from 0) is 256, not a
  // byte (a whole number from 0 to 255)", "the list's text is more than the limit ...".
  std::string bad_arg;
  std::string why;
};

class PageCallReader {
 public:
  // Lists of at least this many bytes are held as bytes; shorter ones stay lists.
  static constexpr uint64_t kHeldFrom = 1024;
  // Texts of at least this many bytes (as written) are held apart; shorter ones stay in the call.
  static constexpr uint64_t kTextHeldFrom = 64u << 10;

  // `max_bytes`: the most bytes one argument's list may hold (and the most text a list that is
  // not bytes may take); a longer one is counted, not kept, and the call names it in `bad_arg`. `size_hint`: how long the whole text will be, when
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
    std::string error;  // not empty: the list was not taken, and why
    std::string text;   // a text held apart (is_text)
    bool is_text = false;
  };
  // Why the rest of a list is passed over (not kept): it is past the bound, it stopped being
  // bytes after it was held as such, or its text passed the bound.
  enum class Skip { kNone, kOver, kBadElement, kTextOver };
  void scan(const char* p, const char* end);
  void begin_bytes();
  void end_bytes();
  // The list being read as bytes holds something else at `p`.
  void not_bytes();
  void end_skip();
  // The text of an argument gathered apart has ended.
  void end_text();
  // Gives up the list kept as text since list_start_ when its text passed the bound.
  bool text_list_over();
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
  Skip skip_ = Skip::kNone;  // passing over the rest of a list
  uint64_t skip_count_ = 0;  // kOver: its elements so far; kBadElement: the element's place
  bool capturing_ = false;   // gathering the text of the element that is not a byte
  std::string element_;      // its start
  bool in_text_ = false;       // gathering an argument's text (text_: as written, escapes and all)
  bool text_escaped_ = false;  // after its backslash
  std::string text_;
  bool malformed_ = false;     // a text held apart is no JSON text
  bool in_text_list_ = false;  // in a list given back as text, which begins at list_start_
  size_t list_start_ = 0;
};

// A whole call text at once.
std::optional<PageCall> read_page_call(std::string_view text, uint64_t max_bytes);

}  // namespace vemro::shell
