#include "db/util_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vemro::db {

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::string expand_tilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::string_view rest = path.substr(1);
  // "~user/..." and "~backup" name no home folder of ours: leave them alone.
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  auto home = home_folder();
  if (!home) return std::string(path);
  // Text join with exactly one separator: a rest that looks absolute must never replace home.
  std::string_view h = *home;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out;
  out.reserve(h.size() + 1 + rest.size());
  out.append(h).push_back('/');
  out.append(rest);
  return out;
}

}  // namespace vemro::db
