#include "db/util_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace vemro::db {

namespace {

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::string expand_tilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);  // "~user...": not ours to expand
  auto home = home_folder();
  if (!home) return std::string(path);
  std::string_view base = *home;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rest = path.size() > 1 ? path.substr(2) : std::string_view();
  // Never let an absolute remainder replace the home folder.
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(base) + "/" + std::string(rest);
}

}  // namespace vemro::db
