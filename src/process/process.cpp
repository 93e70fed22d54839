#include "process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"

extern char** environ;

namespace vemro::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGKILL the leader normally ends at once; this bounds the wait for one that is stuck in
// the kernel.
constexpr milliseconds kKillWait{5000};
// How often the end of a group's members is looked for while a kill waits.
constexpr milliseconds kGroupPoll{20};
// The signal a started program receives when this process is gone.
constexpr int kParentDeathSignal = SIGTERM;
// What is read from a pipe after the leader has exited: what it wrote before it ended is already
// there, and a member of its group that keeps writing must not hold the termination back.
constexpr size_t kDrainLimit = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

std::string optional_debug(const std::optional<int>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Through syscall(): the C library's own declarations of these lack C linkage in some versions.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above 0, 1 and 2 so that the child's redirections cannot clash with it
// (a process started with a standard descriptor closed hands those numbers out again).
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Waits until `fd` is readable or the time is up; true when readable.
bool wait_readable(int fd, milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// True while a process of group `pgid` other than `except` exists that is not a zombie.
bool group_has_members(pid_t pgid, pid_t except) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == except) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; the name may hold blanks and parentheses.
    char* paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!paren || std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string debug_text(const Termination& t) {
  return "Termination { code: " + optional_debug(t.code) + ", signal: " + optional_debug(t.signal) + " }";
}

// What the child handle and the receiver share: the leader's id and descriptor, whether it has
// been reaped, and the group's guard. The guard keeps the group id taken until it is reaped,
// which only the kill sequence does after the group's last signal; until then the group may be
// signalled whatever became of the leader.
struct ProcessCore {
  pid_t pid = -1;
  int pidfd = -1;
  pid_t guard = -1;
  int guard_fd = -1;
  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;
  bool killing = false;     // a kill sequence is running; the receiver leaves the reaping to it
  bool group_done = false;  // the kill sequence has ended and reaped the guard
  Termination status;

  ProcessCore(pid_t p, int fd, pid_t g, int gfd) : pid(p), pidfd(fd), guard(g), guard_fd(gfd) {}
  ~ProcessCore() {
    close_fd(pidfd);
    close_fd(guard_fd);
  }

  // With `m` held: reaps the leader when it has exited. True once it is reaped.
  bool reap_locked() {
    if (reaped) return true;
    siginfo_t si{};
    int r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG);
    if (r < 0 && errno == EINVAL) r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    if (r < 0) {
      // Reaped behind our back: the status is lost, but the process is gone.
      if (errno == ECHILD) reaped = true;
      return reaped;
    }
    if (si.si_pid == 0) return false;
    reaped = true;
    if (si.si_code == CLD_EXITED)
      status.code = si.si_status;
    else
      status.signal = si.si_status;
    return true;
  }

  // With `m` held and the guard not reaped: signals the group, and the leader itself when it is
  // not reaped and has left the group.
  void signal_locked(int sig) {
    if (group_done) return;
    if (!reaped && ::getpgid(pid) != pid) pidfd_send_signal(pidfd, sig);
    ::kill(-pid, sig);
  }

  // With `m` held: whether the leader has exited (reaped or not).
  bool leader_ended_locked() { return reaped || wait_readable(pidfd, milliseconds(0)); }

  // Reaps the guard once it has ended (it ends with the group's SIGKILL).
  void reap_guard() {
    if (guard_fd < 0) return;
    if (wait_readable(guard_fd, kKillWait)) {
      siginfo_t si{};
      ::waitid(P_PIDFD, static_cast<id_t>(guard_fd), &si, WEXITED | WNOHANG);
    }
  }
};

namespace {

// ---------------------------------------------------------------- starting processes

// The pipe that tells the guards that this process is gone: both ends stay open for the life of
// the process (close-on-exec, so programs started later never hold it); the guards read the
// other end and see its end when this process ends, however it ends.
int lifeline_read_end() {
  static int fd = [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    p[0] = above_stdio(p[0]);
    p[1] = above_stdio(p[1]);
    return p[0];  // p[1] is never closed: this process's end of the line
  }();
  return fd;
}

// The guard: ignores the signals that end the group, waits for the end of the lifeline (its
// standard input), then ends the group: SIGTERM, the grace, SIGKILL (itself included).
std::string guard_script() {
  long grace_s = static_cast<long>((kDefaultKillGrace.count() + 999) / 1000);
  return "trap '' HUP INT QUIT TERM PIPE\n"
         "while read -r _; do :; done\n"
         "kill -s TERM 0\n"
         "sleep " + std::to_string(grace_s) + "\n"
         "kill -s KILL 0\n";
}

// Starts the guard of the group `pgid` (the leader's id). The guard pid, or the OS error number.
Result<pid_t, int> start_guard(pid_t pgid) {
  int lifeline = lifeline_read_end();
  if (lifeline < 0) return Err(EMFILE);
  static const std::string script = guard_script();
  const char* argv[] = {"vemro-group-guard", "-c", script.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, lifeline, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, pgid);
  sigset_t all, ending;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The signals that end the group are blocked from the start, not only once the shell has read
  // its trap: a kill of the group right after the start must not end the guard.
  sigemptyset(&ending);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&ending, sig);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &ending);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &at, const_cast<char**>(argv), const_cast<char**>(envp));
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return Err(rc);
  return pid;
}

// What the started child needs; it runs in this process's memory (CLONE_VM) while the calling
// thread waits, so it touches nothing but these fields and system calls. Its code is left out of
// the sanitizers' instrumentation: it would run on the calling thread's sanitizer state (a
// thread sanitizer would record the child's steps as that thread's and report its own hand-offs
// with other threads as races) and on a stack no sanitizer knows of.
#define VEMRO_CLONE_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd, stdout_fd, stderr_fd;  // all above 2
  pid_t parent;
  int max_fd;
  volatile int error;  // set by the child when it fails before exec
};

[[noreturn]] VEMRO_CLONE_CHILD void child_fail(ChildSetup* s, int e) {
  s->error = e;
  _exit(127);
}

VEMRO_CLONE_CHILD int child_main(void* p) {
  auto* s = static_cast<ChildSetup*>(p);
  // Nothing of this process's signal handling reaches the program (the mask stays full until
  // just before exec, so no handler of this process can run here).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (::setpgid(0, 0) != 0) child_fail(s, errno);
  // The program ends with this process: the signal comes when the thread that started it ends,
  // and that thread lives as long as the process. A parent that ended before the request took
  // effect would never send it, so that case is checked.
  if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) child_fail(s, errno);
  if (::getppid() != s->parent) _exit(127);
  if (::dup2(s->stdin_fd, 0) < 0 || ::dup2(s->stdout_fd, 1) < 0 || ::dup2(s->stderr_fd, 2) < 0) child_fail(s, errno);
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < s->max_fd; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s->program, s->argv, s->envp);
  child_fail(s, errno);
  return 127;
}

// Starts the child of `setup` and waits until it has run the program or failed. The child's
// process id, or the OS error number.
Result<pid_t, int> clone_and_exec(ChildSetup& setup) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Err(errno);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  setup.error = 0;
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return Err(clone_errno);
  if (setup.error != 0) {
    int e = setup.error;
    ::waitpid(pid, nullptr, 0);
    return Err(e);
  }
  return pid;
}

// The thread that starts every program. The kernel sends a started program its parent-death
// signal when the thread that started it ends, so this one never ends. Never destroyed.
class Starter {
 public:
  static Starter& get() {
    static Starter* s = new Starter;
    return *s;
  }

  // Runs `job` on the starter thread and waits for it; false when the thread cannot run.
  bool run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> l(m_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return false;
      }
    }
    uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return done_ >= ticket; });
    return true;
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "vemro-starter");
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      (*job)();
      l.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;
  uint64_t queued_ = 0, done_ = 0;
  bool started_ = false;
};

}  // namespace

// ---------------------------------------------------------------- EventReceiver

struct EventReceiver::State {
  struct Stream {
    int fd = -1;
    CommandEvent::Kind kind;
    std::string partial;
  };

  std::shared_ptr<ProcessCore> core;
  Stream out{-1, CommandEvent::Kind::Stdout, {}};
  Stream err{-1, CommandEvent::Kind::Stderr, {}};
  size_t max_line = kDefaultMaxLineBytes;
  std::deque<CommandEvent> queue;
  bool ended = false;  // nothing more will be queued

  ~State() {
    close_fd(out.fd);
    close_fd(err.fd);
  }

  void push_line(const Stream& s, std::string bytes) { queue.push_back({s.kind, std::move(bytes), {}}); }

  void split_lines(Stream& s) {
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s.partial[i]) & 0xC0) == 0x80; };
    size_t start = 0;
    for (;;) {
      size_t nl = s.partial.find('\n', start);
      size_t len = (nl == std::string::npos ? s.partial.size() : nl) - start;
      if (len > max_line) {
        // A piece of an over-long line, cut before a character rather than inside it when it can.
        size_t cut = max_line;
        while (cut > 1 && cut + 3 > max_line && continuation(start + cut)) --cut;
        if (continuation(start + cut)) cut = max_line;
        push_line(s, s.partial.substr(start, cut));
        start += cut;
        continue;
      }
      if (nl == std::string::npos) break;
      push_line(s, s.partial.substr(start, len));
      start = nl + 1;
    }
    s.partial.erase(0, start);
  }

  void finish_stream(Stream& s) {
    if (!s.partial.empty()) push_line(s, std::move(s.partial));
    s.partial.clear();
    close_fd(s.fd);
  }

  // Reads what is there (at most `limit` bytes, or one chunk when limit is 0). Ends the stream
  // at its end or on a read error (queued as an Error event).
  void read_stream(Stream& s, size_t limit) {
    size_t taken = 0;
    char buf[kReadChunk];
    while (s.fd >= 0) {
      ssize_t r = ::read(s.fd, buf, sizeof buf);
      if (r > 0) {
        s.partial.append(buf, static_cast<size_t>(r));
        split_lines(s);
        taken += static_cast<size_t>(r);
        if (limit == 0 || taken >= limit) return;
        continue;
      }
      if (r == 0) {
        finish_stream(s);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      queue.push_back({CommandEvent::Kind::Error, text::os_error(errno), {}});
      finish_stream(s);
      return;
    }
  }

  // The leader has exited: reap it (or take the status that a kill sequence reaped), collect
  // what it wrote, and queue the termination.
  bool terminate() {
    Termination t;
    {
      std::unique_lock<std::mutex> l(core->m);
      core->cv.wait(l, [&] { return !core->killing; });
      if (!core->reap_locked()) return false;
      t = core->status;
    }
    read_stream(out, kDrainLimit);
    read_stream(err, kDrainLimit);
    finish_stream(out);
    finish_stream(err);
    queue.push_back({CommandEvent::Kind::Terminated, {}, t});
    ended = true;
    return true;
  }

  void wait_and_read() {
    pollfd fds[3];
    Stream* streams[2] = {nullptr, nullptr};
    nfds_t n = 0;
    for (Stream* s : {&out, &err}) {
      if (s->fd < 0) continue;
      streams[n] = s;
      fds[n++] = {s->fd, POLLIN, 0};
    }
    fds[n] = {core->pidfd, POLLIN, 0};
    int r = ::poll(fds, n + 1, -1);
    if (r < 0) {
      if (errno == EINTR) return;
      queue.push_back({CommandEvent::Kind::Error, text::os_error(errno), {}});
      ended = true;
      return;
    }
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents) read_stream(*streams[i], 0);
    if (fds[n].revents) terminate();
  }
};

EventReceiver::EventReceiver(std::unique_ptr<State> s) : s_(std::move(s)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
EventReceiver::~EventReceiver() = default;

std::optional<CommandEvent> EventReceiver::next() {
  if (!s_) return std::nullopt;
  for (;;) {
    if (!s_->queue.empty()) {
      CommandEvent e = std::move(s_->queue.front());
      s_->queue.pop_front();
      return e;
    }
    if (s_->ended) return std::nullopt;
    s_->wait_and_read();
  }
}

// ---------------------------------------------------------------- Child

Child::Child(std::shared_ptr<ProcessCore> core) : core_(std::move(core)) {}
Child::~Child() = default;

pid_t Child::pid() const { return core_ ? core_->pid : -1; }

bool Child::running() const {
  if (!core_) return false;
  {
    std::lock_guard<std::mutex> l(core_->m);
    if (core_->reaped) return false;
  }
  return !wait_readable(core_->pidfd, milliseconds(0));
}

pid_t Child::pgid() const { return core_ ? core_->pid : -1; }
pid_t Child::guard_pid() const { return core_ ? core_->guard : -1; }

Result<void, std::string> Child::kill(milliseconds grace) {
  if (!core_) return Err("no process");
  ProcessCore& c = *core_;
  bool ended_before = false;
  {
    std::lock_guard<std::mutex> l(c.m);
    if (c.group_done || c.killing) return Err("the process has already ended");
    c.killing = true;
    ended_before = c.reaped;
    // The guard keeps the group id ours, so the group is signalled even when the leader has been
    // reaped: members it left behind end too.
    c.signal_locked(SIGTERM);
  }
  // The grace: until the leader and every other member (the guard aside) have ended.
  auto deadline = Clock::now() + grace;
  for (;;) {
    bool leader_done;
    {
      std::lock_guard<std::mutex> l(c.m);
      leader_done = c.leader_ended_locked();
    }
    if (leader_done && !group_has_members(c.pid, c.guard)) break;
    auto now = Clock::now();
    if (now >= deadline) break;
    auto step = std::min(kGroupPoll, std::chrono::duration_cast<milliseconds>(deadline - now));
    if (leader_done)
      std::this_thread::sleep_for(step);
    else
      wait_readable(c.pidfd, step);
  }
  {
    // Whatever is left of the group, the leader and the guard included, is killed.
    std::lock_guard<std::mutex> l(c.m);
    c.signal_locked(SIGKILL);
  }
  bool ended = ended_before || wait_readable(c.pidfd, kKillWait);
  c.reap_guard();
  {
    std::lock_guard<std::mutex> l(c.m);
    c.reap_locked();
    c.killing = false;
    c.group_done = true;
  }
  c.cv.notify_all();
  if (ended_before) return Err("the process has already ended");
  if (!ended) return Err("the process did not end after SIGKILL");
  return {};
}

// ---------------------------------------------------------------- Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::env(std::string name, std::string value) {
  for (auto& kv : env_) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::max_line_bytes(size_t n) {
  max_line_ = n == 0 ? 1 : n;
  return *this;
}

Result<Spawned, std::string> Command::spawn() const {
  if (program_.empty() || program_.find('\0') != std::string::npos)
    return Err(text::os_error(ENOENT));

  // The environment: the inherited one without the overridden names, then the overrides.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& o : env_)
      if (o.first == name) overridden = true;
    if (!overridden) env.emplace_back(kv);
  }
  for (const auto& o : env_) env.push_back(o.first + "=" + o.second);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program_;
  std::vector<std::string> args = args_;
  argv.push_back(arg0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Err(text::os_error(e));
  }
  for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) *fd = above_stdio(*fd);
  if (out[0] < 0 || out[1] < 0 || err[0] < 0 || err[1] < 0) {
    int e = errno;
    close_all();
    return Err(text::os_error(e));
  }

  int devnull = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull < 0) {
    int e = errno;
    close_all();
    return Err(text::os_error(e));
  }
  rlimit files{};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;
  ChildSetup setup{program_.c_str(), argv.data(), envp.data(), devnull, out[1], err[1], ::getpid(), max_fd, 0};

  Result<pid_t, int> started = Err(EAGAIN);
  Result<pid_t, int> guard = Err(EAGAIN);
  bool ran = Starter::get().run([&] {
    started = clone_and_exec(setup);
    if (started.ok()) guard = start_guard(started.value());
  });
  close_fd(devnull);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!ran) {
    close_all();
    return Err(std::string("could not start the thread that starts programs"));
  }
  if (!started.ok()) {
    close_all();
    return Err(text::os_error(started.error()));
  }
  pid_t pid = started.value();
  // Ends a started program again when it cannot be watched (the guard, in its group, with it).
  auto abandon = [&](const std::string& why) -> Result<Spawned, std::string> {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (guard.ok()) ::waitpid(guard.value(), nullptr, 0);
    close_all();
    return Err(why);
  };
  if (!guard.ok()) return abandon("could not start the guard of the process group: " + text::os_error(guard.error()));
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) return abandon("could not watch the started process: " + text::os_error(errno));
  int guard_fd = pidfd_open(guard.value());
  if (guard_fd < 0) {
    int e = errno;
    ::close(pidfd);
    return abandon("could not watch the started process: " + text::os_error(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ::fcntl(guard_fd, F_SETFD, FD_CLOEXEC);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto core = std::make_shared<ProcessCore>(pid, pidfd, guard.value(), guard_fd);
  auto state = std::make_unique<EventReceiver::State>();
  state->core = core;
  state->out.fd = out[0];
  state->err.fd = err[0];
  state->max_line = max_line_;
  return Spawned{EventReceiver(std::move(state)), Child(std::move(core))};
}

// ---------------------------------------------------------------- sidecars

Result<std::string, std::string> current_exe_dir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Err("could not determine the running executable: " + text::os_error(errno));
  if (static_cast<size_t>(n) >= buf.size()) return Err(std::string("could not determine the running executable: path too long"));
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return Err("could not determine the folder of the running executable " + text::debug_quote(buf));
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

Result<Command, std::string> sidecar_in(const std::string& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return Err("not a program name: " + text::debug_quote(name));
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return Command(std::move(path));
}

Result<Command, std::string> sidecar(std::string_view name) {
  auto dir = current_exe_dir();
  if (!dir.ok()) return Err(std::move(dir).error());
  return sidecar_in(dir.value(), name);
}

}  // namespace vemro::process
