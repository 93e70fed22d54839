#include "process/start_program.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "process/open_files_limit.hpp"

extern char** environ;

namespace vemro::process {

namespace {

// What the child needs. It runs in this process's memory (CLONE_VM) while the calling thread
// waits, so it touches nothing but these fields and system calls. Its code is left out of the
// sanitizers' instrumentation: it would run on the calling thread's sanitizer state (a thread
// sanitizer would record the child's steps as that thread's and report its own hand-offs with
// other threads as races) and on a stack no sanitizer knows of. For the same reason it makes the
// calls that a sanitizer wraps and keeps records of (signal handlers, descriptors) as bare
// system calls: the wrappers would write those records into the memory it shares with this
// process, losing this process's own handlers to a thread sanitizer, and a thread sanitizer's
// wrapper of any call would record the child's steps in the calling thread's state.
#define VEMRO_CLONE_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

struct ChildPlan {
  const char* const* paths;  // per target: its path, or null for a descriptor
  const int* fds;            // per target: its descriptor, or -1
  int* errors;               // per target: why it did not run
  size_t targets;
  char* const* argv;
  char* const* envp;
  StdStream::Kind std_kind[3];
  int std_fd[3];              // kFd and kNull: the descriptor (above 2)
  const char* std_path[3];    // kPath
  const char* dir;
  bool new_session, new_group;
  int death_signal;
  pid_t parent;
  const rlimit* open_files;
  int max_fd;
  volatile int error;  // set by the child when a step before the program fails
};

[[noreturn]] VEMRO_CLONE_CHILD void child_exit() {
  for (;;) ::syscall(SYS_exit_group, 127);
}

[[noreturn]] VEMRO_CLONE_CHILD void child_fail(ChildPlan* p, int e) {
  p->error = e;
  child_exit();
}

VEMRO_CLONE_CHILD int child_errno(long r) { return r < 0 ? errno : 0; }

// Puts the child's standard descriptor `i` in place.
VEMRO_CLONE_CHILD void place_stream(ChildPlan* p, int i) {
  int from = -1;
  switch (p->std_kind[i]) {
    case StdStream::Kind::kInherit: return;
    case StdStream::Kind::kNull:
    case StdStream::Kind::kFd: from = p->std_fd[i]; break;
    case StdStream::Kind::kLikeIn: from = 0; break;
    case StdStream::Kind::kPath: {
      long fd = ::syscall(SYS_openat, AT_FDCWD, p->std_path[i], O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) child_fail(p, errno);
      if (fd == i) {
        if (::syscall(SYS_fcntl, i, F_SETFD, 0) < 0) child_fail(p, errno);
        return;
      }
      from = static_cast<int>(fd);
      break;
    }
  }
  if (from == i) {
    if (::syscall(SYS_fcntl, i, F_SETFD, 0) < 0) child_fail(p, errno);
    return;
  }
  if (::syscall(SYS_dup3, from, i, 0) < 0) child_fail(p, errno);
}

VEMRO_CLONE_CHILD int child_main(void* arg) {
  auto* p = static_cast<ChildPlan*>(arg);
  // Nothing of this process's signal handling reaches the program (the mask stays full until
  // just before exec, so no handler of this process can run here). The kernel's form of a
  // default action: all zero (SIG_DFL, no flags, empty mask).
  unsigned long dfl[4] = {};
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
  if (p->new_session && ::syscall(SYS_setsid) < 0) child_fail(p, errno);
  if (p->new_group && ::syscall(SYS_setpgid, 0, 0) != 0) child_fail(p, errno);
  if (p->death_signal != 0) {
    // A parent that ended before the request took effect would never send it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, p->death_signal) != 0) child_fail(p, errno);
    if (::syscall(SYS_getppid) != p->parent) child_fail(p, ESRCH);
  }
  for (int i = 0; i < 3; ++i) place_stream(p, i);
  if (p->dir && ::syscall(SYS_chdir, p->dir) != 0) child_fail(p, errno);
  // The limit the application was started with; a program that cannot get it keeps ours.
  if (p->open_files) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, p->open_files, nullptr);
  // Nothing beyond the standard descriptors reaches the program; the program's own descriptor
  // (a target) stays open until the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < p->max_fd; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8);
  for (size_t t = 0; t < p->targets; ++t) {
    long r = p->fds[t] >= 0 ? ::syscall(SYS_execveat, p->fds[t], "", p->argv, p->envp, AT_EMPTY_PATH)
                            : ::syscall(SYS_execve, p->paths[t], p->argv, p->envp);
    p->errors[t] = child_errno(r);
  }
  child_fail(p, p->targets == 0 ? ENOENT : p->errors[p->targets - 1]);
  return 127;
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's `clone`. A thread sanitizer wraps `clone` and treats every child as a forked
// process: it resets its records of the other threads in the child, and with CLONE_VM the
// child's records are this process's, so every hand-off between threads made before the child
// started would be lost and reported as a race. Under it the C library's own function is
// called; the child runs no instrumented code, so nothing needs the wrapper.
CloneFunction c_library_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFunction f = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc ? ::dlsym(libc, "clone") : nullptr;
    return sym ? reinterpret_cast<CloneFunction>(sym) : static_cast<CloneFunction>(&::clone);
  }();
  return f;
#else
  return &::clone;
#endif
}

// Starts the child of `plan` and waits until it has run the program or failed. The child's
// process id, or the OS error number.
Result<pid_t, int> clone_and_exec(ChildPlan& plan) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Err(errno);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.error = 0;
  pid_t pid = c_library_clone()(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return Err(clone_errno);
  if (plan.error != 0) {
    int e = plan.error;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err(e);
  }
  return pid;
}

// A descriptor of this process kept apart from 0, 1 and 2 for the child's redirections (a process
// started with a standard descriptor closed hands those numbers out again).
struct SpareFd {
  int fd = -1;
  bool owned = false;
  ~SpareFd() {
    if (owned && fd >= 0) ::close(fd);
  }
};

bool away_from_stdio(int fd, SpareFd& out) {
  if (fd > 2) {
    out.fd = fd;
    return true;
  }
  out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  out.owned = true;
  return out.fd >= 0;
}

// The files a name means on PATH, in order (the C library's own default when PATH is unset).
std::vector<std::string> path_candidates(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    size_t colon = dirs.find(':', i);
    std::string dir = dirs.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
    out.push_back((dir.empty() ? "." : dir) + "/" + name);
    if (colon == std::string::npos) break;
    i = colon + 1;
  }
  return out;
}

// The error that stands for a failed lookup: one that is not about a missing file, else a
// refused permission, else the last.
int overall_error(const std::vector<int>& errors) {
  for (int e : errors)
    if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ESTALE && e != ENODEV && e != ETIMEDOUT) return e;
  for (int e : errors)
    if (e == EACCES) return e;
  return errors.empty() ? ENOENT : errors.back();
}

}  // namespace

Result<pid_t, StartFailure> start_program(const ProgramStart& start) {
  auto fail = [](int e) { return Err(StartFailure{e, {}}); };
  if (start.argv.empty()) return fail(EINVAL);
  std::vector<ExecTarget> targets = start.targets;
  if (targets.empty()) {
    const std::string& name = start.argv.front();
    if (name.empty()) return fail(ENOENT);
    if (start.search_path && name.find('/') == std::string::npos)
      for (auto& p : path_candidates(name)) targets.push_back({std::move(p), -1});
    else
      targets.push_back({name, -1});
  }
  std::vector<const char*> paths;
  std::vector<int> fds, errors(targets.size(), 0);
  for (const auto& t : targets) {
    paths.push_back(t.fd >= 0 ? nullptr : t.path.c_str());
    fds.push_back(t.fd);
  }
  std::vector<std::string> arg_text = start.argv;
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (start.env) {
    env_text = *start.env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  ChildPlan plan{};
  plan.paths = paths.data();
  plan.fds = fds.data();
  plan.errors = errors.data();
  plan.targets = targets.size();
  plan.argv = argv.data();
  plan.envp = start.env ? envp.data() : environ;
  SpareFd null_fd, given[3];
  const StdStream* streams[3] = {&start.in, &start.out, &start.err};
  for (int i = 0; i < 3; ++i) {
    const StdStream& s = *streams[i];
    plan.std_kind[i] = s.kind;
    plan.std_fd[i] = -1;
    plan.std_path[i] = s.kind == StdStream::Kind::kPath ? s.path.c_str() : nullptr;
    if (s.kind == StdStream::Kind::kNull) {
      if (null_fd.fd < 0) {
        SpareFd opened{::open("/dev/null", O_RDWR | O_CLOEXEC), true};
        if (opened.fd < 0 || !away_from_stdio(opened.fd, null_fd)) return fail(errno);
        if (null_fd.fd == opened.fd) std::swap(null_fd.owned, opened.owned);
      }
      plan.std_fd[i] = null_fd.fd;
    } else if (s.kind == StdStream::Kind::kFd) {
      if (!away_from_stdio(s.fd, given[i])) return fail(errno);
      plan.std_fd[i] = given[i].fd;
    }
  }
  plan.dir = start.dir ? start.dir->c_str() : nullptr;
  plan.new_session = start.new_session;
  plan.new_group = start.new_group;
  plan.death_signal = start.parent_death_signal;
  plan.parent = ::getpid();
  plan.open_files = open_files_limit_for_programs();
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;

  auto started = clone_and_exec(plan);
  if (started.ok()) return started.value();
  bool reached_targets = false;
  for (int e : errors) reached_targets = reached_targets || e != 0;
  if (!reached_targets) return fail(started.error());
  return Err(StartFailure{overall_error(errors), std::move(errors)});
}

}  // namespace vemro::process
