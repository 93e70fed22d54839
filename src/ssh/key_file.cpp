/*
 * Refuses anything but a regular file within the byte bound, checking the path's metadata first
 * and the opened descriptor again before reading the content; the same test judges whether a path
 * may be written to.
 */
#include "ssh/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace vemro::ssh {

namespace {

constexpr const char* kLink = "not a regular file (a symbolic link)";

KeyFileError os_failure(int e) { return KeyFileError{e, text::os_error(e)}; }

// Why a file with this metadata is not read, or nothing when it may be.
const char* unfit(const struct stat& st, uint64_t max_bytes) {
  if (S_ISLNK(st.st_mode)) return kLink;
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return uint64_t(st.st_size) > max_bytes ? "file too large" : nullptr;
}

}  // namespace

Result<std::string, KeyFileError> read_key_file(const std::string& path, const KeyFileRead& how) {
  struct stat st {};
  // lstat when links are not followed, so that a link is seen as itself and refused.
  if ((how.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Err(os_failure(errno));
  if (const char* why = unfit(st, how.max_bytes)) return Err(KeyFileError{0, why});
  // Another file may have been put there since: the open one is looked at again.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (how.follow_links ? 0 : O_NOFOLLOW);
  fileio::Fd fd(::open(path.c_str(), flags));
  if (fd.fd < 0) {
    // With O_NOFOLLOW, ELOOP reports the link itself.
    if (errno == ELOOP && !how.follow_links) return Err(KeyFileError{0, kLink});
    return Err(os_failure(errno));
  }
  if (::fstat(fd.fd, &st) != 0) return Err(os_failure(errno));
  if (const char* why = unfit(st, how.max_bytes)) return Err(KeyFileError{0, why});
  auto content = fileio::read_all_bounded(fd.fd, st, fileio::ReadLimits{how.max_bytes, 0});
  if (!content.ok()) return Err(KeyFileError{0, std::move(content).error()});
  return std::move(content).value();
}

const char* unfit_key_file_place(const std::string& path) {
  struct stat st {};
  // A missing path or a folder yields nothing; UINT64_MAX means the size never refuses.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  return unfit(st, UINT64_MAX);
}

}  // namespace vemro::ssh
