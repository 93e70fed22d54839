/*
 * Builds the application-data folder path from the environment, taking the home folder from the
 * password database when HOME is unset or empty.
 */
#include "command/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vemro::command {

Result<std::string, std::string> resolve_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // A relative XDG_DATA_HOME is ignored, as if unset.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      struct passwd* pw = getpwuid(getuid());
      if (pw && pw->pw_dir) h = pw->pw_dir;
    }
    // Only an absolute home folder is accepted.
    if (h.empty() || h[0] != '/') return Err(std::string("unknown path"));
    base = h + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes were trimmed first, so "/data/" yields "/data/org.vemro.workbench".
  return base + "/" + kIdentifier;
}

}  // namespace vemro::command
