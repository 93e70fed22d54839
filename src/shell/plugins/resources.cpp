#include "shell/plugins/resources.hpp"

#include <vector>

namespace vemro::shell::plugins {

std::string ResourceTable::bad_rid_text(uint32_t rid) { return "no resource with id " + std::to_string(rid); }

uint32_t ResourceTable::add(std::string_view owner, std::shared_ptr<Resource> r) {
  std::lock_guard<std::mutex> g(m_);
  uint32_t id = next_++;
  entries_.emplace(id, Entry{std::string(owner), std::move(r)});
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(std::string_view owner, uint32_t rid) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) return nullptr;
  return it->second.resource;
}

Result<void, std::string> ResourceTable::close(std::string_view owner, uint32_t rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner) return Err(bad_rid_text(rid));
    r = std::move(it->second.resource);
    entries_.erase(it);
  }
  r->close();
  return {};
}

void ResourceTable::close_all(std::string_view owner) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner) {
        gone.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) r->close();
}

size_t ResourceTable::size() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

}  // namespace vemro::shell::plugins
