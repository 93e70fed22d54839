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
};

void split_into(std::deque<Component>& out, const std::string& path, bool from_link) {
  std::deque<Component> parts;
  for (size_t i = 0; i < path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) parts.push_back({path.substr(i, slash - i), from_link});
    i = slash + 1;
  }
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
  if (r.real.empty()) r.real = "/";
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
  split_into(todo, path, false);
  int links = 0;
  while (!todo.empty()) {
    Component c = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (c.name == "." || c.name == "..") {
      if (c.name == ".." && folders.size() > 1) folders.pop_back();
      if (last) return target(folders, {"."});
      continue;
    }
    auto fd = std::make_unique<fileio::Fd>(::openat(folders.back().fd->fd, c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd->fd < 0) {
      if (errno != ENOENT) return Err(errno);
      // What does not exist is kept as written, as long as it is plain names of the path itself.
      std::vector<std::string> rest{c.name};
      if (c.from_link) return Err(kUnresolvable);
      for (auto& more : todo) {
        if (more.from_link || more.name == "." || more.name == "..") return Err(kUnresolvable);
        rest.push_back(std::move(more.name));
      }
      return target(folders, std::move(rest));
    }
    struct stat st {};
    if (::fstat(fd->fd, &st) != 0) return Err(errno);
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return Err(ELOOP);
      std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlinkat(fd->fd, "", to.data(), to.size());
      if (n < 0) return Err(errno);
      if (static_cast<size_t>(n) >= to.size()) return Err(ENAMETOOLONG);  // it grew since: no partial target
      to.resize(static_cast<size_t>(n));
      if (to.empty()) return Err(ENOENT);
      if (to.front() == '/') folders.resize(1);
      split_into(todo, to, true);
      continue;
    }
    if (last) return target(folders, {std::move(c.name)});
    if (!S_ISDIR(st.st_mode)) return Err(ENOTDIR);
    folders.push_back({std::move(fd), std::move(c.name)});
  }
  return target(folders, {"."});
}

}  // namespace vemro::shell::plugins
