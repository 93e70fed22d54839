#include "core/database_logs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/ids.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

namespace {

// SQLite's lock bytes (its file format): in the database file the pending byte at 1 GiB, the
// reserved byte after it and the 510 shared bytes after that; in the index the byte that every
// program holds a read lock on while it has the index open (the "DMS" byte, after the 120 bytes
// of the index's header and its eight lock bytes).
constexpr off_t kFileLocksStart = 0x40000000;
constexpr off_t kFileLocksLength = 2 + 510;
constexpr off_t kIndexOpenByte = 128;

// The first bytes of SQLite's files: a log starts with its magic number (big-endian, the last bit
// telling the byte order of its checksums), an index with its version (in the machine's own byte
// order), a journal that would be played back with its magic number.
constexpr uint32_t kLogMagic = 0x377f0682;
constexpr uint32_t kIndexVersion = 3007000;
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// Whether the open file, found beside a name with `suffix`, is SQLite's by its header.
bool written_by_sqlite(int fd, const struct stat& st, const std::string& suffix) {
  unsigned char head[8] = {};
  const ssize_t n = st.st_size > 0 ? ::pread(fd, head, sizeof head, 0) : 0;
  if (n < 0) return false;
  if (suffix == "-wal") {
    const uint32_t magic = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    return n == 0 || (n >= 4 && (magic & ~uint32_t{1}) == kLogMagic);
  }
  if (suffix == "-shm") {
    uint32_t version = 0;
    std::memcpy(&version, head, sizeof version);
    return n < 4 || version == kIndexVersion;
  }
  return n == static_cast<ssize_t>(sizeof kJournalMagic) && std::memcmp(head, kJournalMagic, sizeof head) == 0;
}

bool regular_at(int dirfd, const std::string& name, struct stat& st) {
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool held_by_another_program(int dirfd, const std::string& name, SqliteLocks which, Fd& hold) {
  const bool database = which == SqliteLocks::kDatabase;
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  hold.fd = open_at(dirfd, name.c_str(), O_RDWR | flags);
  const bool writable = hold.fd >= 0;
  if (!writable) hold.fd = open_at(dirfd, name.c_str(), O_RDONLY | flags);
  if (hold.fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = database ? kFileLocksStart : kIndexOpenByte;
  fl.l_len = database ? kFileLocksLength : 1;
  if (writable) return ::fcntl(hold.fd, F_OFD_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES);
  return ::fcntl(hold.fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

LogsAtName::~LogsAtName() { put_back(); }

Result<void, std::string> LogsAtName::take(int dirfd, const std::string& name, const std::string& shown) {
  dirfd_ = dirfd;
  name_ = name;
  shown_ = text::lossy_utf8(shown);
  for (const char* suffix : kDatabaseCompanions) {
    struct stat st {};
    if (!regular_at(dirfd, at(suffix), st)) continue;
    auto found = std::make_unique<Found>();
    found->suffix = suffix;
    found->fd.fd = open_at(dirfd, at(suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (found->fd.fd < 0 || !written_by_sqlite(found->fd.fd, st, suffix)) continue;
    // A log of a database this process has open (the file at the name was replaced under it).
    if (auto db = open_database_of(st)) return Err(open_database_text(shown_ + suffix, *db));
    found_.push_back(std::move(found));
  }
  if (found_.empty()) return {};
  bool index = false;
  for (const auto& f : found_) index = index || f->suffix != "-journal";
  struct stat st {};
  if (regular_at(dirfd, name, st) && held_by_another_program(dirfd, name, SqliteLocks::kDatabase, file_lock_)) {
    found_.clear();
    return Err(shown_ + " is a database that another program has open; it is left as it is until that program has "
                        "closed it (" +
               (index ? "its write-ahead log and index stay" : "its rollback journal stays") +
               " beside it while it is open)");
  }
  for (const auto& f : found_) {
    if (f->suffix == "-shm" && held_by_another_program(dirfd, at("-shm"), SqliteLocks::kIndex, index_lock_)) {
      found_.clear();
      return Err(shown_ + "-shm belongs to a database that another program has open; it is left as it is until "
                          "that program has closed that database");
    }
  }
  return {};
}

Result<void, std::string> LogsAtName::set_aside() {
  const auto slash = name_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name_.substr(0, slash + 1);
  const std::string last = name_.substr(folder.size());
  for (auto& f : found_) {
    if (!f->aside.empty()) continue;
    // Of the form of a save's own temporary files, and held as they are: another save's look for
    // leftovers leaves it be, and one left behind by a kill goes with the next start's first save.
    const std::string aside = folder + temp_name_prefix(last + f->suffix) + uuid_v4_simple().substr(0, 16);
    (void)::flock(f->fd.fd, LOCK_EX | LOCK_NB);
    if (::renameat(dirfd_, at(f->suffix).c_str(), dirfd_, aside.c_str()) != 0) {
      const int e = errno;
      put_back();
      return Err(text::os_error(e) + " (moving away " + shown_ + f->suffix +
                 ", which SQLite would read as the log of the file at that name; nothing was changed)");
    }
    f->aside = aside;
  }
  return {};
}

void LogsAtName::drop() {
  for (auto& f : found_) {
    if (!f->aside.empty()) (void)::unlinkat(dirfd_, f->aside.c_str(), 0);
    f->aside.clear();
  }
  found_.clear();
}

void LogsAtName::put_back() {
  for (auto& f : found_) {
    if (f->aside.empty()) continue;
    // Never over a file that took the name meanwhile: the hidden one then stays for the clean-up.
    // A file system that cannot rename without replacing gets the plain rename once the name is
    // seen free.
    const std::string name = at(f->suffix);
    struct stat st {};
    if (::renameat2(dirfd_, f->aside.c_str(), dirfd_, name.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno == EINVAL || errno == ENOSYS) && ::fstatat(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      (void)::renameat(dirfd_, f->aside.c_str(), dirfd_, name.c_str());
    f->aside.clear();
  }
}

}  // namespace vemro::fileio
