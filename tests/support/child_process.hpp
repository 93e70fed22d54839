// Starting other processes from a test. A test process may run threads (a project database's
// background threads, a thread pool, GLib's workers), and one of them may hold the allocator's
// lock at the moment of a fork; a forked child that then allocates (setenv, std::string, malloc)
// waits on that lock for ever. So a program is started with everything it needs built first: its
// arguments, its environment block and its descriptors, then posix_spawn (or fork with nothing
// but async-signal-safe calls before execve). Code that must run in a copy of the test process
// runs there only while the test process has no other thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "patience.hpp"

extern char** environ;

namespace vemro::testproc {

// A null-terminated array of C strings that owns its texts (an argv or an envp).
class CStrings {
 public:
  CStrings() { ptrs_.push_back(nullptr); }
  explicit CStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* get() const { return ptrs_.data(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The inherited environment with `changes` applied, in the inherited order, new names last.
inline std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (changes.count(kv.substr(0, kv.find('='))) == 0) out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// What a started program gets besides its arguments.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is run: an absolute path, or a name looked up in PATH
  EnvChanges env;
  std::string cwd;                              // empty: the test's own
  std::vector<std::pair<int, int>> dup2s;       // (descriptor of the test, descriptor in the child)
  struct Open {
    int fd;
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Open> opens;  // files opened onto descriptors of the child, after the dup2s
  bool die_with_parent = false;  // SIGKILL when the test process ends (fork + execve then)
};

// The absolute path of `name` as execvp would find it; `name` itself when it has a slash or is
// not found (the start then fails with ENOENT).
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Starts the program; throws with the reason when it cannot be started.
inline pid_t spawn(const Launch& launch) {
  if (launch.argv.empty()) throw std::runtime_error("spawn: no program");
  const std::string exe = find_program(launch.argv[0]);
  const CStrings argv(launch.argv);
  const CStrings envp(environment_with(launch.env));
  pid_t pid = -1;
  if (launch.die_with_parent) {
    // posix_spawn cannot ask for the parent-death signal: fork, and only system calls until
    // execve, with every text built above.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
      for (const auto& [from, to] : launch.dup2s) {
        if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) ::_exit(126);
      }
      for (const auto& o : launch.opens) {
        int fd = ::open(o.path.c_str(), o.flags, o.mode);
        if (fd < 0 || (fd != o.fd && (::dup2(fd, o.fd) < 0 || ::close(fd) != 0))) ::_exit(126);
      }
      if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.get(), envp.get());
      ::_exit(127);
    }
    return pid;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int rc = 0;
  for (const auto& [from, to] : launch.dup2s)
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, from, to);
  for (const auto& o : launch.opens)
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, o.fd, o.path.c_str(), o.flags, o.mode);
  if (rc == 0 && !launch.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
  if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("start " + exe + ": " + std::strerror(rc));
  return pid;
}

// The number of threads of this process.
inline int thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// fork() for code that runs in a copy of the test process (a body that must be this process,
// with its state and its functions). Forks only once this process has no other thread, waiting
// up to `patience` for threads that are ending (a database's background threads stop once its
// connections have closed); with threads still running it throws instead, naming their number,
// as a copy made then can hang. With one thread, nothing can start another before the fork.
inline pid_t fork_alone(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + vemro::test::patience(patience);
  int n = thread_count();
  while (n != 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  if (n != 1)
    throw std::runtime_error("a copy of the test process was asked for while it runs " + std::to_string(n) +
                             " threads; run that code in a program of its own");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  return pid;
}

}  // namespace vemro::testproc
