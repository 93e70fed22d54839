#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vemro::fileio {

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
// file they name is the one replaced (and a link that names no file yet creates it).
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

// The options with the length of the content to write, unless they give one.
ReplaceOptions sized(ReplaceOptions opts, uint64_t size) {
  if (!opts.expected_size) opts.expected_size = size;
  return opts;
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Writes over the file itself, keeping its inode and with it everything the file has. A device,
// FIFO or socket cannot be swapped for a regular file and is written as it stands. A regular
// file gets its new length reserved first, so that a full disk fails before any old byte is
// overwritten where the file system can reserve; then the content, cut to its length and synced.
Result<void, ReplaceError> write_in_place(const std::string& path, const Filler& fill, const ReplaceOptions& opts) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return Err(fail(ReplaceError::Open, errno));
  int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Err(fail(ReplaceError::Open, errno));
  const bool regular = S_ISREG(st.st_mode);
  if (regular && opts.expected_size && *opts.expected_size > 0 &&
      ::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*opts.expected_size)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Err(fail(ReplaceError::Open, errno));
  if (auto r = fill(fd.fd); !r.ok()) return Err(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  if (regular) {
    off_t end = ::lseek(fd.fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd.fd, end) != 0) return Err(fail(ReplaceError::Write, errno));
    // Bits asked for are set where the process may; a file of another user keeps its own.
    if (opts.exact_mode && (st.st_mode & 07777) != *opts.exact_mode && ::fchmod(fd.fd, *opts.exact_mode) != 0 &&
        errno != EPERM)
      return Err(fail(ReplaceError::Write, errno));
    if (::fsync(fd.fd) != 0) return Err(fail(ReplaceError::Write, errno));
  }
  if (int e = fd.close_checked()) return Err(fail(ReplaceError::Write, e));
  return {};
}

// The names in the list that listxattr gives (each ends with a NUL byte); none where the file
// system has no extended attributes.
Result<std::vector<std::string>, int> xattr_names(const std::function<ssize_t(char*, size_t)>& list) {
  std::string buf;
  for (;;) {
    ssize_t n = list(nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return Err(errno);
    }
    buf.resize(static_cast<size_t>(n));
    n = list(buf.data(), buf.size());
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

Result<std::string, int> xattr_value(const std::string& path, const std::string& name) {
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) return Err(errno);
    std::string value(static_cast<size_t>(n), '\0');
    n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return Err(errno);
  }
}

// Gives the new file (open as `fd`) what a rename would otherwise take away from the old one:
// its owner and group, exactly its extended attributes (access lists among them) and the
// permission bits `mode`. Returns 0, or the errno of the first step the process may not take.
int give_identity(int fd, const Target& old, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != old.st.st_uid || st.st_gid != old.st.st_gid) && ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0)
    return errno;
  auto old_names = xattr_names([&](char* b, size_t n) { return ::llistxattr(old.path.c_str(), b, n); });
  if (!old_names.ok()) return old_names.error();
  for (const auto& name : old_names.value()) {
    auto value = xattr_value(old.path, name);
    if (!value.ok()) return value.error();
    if (::fsetxattr(fd, name.c_str(), value.value().data(), value.value().size(), 0) != 0) return errno;
  }
  // Such as an access list the folder hands to every new file: the old file did not have it.
  auto new_names = xattr_names([&](char* b, size_t n) { return ::flistxattr(fd, b, n); });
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
  if ((st.st_mode & 07777) != mode || st.st_uid != old.st.st_uid || st.st_gid != old.st.st_gid) return EPERM;
  return 0;
}

}  // namespace

Result<void, ReplaceError> replace_file(const std::string& path, const Filler& fill, const ReplaceOptions& opts) {
  if (path.empty()) return Err(fail(ReplaceError::Open, ENOENT));
  auto resolved = resolve_target(path);
  if (!resolved.ok()) return Err(fail(ReplaceError::Open, resolved.error()));
  const Target& t = resolved.value();
  const std::string folder = folder_of(t.path);
  const std::string name = t.path.substr(folder.size());
  if (name.empty() || name == "." || name == "..") return Err(fail(ReplaceError::Open, EISDIR));
  // Whether the old file's identity must survive: otherwise it is written in place.
  const bool keep = opts.keep_identity && t.exists;
  if (t.exists) {
    if (S_ISDIR(t.st.st_mode)) return Err(fail(ReplaceError::Open, EISDIR));
    if (opts.keep_existing) return Err(fail(ReplaceError::Open, EEXIST));
    if (!S_ISREG(t.st.st_mode)) return write_in_place(t.path, fill, opts);
    // A new file would leave the other names with the old content.
    if (keep && t.st.st_nlink > 1) return write_in_place(t.path, fill, opts);
  }

  // Hidden, beside the target (a rename never crosses file systems), and never an existing file.
  const std::string tmp = folder + "." + name.substr(0, 64) + ".tmp-" + uuid_v4_simple().substr(0, 16);
  const bool fixed_bits = opts.exact_mode || t.exists;
  const mode_t bits = opts.exact_mode ? *opts.exact_mode : t.st.st_mode & 07777;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               fixed_bits ? mode_t{0600} : opts.create_mode));
  if (fd.fd < 0) {
    // A folder that lets us write the file but not create beside it.
    if (keep && (errno == EACCES || errno == EPERM)) return write_in_place(t.path, fill, opts);
    return Err(fail(ReplaceError::Open, errno));
  }
  auto drop_tmp = [&] {
    if (fd.fd >= 0) fd.close_checked();
    ::unlink(tmp.c_str());
  };
  auto discard = [&](ReplaceError e) -> Result<void, ReplaceError> {
    drop_tmp();
    return Err(std::move(e));
  };
  // Tried before any content goes in: the filler may be able to run only once.
  if (keep && give_identity(fd.fd, t, bits) != 0) {
    drop_tmp();
    return write_in_place(t.path, fill, opts);
  }

  if (auto r = fill(fd.fd); !r.ok()) return discard(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  if (keep) {
    // Again: writing drops the set-user-ID bits and file capabilities.
    if (int e = give_identity(fd.fd, t, bits)) return discard(fail(ReplaceError::Write, e));
  } else {
    if (t.exists && (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid()))
      (void)::fchown(fd.fd, t.st.st_uid, t.st.st_gid);  // keeps the owner where the process may
    if (fixed_bits && ::fchmod(fd.fd, bits) != 0) return discard(fail(ReplaceError::Write, errno));
  }
  if (::fsync(fd.fd) != 0) return discard(fail(ReplaceError::Write, errno));
  if (int e = fd.close_checked()) return discard(fail(ReplaceError::Write, e));

  if (opts.keep_existing) {
    // A link never replaces: a file that appeared meanwhile stays, and the caller hears EEXIST.
    int rc = ::link(tmp.c_str(), t.path.c_str());
    int e = rc == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (e) return Err(fail(ReplaceError::Write, e));
  } else if (::rename(tmp.c_str(), t.path.c_str()) != 0) {
    return discard(fail(ReplaceError::Write, errno));
  }
  sync_folder(folder);
  return {};
}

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
