// Local path helpers shared by the database and file commands.
#pragma once

#include <string>
#include <string_view>

namespace vemro::db {

// Turns a leading "~" into the home folder ($HOME when set and not empty, else the account's
// home directory):
//   "~"        -> home + "/"
//   "~/rest"   -> home + "/" + rest, with exactly one separator between them whatever slashes
//                 home ends with or rest begins with, so "~//etc" stays inside home
//   anything else (empty, no leading "~", "~user/...") -> unchanged
// Without a home folder the path is returned unchanged. Never fails.
std::string expand_tilde(std::string_view path);

}  // namespace vemro::db
