#include "core/database_logs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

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
constexpr off_t kSharedStart = kFileLocksStart + 2;
constexpr off_t kSharedLength = 510;
constexpr off_t kIndexOpenByte = 128;

// A log's header is 32 bytes; rows lie only in the frames after it.
constexpr off_t kLogHeader = 32;

// How often a file is made whole before its logs are taken as those of a program that keeps
// writing into them.
constexpr int kWholeRounds = 3;

std::atomic<WholeMaker> whole_maker{nullptr};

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

int open_to_read(int dirfd, const std::string& name) {
  return open_at(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

void set_whole_maker(WholeMaker maker) { whole_maker.store(maker); }

bool sqlite_database(int fd) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char head[sizeof kHeader];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kHeader, sizeof head) == 0;
}

bool sqlite_file_beside(const std::string& name, const char* suffix) {
  struct stat st {};
  if (!regular_at(AT_FDCWD, name + suffix, st)) return false;
  Fd fd(open_to_read(AT_FDCWD, name + suffix));
  return fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && written_by_sqlite(fd.fd, st, suffix);
}

bool hold_as_reader(int fd, Fd& hold) {
  hold.fd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (hold.fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kSharedStart;
  fl.l_len = kSharedLength;
  if (::fcntl(hold.fd, F_OFD_SETLK, &fl) == 0) return true;
  hold.close_checked();
  return false;
}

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

void LogsAtName::name(int dirfd, const std::string& name, const std::string& shown, NameRole role) {
  dirfd_ = dirfd;
  name_ = name;
  shown_ = text::lossy_utf8(shown);
  role_ = role;
}

Result<void, std::string> LogsAtName::take(int dirfd, const std::string& name, const std::string& shown,
                                           NameRole role) {
  this->name(dirfd, name, shown, role);
  for (int round = 0;; ++round) {
    VEMRO_TRY_VOID(look());
    const Rows rows = rows_beside();
    if (rows == Rows::kNone) return {};
    auto unmade = [&](const std::string& why) -> Result<void, std::string> {
      if (rows == Rows::kInTheLog)
        return Err(shown_ + " has committed rows in its write-ahead log that could not be written into it (" + why +
                   "); it is left " + left());
      return Err(shown_ + " has a rollback journal that could not be played back into it (" + why + "); it is left " +
                 left());
    };
    // SQLite would take a file of someone else's under a log's name for the file's log and remove
    // it. A file that leaves its name then goes without the rows beside it, as it went before; one
    // that moves would leave them behind, and stays.
    const WholeMaker make_whole = whole_maker.load();
    if (!make_whole || foreign_) {
      if (role_ == NameRole::kGivesWay) return {};
      return unmade("a file that is not SQLite's lies under the name of its log, index or journal");
    }
    // Made whole and found with rows beside it again: a program keeps writing into it.
    if (round == kWholeRounds) return Err(held_text(false));
    // SQLite takes the locks itself, and ours, held by another open file description, would stop it.
    release();
    const std::string path = dirfd_ == AT_FDCWD ? name_ : "/proc/self/fd/" + std::to_string(dirfd_) + "/" + name_;
    if (auto made = make_whole(path); !made.ok()) {
      // A program that opened the file meanwhile is told as such.
      VEMRO_TRY_VOID(look());
      return unmade(made.error());
    }
  }
}

Result<void, std::string> LogsAtName::check(int dirfd, const std::string& name, const std::string& shown,
                                            NameRole role) {
  this->name(dirfd, name, shown, role);
  auto looked = look();
  release();
  return looked;
}

Result<void, std::string> LogsAtName::look() {
  release();
  foreign_ = false;
  for (const char* suffix : kDatabaseCompanions) {
    struct stat st {};
    if (!regular_at(dirfd_, at(suffix), st)) continue;
    auto found = std::make_unique<Found>();
    found->suffix = suffix;
    found->size = st.st_size;
    found->fd.fd = open_to_read(dirfd_, at(suffix));
    if (found->fd.fd < 0 || !written_by_sqlite(found->fd.fd, st, suffix)) {
      // SQLite removes whatever lies under the name of a log or an index, and takes a journal
      // whose first byte is not zero for one to play back (and then removes it); a journal it
      // zeroed itself it leaves alone.
      unsigned char first = 0;
      foreign_ = foreign_ || found->fd.fd < 0 || std::string_view(suffix) != "-journal" ||
                 (::pread(found->fd.fd, &first, 1, 0) == 1 && first != 0);
      continue;
    }
    // A log of a database this process has open (the file at the name was replaced under it).
    if (auto db = open_database_of(st)) return Err(open_database_text(shown_ + suffix, *db));
    found_.push_back(std::move(found));
  }
  // The file itself, log or none: a program in rollback mode holds its locks before its journal
  // has a header, and one that only reads leaves no journal at all.
  struct stat st {};
  if (regular_at(dirfd_, name_, st)) {
    if (held_by_another_program(dirfd_, name_, SqliteLocks::kDatabase, file_lock_)) {
      std::string held = held_text(false);
      release();
      return Err(std::move(held));
    }
    database_ = file_lock_.fd >= 0 && sqlite_database(file_lock_.fd);
  }
  for (const auto& f : found_) {
    if (f->suffix == "-shm" && held_by_another_program(dirfd_, at("-shm"), SqliteLocks::kIndex, index_lock_)) {
      std::string held = held_text(true);
      release();
      return Err(std::move(held));
    }
  }
  return {};
}

LogsAtName::Rows LogsAtName::rows_beside() const {
  if (!database_) return Rows::kNone;
  // A journal with its header written is played back by SQLite (nobody else holds the file now);
  // a log with frames is read as the file's newest state.
  for (const auto& f : found_)
    if (f->suffix == "-journal") return Rows::kInTheJournal;
  for (const auto& f : found_)
    if (f->suffix == "-wal" && f->size > kLogHeader) return Rows::kInTheLog;
  return Rows::kNone;
}

std::string LogsAtName::held_text(bool index_held) const {
  if (index_held && role_ == NameRole::kGivesWay)
    return shown_ + "-shm belongs to a database that another program has open; it is left as it is until that "
                    "program has closed that database";
  bool index = false;
  for (const auto& f : found_) index = index || f->suffix != "-journal";
  return shown_ + " is a database that another program has open; it is left " + left() +
         " until that program has closed it (" +
         (index ? "its write-ahead log and index stay" : "its rollback journal stays") + " beside it while it is open)";
}

void LogsAtName::release() {
  found_.clear();
  database_ = false;
  file_lock_.close_checked();
  index_lock_.close_checked();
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
