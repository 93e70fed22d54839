// Handles that plug-in commands give to pages (open files, line readers, HTTP requests and their
// bodies), by resource id. A handle belongs to the window whose page made it: another window can
// neither use nor close it, and closing the window drops its handles. "plugin:resources|close"
// closes any kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::shell::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the handle leaves the table (closed by the page or with its window); a
  // command that still holds the resource finishes with it.
  virtual void close() {}
};

class ResourceTable {
 public:
  // Stores a resource for a window; its id (counting from 1, never reused).
  uint32_t add(std::string_view owner, std::shared_ptr<Resource> r);

  // The resource of that window under the id, of type T; an error text when there is none.
  template <class T>
  Result<std::shared_ptr<T>, std::string> get(std::string_view owner, uint32_t rid) const {
    auto r = std::dynamic_pointer_cast<T>(find(owner, rid));
    if (!r) return Err(bad_rid_text(rid));
    return r;
  }

  // Removes and closes a resource of that window; an error text when there is none.
  Result<void, std::string> close(std::string_view owner, uint32_t rid);
  // Removes and closes every resource of a window (when it is destroyed).
  void close_all(std::string_view owner);
  size_t size() const;

  static std::string bad_rid_text(uint32_t rid);

 private:
  std::shared_ptr<Resource> find(std::string_view owner, uint32_t rid) const;

  struct Entry {
    std::string owner;
    std::shared_ptr<Resource> resource;
  };
  mutable std::mutex m_;
  std::map<uint32_t, Entry> entries_;
  uint32_t next_ = 1;
};

}  // namespace vemro::shell::plugins
