#include "shell/plugins/fd_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

namespace vemro::shell::plugins {

namespace {

// As many links as the system itself follows in one resolution.
constexpr int kMaxLinks = 40;

struct Component {
  std::string name;
  bool from_link = false;  // taken from a link's target
  bool slash = false;      // a "/" follows it: it must be a folder
};

// Puts the components of `path` in front of `out`; `slash` marks the last one as followed by a
// "/" (also when the text itself does not end with one: a link named with a "/" after it).
void split_into(std::deque<Component>& out, const std::string& path, bool from_link, bool slash) {
  std::deque<Component> parts;
  for (size_t i = 0; i < path.size();) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    if (end > i) parts.push_back({path.substr(i, end - i), from_link, false});
    i = end + 1;
  }
  if (!parts.empty()) parts.back().slash = slash || path.back() == '/';
  out.insert(out.begin(), parts.begin(), parts.end());
}

struct Folder {
  std::unique_ptr<fileio::Fd> fd;
  std::string name;  // empty for the root
};

std::string real_of(const std::vector<Folder>& folders) {
  std::string out;
  for (size_t i = 1; i < folders.size(); ++i) out += "/" + folders[i].name;
  return out;
}

ResolvedPath target(std::vector<Folder>& folders, std::vector<std::string> rest) {
  ResolvedPath r;
  r.real = real_of(folders);
  for (const auto& name : rest)
    if (name != ".") r.real += "/" + name;
  if (r.real.empty()) r.real.push_back('/');
  r.dir = std::move(folders.back().fd);
  r.rest = std::move(rest);
  return r;
}

}  // namespace

Result<ResolvedPath, int> resolve_path(const std::string& path, bool follow_last) {
  std::vector<Folder> folders;
  folders.push_back({std::make_unique<fileio::Fd>(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}});
  if (folders.back().fd->fd < 0) return Err(errno);
  std::deque<Component> todo;
  split_into(todo, path, false, false);
  int links = 0;
  bool last_link = false;
  while (!todo.empty()) {
    Component c = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (c.name == "." || c.name == "..") {
      if (c.name == ".." && folders.size() > 1) folders.pop_back();
      if (!last) continue;
      ResolvedPath r = target(folders, {"."});
      r.last_link = last_link;
      return r;
    }
    auto fd = std::make_unique<fileio::Fd>(::openat(folders.back().fd->fd, c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd->fd < 0) {
      if (errno != ENOENT) return Err(errno);
      // What does not exist is kept as written, as long as it is plain names: the path itself
      // names it, or a link that leads nowhere does (the system creates a link's target).
      std::vector<std::string> rest{c.name};
      bool from_link = c.from_link, slash = c.slash;
      for (auto& more : todo) {
        if (more.name == "." || more.name == "..") return Err(kUnresolvable);
        from_link = from_link || more.from_link;
        slash = more.slash;
        rest.push_back(std::move(more.name));
      }
      ResolvedPath r = target(folders, std::move(rest));
      r.last_link = last_link;
      r.missing_from_link = from_link;
      r.dir_required = slash;
      return r;
    }
    struct stat st {};
    if (::fstat(fd->fd, &st) != 0) return Err(errno);
    if (S_ISLNK(st.st_mode) && (!last || follow_last || c.slash)) {
      if (++links > kMaxLinks) return Err(ELOOP);
      std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlinkat(fd->fd, "", to.data(), to.size());
      if (n < 0) return Err(errno);
      if (static_cast<size_t>(n) >= to.size()) return Err(ENAMETOOLONG);  // it grew since: no partial target
      to.resize(static_cast<size_t>(n));
      if (to.empty()) return Err(ENOENT);
      if (last) last_link = true;
      if (to.front() == '/') folders.resize(1);
      split_into(todo, to, true, c.slash);
      continue;
    }
    if (last) {
      ResolvedPath r = target(folders, {std::move(c.name)});
      r.last_link = last_link;
      r.dir_required = c.slash;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) return Err(ENOTDIR);
    folders.push_back({std::move(fd), std::move(c.name)});
  }
  ResolvedPath r = target(folders, {"."});
  r.last_link = last_link;
  return r;
}

}  // namespace vemro::shell::plugins
