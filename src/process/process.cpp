#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/text.hpp"

extern char** environ;

namespace vemro::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGKILL the leader normally ends at once; this bounds the wait for one that is stuck in
// the kernel.
constexpr milliseconds kKillWait{5000};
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

}  // namespace

std::string debug_text(const Termination& t) {
  return "Termination { code: " + optional_debug(t.code) + ", signal: " + optional_debug(t.signal) + " }";
}

// What the child handle and the receiver share: the leader's id and descriptor, and whether it
// has been reaped. The group may be signalled only while the leader is not reaped: until then
// neither its process id nor its group id can be handed to another process.
struct ProcessCore {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;
  bool killing = false;  // a kill sequence is running; the receiver leaves the reaping to it
  Termination status;

  ProcessCore(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~ProcessCore() { close_fd(pidfd); }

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

  // With `m` held and the leader not reaped: signals the group, and the leader itself when it
  // has left the group.
  void signal_locked(int sig) {
    if (reaped) return;
    if (::getpgid(pid) != pid) pidfd_send_signal(pidfd, sig);
    ::kill(-pid, sig);
  }
};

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

Result<void, std::string> Child::kill(milliseconds grace) {
  if (!core_) return Err("no process");
  ProcessCore& c = *core_;
  {
    std::lock_guard<std::mutex> l(c.m);
    if (c.reaped || c.killing) return Err("the process has already ended");
    c.killing = true;
    c.signal_locked(SIGTERM);
  }
  bool ended = wait_readable(c.pidfd, grace);
  {
    // Whatever is left of the group after the grace, the leader included, is killed. The leader
    // is not reaped yet (the receiver waits for this sequence), so the group id is still ours.
    std::lock_guard<std::mutex> l(c.m);
    c.signal_locked(SIGKILL);
  }
  if (!ended) ended = wait_readable(c.pidfd, kKillWait);
  {
    std::lock_guard<std::mutex> l(c.m);
    c.reap_locked();
    c.killing = false;
  }
  c.cv.notify_all();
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of this process (sockets, database files, locks) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return Err(text::os_error(rc));
  }

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_all();
    return Err("could not watch the started process: " + text::os_error(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto core = std::make_shared<ProcessCore>(pid, pidfd);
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
