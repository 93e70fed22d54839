// One command call from a page: its name, argument object, and the resolver that settles the
// page's promise exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/large_pages.hpp"
#include "core/result.hpp"

namespace vemro::command {

// JSON text that is already written (records keep their field order), as opposed to an error.
struct JsonText {
  std::string text;
};

// A command's outcome: the JSON text of its value, or its error text.
using CommandResult = Result<JsonText, std::string>;


inline CommandResult json_null() { return JsonText{"null"}; }
inline JsonText json_text(const Json& v) { return JsonText{to_json_text(v)}; }
template <class T>
JsonText json_record(const T& v) {
  return JsonText{to_json_string(v)};
}

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Settles the call with a value (compact JSON text). Later calls are ignored.
  virtual void resolve(std::string json_text) = 0;
  // Rejects the call; the error reaches the page as a JSON string.
  virtual void reject(std::string error) = 0;
  // For a command whose reply is large and not made yet (a whole file): runs `produce`, which
  // makes the reply and settles the call, once the replies still waiting for their pages leave
  // room for one of about `bytes`. At once, on this thread, when they do; otherwise later, on the
  // window shell's main thread. A host that holds no replies (the default) runs it at once.
  virtual void when_room(uint64_t bytes, std::function<void()> produce) {
    (void)bytes;
    produce();
  }
  // Settles the call with a value that `write` writes in pieces (compact JSON text, in order,
  // each piece valid only during its call); `expected` is about its length. `write` must not fail
  // once it has written a piece. A host that can pass pieces on as they come overrides this, so
  // that a large reply is never held whole; by default they are gathered and resolve() called.
  virtual void resolve_written(size_t expected, const std::function<void(const TextSink&)>& write) {
    resolve(gather_pieces(expected, write));
  }
};

struct Invoke {
  std::string cmd;
  Json args = Json::object();  // the argument object
  std::shared_ptr<Resolver> resolver;
  std::string window_label = "main";
  // Members of the argument object that the host kept as their JSON text (each one well-formed
  // value), unparsed, where the command reads them from text (a structure of a million sites is
  // then never a tree of values): the command's CommandEntry names the one it takes so. The texts
  // lie in `text_owner`'s memory, or, for a command answered before the host goes on (a
  // synchronous one), where the host read them.
  std::map<std::string, std::string_view, std::less<>> text_args = {};
  std::shared_ptr<const void> text_owner = nullptr;
};

}  // namespace vemro::command
