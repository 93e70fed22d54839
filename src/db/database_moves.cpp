#include "db/database_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/file_io.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"

namespace vemro::db {

namespace {

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// SQLite's locks, as every program that uses the database takes them (its file format): in the
// database file the pending byte, the reserved byte and the 510 shared bytes from 1 GiB on; in
// the index the byte that every program holds a read lock on for as long as it has the index
// open (the "DMS" byte, after the 120 bytes of the index's header and its eight lock bytes).
constexpr off_t kFileLocksStart = 0x40000000;
constexpr off_t kFileLocksLength = 2 + 510;
constexpr off_t kIndexOpenByte = 128;

// Takes a write lock of our own open file description on the range, which stays ours until the
// descriptor closes (an open-file-description lock: it conflicts with every other program's
// locks, and its release drops none of this process's). Where the file can be opened only for
// reading, the range is only looked at. True when another program holds a lock there.
bool held_elsewhere(const std::string& path, off_t start, off_t length, fileio::Fd& fd) {
  fd.fd = fileio::open_at(AT_FDCWD, path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  const bool writable = fd.fd >= 0;
  if (!writable) fd.fd = fileio::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd.fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (writable) return ::fcntl(fd.fd, F_OFD_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES);
  return ::fcntl(fd.fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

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
  if (regular_at(from)) {
    for (const char* suffix : kCompanions)
      if (regular_at(from + suffix)) companions.push_back(suffix);
  }
  struct stat fs {}, ts {};
  // Two names of one file: the rename leaves both as they are, and so do we.
  if (!companions.empty() && ::stat(from.c_str(), &fs) == 0 && ::stat(to.c_str(), &ts) == 0 &&
      fs.st_dev == ts.st_dev && fs.st_ino == ts.st_ino)
    companions.clear();
  fileio::Fd file_lock, index_lock;
  if (!companions.empty() &&
      (held_elsewhere(from, kFileLocksStart, kFileLocksLength, file_lock) ||
       (regular_at(from + "-shm") && held_elsewhere(from + "-shm", kIndexOpenByte, 1, index_lock))))
    return Err(text::lossy_utf8(from) +
               " is a database that another program has open; it is left where it is until that program has "
               "closed it (its write-ahead log and index stay beside it while it is open)");
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(text::os_error(errno));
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
