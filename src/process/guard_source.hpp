// Where the group guard's program (guard/group_guard.cpp) comes from. Its image is embedded in
// this library and run from a sealed, read-only memory file, so it can neither go missing nor be
// changed on disk. Where the kernel forbids executing memory files (vm.memfd_noexec 2, as
// hardened systems set it), the copy that the build puts beside the executable (kGuardName) is
// run instead.
#pragma once

#include <string>
#include <vector>

namespace vemro::process::guard {

struct Source {
  int image = -1;             // the memory file (read-only, close-on-exec, above 2), or -1
  std::string image_failure;  // why there is none
  std::string installed;      // the path of the copy beside the executable, or empty
  std::string installed_failure;  // why there is none
};

// Made on first use, once.
const Source& source();

// Why the guard ran from no source: each one's cause. `exec_errors` are the errors of the
// sources that were tried, in order (the memory file first).
std::string start_failure(const Source& src, const std::vector<int>& exec_errors);

}  // namespace vemro::process::guard
