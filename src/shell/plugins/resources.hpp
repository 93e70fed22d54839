// Handles that plug-in commands give to pages (open files, line readers, HTTP requests and their
// bodies), by resource id. A handle belongs to the window whose page made it: another window can
// neither use nor close it. It ends with its page, as a browser's do: a reload, a navigation, a
// web process that ended and the window's closing close every handle of the page that was shown.
// "plugin:resources|close" closes any kind.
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
  // Stores a resource for the page `page` of a window (page numbers grow with every page a
  // window shows); its id (counting from 1, never reused). The resource of a page that has
  // ended already is closed at once: its id names nothing.
  uint32_t add(std::string_view owner, uint64_t page, std::shared_ptr<Resource> r);

  // The resource of that window under the id, of type T; an error text when there is none.
  template <class T>
  Result<std::shared_ptr<T>, std::string> get(std::string_view owner, uint32_t rid) const {
    auto r = std::dynamic_pointer_cast<T>(find(owner, rid));
    if (!r) return Err(bad_rid_text(rid));
    return r;
  }

  // Removes and closes a resource of that window; an error text when there is none.
  Result<void, std::string> close(std::string_view owner, uint32_t rid);
  // The page `page` of a window has gone: removes and closes the resources of that page and of
  // the window's earlier ones, and closes any that they are still given later.
  void end_page(std::string_view owner, uint64_t page);
  // Removes and closes every resource of a window (when it is destroyed).
  void close_all(std::string_view owner);
  size_t size() const;

  static std::string bad_rid_text(uint32_t rid);

 private:
  std::shared_ptr<Resource> find(std::string_view owner, uint32_t rid) const;

  struct Entry {
    std::string owner;
    uint64_t page;
    std::shared_ptr<Resource> resource;
  };
  // Takes out the entries that match (under the lock) and closes them (outside it).
  template <class Match>
  void close_where(Match&& match);
  mutable std::mutex m_;
  std::map<uint32_t, Entry> entries_;
  std::map<std::string, uint64_t, std::less<>> ended_;  // each window's last page that has gone
  uint32_t next_ = 1;
};

}  // namespace vemro::shell::plugins
