// Local path helpers shared by the database and file commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro::db {

// The user's home folder: $HOME when set and not empty, else the home directory of the current
// user's account entry; nothing when neither gives one.
std::optional<std::string> home_folder();

// Turns a leading "~" into the home folder:
//   "~"          -> home + "/"
//   "~/rest"     -> home + "/" + rest, with exactly one separator between them whatever slashes
//                   home ends with or rest begins with, so "~//etc" stays inside home
//   anything else (empty, no leading "~", "~user/...", "~backup") -> unchanged
// Without a home folder the path is returned unchanged. Never fails.
std::string expand_tilde(std::string_view path);

}  // namespace vemro::db
