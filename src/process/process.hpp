// The process facility of the window shell's "shell" plug-in: programs shipped beside the
// executable (the sidecars) are started with captured output in a process group of their own,
// their output arrives as lines, and they are stopped through a process descriptor.
//
// A started process yields two handles:
// - EventReceiver: blocking reads of its standard-output and standard-error lines, read-error
//   texts and one termination event, in that order; after the termination event it ends. The
//   receiver needs a thread of its own for the process's lifetime (it blocks in poll).
// - Child: stops the process and everything it started. Destroying it leaves the process
//   running (until this process ends, see below).
//
// A started program never outlives this process, however it ends (SIGKILL and crashes
// included), and neither does anything it starts:
// - the program's parent is a small guard process (guard/group_guard.cpp, embedded in this
//   library and run from memory; where the system forbids executing memory files, the copy that
//   the build puts beside the executable, "vemro-guard"), which is a child subreaper: a
//   descendant whose parent ends, such as a job started with setsid or a daemon that forked
//   twice, becomes the guard's child instead of init's;
// - the guard holds one end of a line whose other end only this process holds; when the line
//   ends (this process is gone) or `Child::kill` asks, the guard sends SIGTERM to every
//   descendant, waits up to the grace (`kDefaultKillGrace` when this process is gone), sends
//   SIGKILL to whatever is left until nothing is, and ends;
// - the program has a parent-death signal (SIGTERM) for the case that the guard itself is
//   killed.
// Out of reach: a descendant that leaves the tree on purpose by making itself another
// subreaper's child (another process that called PR_SET_CHILD_SUBREAPER and adopts it) or that
// runs as another user the guard may not signal; and a guard killed by SIGKILL from outside takes
// only the program itself along (through its parent-death signal), not what the program started.
// The guard is collected by `Child::kill`, after its last report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vemro::process {

// How a process ended: its exit code, or the signal that ended it.
struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const Termination&) const = default;
};

// "Termination { code: Some(0), signal: None }"
std::string debug_text(const Termination& t);

struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  // The bytes of one line without its "\n" (Stdout, Stderr; a "\r" before it stays), or the
  // text of a failed read (Error).
  std::string bytes;
  Termination termination;  // Terminated only
};

struct ProcessCore;

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Blocks for the next event; nullopt once the receiver has ended.
  std::optional<CommandEvent> next();

 private:
  friend class Command;
  struct State;
  explicit EventReceiver(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// How long `Child::kill` lets the processes end after SIGTERM before it sends SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();

  pid_t pid() const;
  // The program's process group (its own process id).
  pid_t pgid() const;
  // The program's guard, its parent (see above); -1 without a process.
  pid_t guard_pid() const;

  // Stops the process and everything it started (its guard's whole tree of descendants):
  // SIGTERM to each, a wait of at most `grace` for all of them to end, then SIGKILL to whatever
  // is left, and the guard is collected. Descendants left behind by a program that exited are
  // ended too; the result is then the error "the process has already ended". A second call
  // signals nothing and gives the same error.
  Result<void, std::string> kill(std::chrono::milliseconds grace = kDefaultKillGrace);

  // True while the leader has not exited.
  bool running() const;

 private:
  friend class Command;
  explicit Child(std::shared_ptr<ProcessCore> core);
  std::shared_ptr<ProcessCore> core_;
};

struct Spawned {
  EventReceiver events;
  Child child;
};

// Lines longer than this are delivered in pieces of at most this many bytes.
inline constexpr size_t kDefaultMaxLineBytes = 1 << 20;

class Command {
 public:
  explicit Command(std::string program);

  // Sets a variable on top of the inherited environment (replacing an inherited value); a later
  // call for the same name wins.
  Command& env(std::string name, std::string value);
  Command& arg(std::string a);
  Command& max_line_bytes(size_t n);

  const std::string& program() const { return program_; }
  const std::vector<std::pair<std::string, std::string>>& env_overrides() const { return env_; }

  // Starts the program in this process's working folder with the inherited environment plus the
  // overrides, standard input from /dev/null, standard output and standard error captured, no
  // other descriptors, default signal dispositions and an empty signal mask, the limit of open
  // files this process was started with (open_files_limit.hpp), as the leader of a new process
  // group, as the child of its guard (see above). The error is the operating system's text ("No
  // such file or directory (os error 2)"). Any thread: the start itself happens on the facility's
  // own long-lived thread.
  Result<Spawned, std::string> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  size_t max_line_ = kDefaultMaxLineBytes;
};

// The folder of the running executable, or why it cannot be determined.
Result<std::string, std::string> current_exe_dir();

// The sidecar `name` in `dir` (the program file of that name; whether it exists shows at spawn).
// An error for a name that is not a plain file name.
Result<Command, std::string> sidecar_in(const std::string& dir, std::string_view name);

// The sidecar `name` beside the running executable; an error when that folder cannot be
// determined.
Result<Command, std::string> sidecar(std::string_view name);

}  // namespace vemro::process
