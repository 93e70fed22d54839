#include "db/database_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/database_logs.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace vemro::db {

namespace {

bool regular_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool ends_in_dot_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

std::string dot_part_text(std::string_view verb, std::string_view path) {
  return "refusing to " + std::string(verb) + " \".\" or \"..\": " + text::lossy_utf8(path);
}

Result<void, std::string> rename_with_companions(const std::string& from, const std::string& to) {
  std::vector<const char*> companions;
  struct stat entry {}, fs {}, ts {};
  const bool moved = ::lstat(from.c_str(), &entry) == 0;
  if (moved && S_ISREG(entry.st_mode)) {
    for (const char* suffix : fileio::kDatabaseCompanions)
      if (regular_at(from + suffix)) companions.push_back(suffix);
  }
  // Two names of one file: the rename leaves both as they are, and so do we.
  const bool same = ::stat(from.c_str(), &fs) == 0 && ::stat(to.c_str(), &ts) == 0 && fs.st_dev == ts.st_dev &&
                    fs.st_ino == ts.st_ino;
  if (same) companions.clear();
  fileio::Fd file_lock, index_lock;
  if (!companions.empty() &&
      (fileio::held_by_another_program(AT_FDCWD, from, fileio::SqliteLocks::kDatabase, file_lock) ||
       (regular_at(from + "-shm") &&
        fileio::held_by_another_program(AT_FDCWD, from + "-shm", fileio::SqliteLocks::kIndex, index_lock))))
    return Err(text::lossy_utf8(from) +
               " is a database that another program has open; it is left where it is until that program has "
               "closed it (its write-ahead log and index stay beside it while it is open)");
  // The log at the new name belongs to the file the rename replaces there (or to one gone from
  // there before): it goes with that file. A folder takes no log.
  fileio::LogsAtName logs;
  if (moved && !same && !S_ISDIR(entry.st_mode)) VEMRO_TRY_VOID(logs.take(AT_FDCWD, to, to));
  VEMRO_TRY_VOID(logs.set_aside());
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(text::os_error(errno));
  logs.drop();
  for (size_t i = 0; i < companions.size(); ++i) {
    const std::string there = from + companions[i], here = to + companions[i];
    if (::rename(there.c_str(), here.c_str()) == 0) continue;
    const int e = errno;
    for (size_t back = i; back-- > 0;)
      (void)::rename((to + companions[back]).c_str(), (from + companions[back]).c_str());
    (void)::rename(to.c_str(), from.c_str());
    return Err(text::os_error(e) + " (moving " + text::lossy_utf8(there) + " to " + text::lossy_utf8(here) +
               "; the database and the files beside it were left where they were)");
  }
  return {};
}

}  // namespace vemro::db
