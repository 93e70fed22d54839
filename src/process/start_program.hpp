// Starting a program as a child of this process: the one way every part of the application
// starts one (the process facility's guards, local terminals, the desktop's opener, a restart,
// the installer), so each gets the same clean start:
// - default signal dispositions and an empty signal mask;
// - no descriptor of this process but the three standard ones it is given;
// - the limit of open files this process was started with (open_files_limit.hpp), not the one
//   it raised for itself.
// The child is made with clone(CLONE_VM | CLONE_VFORK): the calling thread waits until the
// program runs or fails to, and the failure comes back as the system's error number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vemro::process {

// A standard descriptor (0, 1 or 2) of the child.
struct StdStream {
  enum class Kind {
    kInherit,  // this process's own
    kNull,     // /dev/null
    kFd,       // the descriptor `fd` of this process
    kPath,     // `path` opened read-write in the child (after a new session: a terminal opened so
               // becomes the session's controlling terminal)
    kLikeIn,   // the same as the child's descriptor 0
  };
  Kind kind = Kind::kInherit;
  int fd = -1;
  std::string path;

  static StdStream inherit() { return {}; }
  static StdStream null() { return {Kind::kNull, -1, {}}; }
  static StdStream of(int fd) { return {Kind::kFd, fd, {}}; }
  static StdStream open(std::string path) { return {Kind::kPath, -1, std::move(path)}; }
  static StdStream like_in() { return {Kind::kLikeIn, -1, {}}; }
};

// One way to run the program: a path, or an open descriptor of the program file (run without
// a path, so also where /proc is missing).
struct ExecTarget {
  std::string path;
  int fd = -1;
};

struct ProgramStart {
  // Tried in order until one runs (each one's error is kept). Empty: `argv[0]`, looked up in
  // this process's PATH when `search_path` and it has no "/", as the shell looks programs up.
  std::vector<ExecTarget> targets;
  bool search_path = false;
  std::vector<std::string> argv;
  // The environment; none: this process's own.
  std::optional<std::vector<std::string>> env;
  StdStream in, out, err;
  // The working folder; none: this process's own.
  std::optional<std::string> dir;
  bool new_session = false;  // setsid()
  bool new_group = false;    // setpgid(0, 0)
  // A signal the child gets when the thread that started it ends; the start fails with ESRCH
  // when this process ended before that could be set (0: none).
  int parent_death_signal = 0;
};

struct StartFailure {
  // The error that stands for the whole: of the target that ran into something other than a
  // missing file, else of the last one (as a shell reports a lookup on PATH); or of a step
  // before the program (opening a standard stream, the working folder, the session).
  int error = 0;
  // Each target's error, in the order tried (empty when a step before them failed).
  std::vector<int> target_errors;
};

// Starts the program; its process id, or why it could not be run. The caller collects it.
Result<pid_t, StartFailure> start_program(const ProgramStart& start);

}  // namespace vemro::process
