#include "pty/pty.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/util_paths.hpp"
#include "process/start_program.hpp"

extern char** environ;

namespace vemro::pty {

namespace {

using text::os_error;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string not_found(uint32_t id) { return "PTY session " + std::to_string(id) + " not found"; }

// True once the process has ended and is reaped (also when someone else reaped it already).
bool reap_if_ended(pid_t pid) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: not ours to wait for any more
  }
}

// Ends shells as a terminal's hang-up would, then forcibly: a hang-up to each, a check whether
// it ended, up to `kill_checks - 1` more checks `kill_check_interval` apart, then SIGKILL for
// those still running. Returns once every one has ended and is reaped. Errors are ignored.
void end_processes(std::vector<pid_t> pids, const PtyOptions& o) {
  std::erase_if(pids, [](pid_t p) { return p <= 0; });
  for (pid_t p : pids) ::kill(p, SIGHUP);
  for (int check = 0; check < o.kill_checks && !pids.empty(); ++check) {
    if (check > 0) std::this_thread::sleep_for(o.kill_check_interval);
    std::erase_if(pids, reap_if_ended);
  }
  for (pid_t p : pids) {
    ::kill(p, SIGKILL);
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> account_shell() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_shell ||
      !*found->pw_shell)
    return std::nullopt;
  return std::string(found->pw_shell);
}

// Our environment, with SHELL added from the account entry when we have none, and the
// terminal type the page's terminal emulates.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name == "TERM" || name == "COLORTERM") continue;
    if (name == "SHELL") has_shell = true;
    env.emplace_back(kv);
  }
  if (!has_shell)
    if (auto s = account_shell()) env.push_back("SHELL=" + *s);
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

bool is_folder(const std::string& p) {
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Pair {
  Fd master;
  Fd slave;
  std::string slave_name;
};

Result<Pair, std::string> open_pair(uint16_t cols, uint16_t rows) {
  Pair p;
  p.master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master.fd < 0) return Err(os_error(errno));
  if (::grantpt(p.master.fd) != 0 || ::unlockpt(p.master.fd) != 0) return Err(os_error(errno));
  char name[128];
  if (int e = ::ptsname_r(p.master.fd, name, sizeof name)) return Err(os_error(e));
  p.slave_name = name;
  p.slave.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave.fd < 0) return Err(os_error(errno));
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(p.master.fd, TIOCSWINSZ, &ws) != 0) return Err(os_error(errno));
  return p;
}

// Starts the program as the leader of a new session whose controlling terminal is the slave
// side (opened by path after setsid), with default signal handling, an empty signal mask, no
// descriptors but the terminal and the limit of open files the application was started with.
Result<pid_t, std::string> spawn_on(const std::string& slave_name, const std::string& program,
                                    const std::optional<std::string>& dir, const std::vector<std::string>& env) {
  process::ProgramStart start;
  start.argv = {program, kLoginArgument};
  start.search_path = true;
  start.env = env;
  start.in = process::StdStream::open(slave_name);
  start.out = process::StdStream::like_in();
  start.err = process::StdStream::like_in();
  start.dir = dir;
  start.new_session = true;
  auto pid = process::start_program(start);
  if (!pid.ok()) return Err(os_error(pid.error().error));
  return pid.value();
}

void emit_quietly(command::AppHandle& app, std::string_view event, std::string payload,
                  command::Charge charge = nullptr) {
  try {
    if (charge)
      app.emit_charged(event, std::move(payload), std::move(charge));
    else
      app.emit(event, std::move(payload));
  } catch (...) {
    // A failed emission loses that event only; the terminal goes on.
  }
}

// After a kill has ended the shell, at most this many more reads take what is still buffered:
// a process left behind that keeps writing cannot hold the terminal's end back.
constexpr int kReadsAfterKill = 16;
constexpr int kReadsBetweenLooks = 64;

// One per terminal: every read becomes one "pty-output" event, in order; the end of the output
// (the slave side closed by every process, which the master reports as EIO) gives "pty-exit".
// So does a kill once the shell is gone (`stop` signalled): what is buffered is read, and
// processes that still hold the terminal are not waited for; they carry on as they would after
// a terminal window was closed.
// Every event is charged to the terminal's `budget` until the pages have taken it. Once they
// hold back as much as it allows, the reader stops reading until they have taken half of it:
// the terminal's buffer fills and the program waits in its write, as with any terminal that is
// read slowly, however fast it writes and however slow (or stopped) the pages are. A kill ends
// that wait (`kill_requested`); the few reads after a kill are not held back.
void reader_loop(command::AppHandle& app, uint32_t id, int fd, int stop, std::stop_token kill_requested,
                 std::shared_ptr<command::OutputBudget> budget) {
  std::vector<unsigned char> buf(kReadChunk);
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"data\":\"";
  bool hung_up = false;
  int reads_left = -1;  // counts down once stopped
  int reads_since_look = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EAGAIN) {
      if (hung_up || reads_left >= 0) break;  // nothing left to read: the end
      // The master side is non-blocking (for the writer's sake): wait here instead.
      struct pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::debug("[PTY {}] Reader error: {}", id, os_error(errno));
        break;
      }
      if (p[1].revents) reads_left = kReadsAfterKill;
      hung_up = (p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN);
      continue;
    }
    hung_up = false;
    if (n > 0) {
      // Base64 needs no JSON escaping, so the payload is written directly.
      std::string payload;
      payload.reserve(head.size() + (static_cast<size_t>(n) + 2) / 3 * 4 + 2);
      payload.append(head).append(base64_encode(buf.data(), static_cast<size_t>(n))).append("\"}");
      command::Charge charge = budget->charge(payload.size());
      emit_quietly(app, "pty-output", std::move(payload), std::move(charge));
      if (reads_left > 0 && --reads_left == 0) break;
      if (reads_left < 0 && !budget->has_room() && !budget->wait_for_room(kill_requested))
        reads_left = kReadsAfterKill;
      // Output that never pauses (a process left behind that writes without end) would keep
      // the reader from its wait, where it sees the kill: look now and then.
      if (reads_left < 0 && ++reads_since_look == kReadsBetweenLooks) {
        reads_since_look = 0;
        struct pollfd p {stop, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) reads_left = kReadsAfterKill;
      }
      continue;
    }
    if (n == 0) break;
    // A stray signal interrupting the read must not end a live terminal's output.
    if (errno == EINTR) continue;
    if (errno != EIO) log::debug("[PTY {}] Reader error: {}", id, os_error(errno));
    break;
  }
  emit_quietly(app, "pty-exit", "{\"id\":" + std::to_string(id) + ",\"success\":true}");
  log::info("[PTY {}] Reader thread exited", id);
  ::close(stop);
  ::close(fd);
}

Result<std::shared_ptr<PtySession>, std::string> find(PtyState& state, uint32_t id) {
  auto l = state.sessions.lock();
  if (!l.ok()) return Err(std::string(kPoisonedLockText));
  auto it = l.value()->find(id);
  if (it == l.value()->end()) return Err(not_found(id));
  return it->second;
}

// Writes all of `data` to the terminal's input, waiting for room as long as needed. Ends with
// EIO once the terminal is hung up (every process closed the slave side: the kernel may leave a
// blocking write waiting for good then) or killed (the session's wake descriptor is signalled).
int write_input(const PtySession& s, std::string_view data) {
  bool hung_up = false;
  while (!data.empty()) {
    ssize_t n = ::write(s.writer, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      hung_up = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (hung_up) return EIO;
    struct pollfd p[2] = {{s.writer, POLLOUT, 0}, {s.wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (p[1].revents) return EIO;
    if (p[0].revents & (POLLHUP | POLLERR)) hung_up = true;
  }
  return 0;
}

// Ends a write that waits for room in a terminal being killed.
void wake_writer(const PtySession& s) {
  if (s.wake >= 0) ::eventfd_write(s.wake, 1);
}

// The shell of a killed terminal is gone: its reader ends the output, also when it waits for
// the pages to take what it sent.
void stop_reader(PtySession& s) {
  if (s.reader_stop >= 0) ::eventfd_write(s.reader_stop, 1);
  s.kill_requested.request_stop();
}

// Writes the terminal's queued input in order until the queue is empty.
void drain_writes(const std::shared_ptr<PtySession>& s) {
  for (;;) {
    PendingWrite w;
    {
      std::lock_guard lk(s->write_m);
      if (s->queue.empty()) {
        s->draining = false;
        return;
      }
      w = std::move(s->queue.front());
      s->queue.pop_front();
    }
    int e = write_input(*s, w.data);
    if (e)
      w.done(Err("Write failed: " + os_error(e)));
    else
      w.done(Ok());
  }
}

Done resolve_null(std::shared_ptr<command::Resolver> resolver) {
  return [resolver = std::move(resolver)](Result<void, std::string> r) {
    if (r.ok())
      resolver->resolve("null");
    else
      resolver->reject(r.error());
  };
}

}  // namespace

PtySession::~PtySession() {
  if (reader_stop >= 0) ::close(reader_stop);
  if (wake >= 0) ::close(wake);
  if (writer >= 0) ::close(writer);
  if (master >= 0) ::close(master);
}

int start_detached_thread(std::function<void()> body, const std::string& name) {
  try {
    std::thread t([body = std::move(body), n = name.substr(0, 15)]() {
      ::pthread_setname_np(::pthread_self(), n.c_str());
      body();
    });
    t.detach();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

PtyState::~PtyState() { kill_all(); }

void PtyState::kill_all() {
  Map taken;
  {
    auto l = sessions.lock();
    if (!l.ok()) return;
    taken.swap(*l.value());
  }
  std::vector<pid_t> pids;
  for (const auto& [id, s] : taken) {
    log::info("[PTY] Killing session {} on shutdown", id);
    wake_writer(*s);
    pids.push_back(s->child);
  }
  // All at once: shells that ignore the hang-up cost one wait, not one each.
  end_processes(std::move(pids), options);
  for (const auto& [id, s] : taken) stop_reader(*s);
}

std::string base64_encode(const unsigned char* data, size_t n) {
  std::string out((n + 2) / 3 * 4 + 1, '\0');
  int len = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

Result<uint32_t, std::string> pty_spawn(PtyState& state, command::AppHandle& app, uint16_t cols, uint16_t rows,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& shell) {
  (void)shell;  // accepted for the page's sake; the program is always $SHELL or /bin/bash
  // Refused like an unreadable argument, before an id is taken: the system would see a shorter
  // folder (or program) than the one asked for.
  if (cwd) VEMRO_TRY_VOID(fileio::refuse_nul("cwd", *cwd));
  if (shell) VEMRO_TRY_VOID(fileio::refuse_nul("shell", *shell));
  const uint32_t id = state.next_id.fetch_add(1);
  if (cols == 0) cols = 80;
  if (rows == 0) rows = 24;

  auto pair = open_pair(cols, rows);
  if (!pair.ok()) return Err("Failed to open PTY: " + pair.error());

  std::string program = "/bin/bash";
  if (const char* s = std::getenv("SHELL"); s && text::is_valid_utf8(s)) program = s;

  std::optional<std::string> dir;
  if (cwd && is_folder(*cwd))
    dir = *cwd;
  else if (auto home = db::home_folder(); home && is_folder(*home))
    dir = *home;

  auto pid = spawn_on(pair->slave_name, program, dir, child_environment());
  if (!pid.ok()) return Err("Failed to spawn shell: " + pid.error());
  const pid_t child = pid.value();
  // From here on a failure also ends the shell: closing the master alone would leave one that
  // ignores the hang-up running, and unreaped.
  auto fail = [&](std::string message) -> Result<uint32_t, std::string> {
    if (pair->master.fd >= 0) ::close(pair->master.release());
    end_processes({child}, state.options);
    return Err(std::move(message));
  };

  Fd reader(::fcntl(pair->master.fd, F_DUPFD_CLOEXEC, 0));
  if (reader.fd < 0) return fail("Failed to clone PTY reader: " + os_error(errno));
  Fd writer(::fcntl(pair->master.fd, F_DUPFD_CLOEXEC, 0));
  if (writer.fd < 0) return fail("Failed to take PTY writer: " + os_error(errno));
  // A write waits for room in poll, where a kill can end it; the reader polls too.
  int fl = ::fcntl(writer.fd, F_GETFL);
  if (fl < 0 || ::fcntl(writer.fd, F_SETFL, fl | O_NONBLOCK) < 0)
    return fail("Failed to take PTY writer: " + os_error(errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return fail("Failed to take PTY writer: " + os_error(errno));
  Fd reader_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (reader_stop.fd < 0) return fail("Failed to clone PTY reader: " + os_error(errno));
  Fd stop_for_reader(::fcntl(reader_stop.fd, F_DUPFD_CLOEXEC, 0));
  if (stop_for_reader.fd < 0) return fail("Failed to clone PTY reader: " + os_error(errno));

  auto session = std::make_shared<PtySession>();
  session->id = id;
  session->master = pair->master.release();
  session->writer = writer.release();
  session->wake = wake.release();
  session->reader_stop = reader_stop.release();
  session->child = child;
  session->output = command::OutputBudget::make(state.options.output_limit);
  {
    auto l = state.sessions.lock();
    if (!l.ok()) {
      session.reset();
      return fail(kPoisonedLockText);
    }
    (*l.value())[id] = session;
  }

  const int rfd = reader.release();
  const int sfd = stop_for_reader.release();
  command::AppHandle* handle = &app;
  int rc = state.options.start_thread(
      [handle, id, rfd, sfd, kill = session->kill_requested.get_token(), budget = session->output] {
        reader_loop(*handle, id, rfd, sfd, kill, budget);
      },
      "pty-reader-" + std::to_string(id));
  if (rc != 0) {
    // Nobody would ever read this terminal, and the caller never learns its id: take it back.
    ::close(rfd);
    ::close(sfd);
    state.sessions.lock_ignoring_poison()->erase(id);
    session.reset();
    end_processes({child}, state.options);
    return Err("Failed to spawn reader thread: " + os_error(rc));
  }
  log::info("[PTY {}] Session spawned ({}x{})", id, cols, rows);
  return id;  // the slave side is released here
}

void pty_write(PtyState& state, uint32_t id, std::string data, Done done) {
  auto found = find(state, id);
  if (!found.ok()) return done(Err(std::move(found).error()));
  std::shared_ptr<PtySession> s = std::move(found).value();
  if (data.empty()) return done(Ok());
  {
    std::lock_guard lk(s->write_m);
    s->queue.push_back(PendingWrite{std::move(data), std::move(done)});
    if (s->draining) return;
    s->draining = true;
  }
  int rc = state.options.start_thread([s] { drain_writes(s); }, "pty-writer-" + std::to_string(id));
  if (rc != 0) {
    std::deque<PendingWrite> failed;
    {
      std::lock_guard lk(s->write_m);
      failed.swap(s->queue);
      s->draining = false;
    }
    // Nothing was written: no thread could be started to write it.
    for (auto& w : failed) w.done(Err("could not start the write: " + os_error(rc)));
  }
}

Result<void, std::string> pty_resize(PtyState& state, uint32_t id, uint16_t cols, uint16_t rows) {
  VEMRO_TRY(auto s, find(state, id));
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(s->master, TIOCSWINSZ, &ws) != 0) return Err("Resize failed: " + os_error(errno));
  return {};
}

void pty_kill(PtyState& state, uint32_t id, Done done) {
  std::shared_ptr<PtySession> s;
  {
    auto l = state.sessions.lock();
    if (!l.ok()) return done(Err(std::string(kPoisonedLockText)));
    auto it = l.value()->find(id);
    if (it == l.value()->end()) return done(Err(not_found(id)));
    s = std::move(it->second);
    l.value()->erase(it);
  }
  wake_writer(*s);
  // The kill can wait for the shell about 200 ms: never on a shared worker thread.
  auto task = std::make_shared<std::function<void()>>([s, done = std::move(done), options = state.options]() mutable {
    end_processes({s->child}, options);
    stop_reader(*s);
    log::info("[PTY {}] Session killed", s->id);
    s.reset();
    done(Ok());
  });
  if (state.options.start_thread([task] { (*task)(); }, "pty-kill-" + std::to_string(id)) != 0) (*task)();
}

command::CommandResult cmd_pty_spawn(const command::Args& a, command::CommandContext& c) {
  uint16_t cols = a.u16("cols");
  uint16_t rows = a.u16("rows");
  auto cwd = a.opt_str("cwd");
  auto shell = a.opt_str("shell");
  auto r = pty_spawn(c.states.pty(), c.app, cols, rows, cwd, shell);
  if (!r.ok()) return Err(std::move(r).error());
  return command::JsonText{std::to_string(r.value())};
}

void cmd_pty_write(const command::Args& a, command::CommandContext& c, std::shared_ptr<command::Resolver> resolver) {
  uint32_t id = a.u32("id");
  std::string data = a.take_str("data");
  pty_write(c.states.pty(), id, std::move(data), resolve_null(std::move(resolver)));
}

command::CommandResult cmd_pty_resize(const command::Args& a, command::CommandContext& c) {
  uint32_t id = a.u32("id");
  uint16_t cols = a.u16("cols");
  uint16_t rows = a.u16("rows");
  auto r = pty_resize(c.states.pty(), id, cols, rows);
  if (!r.ok()) return Err(std::move(r).error());
  return command::json_null();
}

void cmd_pty_kill(const command::Args& a, command::CommandContext& c, std::shared_ptr<command::Resolver> resolver) {
  uint32_t id = a.u32("id");
  pty_kill(c.states.pty(), id, resolve_null(std::move(resolver)));
}

}  // namespace vemro::pty
