/*
 * Creates and fills a private file for a downloaded release: either an unnamed O_TMPFILE file, or
 * a file named release inside a fresh mkdtemp folder. Writes go through pwrite at the byte count
 * size_, so append and append_copy_of both extend the file at its end and keep size_ exact.
 * link_as later gives either form a lasting name. The destructor closes the descriptor and removes
 * the named form's folder.
 */
#include "shell/updater/release_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vemro::updater {

std::string ReleaseFile::temp_root() {
  const char* t = std::getenv("TMPDIR");
  // A relative $TMPDIR is ignored, so the result is always an absolute path.
  if (t && t[0] == '/') return t;
  return "/tmp";
}

Result<ReleaseFile, std::string> ReleaseFile::create(const std::string& folder, bool unnamed) {
  const std::string where = folder.empty() ? temp_root() : folder;
  if (unnamed) {
    // With O_TMPFILE the path names the folder, and the file gets no entry in it.
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return ReleaseFile(fd, {}, {});
    // Only a file system without unnamed files gets the named form; any other failure (no
    // permission, no such folder) would fail that form just the same.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return Err(fmt::format("could not create a file in {}: {}", where, text::os_error(errno)));
  }
  // The default root gets a visible prefix and a caller's folder a hidden one; mkdtemp replaces
  // the six X characters and makes the folder 0700.
  std::string tmpl = where + (folder.empty() ? "/vemro-update-XXXXXX" : "/.vemro-update-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Err(fmt::format("could not create a folder in {}: {}", where, text::os_error(errno)));
  std::string path = tmpl + "/release";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // errno is saved before rmdir can change it, and the empty folder is removed so that a failure
  // leaves nothing behind.
  if (fd < 0) {
    int e = errno;
    ::rmdir(tmpl.c_str());
    return Err(fmt::format("could not create a file in {}: {}", tmpl, text::os_error(e)));
  }
  return ReleaseFile(fd, tmpl, path);
}

ReleaseFile::ReleaseFile(ReleaseFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // The source is left with fd -1 and an empty folder, so its destructor closes and removes
  // nothing.
  other.fd_ = -1;
  other.size_ = 0;
  other.folder_.clear();
  other.path_.clear();
}

ReleaseFile::~ReleaseFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

Result<void, std::string> ReleaseFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial writes are resumed with the remainder; bytes written before an error stay counted in
    // size_.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(text::os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void, std::string> ReleaseFile::append_copy_of(const ReleaseFile& from) {
  loff_t in = 0;
  while (static_cast<uint64_t>(in) < from.size_) {
    loff_t out = static_cast<loff_t>(size_);
    // Each call asks for at most 1 GiB (1u << 30 bytes); copy_file_range advances both in and out
    // through the pointers.
    size_t want = static_cast<size_t>(std::min<uint64_t>(from.size_ - static_cast<uint64_t>(in), 1u << 30));
    ssize_t n = ::copy_file_range(from.fd_, &in, fd_, &out, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the source ended before from.size_. It falls through to pread, which
    // then reports the shorter download.
    if (n <= 0) {
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
        return Err(text::os_error(errno));
      // The kernel cannot copy between these file systems: through a small buffer instead.
      char buf[1 << 16];
      ssize_t r = ::pread(from.fd_, buf, sizeof buf, in);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Err(r < 0 ? text::os_error(errno) : std::string("the download became shorter"));
      // The fallback appends through append, which advances size_, and then moves in by the bytes
      // read; the next round tries the kernel copy again.
      auto w = append(std::string_view(buf, static_cast<size_t>(r)));
      if (!w.ok()) return w;
      in += r;
      continue;
    }
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void, std::string> ReleaseFile::sync() {
  if (::fsync(fd_) != 0) return Err(text::os_error(errno));
  return {};
}

Result<void, int> ReleaseFile::link_as(const std::string& path) const {
  // An unnamed file has no path to link from, so it is named through its /proc/self/fd entry with
  // AT_SYMLINK_FOLLOW. Existing paths are not replaced, and the raw errno lets callers tell EEXIST
  // and EXDEV apart.
  int rc = named() ? ::link(path_.c_str(), path.c_str())
                   : ::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd_).c_str(), AT_FDCWD, path.c_str(),
                              AT_SYMLINK_FOLLOW);
  if (rc != 0) return Err(errno);
  return {};
}

}  // namespace vemro::updater
