#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A device, FIFO or socket cannot be swapped for a regular file: it is written as it stands.
Result<void, ReplaceError> write_in_place(const std::string& path, const Filler& fill) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return Err(fail(ReplaceError::Open, errno));
  int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
  if (auto r = fill(fd.fd); !r.ok()) return Err(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  if (int e = fd.close_checked()) return Err(fail(ReplaceError::Write, e));
  return {};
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
  if (t.exists) {
    if (S_ISDIR(t.st.st_mode)) return Err(fail(ReplaceError::Open, EISDIR));
    if (opts.keep_existing) return Err(fail(ReplaceError::Open, EEXIST));
    if (!S_ISREG(t.st.st_mode)) return write_in_place(t.path, fill);
  }

  // Hidden, beside the target (a rename never crosses file systems), and never an existing file.
  const std::string tmp = folder + "." + name.substr(0, 64) + ".tmp-" + uuid_v4_simple().substr(0, 16);
  const bool fixed_bits = opts.exact_mode || t.exists;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               fixed_bits ? mode_t{0600} : opts.create_mode));
  if (fd.fd < 0) return Err(fail(ReplaceError::Open, errno));
  auto discard = [&](ReplaceError e) -> Result<void, ReplaceError> {
    if (fd.fd >= 0) fd.close_checked();
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };

  if (auto r = fill(fd.fd); !r.ok()) return discard(ReplaceError{ReplaceError::Write, 0, std::move(r).error()});
  if (t.exists && (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid()))
    (void)::fchown(fd.fd, t.st.st_uid, t.st.st_gid);  // keeps the owner where the process may
  if (fixed_bits && ::fchmod(fd.fd, opts.exact_mode ? *opts.exact_mode : t.st.st_mode & 07777) != 0)
    return discard(fail(ReplaceError::Write, errno));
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
      opts);
}


}  // namespace vemro::fileio
