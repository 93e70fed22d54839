// Reading the small files that hold keys: a private-key file the user names for a login, and
// the key store's own files. Only a regular file is read, and at most a bound's worth; nothing
// waits: a FIFO, a device (also behind a link), a folder or a huge file is refused at once.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace vemro::ssh {

struct KeyFileRead {
  uint64_t max_bytes = 0;
  // A file the user names may be a link to the key; a file the store made itself is never read
  // through a link (one put in its place would lead the read elsewhere).
  bool follow_links = true;
};

struct KeyFileError {
  int os_errno = 0;     // set when the operating system refused (ENOENT: no such file)
  std::string message;  // the OS error text, "not a regular file" or "file too large"
};

// The whole content of the file at `path`. The type and size are checked before the file is
// opened (opening some devices has effects of its own) and again on the open file, which is
// opened without waiting; a file that grows past its size while read is refused.
Result<std::string, KeyFileError> read_key_file(const std::string& path, const KeyFileRead& how);

// Why the store must not write its file at `path`: something other than a regular file or a
// folder stands there (a link, FIFO, device or socket), which a write would go through or into
// while the next read refuses it. Nothing when the place is free or holds a regular file (or a
// folder, which the write itself refuses).
const char* unfit_key_file_place(const std::string& path);

}  // namespace vemro::ssh
