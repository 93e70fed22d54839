#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "process/guard_protocol.hpp"
#include "process/guard_source.hpp"
#include "process/start_program.hpp"

extern char** environ;

namespace vemro::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGKILL the leader normally ends at once; this bounds the wait for one that is stuck in
// the kernel.
constexpr milliseconds kKillWait{5000};
// How long a start waits for the guard's first report (it starts the program at once).
constexpr milliseconds kGuardStartWait{20000};
// How long a kill waits beyond its grace for the guard to report that everything has ended (its
// SIGKILL rounds end within ten seconds).
constexpr milliseconds kTreeKillWait{15000};
// The guard gives the same grace when this process is gone as a kill does by default.
static_assert(kDefaultKillGrace.count() == guard::kGuardGraceMs);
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

}  // namespace

std::string debug_text(const Termination& t) {
  return "Termination { code: " + optional_debug(t.code) + ", signal: " + optional_debug(t.signal) + " }";
}

// What the child handle and the receiver share: the program's id and process descriptor, its
// guard (the program's parent, see process.hpp) and the line to it, and what the guard reported.
struct ProcessCore {
  pid_t pid = -1;
  int pidfd = -1;
  pid_t guard = -1;
  int guard_fd = -1;
  int line = -1;
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;      // the guard reported the program's end; `status` holds it
  bool killing = false;     // a kill sequence is running; the receiver waits for it
  bool group_done = false;  // the kill sequence has ended and reaped the guard
  bool tree_done = false;   // the guard reported that everything the program started has ended
  bool line_ended = false;  // the guard is gone
  Termination status;

  ProcessCore(pid_t p, int fd, pid_t g, int gfd, int l) : pid(p), pidfd(fd), guard(g), guard_fd(gfd), line(l) {}
  ~ProcessCore() {
    close_fd(pidfd);
    close_fd(guard_fd);
    // Without a kill sequence the program runs on until this process ends: the line stays open,
    // since its end tells the guard to end everything.
    if (!group_done) return;
    close_fd(line);
  }

  // With `m` held: reads what the guard has reported, waiting up to `timeout` for a first report.
  void read_reports_locked(milliseconds timeout) {
    if (line_ended) return;
    if (!wait_readable(line, timeout)) return;
    for (;;) {
      guard::Message msg{};
      ssize_t n = ::recv(line, &msg, sizeof msg, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        line_ended = true;
        return;
      }
      if (msg.kind == guard::kExited && !exited) {
        exited = true;
        if (msg.a >= 0) status.code = msg.a;
        if (msg.b > 0) status.signal = msg.b;
      } else if (msg.kind == guard::kDone) {
        tree_done = true;
      }
    }
  }

  // With `m` held: waits until the guard has reported the program's end, at most `limit`. False
  // when it did not (the guard is gone or stuck): the status is then unknown.
  bool await_exit_locked(milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!exited && !line_ended) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      read_reports_locked(left);
    }
    return exited;
  }

  // With `m` held: whether the program has ended (reported or not yet).
  bool leader_ended_locked() { return exited || wait_readable(pidfd, milliseconds(0)); }

  // Collects the guard once it has ended (it ends right after its last report).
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

// Receives the guard's first report: the program's id with its three descriptors, or why it
// could not be run.
struct StartReport {
  guard::Message msg;
  int fds[3] = {-1, -1, -1};
};

Result<StartReport, std::string> receive_start(int line) {
  StartReport r;
  if (!wait_readable(line, kGuardStartWait)) return Err(std::string("the guard of the process group did not answer"));
  iovec iov{&r.msg, sizeof r.msg};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(line, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Err("the guard of the process group could not be heard: " + text::os_error(errno));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int* got = reinterpret_cast<int*>(CMSG_DATA(c));
    for (size_t i = 0; i < count; ++i) {
      if (i < 3)
        r.fds[i] = got[i];
      else
        ::close(got[i]);
    }
  }
  auto close_received = [&] {
    for (int& fd : r.fds) close_fd(fd);
  };
  if (n != static_cast<ssize_t>(sizeof r.msg)) {
    close_received();
    return Err(std::string("the guard of the process group ended before it started the program"));
  }
  if (r.msg.kind == guard::kStarted && (r.fds[0] < 0 || r.fds[1] < 0 || r.fds[2] < 0)) {
    close_received();
    return Err(std::string("the guard of the process group sent no descriptors"));
  }
  if (r.msg.kind != guard::kStarted) close_received();
  return r;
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

  // The leader has exited: take the status its guard reports (a guard that is gone reports
  // none: the status is lost, but the process is gone), collect what it wrote, and queue the
  // termination.
  bool terminate() {
    Termination t;
    {
      std::unique_lock<std::mutex> l(core->m);
      core->cv.wait(l, [&] { return !core->killing; });
      core->await_exit_locked(kKillWait);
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
  std::lock_guard<std::mutex> l(core_->m);
  return !core_->leader_ended_locked();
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
    c.read_reports_locked(milliseconds(0));
    ended_before = c.exited;
  }
  // The guard ends the program and everything it started, whatever became of the program
  // itself: SIGTERM, the grace, SIGKILL. A guard that is gone (killed from outside) leaves the
  // program to its parent-death signal; it is killed here as well.
  guard::Message end{guard::kEnd, static_cast<int32_t>(std::clamp<int64_t>(grace.count(), 0, INT32_MAX)), 0};
  if (::send(c.line, &end, sizeof end, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof end))
    pidfd_send_signal(c.pidfd, SIGKILL);
  // Only this sequence reads the line while it runs (the receiver waits for it to end).
  for (auto deadline = Clock::now() + grace + kTreeKillWait;;) {
    {
      std::lock_guard<std::mutex> l(c.m);
      c.read_reports_locked(milliseconds(0));
      if (c.tree_done || c.line_ended) break;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    wait_readable(c.line, left);
  }
  bool ended = ended_before || wait_readable(c.pidfd, kKillWait);
  c.reap_guard();
  {
    std::lock_guard<std::mutex> l(c.m);
    c.read_reports_locked(milliseconds(0));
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
  ProgramStart start;
  start.env.emplace();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& o : env_)
      if (o.first == name) overridden = true;
    if (!overridden) start.env->emplace_back(kv);
  }
  for (const auto& o : env_) start.env->push_back(o.first + "=" + o.second);
  start.argv = {guard::kGuardName, program_};  // the guard, then the program and its arguments
  start.argv.insert(start.argv.end(), args_.begin(), args_.end());

  // The guard gets /dev/null as its standard input and error and its line to this process as
  // its standard output; it makes the program's output pipes itself and sends their read ends
  // back with the program's id.
  const guard::Source& source = guard::source();
  if (source.image >= 0) start.targets.push_back({{}, source.image});
  if (!source.installed.empty()) start.targets.push_back({source.installed, -1});
  if (start.targets.empty())
    return Err("could not start the guard of the process group: " + guard::start_failure(source, {}));
  int line[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line) != 0)
    return Err("could not start the guard of the process group: " + text::os_error(errno));
  line[0] = above_stdio(line[0]);
  line[1] = above_stdio(line[1]);
  if (line[0] < 0 || line[1] < 0) {
    int e = errno;
    for (int* fd : {&line[0], &line[1]}) close_fd(*fd);
    return Err("could not start the guard of the process group: " + text::os_error(e));
  }
  start.in = StdStream::null();
  start.out = StdStream::of(line[1]);
  start.err = StdStream::null();
  start.new_group = true;
  start.parent_death_signal = kParentDeathSignal;

  Result<pid_t, StartFailure> started = Err(StartFailure{EAGAIN, {}});
  bool ran = Starter::get().run([&] { started = start_program(start); });
  close_fd(line[1]);
  if (!ran) {
    close_fd(line[0]);
    return Err(std::string("could not start the thread that starts programs"));
  }
  if (!started.ok()) {
    close_fd(line[0]);
    const StartFailure& f = started.error();
    return Err("could not start the guard of the process group: " +
               (f.target_errors.empty() ? text::os_error(f.error) : guard::start_failure(source, f.target_errors)));
  }
  pid_t guard_pid = started.value();
  auto report = receive_start(line[0]);
  // Ends a guard that cannot watch a program (it ends the program with it) and collects it.
  auto abandon = [&](const std::string& why) -> Result<Spawned, std::string> {
    close_fd(line[0]);
    ::waitpid(guard_pid, nullptr, 0);
    return Err(why);
  };
  if (!report.ok()) {
    ::kill(guard_pid, SIGKILL);
    return abandon(report.error());
  }
  if (report->msg.kind != guard::kStarted) return abandon(text::os_error(report->msg.a));
  int guard_fd = pidfd_open(guard_pid);
  if (guard_fd < 0) {
    int e = errno;
    for (int& fd : report->fds) close_fd(fd);
    return abandon("could not watch the started process: " + text::os_error(e));
  }
  ::fcntl(guard_fd, F_SETFD, FD_CLOEXEC);
  const int pidfd = report->fds[0], out = report->fds[1], err = report->fds[2];
  for (int fd : {out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto core = std::make_shared<ProcessCore>(report->msg.a, pidfd, guard_pid, guard_fd, line[0]);
  auto state = std::make_unique<EventReceiver::State>();
  state->core = core;
  state->out.fd = out;
  state->err.fd = err;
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
  if (slash == std::string::npos) return Err("could not determine the folder of the running executable " + text::debug_quote(buf, text::kQuotedPathChars));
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
