#include "process/guard_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/result.hpp"
#include "core/text.hpp"
#include "process/guard_protocol.hpp"
#include "process/process.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3
#endif

// The guard's program (guard/group_guard.cpp), built and embedded by the build.
extern "C" {
extern const unsigned char vemro_group_guard_image[];
extern const size_t vemro_group_guard_image_size;
}

namespace vemro::process::guard {

namespace {

// The memory file with the guard's image: a descriptor, or the error text.
Result<int, std::string> make_image() {
  auto failure = [](std::string_view what, int e) {
    return Err(std::string(what) + ": " + text::os_error(e));
  };
  // MFD_EXEC asks for an executable file where the kernel defaults to others (vm.memfd_noexec
  // 1) and is refused where none may be executed (2); a kernel that does not know it (before
  // 6.3) refuses it as invalid, and makes every memory file executable.
  int rw = static_cast<int>(::syscall(SYS_memfd_create, kGuardName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (rw < 0 && errno == EINVAL)
    rw = static_cast<int>(::syscall(SYS_memfd_create, kGuardName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (rw < 0) {
    int e = errno;
    return failure(e == EACCES || e == EPERM ? "this system does not let memory files be executed"
                                             : "could not make a memory file",
                   e);
  }
  const unsigned char* bytes = vemro_group_guard_image;
  size_t left = vemro_group_guard_image_size;
  while (left > 0) {
    ssize_t n = ::write(rw, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(rw);
      return failure("could not write the memory file", e);
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  ::fcntl(rw, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // A file open for writing cannot be executed: only a read-only descriptor is kept, opened
  // through /proc (a memory file has no other name).
  std::string self = "/proc/self/fd/" + std::to_string(rw);
  int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  int e = errno;
  ::close(rw);
  if (ro < 0) return failure("could not reopen the memory file read-only through " + self, e);
  // Above 0, 1 and 2, which a program's start hands out again.
  if (ro <= 2) {
    int moved = ::fcntl(ro, F_DUPFD_CLOEXEC, 3);
    e = errno;
    ::close(ro);
    if (moved < 0) return failure("could not move a descriptor", e);
    ro = moved;
  }
  return ro;
}

}  // namespace

const Source& source() {
  static const Source* made = [] {
    auto* s = new Source;
    auto image = make_image();
    if (image.ok())
      s->image = image.value();
    else
      s->image_failure = image.error();
    auto dir = current_exe_dir();
    if (dir.ok())
      s->installed = (dir.value() == "/" ? "" : dir.value()) + "/" + kGuardName;
    else
      s->installed_failure = dir.error();
    return s;
  }();
  return *made;
}

std::string start_failure(const Source& src, const std::vector<int>& errors) {
  std::string out;
  size_t next = 0;
  if (src.image >= 0)
    out = "from memory: " + text::os_error(next < errors.size() ? errors[next++] : 0);
  else
    out = "from memory: " + src.image_failure;
  if (!src.installed.empty())
    out += "; " + src.installed + ": " + text::os_error(next < errors.size() ? errors[next++] : ENOENT);
  else
    out += "; beside the executable: " + src.installed_failure;
  return out;
}

}  // namespace vemro::process::guard
