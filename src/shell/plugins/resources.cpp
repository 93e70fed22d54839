/*
 * Keeps resources that plug-in commands give to pages, keyed by an id, with the owning window and
 * page stored beside each one, all under one mutex. Ids come from an increasing counter. ended_
 * records the highest page that has ended for each window, so add can close resources that arrive
 * for a page that is already gone. Every close() runs after the lock is released, so a resource
 * whose close calls back into the table does not deadlock on the non-recursive mutex.
 */
#include "shell/plugins/resources.hpp"

#include <algorithm>
#include <vector>

namespace vemro::shell::plugins {

std::string ResourceTable::bad_rid_text(uint32_t rid) { return "no resource with id " + std::to_string(rid); }

uint32_t ResourceTable::add(std::string_view owner, uint64_t page, std::shared_ptr<Resource> r) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(m_);
    // The id is taken even when the resource is refused, so ids are never reused and a refused id
    // names nothing.
    id = next_++;
    auto ended = ended_.find(owner);
    // Only a page newer than the window's last ended page is stored. For example, once page 4 of
    // "main" has ended, an add for page 4 is closed at once and an add for page 5 is kept.
    if (ended == ended_.end() || page > ended->second) {
      entries_.emplace(id, Entry{std::string(owner), page, std::move(r)});
      return id;
    }
  }
  // Made for a page that went while the call was under way.
  r->close();
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(std::string_view owner, uint32_t rid) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(rid);
  // An id that belongs to another window is reported the same way as an id that does not exist.
  if (it == entries_.end() || it->second.owner != owner) return nullptr;
  return it->second.resource;
}

Result<void, std::string> ResourceTable::close(std::string_view owner, uint32_t rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner) return Err(bad_rid_text(rid));
    // The resource is taken out and erased under the lock, then closed after the lock is released.
    r = std::move(it->second.resource);
    entries_.erase(it);
  }
  r->close();
  return {};
}

template <class Match>
void ResourceTable::close_where(Match&& match) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (match(it->second)) {
        gone.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) r->close();
}

void ResourceTable::end_page(std::string_view owner, uint64_t page) {
  {
    std::lock_guard<std::mutex> g(m_);
    auto [it, added] = ended_.try_emplace(std::string(owner), page);
    // max keeps the recorded page from going backwards when an older page's end arrives after a
    // newer one.
    if (!added) it->second = std::max(it->second, page);
  }
  // The <= test also closes resources of the window's earlier pages that are still in the table.
  close_where([&](const Entry& e) { return e.owner == owner && e.page <= page; });
}

void ResourceTable::close_all(std::string_view owner) {
  close_where([&](const Entry& e) { return e.owner == owner; });
}

size_t ResourceTable::size() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

}  // namespace vemro::shell::plugins
