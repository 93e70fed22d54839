// Resolving a path one component at a time through descriptors, so that what a scope check sees
// is what an operation then acts on. Each component is opened beneath the folder opened before it
// without following links (O_PATH | O_NOFOLLOW); a symbolic link met on the way is read through
// its own descriptor and its target takes its place, as the system's own resolution would do it.
// The real path is put together from the names actually opened, and the operation that follows
// works through the descriptor of the last folder and the last name, never through the path text
// again: a folder swapped for a link after the check cannot lead it elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace vemro::shell::plugins {

// The error of a path whose rest cannot be kept as written: a "." or ".." among components that
// do not exist yet (written so in a link's target; the system would answer ENOENT, but the path
// the link names cannot be told).
inline constexpr int kUnresolvable = -1;

struct ResolvedPath {
  // The deepest existing folder of the path (an O_PATH descriptor).
  std::unique_ptr<fileio::Fd> dir;
  // What follows beneath `dir`: usually one name, the target itself (which may or may not exist);
  // "." when the target is `dir` itself; several names when folders on the way do not exist yet.
  std::vector<std::string> rest;
  // The real path of the target: the names opened from the root, then `rest` as written.
  std::string real;
  // The path's last component is a symbolic link that was followed (an exclusive create fails
  // on it, as the system's does).
  bool last_link = false;
  // A component that does not exist was named by a link's target (a link that leads nowhere,
  // whose target an open with O_CREAT creates, as the system's does).
  bool missing_from_link = false;
  // The path ends with "/": the target must be a folder. The operation answers as the system
  // does: ENOTDIR for what exists and is no folder, EISDIR for a create of a file.
  bool dir_required = false;

  // The one name of the target beneath `dir`; empty when folders on the way are missing.
  const std::string* name() const { return rest.size() == 1 ? &rest.front() : nullptr; }
};

// Resolves the absolute `path`. Links on the way are followed, the last component's too unless
// `follow_last` is false and the path does not end with "/" (a trailing "/" follows a link, as
// the system does). A link that leads nowhere is resolved to the path it names. Fails with the
// system's error number (ENOTDIR, EACCES, ELOOP, ...) or kUnresolvable.
Result<ResolvedPath, int> resolve_path(const std::string& path, bool follow_last);

}  // namespace vemro::shell::plugins
