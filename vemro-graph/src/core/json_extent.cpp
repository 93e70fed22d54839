#include <algorithm>
#include <iterator>
#include <vector>

#include "core/json.hpp"

namespace vemro {

namespace {

// A block the allocator hands out for `n` bytes: its header added, rounded up to 16 bytes, and
// never less than its smallest block.
constexpr size_t heap_block(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t(15)); }

// An object member: the tree node that holds the key and the value.
constexpr size_t kMemberBytes = heap_block(32 + sizeof(std::pair<const std::string, Json>));

// Texts of up to 15 bytes sit inside the string itself; longer ones in a block of their own.
constexpr size_t text_block(size_t length) { return length > 15 ? heap_block(length + 1) : 0; }

}  // namespace

size_t json_string_bytes(size_t length) { return heap_block(sizeof(std::string)) + text_block(length); }

size_t json_container_bytes(bool object, size_t members) {
  if (object) return heap_block(sizeof(JsonObject)) + members * kMemberBytes;
  return heap_block(sizeof(JsonArray)) + heap_block(members * sizeof(Json));
}

size_t json_key_bytes(size_t length) { return text_block(length); }

JsonExtent json_extent(const Json& v, size_t max_bytes, size_t max_depth) {
  JsonExtent e;
  // The containers being walked, each with its next member: a list on the heap, so that any
  // nesting is measured without recursion.
  struct Frame {
    const Json* value;
    size_t next;                        // arrays
    JsonObject::const_iterator member;  // objects
  };
  std::vector<Frame> open;
  auto add = [&](size_t bytes) {
    e.bytes += bytes;
    if (e.bytes > max_bytes) e.passed = true;
  };
  // What a value adds beside the slot it sits in (a container's element or member, counted with
  // the container); the value at the top has a slot of its own.
  auto visit = [&](const Json& x) {
    switch (x.type()) {
      case Json::value_t::string: add(json_string_bytes(x.get_ref<const std::string&>().size())); return;
      case Json::value_t::binary: add(heap_block(sizeof(Json::binary_t)) + heap_block(x.get_binary().size())); return;
      case Json::value_t::array:
      case Json::value_t::object: break;
      default: return;
    }
    const size_t depth = open.size() + 1;
    e.depth = std::max(e.depth, depth);
    if (depth > max_depth) e.passed = true;
    add(json_container_bytes(x.is_object(), x.size()));
    if (x.is_object())
      open.push_back(Frame{&x, 0, x.get_ref<const JsonObject&>().begin()});
    else
      open.push_back(Frame{&x, 0, {}});
  };
  add(sizeof(Json));
  visit(v);
  while (!open.empty() && !e.passed) {
    Frame& f = open.back();
    const Json* child = nullptr;
    if (f.value->is_array()) {
      const auto& arr = f.value->get_ref<const JsonArray&>();
      if (f.next < arr.size()) child = &arr[f.next++];
    } else if (f.member != f.value->get_ref<const JsonObject&>().end()) {
      add(json_key_bytes(f.member->first.size()));
      child = &f.member->second;
      ++f.member;
    }
    if (child)
      visit(*child);  // may add a frame: `f` is not used again in this turn
    else
      open.pop_back();
  }
  return e;
}

void release_json(Json& v) {
  // Depth first: a list or map is emptied from its end, each element dropped once it holds
  // nothing the library would move aside.
  auto holds_elements = [](const Json& j) { return (j.is_array() || j.is_object()) && !j.empty(); };
  std::vector<Json*> open{&v};
  while (!open.empty()) {
    Json& j = *open.back();
    Json* deeper = nullptr;
    if (j.is_array()) {
      auto& a = j.get_ref<JsonArray&>();
      while (!a.empty()) {
        if (holds_elements(a.back())) {
          deeper = &a.back();
          break;
        }
        a.pop_back();
      }
    } else if (j.is_object()) {
      auto& o = j.get_ref<JsonObject&>();
      while (!o.empty()) {
        auto last = std::prev(o.end());
        if (holds_elements(last->second)) {
          deeper = &last->second;
          break;
        }
        o.erase(last);
      }
    }
    if (deeper)
      open.push_back(deeper);
    else
      open.pop_back();
  }
}

}  // namespace vemro
