// A downloaded release on disk, readable and writable by this process alone (mode 0600).
//
// Where the file system allows it, the file has no name at all (O_TMPFILE): it disappears with
// its descriptor, however the process ends, so a failed, cancelled or killed download leaves
// nothing behind. Elsewhere it lives in a private folder (0700) that is removed with the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::updater {

class ReleaseFile {
 public:
  // A new empty file in `folder`, or under $TMPDIR (else /tmp) when it is empty. `unnamed`
  // false makes the named form even where the unnamed one is possible (for tests).
  static Result<ReleaseFile, std::string> create(const std::string& folder = {}, bool unnamed = true);

  ReleaseFile(ReleaseFile&& other) noexcept;
  ReleaseFile& operator=(ReleaseFile&&) = delete;
  ReleaseFile(const ReleaseFile&) = delete;
  ~ReleaseFile();

  // Appends the bytes at the end; the error is the system's text.
  Result<void, std::string> append(std::string_view bytes);
  // Appends the whole content of `from`, copied by the kernel without passing through memory.
  Result<void, std::string> append_copy_of(const ReleaseFile& from);
  // Makes what was written durable.
  Result<void, std::string> sync();

  // A new name for the file at `path` (which must not exist yet). Fails with the errno (EXDEV
  // when `path` lies on another file system).
  Result<void, int> link_as(const std::string& path) const;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Whether the file has a name (and which): only the named form has one.
  bool named() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The folder a release file goes to by default: $TMPDIR when it is absolute, else /tmp.
  static std::string temp_root();

 private:
  ReleaseFile(int fd, std::string folder, std::string path) : fd_(fd), folder_(std::move(folder)), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string folder_, path_;  // the named form's private folder and file
};

}  // namespace vemro::updater
