#include "core/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/database_logs.hpp"
#include "core/ids.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

std::string temp_name_prefix(const std::string& name) { return "." + name.substr(0, 64) + ".tmp-"; }

// ---------------------------------------------------------------- replacing a whole file

namespace {

ReplaceError fail(ReplaceError::Step step, int code) { return ReplaceError{step, code, text::os_error(code)}; }

// The folder part of a path text, with its trailing "/" ("" for a bare name).
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Target {
  std::string path;  // the file to replace: no symbolic link in its last component
  bool exists = false;
  struct stat st {};
};

// Follows symbolic links in the last component, as opening the path for writing would, so the
// file they name is the one replaced (and a link that names no file yet creates it). For a
// user's file the kernel has opened the path first and so applied its own rules to each link.
Result<Target, int> resolve_target(const std::string& path) {
  Target t;
  t.path = path;
  for (int hops = 0;; ++hops) {
    if (::lstat(t.path.c_str(), &t.st) != 0) {
      if (errno == ENOENT) return t;
      return Err(errno);
    }
    if (!S_ISLNK(t.st.st_mode)) {
      t.exists = true;
      return t;
    }
    if (hops >= 40) return Err(ELOOP);
    std::string link(static_cast<size_t>(std::max<off_t>(t.st.st_size, 0)) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(t.path.c_str(), link.data(), link.size());
      if (n < 0) return Err(errno);
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    t.path = !link.empty() && link.front() == '/' ? link : folder_of(t.path) + link;
  }
}

void set_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Where the file a replacement is about is found by name.
struct Located {
  Target target;
  bool only_through_old = false;  // a user's file whose name could not be told: written through `old`
};

// For a user's file, `old` is the file the kernel opens for writing, or none when there is none.
Result<Located, int> locate(const std::string& path, const ReplaceOptions& opts, Fd& old) {
  for (int attempt = 0;; ++attempt) {
    Located l;
    // A user's file is opened first as the kernel would open it for writing for this process:
    // its rules for links (in sticky shared folders) and its answer on whether the file may be
    // written hold as they would for any other program. The file it opens is the one replaced.
    if (opts.keep_identity) {
      old.close_checked();
      old.fd = open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (old.fd < 0 && errno != ENOENT) return Err(errno);
      if (old.fd >= 0) set_blocking(old.fd);
    }
    auto resolved = resolve_target(path);
    struct stat st {};
    if (old.fd >= 0) {
      if (::fstat(old.fd, &st) != 0) return Err(errno);
      // Changed meanwhile, or the links name it in a way the kernel resolves but a path text
      // cannot hold: the file opened is written as it stands.
      l.only_through_old = !resolved.ok() || !resolved.value().exists ||
                           resolved.value().st.st_dev != st.st_dev || resolved.value().st.st_ino != st.st_ino;
      if (resolved.ok()) l.target = std::move(resolved).value();
      return l;
    }
    if (!resolved.ok()) return Err(resolved.error());
    l.target = std::move(resolved).value();
    // A user's file that appeared after the kernel found none: asked again, as the kernel's
    // rules have not been applied to it.
    if (!opts.keep_identity || !l.target.exists) return l;
    if (attempt == 2) return Err(EAGAIN);
  }
}

// The options with the length of the content to write, unless they give one.
ReplaceOptions sized(ReplaceOptions opts, uint64_t size) {
  if (!opts.expected_size) opts.expected_size = size;
  return opts;
}

// What a failure after the first byte went over the old content says: the old bytes may be gone.
ReplaceError changed_in_place(ReplaceError e) {
  e.message += "; the file was being written in place and may have been changed";
  return e;
}

// Writes over the open file itself, keeping its inode and with it everything the file has. A
// device, FIFO or socket cannot be swapped for a regular file and is written as it stands. A
// regular file gets its new length reserved first, so that a full disk fails before any old byte
// is overwritten where the file system can reserve; then the content, cut to its length and
// synced.
Result<void, ReplaceError> write_in_place(Fd& fd, const Filler& fill, const ReplaceOptions& opts) {
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Err(fail(ReplaceError::Open, errno));
  const bool regular = S_ISREG(st.st_mode);
  if (regular && opts.expected_size && *opts.expected_size > 0 &&
      ::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*opts.expected_size)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Err(fail(ReplaceError::Open, errno));
  auto failed = [regular](ReplaceError e) -> Result<void, ReplaceError> {
    return Err(regular ? changed_in_place(std::move(e)) : std::move(e));
  };
  if (auto r = fill(fd.fd); !r.ok()) return failed(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  if (regular) {
    off_t end = ::lseek(fd.fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd.fd, end) != 0) return failed(fail(ReplaceError::Write, errno));
    // Bits asked for are set where the process may; a file of another user keeps its own.
    if (opts.exact_mode && (st.st_mode & 07777) != *opts.exact_mode && ::fchmod(fd.fd, *opts.exact_mode) != 0 &&
        errno != EPERM)
      return failed(fail(ReplaceError::Write, errno));
    if (::fsync(fd.fd) != 0) return failed(fail(ReplaceError::Write, errno));
  }
  if (int e = fd.close_checked()) return failed(fail(ReplaceError::Write, e));
  return {};
}

Result<void, ReplaceError> write_in_place(const std::string& path, const Filler& fill, const ReplaceOptions& opts) {
  Fd fd(open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return Err(fail(ReplaceError::Open, errno));
  set_blocking(fd.fd);
  return write_in_place(fd, fill, opts);
}

// ---------------------------------------------------------------- what a new file cannot take over

// The names in the list that listxattr gives (each ends with a NUL byte); none where the file
// system has no extended attributes.
Result<std::vector<std::string>, int> xattr_names(int fd) {
  std::string buf;
  for (;;) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return Err(errno);
    }
    buf.resize(static_cast<size_t>(n));
    n = ::flistxattr(fd, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return Err(errno);  // grew meanwhile: ask again
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < buf.size();) {
    size_t end = buf.find('\0', i);
    if (end == std::string::npos) end = buf.size();
    if (end > i) names.push_back(buf.substr(i, end - i));
    i = end + 1;
  }
  return names;
}

Result<std::string, int> xattr_value(int fd, const std::string& name) {
  for (;;) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return Err(errno);
    std::string value(static_cast<size_t>(n), '\0');
    n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return Err(errno);
  }
}

// The inode flags that say how a file is to be kept (chattr's no-dump, no-atime-update,
// synchronous, append-only, ...), leaving out those that only record how the file system
// stores it (extents, inline data, compressed clusters).
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                           FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The inode flags of an open file; none where the file system keeps none.
int inode_flags(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

// Gives the new file (open as `fd`) what a rename would otherwise take away from the old one
// (open as `old_fd`, with the metadata `old`): its owner and group, exactly its extended
// attributes (access lists among them) and the permission bits `mode`. Returns 0, or the errno
// of the first step the process may not take.
int give_identity(int fd, int old_fd, const struct stat& old, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) return errno;
  auto old_names = xattr_names(old_fd);
  if (!old_names.ok()) return old_names.error();
  for (const auto& name : old_names.value()) {
    auto value = xattr_value(old_fd, name);
    if (!value.ok()) return value.error();
    if (::fsetxattr(fd, name.c_str(), value.value().data(), value.value().size(), 0) != 0) return errno;
  }
  // Such as an access list the folder hands to every new file: the old file did not have it.
  auto new_names = xattr_names(fd);
  if (!new_names.ok()) return new_names.error();
  for (const auto& name : new_names.value()) {
    if (std::find(old_names.value().begin(), old_names.value().end(), name) == old_names.value().end() &&
        ::fremovexattr(fd, name.c_str()) != 0)
      return errno;
  }
  // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, mode) != 0) return errno;
  // The system drops a set-group-ID bit silently where the group is not the process's.
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & 07777) != mode || st.st_uid != old.st_uid || st.st_gid != old.st_gid) return EPERM;
  return 0;
}

// ---------------------------------------------------------------- the folder and the new file

// The folder of the target: open for reading where the process may (to sync it, read its flags
// and look for leftovers), otherwise only as a place to create in.
struct Folder {
  Fd fd;
  bool readable = false;
};

Result<void, int> open_folder(const std::string& folder, Folder& out) {
  const char* p = folder.empty() ? "." : folder.c_str();
  out.fd.fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  out.readable = out.fd.fd >= 0;
  if (out.fd.fd < 0 && errno == EACCES) out.fd.fd = ::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.fd.fd < 0) return Err(errno);
  return {};
}

std::string temp_prefix(const std::string& name) { return temp_name_prefix(name); }

// Whether a folder entry has the form of our temporary files' names, whichever file's: a dot,
// at most 64 bytes of a name, ".tmp-" and 16 hexadecimal digits.
bool is_temp_name(std::string_view entry) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 16;
  if (entry.size() < 1 + 1 + kMark.size() + kDigits || entry.front() != '.') return false;
  const size_t mark = entry.size() - kDigits - kMark.size();
  if (mark - 1 > 64 || entry.substr(mark, kMark.size()) != kMark) return false;
  return std::all_of(entry.end() - kDigits, entry.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A folder as it is known for the rest of the process's life: its device and inode, and its
// time of birth where the file system keeps one (an inode number is reused for a new folder).
using FolderKey = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>;

// Whether the folder's leftovers were already looked for in this process: once per folder is
// enough, since a save killed midway takes its process with it, so what a killed save left was
// left before this process first saved there (or by another process meanwhile, found by the next).
bool first_look(const Folder& folder) {
  struct statx sx {};
  if (::statx(folder.fd.fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return true;
  const bool born = sx.stx_mask & STATX_BTIME;
  FolderKey key{(uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor, sx.stx_ino, born ? sx.stx_btime.tv_sec : -1,
                born ? sx.stx_btime.tv_nsec : 0};
  static std::mutex m;
  static auto* seen = new std::set<FolderKey>;
  std::lock_guard<std::mutex> g(m);
  if (seen->size() >= 4096) seen->clear();
  return seen->insert(key).second;
}

// Removes what earlier saves into this folder left behind when they were killed before their
// temporary files got their files' names: of every file, since the folder is looked through
// only at the first save into it, whichever file that saves. A save in progress holds a lock on its temporary file, so only files
// nobody holds are taken; a file with another name besides is not ours to remove. Listing the
// folder costs as much as the folder is large, so it is done once per folder (first_look). A new
// file without a name has one too, between the link and the rename that gives it the target's
// (take_name), and a copy of a database has its own under the same name form.
void remove_leftovers(const Folder& folder) {
  if (!folder.readable || !first_look(folder)) return;
  int list_fd = ::openat(folder.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> found;
  while (struct dirent* ent = ::readdir(d))
    if (is_temp_name(ent->d_name)) found.emplace_back(ent->d_name);
  for (const auto& name : found) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Read-write where it can: over NFS an exclusive lock needs a descriptor open for writing.
    Fd fd(open_at(folder.fd.fd, name.c_str(), O_RDWR | flags));
    if (fd.fd < 0) fd.fd = open_at(folder.fd.fd, name.c_str(), O_RDONLY | flags);
    struct stat st {}, now {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        open_database_of(st) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    if (::fstatat(folder.fd.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      (void)::unlinkat(folder.fd.fd, name.c_str(), 0);
  }
}

std::atomic<bool> named_from_the_start{false};

// Whether new files can be made without a name and given one later: the kernel's /proc/self/fd
// is needed for that.
bool can_name_later() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok && !named_from_the_start.load(std::memory_order_relaxed);
}

// The new content's file: without a name where the file system can make one (so a kill leaves
// nothing behind), otherwise a hidden name of our own beside the target. Open for reading too,
// so that its content can still go over the old file if the rename is refused.
struct NewFile {
  Fd fd;
  std::string name;    // its name in the folder, once it has one
  bool named = false;  // whether it has that name now
};

// `unnamed_only`: where a name, once made, could not be removed again (an append-only folder).
Result<void, int> create_new_file(const Folder& folder, const std::string& prefix, mode_t mode, bool unnamed_only,
                                  NewFile& out) {
  out.name = prefix + uuid_v4_simple().substr(0, 16);
  if (can_name_later()) {
    out.fd.fd = ::openat(folder.fd.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (out.fd.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Err(errno);
  }
  if (out.fd.fd < 0 && unnamed_only) return Err(EPERM);
  if (out.fd.fd < 0) {
    out.fd.fd = ::openat(folder.fd.fd, out.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (out.fd.fd < 0) return Err(errno);
    out.named = true;
  }
  // Held until the file has the target's name or is gone: another save's clean-up leaves it be.
  (void)::flock(out.fd.fd, LOCK_EX | LOCK_NB);
  return {};
}

// Gives the unnamed new file the name `name` in the folder.
int link_new_file(const NewFile& f, const Folder& folder, const std::string& name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd.fd);
  return ::linkat(AT_FDCWD, proc, folder.fd.fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Removes the new file's name, if it has one; the file itself goes with its last descriptor.
void drop_name(NewFile& f, const Folder& folder) {
  if (f.named) (void)::unlinkat(folder.fd.fd, f.name.c_str(), 0);
  f.named = false;
}

// Once the new file has the target's name: the folder is synced so that the name lasts, and the
// file is closed (which lets go of its lock).
Result<void, ReplaceError> finish(NewFile& f, const Folder& folder) {
  if (folder.readable) (void)::fsync(folder.fd.fd);
  if (int e = f.fd.close_checked()) return Err(fail(ReplaceError::Write, e));
  return {};
}

// Gives the complete new file the target's name `name`: straight away where there is no file
// yet (a link never replaces, so with `keep_existing` a file that appeared meanwhile stays),
// otherwise through its own name by a rename over the old one. Returns 0, or the errno of the
// step that failed, and then the new file has no name.
int take_name(NewFile& f, const Folder& folder, const std::string& name, bool exists, bool keep_existing) {
  if (!f.named && !exists) {
    int e = link_new_file(f, folder, name);
    if (e != EEXIST || keep_existing) return e;  // else appeared meanwhile: replaced as any other
  }
  if (!f.named) {
    if (int e = link_new_file(f, folder, f.name)) return e;
    f.named = true;
  }
  int e = 0;
  if (keep_existing) {
    e = ::linkat(folder.fd.fd, f.name.c_str(), folder.fd.fd, name.c_str(), 0) == 0 ? 0 : errno;
  } else if (::renameat(folder.fd.fd, f.name.c_str(), folder.fd.fd, name.c_str()) == 0) {
    f.named = false;  // the name is the target's now
  } else {
    e = errno;
  }
  drop_name(f, folder);
  return e;
}

// Errors of a rename (or link) that the kernel gives where it refuses to swap the names but may
// still let the file be written: an append-only or sticky folder, a name too long, a mount.
bool refused_but_writable(int e) {
  return e == EPERM || e == EACCES || e == ENAMETOOLONG || e == EBUSY || e == EXDEV;
}

// A new file that the caller has filled already: open as `fd`, named `path`.
struct Prepared {
  int fd;
  const std::string& path;
};

// The prepared file as the new file, when it lies in the target's folder with no other name.
bool adopt(const Folder& folder, const Prepared& ready, NewFile& f) {
  const auto slash = ready.path.rfind('/');
  const std::string name = slash == std::string::npos ? ready.path : ready.path.substr(slash + 1);
  struct stat mine {}, there {};
  if (name.empty() || ::fstat(ready.fd, &mine) != 0 || mine.st_nlink != 1 ||
      ::fstatat(folder.fd.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino)
    return false;
  f.fd.fd = ::fcntl(ready.fd, F_DUPFD_CLOEXEC, 0);
  if (f.fd.fd < 0) return false;
  // Held as a new file of ours is, so that the clean-up of leftovers leaves it be.
  if (::flock(f.fd.fd, LOCK_EX | LOCK_NB) != 0) {
    f.fd.close_checked();
    return false;
  }
  f.name = name;
  f.named = true;
  return true;
}

Result<void, ReplaceError> replace(const std::string& path, const Filler& fill, const ReplaceOptions& opts,
                                   const Prepared* ready);

}  // namespace

void name_new_files_for_testing(bool on) { named_from_the_start.store(on, std::memory_order_relaxed); }

Result<void, ReplaceError> replace_file(const std::string& path, const Filler& fill, const ReplaceOptions& opts) {
  return replace(path, fill, opts, nullptr);
}

Result<void, ReplaceError> replace_file_from(const std::string& path, int fd, const std::string& new_file,
                                             const ReplaceOptions& opts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(fail(ReplaceError::Open, errno));
  auto copy = [fd, st](int out) -> Result<void, std::string> {
    if (::lseek(fd, 0, SEEK_SET) != 0) return Err(text::os_error(errno));
    return copy_bounded(fd, out, st);
  };
  const Prepared ready{fd, new_file};
  return replace(path, copy, sized(opts, static_cast<uint64_t>(st.st_size)), &ready);
}

namespace {

Result<void, ReplaceError> replace(const std::string& path, const Filler& fill, const ReplaceOptions& opts,
                                   const Prepared* ready) {
  if (path.empty()) return Err(fail(ReplaceError::Open, ENOENT));
  // Neither renamed over nor written into while SQLite has it open (the file or its log).
  if (auto held = open_database_after_release(path))
    return Err(ReplaceError{ReplaceError::Open, EBUSY, open_database_text(held->path, held->db)});
  Fd old;
  auto located = locate(path, opts, old);
  if (!located.ok()) return Err(fail(ReplaceError::Open, located.error()));
  const Target& t = located.value().target;
  if (old.fd >= 0 && opts.keep_existing) return Err(fail(ReplaceError::Open, EEXIST));
  if (located.value().only_through_old) return write_in_place(old, fill, opts);
  // Whether the old file's identity must survive: otherwise it is written in place.
  const bool keep = opts.keep_identity && t.exists;
  const std::string folder_path = folder_of(t.path);
  const std::string name = t.path.substr(folder_path.size());
  if (name.empty() || name == "." || name == "..") return Err(fail(ReplaceError::Open, EISDIR));
  if (t.exists && S_ISDIR(t.st.st_mode)) return Err(fail(ReplaceError::Open, EISDIR));
  if (t.exists && opts.keep_existing) return Err(fail(ReplaceError::Open, EEXIST));
  if (t.exists && !S_ISREG(t.st.st_mode))
    return keep ? write_in_place(old, fill, opts) : write_in_place(t.path, fill, opts);
  // A log that SQLite left beside the name belongs to the file replaced there (or to one gone
  // from there): it would read it as the new file's. The old file is made whole first, so that a
  // kill before the rename leaves it with all its rows; what still lies beside the name goes with
  // the old file once the new content has the name, set aside at the last moment, so that a
  // failure or a kill before leaves it as it was. Refused before anything is made while a program
  // holds the file or its index.
  LogsAtName logs;
  if (auto r = logs.take(AT_FDCWD, t.path, t.path); !r.ok())
    return Err(ReplaceError{ReplaceError::Open, EBUSY, std::move(r).error()});
  auto set_aside = [&]() -> Result<void, ReplaceError> {
    if (auto r = logs.set_aside(); !r.ok()) return Err(ReplaceError{ReplaceError::Open, 0, std::move(r).error()});
    return {};
  };
  auto in_place = [&](const Filler& filler, const ReplaceOptions& o) -> Result<void, ReplaceError> {
    VEMRO_TRY_VOID(set_aside());
    auto r = write_in_place(old, filler, o);
    if (r.ok()) logs.drop();
    return r;
  };
  // A new file would leave the other names with the old content.
  if (keep && t.st.st_nlink > 1) return in_place(fill, opts);

  Folder folder;
  if (auto r = open_folder(folder_path, folder); !r.ok()) {
    if (keep) return in_place(fill, opts);
    return Err(fail(ReplaceError::Open, r.error()));
  }
  // An append-only folder lets files be made but no name be replaced or removed.
  const bool append_only = folder.readable && (inode_flags(folder.fd.fd) & FS_APPEND_FL) != 0;
  if (append_only && t.exists) {
    if (keep) return in_place(fill, opts);
    return Err(fail(ReplaceError::Open, EPERM));
  }
  const std::string prefix = temp_prefix(name);

  const bool fixed_bits = opts.exact_mode || t.exists;
  const mode_t bits = opts.exact_mode ? *opts.exact_mode : t.st.st_mode & 07777;
  NewFile f;
  // A file the caller filled beside the target becomes the new file as it is: nothing is copied.
  const bool filled = ready && adopt(folder, *ready, f);
  if (!filled) {
    if (auto r = create_new_file(folder, prefix, fixed_bits ? mode_t{0600} : opts.create_mode, append_only, f);
        !r.ok()) {
      // A folder that lets us write the file but not create beside it.
      if (keep && (r.error() == EACCES || r.error() == EPERM)) return in_place(fill, opts);
      return Err(fail(ReplaceError::Open, r.error()));
    }
  }
  if (!append_only) remove_leftovers(folder);
  auto discard = [&](ReplaceError e) -> Result<void, ReplaceError> {
    drop_name(f, folder);
    return Err(std::move(e));
  };
  // Tried before any content goes in: the filler may be able to run only once.
  if (keep && ((inode_flags(old.fd) & kKeptFlags) != (inode_flags(f.fd.fd) & kKeptFlags) ||
               give_identity(f.fd.fd, old.fd, t.st, bits) != 0)) {
    drop_name(f, folder);
    return in_place(fill, opts);
  }

  if (!filled) {
    if (auto r = fill(f.fd.fd); !r.ok()) return discard(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  }
  if (keep) {
    // Again: writing drops the set-user-ID bits and file capabilities.
    if (int e = give_identity(f.fd.fd, old.fd, t.st, bits)) return discard(fail(ReplaceError::Write, e));
  } else {
    if (t.exists && (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid()))
      (void)::fchown(f.fd.fd, t.st.st_uid, t.st.st_gid);  // keeps the owner where the process may
    if (fixed_bits && ::fchmod(f.fd.fd, bits) != 0) return discard(fail(ReplaceError::Write, errno));
  }
  if (::fsync(f.fd.fd) != 0) return discard(fail(ReplaceError::Write, errno));

  if (auto r = set_aside(); !r.ok()) return discard(std::move(r).error());
  int e = take_name(f, folder, name, t.exists, opts.keep_existing);
  if (e != 0) {
    if (!keep || !refused_but_writable(e)) return Err(fail(ReplaceError::Write, e));
    // The content is complete in the new file: it goes over the old one from there.
    struct stat st {};
    if (::fstat(f.fd.fd, &st) != 0 || ::lseek(f.fd.fd, 0, SEEK_SET) != 0) return Err(fail(ReplaceError::Write, errno));
    return in_place([&](int out) { return copy_bounded(f.fd.fd, out, st); },
                    sized(opts, static_cast<uint64_t>(st.st_size)));
  }
  logs.drop();  // the name has the new file
  return finish(f, folder);
}

}  // namespace

Result<void, ReplaceError> replace_file(const std::string& path, std::string_view content, const ReplaceOptions& opts) {
  return replace_file(
      path,
      [content](int fd) -> Result<void, std::string> {
        if (int e = write_all(fd, content)) return Err(text::os_error(e));
        return {};
      },
      sized(opts, content.size()));
}

}  // namespace vemro::fileio
