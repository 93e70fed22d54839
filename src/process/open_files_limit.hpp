// The limit of open files: raised for the application, and not for the programs it starts.
//
// The application needs many descriptors (the pages' lines, terminals, databases, sessions and
// sidecar pipes each take some) while desktops start programs with a soft limit of 1,024, so it
// raises its own soft limit to the hard one at start-up. Programs it starts (sidecars and their
// guards, terminals' shells, the desktop's opener, a restarted application, the installer) get
// the limit the application itself was started with: many programs (every one that uses
// select()) break with descriptors above 1,024.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace vemro::process {

// Records the limit this process was started with, then raises its soft limit to the hard one.
// Once, early in start-up, before any program is started. The error text when the raise failed
// (the limit is then left as it was).
std::optional<std::string> raise_open_files_limit();

// The limit a started program gets: the one this process was started with when
// raise_open_files_limit raised it; none otherwise (a program then inherits this process's own).
// Plain data, safe to read in a child started with CLONE_VM.
const rlimit* open_files_limit_for_programs();

}  // namespace vemro::process
