/*
 * Raises this process's soft limit of open files to its hard limit and keeps the limit it started
 * with, which open_files_limit_for_programs hands out only after a raise succeeded.
 */
#include "process/open_files_limit.hpp"

#include <cerrno>

#include "core/text.hpp"

namespace vemro::process {

namespace {

rlimit g_started{};
bool g_raised = false;

}  // namespace

std::optional<std::string> raise_open_files_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return "cannot read the limit of open files: " + text::os_error(errno);
  // Already at the hard limit: nothing is recorded, so programs inherit this limit unchanged.
  if (files.rlim_cur >= files.rlim_max) return std::nullopt;
  const rlimit started = files;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "cannot raise the limit of open files: " + text::os_error(errno);
  g_started = started;
  g_raised = true;
  return std::nullopt;
}

const rlimit* open_files_limit_for_programs() { return g_raised ? &g_started : nullptr; }

}  // namespace vemro::process
