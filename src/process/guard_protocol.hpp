// What the process facility and the group guard (guard/group_guard.cpp) say to each other over
// the guard's line, a SOCK_SEQPACKET socket: one message per packet, each exactly this record.
//
// Guard to facility:
//   kStarted     the program runs (a = its process id); the packet carries three descriptors:
//                the program's process descriptor and the read ends of its standard output and
//                standard error
//   kExecFailed  the program could not be run (a = the errno of its execve); the guard then ends
//   kExited      the program itself ended (a = exit code or -1, b = signal or 0)
//   kDone        the program and everything it started have ended; the guard then ends
// Facility to guard:
//   kEnd         end the program and everything it started (a = the grace in ms between SIGTERM
//                and SIGKILL)
// The end of the line (the facility's process is gone, however it ended) counts as kEnd with
// kGuardGrace.
#pragma once

#include <cstdint>

namespace vemro::process::guard {

enum Kind : int32_t { kStarted = 1, kExecFailed = 2, kExited = 3, kDone = 4, kEnd = 5 };

struct Message {
  int32_t kind = 0;
  int32_t a = 0;
  int32_t b = 0;
};

// The grace the guard gives the program's processes when the facility's process is gone.
inline constexpr int32_t kGuardGraceMs = 2000;

// The guard's own name: its argv[0], its process name (at most 15 characters, as the kernel keeps
// them) and the name of its program file beside the executable.
inline constexpr const char* kGuardName = "vemro-guard";

}  // namespace vemro::process::guard
