/*
 * Starts, probes and stops the two sidecar processes. At setup, start_sidecars builds one search
 * path. start_backend then probes the back end's port with a plain TCP connect, and start_agent
 * sends an HTTP health request and looks for the marker in the reply. A sidecar that is not found
 * is spawned from the executable's folder and stored by store_started, which also starts a
 * detached relay thread that logs its output. The agent's port, whether found or chosen, is then
 * injected into the main window's page. At shut-down, stop_backend and stop_agent take the child
 * out of the locked record, kill it and wait briefly on RelayDone so the termination line is
 * logged.
 */
#include "app/sidecars.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "command/app_states.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vemro::app {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Reads a variable as raw bytes; used for the folder variables, whose text is passed on without a
// UTF-8 check.
std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Like raw_env, but a value that is not valid UTF-8 is treated as unset; used for the two port
// variables.
std::optional<std::string> utf8_env(const char* name) {
  auto v = raw_env(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// A folder joined with a relative path the way paths join: no separator after an empty folder,
// none added after a trailing one.
std::string join(const std::string& base, std::string_view rel) {
  // join("", ".local/bin") gives ".local/bin"; join("/h/", "x") and join("/h", "x") both give
  // "/h/x".
  if (base.empty()) return std::string(rel);
  if (base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

// Move-only owner of a descriptor. -1 means none, and the destructor closes any other value, so
// every early return in the socket helpers releases its socket.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for `events` on fd until `deadline`; true when ready.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on every pass, so a poll interrupted by a signal retries
    // with only what is left. A deadline already passed clamps to 0, which polls once without
    // waiting.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    // poll returns 0 on time-out and -1 on error; only EINTR loops again.
    if (r == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connection to 127.0.0.1:<port> made within the time-out.
Fd connect_loopback(uint16_t port, milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return Fd();
  sockaddr_in a = loopback(port);
  // A non-blocking connect to loopback may finish at once. Otherwise EINPROGRESS means it is
  // pending, and the socket turning writable ends the wait.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS) return Fd();
  if (!wait_fd(fd.get(), POLLOUT, Clock::now() + timeout)) return Fd();
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection also makes the socket writable, so SO_ERROR decides; any non-zero error
  // yields an empty Fd.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd();
  return fd;
}

// Drops a character that a cut left incomplete at the end of the text.
void drop_incomplete_tail(std::string& s) {
  // Example: "ab" followed by E2 82, two bytes of a three-byte character. The valid prefix is 2
  // and the tail is 2; lead E2 needs 3 and 82 is a continuation byte, so the text becomes "ab". A
  // tail that does not fit this pattern stays, and agent_health_reply then clears the reply.
  size_t p = text::valid_utf8_prefix(s);
  size_t tail = s.size() - p;
  if (tail == 0 || tail > 3) return;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(p);
  size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // Also returns when the first tail byte is no lead byte at all (need 0), since the tail is then
  // not a cut character.
  if (need <= tail) return;
  for (size_t i = p + 1; i < s.size(); ++i)
    if ((byte(i) & 0xC0) != 0x80) return;
  s.resize(p);
}

const char* prefix(Sidecar which) { return which == Sidecar::Backend ? "[Backend]" : "[Agent]"; }

// Fails with the reason the executable's folder is unknown, or when the folder text holds a NUL
// byte. Otherwise it builds the command for the named program in that folder.
Result<process::Command, std::string> resolve(const SidecarOptions& o, std::string_view name) {
  if (!o.exe_dir.ok()) return Err(o.exe_dir.error());
  VEMRO_TRY_VOID(fileio::refuse_nul("sidecar folder", o.exe_dir.value()));
  return process::sidecar_in(o.exe_dir.value(), name);
}

// Stores a started sidecar and starts its relay.
template <class State>
void store_started(State& state, Sidecar which, process::Spawned spawned) {
  // The relay starts before the lock is taken, so the sidecar's output is logged even when the
  // lock is poisoned and the record cannot be kept.
  std::shared_ptr<RelayDone> relay = start_relay(which, std::move(spawned.events));
  auto lock = state.lock();
  if (!lock.ok()) return;  // poisoned: shut-down does not stop it (it still ends with this process)
  lock.value()->child = std::move(spawned.child);
  lock.value()->spawned_by_us = true;
  lock.value()->relay = std::move(relay);
}


void backend_hint() {
  log::info("[Vemro] To enable calculations, run the backend server separately:");
  log::info("[Vemro]   cd server && python main.py");
}

void agent_hint() { log::info("[Vemro] SDK chat (Claude Code / Codex / Gemini) will be unavailable."); }

}  // namespace

// ---------------------------------------------------------------- environment and search path

SidecarEnv SidecarEnv::from_process() {
  SidecarEnv e;
  e.home = raw_env("HOME");
  e.userprofile = raw_env("USERPROFILE");
  e.path = raw_env("PATH");
  e.appdata = raw_env("APPDATA");
  e.localappdata = raw_env("LOCALAPPDATA");
  e.server_port = utf8_env("SERVER_PORT");
  e.agent_port = utf8_env("VEMRO_AGENT_PORT");
  return e;
}

// dirs keeps the order of first insertion. Because duplicates are matched by exact text,
// "/usr/bin" and "/usr/bin/" are both kept.
void add_dir(std::vector<std::string>& dirs, std::set<std::string>& added, const std::string& candidate) {
  struct stat st {};
  // A folder text holding a NUL byte would be tested cut short and passed on whole.
  if (candidate.empty() || fileio::has_nul(candidate) || ::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  if (added.insert(candidate).second) dirs.push_back(candidate);
}

std::string build_agent_cli_path(const SidecarEnv& env) {
  std::vector<std::string> dirs;
  std::set<std::string> added;
  // USERPROFILE is used only when HOME is unset. A set but empty HOME is still used, and join then
  // leaves the folders relative.
  const std::optional<std::string>& home = env.home ? env.home : env.userprofile;
  if (home) {
    for (const char* rel : {".local/bin", ".bun/bin", ".cargo/bin", ".npm-global/bin", ".volta/bin", ".asdf/shims",
                            ".local/share/pnpm", "Library/pnpm"})
      add_dir(dirs, added, join(*home, rel));
    // Every installed node version, in the order the folder lists them.
    std::string nvm = join(*home, ".nvm/versions/node");
    // A node folder that cannot be opened adds no versions.
    if (DIR* d = ::opendir(nvm.c_str())) {
      while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        add_dir(dirs, added, join(join(nvm, name), "bin"));
      }
      ::closedir(d);
    }
  }
  if (env.appdata) {
    add_dir(dirs, added, join(*env.appdata, "npm"));
    add_dir(dirs, added, join(*env.appdata, "pnpm"));
  }
  if (env.localappdata) add_dir(dirs, added, join(*env.localappdata, "pnpm"));
  add_dir(dirs, added, "/usr/local/bin");
  add_dir(dirs, added, "/opt/homebrew/bin");
  if (env.path) {
    std::string_view p = *env.path;
    // Each ':'-separated entry is tried, including the text after the last separator. Empty
    // entries, as in "a::b", are skipped by add_dir.
    for (;;) {
      size_t colon = p.find(':');
      add_dir(dirs, added, std::string(p.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      p.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& d : dirs) {
    // A folder holding the separator cannot be written into a search path.
    if (d.find(':') != std::string::npos) return {};
    // Comparing addresses puts a separator before every folder but the first.
    if (&d != &dirs.front()) joined += ':';
    joined += d;
  }
  return joined;
}

std::string build_agent_cli_path() { return build_agent_cli_path(SidecarEnv::from_process()); }

// ---------------------------------------------------------------- ports and probes

std::string backend_port_text(const SidecarEnv& env) {
  // The text is returned unchecked; parse_backend_port decides whether it is a port.
  return env.server_port ? *env.server_port : std::string(kDefaultBackendPort);
}

std::optional<uint16_t> parse_backend_port(std::string_view text) {
  // Digits only, so "+80", " 80" and "-1" are refused, while leading zeros are accepted ("0080"
  // gives 80). Checking after each digit keeps v at most 655359, so it cannot overflow; "65536"
  // fails on its last digit.
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

uint16_t parse_agent_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultAgentPort;
  std::string_view t = *value;
  // One leading "+" is dropped before the digit parse, so "+9000" gives 9000. "", "+", "abc" and
  // "70000" all give 8001.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_backend_port(t).value_or(kDefaultAgentPort);
}

// The connection closes at once when the returned Fd is destroyed.
bool tcp_connects(uint16_t port, milliseconds timeout) { return connect_loopback(port, timeout).ok(); }

std::optional<std::string> agent_health_reply(uint16_t port, const SidecarTimings& t) {
  Fd fd = connect_loopback(port, t.agent_connect);
  if (!fd.ok()) return std::nullopt;
  // The request is sent in pieces as the socket accepts them. MSG_NOSIGNAL turns a closed peer
  // into an error return instead of a signal.
  std::string_view req = kAgentHealthRequest;
  while (!req.empty()) {
    ssize_t w = ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    if (w > 0) {
      req.remove_prefix(static_cast<size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd.get(), POLLOUT, Clock::now() + t.agent_read)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  std::string reply;
  bool cut = false;
  // Two limits bound the read: each wait lasts at most agent_read, and the loop ends at
  // agent_reply_total. With the defaults, a service that sends a byte every 600 ms keeps every
  // wait alive but is cut at 2000 ms.
  auto deadline = Clock::now() + t.agent_reply_total;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      cut = true;
      break;
    }
    auto wait_until = std::min(deadline, now + t.agent_read);
    if (!wait_fd(fd.get(), POLLIN, wait_until)) {
      cut = Clock::now() >= deadline;  // otherwise a read time-out: what came is kept as it is
      break;
    }
    char buf[8192];
    // The loop stops once the limit is reached, so room is never 0 here; each read takes at most
    // 8192 bytes.
    size_t room = std::min(sizeof buf, t.agent_reply_limit - reply.size());
    ssize_t r = ::recv(fd.get(), buf, room, 0);
    if (r > 0) {
      reply.append(buf, static_cast<size_t>(r));
      if (reply.size() >= t.agent_reply_limit) {
        cut = true;
        break;
      }
    } else if (r == 0) {
      // Zero bytes means the peer closed, the normal end of a Connection: close reply.
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    }
  }
  // Only a reply cut by a limit has its final split character dropped. Any other invalid UTF-8
  // clears the whole reply, which then holds no marker.
  if (cut) drop_incomplete_tail(reply);
  if (!text::is_valid_utf8(reply)) reply.clear();
  return reply;
}

bool agent_running(uint16_t port, const SidecarTimings& timings) {
  auto reply = agent_health_reply(port, timings);
  // A listener that answers without the marker counts as not running, so start_agent then looks
  // for another port.
  return reply && reply->find(kAgentMarker) != std::string::npos;
}

bool can_bind(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // Both bind and listen must succeed; the socket closes when fd leaves scope, releasing the port.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 128) == 0;
}

uint16_t choose_agent_port(uint16_t port) {
  if (can_bind(port)) return port;
  log::warn("[Vemro] agent port {} is taken by another process — picking a free port", port);
  // Example: port 8001 tries 8002 through 8050. For port 65535, last is 65535, so no candidate is
  // tried and 65535 is returned.
  int last = std::min(static_cast<int>(port) + kAgentPortCandidates, 65535);
  for (int p = port + 1; p <= last; ++p)
    if (can_bind(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  return port;
}

std::string agent_port_script(uint16_t port) { return "window.__VEMRO_AGENT_PORT__ = " + std::to_string(port) + ";"; }

// ---------------------------------------------------------------- relays

void relay_output(Sidecar which, process::EventReceiver& events) {
  const char* p = prefix(which);
  // The loop also ends, without a termination line, when the receiver yields no more events.
  while (auto e = events.next()) {
    switch (e->kind) {
      case process::CommandEvent::Kind::Stdout:
        // Output lines that are not valid UTF-8 are dropped; error events are logged without that
        // check.
        if (text::is_valid_utf8(e->bytes)) log::info("{} {}", p, text::trim(e->bytes));
        break;
      case process::CommandEvent::Kind::Stderr:
        if (text::is_valid_utf8(e->bytes)) log::warn("{} {}", p, text::trim(e->bytes));
        break;
      case process::CommandEvent::Kind::Error:
        log::error("{} Error: {}", p, e->bytes);
        break;
      case process::CommandEvent::Kind::Terminated:
        if (which == Sidecar::Backend)
          log::info("[Backend] Process terminated with status: {}", process::debug_text(e->termination));
        else
          log::info("[Agent] Process terminated: {}", process::debug_text(e->termination));
        // The termination event ends the relay even if more events would follow.
        return;
    }
  }
}

// The thread shares done, so RelayDone lives as long as whichever of the relay and shut-down ends
// last. The thread is detached and never joined.
std::shared_ptr<RelayDone> start_relay(Sidecar which, process::EventReceiver events) {
  auto done = std::make_shared<RelayDone>();
  try {
    std::thread([which, events = std::move(events), done]() mutable {
      // Both names fit the 15-character limit on Linux thread names.
      pthread_setname_np(pthread_self(), which == Sidecar::Backend ? "relay-backend" : "relay-agent");
      relay_output(which, events);
      done->set();
    }).detach();
  } catch (const std::system_error& e) {
    log::error("{} Error: could not start the output relay: {}", prefix(which), e.what());
    // Setting done here keeps shut-down from waiting the full kRelayFlushWait for a relay that
    // never ran.
    done->set();
  }
  return done;
}

// ---------------------------------------------------------------- the setup step

void start_backend(BackendState& state, const SidecarOptions& o, const std::string& search_path) {
  std::string port = backend_port_text(o.env);
  auto parsed = parse_backend_port(port);
  // An invalid port is not probed, but the back end is still started below.
  if (!parsed) {
    log::warn("[Vemro] SERVER_PORT {} is not a valid port number — treating the backend as not running",
              text::debug_quote(port));
  } else if (tcp_connects(*parsed, o.timings.backend_connect)) {
    log::info("[Vemro] Backend already running on port {} — skipping sidecar spawn", port);
    return;
  }
  auto cmd = resolve(o, kBackendSidecar);
  if (!cmd.ok()) {
    log::warn("[Vemro] Backend sidecar not found: {}", cmd.error());
    backend_hint();
    return;
  }
  // The shared search path replaces PATH for the child.
  cmd->env("PATH", search_path);
  auto spawned = cmd->spawn();
  if (!spawned.ok()) {
    log::warn("[Vemro] Could not start backend sidecar: {}", spawned.error());
    backend_hint();
    return;
  }
  log::info("[Vemro] Backend server started (sidecar)");
  // Moves the spawned child and its event receiver into store_started.
  store_started(state, Sidecar::Backend, std::move(spawned).value());
}

std::optional<uint16_t> start_agent(AgentState& state, const SidecarOptions& o, const std::string& search_path) {
  uint16_t port = parse_agent_port(o.env.agent_port);
  // When the agent is found running, its port is returned and nothing is started or stored, so
  // shut-down leaves it alone.
  if (agent_running(port, o.timings)) {
    log::info("[Vemro] Agent bridge already running on port {} — skipping sidecar spawn", port);
    return port;
  }
  // The free port is chosen before the program is resolved. chosen is both passed to the child and
  // returned for the page.
  uint16_t chosen = choose_agent_port(port);
  auto cmd = resolve(o, kAgentSidecar);
  if (!cmd.ok()) {
    log::warn("[Vemro] Agent sidecar not bundled: {}", cmd.error());
    agent_hint();
    return std::nullopt;
  }
  // The agent is told its port and the back end's port text, the unparsed SERVER_PORT or "8000".
  // NODE_OPTIONS and BUN_DNS_ORDER ask both runtimes to prefer IPv4 addresses in DNS results.
  cmd->env("PATH", search_path)
      .env("VEMRO_AGENT_PORT", std::to_string(chosen))
      .env("VEMRO_BACKEND_PORT", backend_port_text(o.env))
      .env("NODE_OPTIONS", "--dns-result-order=ipv4first")
      .env("BUN_DNS_ORDER", "ipv4first");
  auto spawned = cmd->spawn();
  if (!spawned.ok()) {
    log::warn("[Vemro] Could not start agent bridge: {}", spawned.error());
    agent_hint();
    return std::nullopt;
  }
  log::info("[Vemro] Agent bridge started (sidecar) on port {}", chosen);
  store_started(state, Sidecar::Agent, std::move(spawned).value());
  return chosen;
}

void tell_page_agent_port(WindowScripts& windows, uint16_t port) {
  if (!windows.has_window(kMainWindow)) return;
  std::string script = agent_port_script(port);
  // A script evaluated now is lost when the page (re)loads; the document-start script carries the
  // port into every later load. Failures of either are ignored.
  (void)windows.add_document_start_script(kMainWindow, script);
  (void)windows.evaluate_script(kMainWindow, std::move(script));
}

void start_sidecars(command::AppStates& states, WindowScripts& windows, const SidecarOptions& options) {
  // One search path is built and shared by both sidecars.
  std::string search_path = build_agent_cli_path(options.env);
  start_backend(states.backend(), options, search_path);
  // The page hears of a port only when the agent was found or started.
  if (auto port = start_agent(states.agent(), options, search_path)) tell_page_agent_port(windows, *port);
}

// ---------------------------------------------------------------- shut-down

void stop_backend(BackendState& state, milliseconds grace) {
  std::shared_ptr<RelayDone> relay;
  {
    auto lock = state.lock();
    if (!lock.ok()) return;
    SidecarRecord& rec = *lock.value();
    // Only a sidecar started here is killed; one found running stays up.
    if (!rec.spawned_by_us) {
      log::info("[Vemro] Backend was external — leaving it running");
      return;
    }
    // Taking the child out of the record makes a second stop find none and return, so the kill
    // runs once.
    auto child = std::exchange(rec.child, std::nullopt);
    if (!child) return;
    log::info("[Vemro] Stopping backend server (spawned by us)...");
    (void)child->kill(grace);
    // The relay is taken under the lock, so a repeated stop finds none to wait for.
    relay = std::exchange(rec.relay, nullptr);
  }
  // The relay's last line, outside the lock: it never takes it, but nothing else need wait.
  if (relay) relay->wait(kRelayFlushWait);
}

void stop_agent(AgentState& state, milliseconds grace) {
  std::shared_ptr<RelayDone> relay;
  {
    auto lock = state.lock();
    if (!lock.ok()) return;
    SidecarRecord& rec = *lock.value();
    // Unlike the back end, an external agent bridge is left without a log line.
    if (!rec.spawned_by_us) return;
    auto child = std::exchange(rec.child, std::nullopt);
    if (!child) return;
    log::info("[Vemro] Stopping agent bridge (spawned by us)...");
    (void)child->kill(grace);
    relay = std::exchange(rec.relay, nullptr);
  }
  if (relay) relay->wait(kRelayFlushWait);
}

void register_sidecar_hooks() {
  register_setup_step("sidecars", [](command::AppHandle&, command::AppStates& states, WindowScripts& windows) {
    // SidecarOptions{} reads the environment and the executable's folder when the step runs, not
    // when it is registered.
    start_sidecars(states, windows, SidecarOptions{});
  });
  register_shutdown_hook("stop back end", [](command::AppStates& states) { stop_backend(states.backend()); });
  register_shutdown_hook("stop agent bridge", [](command::AppStates& states) { stop_agent(states.agent()); });
}

}  // namespace vemro::app
