#include "db/database_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/database_logs.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"
#include "db/mod.hpp"

namespace vemro::db {

bool ends_in_dot_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

std::string dot_part_text(std::string_view verb, std::string_view path) {
  return "refusing to " + std::string(verb) + " \".\" or \"..\": " + text::lossy_utf8(path);
}

Result<void, std::string> rename_whole(const std::string& from, const std::string& to) {
  struct stat entry {}, fs {}, ts {};
  const bool moved = ::lstat(from.c_str(), &entry) == 0;
  // Two names of one file: the rename leaves both as they are, and so do we.
  const bool same = ::stat(from.c_str(), &fs) == 0 && ::stat(to.c_str(), &ts) == 0 && fs.st_dev == ts.st_dev &&
                    fs.st_ino == ts.st_ino;
  // A rename to another file system fails: it does before anything is made whole.
  const std::string to_folder = paths::parent(fileio::without_trailing_slashes(to));
  struct stat folder {};
  if (moved && ::stat(to_folder.empty() ? "." : to_folder.c_str(), &folder) == 0 && folder.st_dev != entry.st_dev)
    return Err(text::os_error(EXDEV));
  // The file that moves is whole first, its locks held by us until it has moved; a folder takes
  // what lies in it along. So is the file the rename replaces; a log at the new name that belongs
  // to no file there (or to one that is not SQLite's) goes with it. A program that holds either
  // refuses the move before either is made whole.
  const bool file = moved && !same && S_ISREG(entry.st_mode), replaces = moved && !same && !S_ISDIR(entry.st_mode);
  fileio::LogsAtName source, logs;
  if (file) VEMRO_TRY_VOID(source.check(AT_FDCWD, from, from, fileio::NameRole::kMoves));
  if (replaces) VEMRO_TRY_VOID(logs.check(AT_FDCWD, to, to));
  if (file) VEMRO_TRY_VOID(source.take(AT_FDCWD, from, from, fileio::NameRole::kMoves));
  if (replaces) VEMRO_TRY_VOID(logs.take(AT_FDCWD, to, to));
  VEMRO_TRY_VOID(logs.set_aside());
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(text::os_error(errno));
  logs.drop();
  return {};
}

}  // namespace vemro::db
