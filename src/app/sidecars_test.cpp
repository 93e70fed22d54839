// The sidecar steps against real loopback listeners and fake sidecar scripts in a temporary
// folder that stands for the executable's folder (and, once, beside a copy of this test program).
#include "app/sidecars.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "core/log.hpp"
#include "process_test_support.hpp"

namespace vemro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proctest::group_alive;
using proctest::read_file;
using proctest::wait_for;

// "NAME=value" lines of a file written by `env` into a map.
std::map<std::string, std::string> env_file(const fs::path& p) {
  // Each line is split at its first '=', so "A=b=c" maps A to "b=c"; lines without '=' are
  // skipped, and a name seen twice keeps its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int loopback_socket(uint16_t port, bool listen_on_it) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets the bind reuse a loopback port that a recently closed connection still
  // holds.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen_on_it && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the socket is bound to. This is the only way to learn the system-chosen port
// after binding to 0.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on which nothing listens (bound for a moment by the system's choice, then released).
uint16_t unused_port() {
  // The socket is bound but never listens, so once it is closed a connection to this port is
  // refused. Another process could still take the port before the caller uses it.
  int fd = loopback_socket(0, false);
  uint16_t p = port_of(fd);
  close(fd);
  return p;
}

// A loopback TCP service on a port of its own. Each connection: the request is read up to its
// empty line (when a reply is set), then the reply is sent, then "." every `trickle` while it
// lasts, and the connection is closed unless `keep_open`.
struct Behaviour {
  std::optional<std::string> reply;  // none: accept and say nothing
  bool keep_open = false;
  std::chrono::milliseconds trickle{0};
};

// Serves on its own thread from construction until destruction. `request()` and `connections()`
// can be read from the test thread while `serve` runs.
class Listener {
 public:
  Listener() : Listener(Behaviour{}) {}
  explicit Listener(Behaviour b, uint16_t port = 0) : b_(std::move(b)) {
    // With the default port of 0 the system picks the port, so `port_` is read back from the
    // socket.
    fd_ = loopback_socket(port, true);
    if (fd_ < 0) throw std::runtime_error("cannot listen on port " + std::to_string(port));
    port_ = port_of(fd_);
    // The pipe is the stop signal: one byte written to `stop_[1]` makes every poll on `stop_[0]`
    // in `serve` and `stopping` return.
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The thread starts last because `serve` reads `fd_`, `stop_` and `b_`, which must all be set
    // before it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The stop byte is written before the join; otherwise `serve` would block forever in its poll
  // with no timeout. Connections in `open_` are closed only after the join, once the serving
  // thread can no longer touch the vector.
  ~Listener() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int c : open_) close(c);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  uint16_t port() const { return port_; }
  // Guarded by `m_` because `serve` writes `request_` on the serving thread.
  std::string request() const {
    std::lock_guard<std::mutex> g(m_);
    return request_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Also serves as a wait of `timeout_ms`: it returns false when that time passes with no stop
  // byte. The byte is never read, so once stop is signalled every later call returns true at once.
  bool stopping(int timeout_ms) {
    pollfd p{stop_[0], POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A poll error or the stop byte ends the thread, even when a connection is also waiting to
      // be accepted.
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // Every accepted socket is kept here, so connections that are not closed below stay open
      // until the destructor.
      open_.push_back(c);
      // Without a reply the connection stays open and silent, and `request_` is not updated.
      if (!b_.reply) continue;
      std::string req;
      char buf[512];
      // Reads until the blank line that ends the request. It gives up after 2000 ms of silence,
      // end of stream or a read error, and keeps whatever had arrived.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      {
        std::lock_guard<std::mutex> g(m_);
        // Each answered connection overwrites `request_`, so `request()` shows the last one.
        request_ = req;
      }
      (void)!send(c, b_.reply->data(), b_.reply->size(), MSG_NOSIGNAL);
      // The trickle ends when the destructor signals stop or when a send fails because the peer
      // has gone.
      if (b_.trickle.count() > 0)
        while (!stopping(static_cast<int>(b_.trickle.count())))
          if (send(c, ".", 1, MSG_NOSIGNAL) < 0) break;
      // A connection is closed right away only when it is neither kept open nor trickling.
      // `pop_back` removes `c` because it was the last socket pushed.
      if (!b_.keep_open && b_.trickle.count() == 0) {
        close(c);
        open_.pop_back();
      }
      // After a trickling connection the thread ends, so later connections wait in the backlog and
      // are never accepted.
      if (b_.trickle.count() > 0) return;
    }
  }

  Behaviour b_;
  int fd_ = -1;
  // Read end [0] and write end [1] of the stop pipe.
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  // Touched only by the serving thread until the join in the destructor, so it needs no lock.
  std::vector<int> open_;
  mutable std::mutex m_;
  std::string request_;
  std::atomic<int> connections_{0};
};

// The windows as the sidecar step sees them; scripts for any window but "main" are recorded
// under their label.
class FakePage : public WindowScripts {
 public:
  // When false, `has_window` answers false for every label, including "main".
  bool has_main = true;
  std::vector<std::string> document_start, evaluated;
  bool has_window(std::string_view label) override { return has_main && label == "main"; }
  Result<void, std::string> add_document_start_script(std::string_view label, std::string s) override {
    document_start.push_back(label == "main" ? s : std::string(label) + ": " + s);
    return {};
  }
  // Records the script, then fails on every call. The tests expect the sidecar step to carry on
  // despite this.
  Result<void, std::string> evaluate_script(std::string_view label, std::string s) override {
    evaluated.push_back(label == "main" ? s : std::string(label) + ": " + s);
    return Err("the page is still loading");  // ignored
  }
};

// Each test gets a fresh temporary folder: `bin` stands for the executable's folder, where `fake`
// writes scripts and where their .args/.env records are placed beside it. Each test also gets a
// capture sink that collects the log.
class Sidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemro-sidecars-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so every test gets a folder of its own.
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    // `home/.local/bin` exists in every test, so it always appears in the search path built from
    // `options()`.
    fs::create_directories(dir_ / "home/.local/bin");
    log_ = std::make_shared<log::CaptureSink>();
    log::add_sink(log_);
    // These are the variables the agent sidecar is given. They are cleared here so that the check
    // of their absence in the back end's environment does not depend on the environment the tests
    // were launched from.
    for (const char* v : {"VEMRO_AGENT_PORT", "VEMRO_BACKEND_PORT", "NODE_OPTIONS", "BUN_DNS_ORDER"}) unsetenv(v);
  }
  void TearDown() override {
    // The sink is removed before the folder is deleted. The error_code overload keeps a failed
    // cleanup from throwing.
    log::remove_sink(log_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fake sidecar in the fake executable folder: records its arguments and environment, then
  // runs `body`.
  void fake(const std::string& name, const std::string& body = "exec /bin/sleep 1000\n") {
    // The script records its argument count and environment before running `body`. The environment
    // is written to a .tmp file and then renamed, so a test that polls for the .env file never
    // reads it half-written. The default body keeps the process alive until it is stopped.
    fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo \"$#\" > '" << (dir_ / (name + ".args")).string() << "'\n"
                     << "/usr/bin/env > '" << (dir_ / (name + ".env")).string() << ".tmp'\n"
                     << "/bin/mv '" << (dir_ / (name + ".env")).string() << ".tmp' '"
                     << (dir_ / (name + ".env")).string() << "'\n"
                     << body;
    // 0755 makes the script executable so it can be spawned directly.
    chmod(p.c_str(), 0755);
  }

  SidecarOptions options(std::optional<std::string> server_port, std::optional<std::string> agent_port) {
    // The environment starts empty rather than from the process. Only home, path and the two port
    // texts are set, so the search path and ports depend on the test alone.
    SidecarOptions o;
    o.env = SidecarEnv{};
    o.env.home = (dir_ / "home").string();
    o.env.path = "/usr/bin:/bin";
    o.env.server_port = std::move(server_port);
    o.env.agent_port = std::move(agent_port);
    o.exe_dir = (dir_ / "bin").string();
    // A short read time keeps health probes against silent listeners quick.
    o.timings.agent_read = 200ms;
    return o;
  }

  // Messages in the order they were logged, limited to one level when `level` is given.
  std::vector<std::string> messages(std::optional<log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& r : log_->records())
      if (!level || r.level == *level) out.push_back(r.message);
    return out;
  }
  bool logged(const std::string& m) const { return log_->contains(m); }
  // `wait_for` polls until the message shows up or its own timeout passes, and returns whether the
  // message appeared.
  bool wait_logged(const std::string& m) const {
    return wait_for([&] { return logged(m); });
  }

  fs::path dir_;
  std::shared_ptr<log::CaptureSink> log_;
};

// ---------------------------------------------------------------- search path

TEST_F(Sidecars, SearchPathRules) {
  const std::string home = (dir_ / "home").string();
  fs::create_directories(dir_ / "home/.cargo/bin");
  fs::create_directories(dir_ / "home/.nvm/versions/node/v20/bin");
  fs::create_directories(dir_ / "home/.nvm/versions/node/v22/bin");
  // Checks that a version folder without `bin` is skipped.
  fs::create_directories(dir_ / "home/.nvm/versions/node/broken");  // no bin: passed over
  fs::create_directories(dir_ / "appdata/npm");
  fs::create_directories(dir_ / "local/pnpm");
  fs::create_directories(dir_ / "d1");
  // A home path that contains ':' for the two colon cases below.
  fs::create_directories(dir_ / "colon:home/.local/bin");
  const std::string d1 = (dir_ / "d1").string();

  // The node versions in the order the folder lists them.
  std::vector<std::string> nvm;
  // `build_agent_cli_path` is expected to list the versions in directory order, so the expected
  // order is taken from readdir and not sorted. Names with a leading dot, such as "." and "..",
  // are skipped.
  if (DIR* d = opendir((dir_ / "home/.nvm/versions/node").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string bin = home + "/.nvm/versions/node/" + e->d_name + "/bin";
      if (e->d_name[0] != '.' && fs::is_directory(bin)) nvm.push_back(bin);
    }
    closedir(d);
  }
  ASSERT_EQ(nvm.size(), 2u);
  // Only the fixed folders that exist here are expected, so the expected text matches whichever
  // machine runs the test.
  std::vector<std::string> fixed;  // present on this machine or not
  for (const char* f : {"/usr/local/bin", "/opt/homebrew/bin"})
    if (fs::is_directory(f)) fixed.push_back(f);
  // Joins every entry of every group with ':' and adds none at the start: {{"a"},{"b","c"}} gives
  // "a:b:c".
  auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::string out;
    for (auto& part : parts)
      for (auto& p : part) out += (out.empty() ? "" : ":") + p;
    return out;
  };
  // The expected order of home folders: .local/bin, .cargo/bin, then the node version bins.
  std::vector<std::string> home_dirs = {home + "/.local/bin", home + "/.cargo/bin", nvm[0], nvm[1]};

  using Opt = std::optional<std::string>;
  // The app data folders default to unset, as in most of the cases.
  auto env = [](Opt home, Opt userprofile, Opt path, Opt appdata = {}, Opt localappdata = {}) {
    SidecarEnv e;
    e.home = std::move(home);
    e.userprofile = std::move(userprofile);
    e.path = std::move(path);
    e.appdata = std::move(appdata);
    e.localappdata = std::move(localappdata);
    return e;
  };
  struct Case {
    std::string name;
    SidecarEnv env;
    std::string expected;
  };
  // The expected order is home folders, appdata/npm, localappdata/pnpm, the fixed folders, then
  // the PATH entries. In the duplicates case "d1::d1/:/usr/local/bin:missing:d1" keeps only d1 and
  // "d1/". The empty entry, the missing folder, the repeated d1 and /usr/local/bin are dropped:
  // /usr/local/bin either already appears among the fixed folders or does not exist. "d1/" counts
  // as a different text from d1.
  std::vector<Case> cases = {
      {"home, app data and path",
       env(home, {}, d1, (dir_ / "appdata").string(), (dir_ / "local").string()),
       joined({home_dirs, {(dir_ / "appdata/npm").string(), (dir_ / "local/pnpm").string()}, fixed, {d1}})},
      {"trailing slash on home", env(home + "/", {}, {}), joined({home_dirs, fixed})},
      {"home unset: the user profile", env({}, home, {}), joined({home_dirs, fixed})},
      {"home wins over the user profile", env(home, d1, {}), joined({home_dirs, fixed})},
      {"no home at all", env({}, {}, {}), joined({fixed})},
      {"duplicates, trailing slashes, empty and missing entries",
       env({}, {}, d1 + "::" + d1 + "/:/usr/local/bin:" + (dir_ / "missing").string() + ":" + d1),
       joined({fixed, {d1, d1 + "/"}})},
      {"a ':' in a listed home folder empties the path",
       env((dir_ / "colon:home").string(), {}, d1),
       ""},
      {"a ':' in a home without candidate folders does not",
       env((dir_ / "colon:missing").string(), {}, d1),
       joined({fixed, {d1}})},
  };
  // The case name is printed with any mismatch, so a failure shows which row it came from.
  for (const auto& c : cases) EXPECT_EQ(build_agent_cli_path(c.env), c.expected) << c.name;
}

// ---------------------------------------------------------------- ports

TEST_F(Sidecars, PortTexts) {
  // Any agent port text that is not accepted falls back to 8001. One leading '+' and leading zeros
  // are accepted; blanks, signs other than a single '+', and values above 65535 are not. "0" is
  // accepted as 0.
  struct AgentCase {
    std::optional<std::string> value;
    uint16_t port;
  };
  for (const auto& c : std::vector<AgentCase>{{std::nullopt, 8001},
                                              {"8005", 8005},
                                              {"+8005", 8005},
                                              {"0008005", 8005},
                                              {"8005 ", 8001},
                                              {" 8005", 8001},
                                              {"-1", 8001},
                                              {"70000", 8001},
                                              {"65535", 65535},
                                              {"", 8001},
                                              {"+", 8001},
                                              {"++8005", 8001},
                                              {"0", 0}})
    EXPECT_EQ(parse_agent_port(c.value), c.port) << (c.value ? *c.value : "(unset)");

  // The back-end parse is stricter and returns no value instead of a default: it rejects the
  // leading '+' that the agent parse accepts, and 65536.
  EXPECT_EQ(parse_backend_port("8000"), 8000);
  EXPECT_EQ(parse_backend_port("65535"), 65535);
  for (const char* bad : {"", "65536", "+8000", "80a", " 8000", "8000 ", "-1"})
    EXPECT_FALSE(parse_backend_port(bad)) << bad;

  // The byte 0xff makes the value invalid UTF-8.
  setenv("SERVER_PORT", "80\xff", 1);
  setenv("VEMRO_AGENT_PORT", "9000", 1);
  // The variables are read once here and removed right after, so the values do not reach the other
  // tests.
  SidecarEnv env = SidecarEnv::from_process();
  unsetenv("SERVER_PORT");
  unsetenv("VEMRO_AGENT_PORT");
  EXPECT_FALSE(env.server_port);  // not UTF-8: unset
  // With SERVER_PORT unset, the port text falls back to "8000".
  EXPECT_EQ(backend_port_text(env), "8000");
  EXPECT_EQ(env.agent_port, "9000");
  EXPECT_EQ(agent_port_script(8001), "window.__VEMRO_AGENT_PORT__ = 8001;");
}

// A listener that accepts and says nothing is enough: exactly one connection shows the step
// checked the port once. No .args file shows the fake back end never ran.
TEST_F(Sidecars, AnyListenerCountsAsARunningBackEnd) {
  fake("vemro-server");
  Listener plain;
  BackendState state;
  start_backend(state, options(std::to_string(plain.port()), std::nullopt), "");
  EXPECT_TRUE(wait_for([&] { return plain.connections() == 1; }));
  EXPECT_EQ(messages(), std::vector<std::string>{"[Vemro] Backend already running on port " +
                                                 std::to_string(plain.port()) + " — skipping sidecar spawn"});
  // `lock()` returns a result whose `value()` is the guarded record.
  auto rec = state.lock();
  EXPECT_FALSE(rec.value()->child);
  EXPECT_FALSE(rec.value()->spawned_by_us);
  EXPECT_FALSE(fs::exists(dir_ / "vemro-server.args"));
}

// An invalid SERVER_PORT is logged and the back end is spawned anyway. The test kills the child
// itself, because nothing else stops it.
TEST_F(Sidecars, AnInvalidServerPortCountsAsNotRunning) {
  fake("vemro-server");
  BackendState state;
  start_backend(state, options("80a", std::nullopt), "/usr/bin");
  EXPECT_TRUE(logged("[Vemro] SERVER_PORT \"80a\" is not a valid port number — treating the backend as not running"));
  EXPECT_TRUE(logged("[Vemro] Backend server started (sidecar)"));
  auto rec = state.lock();
  ASSERT_TRUE(rec.value()->child);
  EXPECT_TRUE(rec.value()->spawned_by_us);
  EXPECT_TRUE(rec.value()->child->kill(2s).ok());
}

TEST_F(Sidecars, AgentHealthProbe) {
  // A short read time and total time keep the probes fast, and they let the trickling case below
  // finish well inside its 5 s bound.
  SidecarTimings t;
  t.agent_read = 150ms;
  t.agent_reply_total = 400ms;

  {
    // A reply without the marker: the service is something else.
    Listener other(Behaviour{"HTTP/1.0 200 OK\r\nServer: other\r\n\r\n{\"ok\":true}"});
    // The reply is returned exactly as received, headers included.
    EXPECT_EQ(agent_health_reply(other.port(), t), "HTTP/1.0 200 OK\r\nServer: other\r\n\r\n{\"ok\":true}");
    EXPECT_FALSE(agent_running(other.port(), t));
    // The listener reads up to the blank line, so this compares the whole request the probe sent.
    // The request is also 60 bytes long.
    EXPECT_EQ(other.request(), kAgentHealthRequest);
    EXPECT_EQ(kAgentHealthRequest.size(), 60u);
  }
  {
    // The marker anywhere, whatever the status, on a connection that stays open.
    Listener bridge(Behaviour{"HTTP/1.1 503 Busy\r\n\r\n{\"service\":\"vemro-agent\"}", true});
    // The connection never closes, so the probe has to finish on its own timing, and the status
    // code does not matter.
    EXPECT_TRUE(agent_running(bridge.port(), t));
  }
  {
    // Silent service, and nothing listening at all.
    Listener silent;
    // A silent service gives an empty reply, while a refused connection gives no value at all.
    // Both count as not running.
    EXPECT_EQ(agent_health_reply(silent.port(), t), "");
    EXPECT_FALSE(agent_health_reply(unused_port(), t));
  }
  {
    // A reply that is not UTF-8 counts as empty.
    Listener binary(Behaviour{"vemro-agent \xff\xfe"});
    EXPECT_EQ(agent_health_reply(binary.port(), t), "");
  }
  {
    // A service that never stops trickling is cut at the total time.
    Listener trickle(Behaviour{"HTTP/1.0 200 OK\r\n\r\nvemro-agent", true, 20ms});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent_running(trickle.port(), t));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // The byte limit cuts inside "é": the incomplete character is dropped, the rest is kept.
    std::string head = "HTTP/1.0 200 OK\r\n\r\nvemro-agent caf";
    Listener cut(Behaviour{head + "\xc3\xa9 and more", true});
    SidecarTimings small = t;
    small.agent_reply_limit = head.size() + 1;
    EXPECT_EQ(agent_health_reply(cut.port(), small), head);
  }
}

// The listener's port is taken, so the search must move to a higher port, at most 49 above it.
TEST_F(Sidecars, FreePortSearch) {
  Listener taken;
  uint16_t p = taken.port();
  uint16_t chosen = choose_agent_port(p);
  EXPECT_GT(chosen, p);
  EXPECT_LE(chosen, p + 49);
  EXPECT_TRUE(logged("[Vemro] agent port " + std::to_string(p) + " is taken by another process — picking a free port"));

  // The log is cleared so the next calls can be checked for saying nothing: a free port and 0 are
  // returned unchanged without a message.
  log_->clear();
  uint16_t free_port = unused_port();
  EXPECT_EQ(choose_agent_port(free_port), free_port);
  EXPECT_EQ(choose_agent_port(0), 0);
  EXPECT_TRUE(messages().empty());

  // The last port has no candidates above it: it is used although taken.
  int top = loopback_socket(65535, true);
  if (top >= 0) {
    EXPECT_EQ(choose_agent_port(65535), 65535);
    EXPECT_TRUE(logged("[Vemro] agent port 65535 is taken by another process — picking a free port"));
    close(top);
  }
}

// ---------------------------------------------------------------- the whole step

TEST_F(Sidecars, StartsBothWithTheirEnvironmentAndStopsThem) {
  // The back end writes one padded line, then waits on a background sleep. The sleep belongs to
  // its process group, which the stop at the end must also end.
  fake("vemro-server", "echo '  server up  '\n/bin/sleep 1000 &\nwait\n");
  fake("vemro-agent");
  // An ordinary variable that both sidecars should inherit.
  setenv("VEMRO_TEST_INHERITED", "yes", 1);
  // Nothing listens on this port, so the back end counts as not running and is spawned.
  std::string server_port = std::to_string(unused_port());
  // Something else answers on the agent port: the bridge moves to a free port.
  Listener other(Behaviour{"HTTP/1.0 404 Not Found\r\n\r\nnope"});
  SidecarOptions o = options(server_port, std::to_string(other.port()));
  // Computed from the same environment that `start_sidecars` receives, so it must equal the PATH
  // both children record.
  const std::string search_path = build_agent_cli_path(o.env);
  ASSERT_NE(search_path.find((dir_ / "home/.local/bin").string()), std::string::npos);

  command::AppStates states;
  FakePage page;
  start_sidecars(states, page, o);

  uint16_t chosen = 0;
  {
    // The lock is held only inside this block and released before the later locks.
    auto rec = states.agent().lock();
    ASSERT_TRUE(rec.value()->child);
    EXPECT_TRUE(rec.value()->spawned_by_us);
  }
  for (const auto& m : messages())
    if (m.rfind("[Vemro] Agent bridge started (sidecar) on port ", 0) == 0) chosen = std::stoi(m.substr(47));
  ASSERT_GT(chosen, other.port());
  std::vector<std::string> expected_log = {
      "[Vemro] Backend server started (sidecar)",
      "[Vemro] agent port " + std::to_string(other.port()) + " is taken by another process — picking a free port",
      "[Vemro] Agent bridge started (sidecar) on port " + std::to_string(chosen)};
  std::vector<std::string> vemro_lines;
  for (const auto& m : messages())
    if (m.rfind("[Vemro]", 0) == 0) vemro_lines.push_back(m);
  EXPECT_EQ(vemro_lines, expected_log);
  // Both script lists carry the moved port. The failed evaluate does not stop the document-start
  // script from being added.
  EXPECT_EQ(page.document_start, std::vector<std::string>{agent_port_script(chosen)});
  EXPECT_EQ(page.evaluated, std::vector<std::string>{agent_port_script(chosen)});
  EXPECT_TRUE(wait_logged("[Backend] server up"));

  // The environment and the (empty) argument lists, as the fakes recorded them.
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "vemro-server.env") && fs::exists(dir_ / "vemro-agent.env"); }));
  // "0\n" is the count `$#` wrote: no arguments.
  EXPECT_EQ(read_file(dir_ / "vemro-server.args"), "0\n");
  EXPECT_EQ(read_file(dir_ / "vemro-agent.args"), "0\n");
  auto server_env = env_file(dir_ / "vemro-server.env");
  auto agent_env = env_file(dir_ / "vemro-agent.env");
  EXPECT_EQ(server_env["PATH"], search_path);
  EXPECT_EQ(server_env["VEMRO_TEST_INHERITED"], "yes");
  // The back end gets the inherited environment with its PATH replaced, but none of the four agent
  // variables.
  for (const char* absent : {"VEMRO_AGENT_PORT", "VEMRO_BACKEND_PORT", "NODE_OPTIONS", "BUN_DNS_ORDER"})
    EXPECT_EQ(server_env.count(absent), 0u) << absent;
  EXPECT_EQ(agent_env["PATH"], search_path);
  EXPECT_EQ(agent_env["VEMRO_TEST_INHERITED"], "yes");
  EXPECT_EQ(agent_env["VEMRO_AGENT_PORT"], std::to_string(chosen));
  // The agent is told the back end's port as it was given, next to its own moved port.
  EXPECT_EQ(agent_env["VEMRO_BACKEND_PORT"], server_port);
  EXPECT_EQ(agent_env["NODE_OPTIONS"], "--dns-result-order=ipv4first");
  EXPECT_EQ(agent_env["BUN_DNS_ORDER"], "ipv4first");
  unsetenv("VEMRO_TEST_INHERITED");

  // Shut-down stops both, with their groups.
  pid_t server_pid = states.backend().lock().value()->child->pid();
  pid_t agent_pid = states.agent().lock().value()->child->pid();
  stop_backend(states.backend(), 2s);
  stop_agent(states.agent(), 2s);
  EXPECT_TRUE(logged("[Vemro] Stopping backend server (spawned by us)..."));
  EXPECT_TRUE(logged("[Vemro] Stopping agent bridge (spawned by us)..."));
  EXPECT_FALSE(states.backend().lock().value()->child);
  // The check is by process group, so the backgrounded sleep is covered as well as the script.
  EXPECT_FALSE(group_alive(server_pid));
  EXPECT_FALSE(group_alive(agent_pid));
  // The relays have written their last lines before the stop returned.
  EXPECT_TRUE(logged("[Backend] Process terminated with status: Termination { code: None, signal: Some(15) }"));
  EXPECT_TRUE(logged("[Agent] Process terminated: Termination { code: None, signal: Some(15) }"));

  // A second shut-down finds nothing more to stop.
  log_->clear();
  stop_backend(states.backend(), 2s);
  stop_agent(states.agent(), 2s);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Sidecars, RunningSidecarsAreFoundAndLeftAlone) {
  fake("vemro-server");
  fake("vemro-agent");
  Listener backend;
  Listener agent(Behaviour{"HTTP/1.0 200 OK\r\n\r\nvemro-agent ok"});
  command::AppStates states;
  FakePage page;
  // The "+" form is one the agent port parse accepts, so the agent is probed on its real port and
  // found running.
  start_sidecars(states, page, options(std::to_string(backend.port()), "+" + std::to_string(agent.port())));
  std::string port = std::to_string(agent.port());
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "[Vemro] Backend already running on port " + std::to_string(backend.port()) + " — skipping sidecar spawn",
                "[Vemro] Agent bridge already running on port " + port + " — skipping sidecar spawn"}));
  // Only the document-start script is checked here.
  EXPECT_EQ(page.document_start, std::vector<std::string>{agent_port_script(agent.port())});
  EXPECT_FALSE(fs::exists(dir_ / "vemro-server.args"));
  EXPECT_FALSE(fs::exists(dir_ / "vemro-agent.args"));

  // Only the back end reports that it is left alone; the agent says nothing. Both listeners still
  // accept connections afterwards.
  log_->clear();
  stop_backend(states.backend());
  stop_agent(states.agent());
  EXPECT_EQ(messages(), std::vector<std::string>{"[Vemro] Backend was external — leaving it running"});
  EXPECT_TRUE(tcp_connects(backend.port(), 500ms));
  EXPECT_TRUE(tcp_connects(agent.port(), 500ms));
}

// An unknown executable folder, and a folder without the programs, both end in these logged hints.
// In both cases neither record is marked as spawned and the page gets no port.
TEST_F(Sidecars, UnavailableSidecarsAreReportedAndThePageGetsNoPort) {
  struct Case {
    std::string name;
    Result<std::string, std::string> exe_dir;
    std::vector<std::string> expected;
  };
  // The text a failed spawn of a missing program is expected to carry.
  const std::string missing = "No such file or directory (os error 2)";
  std::vector<Case> cases = {
      {"folder unknown",
       Err(std::string("could not determine the running executable")),
       {"[Vemro] Backend sidecar not found: could not determine the running executable",
        "[Vemro] To enable calculations, run the backend server separately:", "[Vemro]   cd server && python main.py",
        "[Vemro] Agent sidecar not bundled: could not determine the running executable",
        "[Vemro] SDK chat (Claude Code / Codex / Gemini) will be unavailable."}},
      {"programs missing",
       (dir_ / "bin").string(),
       {"[Vemro] Could not start backend sidecar: " + missing,
        "[Vemro] To enable calculations, run the backend server separately:", "[Vemro]   cd server && python main.py",
        "[Vemro] Could not start agent bridge: " + missing,
        "[Vemro] SDK chat (Claude Code / Codex / Gemini) will be unavailable."}},
  };
  for (auto& c : cases) {
    log_->clear();
    command::AppStates states;
    FakePage page;
    // Both ports are unused, so neither sidecar counts as running and each case reaches the spawn.
    SidecarOptions o = options(std::to_string(unused_port()), std::to_string(unused_port()));
    o.exe_dir = c.exe_dir;
    start_sidecars(states, page, o);
    EXPECT_EQ(messages(), c.expected) << c.name;
    EXPECT_TRUE(page.document_start.empty()) << c.name;
    EXPECT_TRUE(page.evaluated.empty()) << c.name;
    EXPECT_FALSE(states.backend().lock().value()->spawned_by_us);
    EXPECT_FALSE(states.agent().lock().value()->spawned_by_us);
  }
}

// The agent listener answers with the marker, yet without a "main" window nothing is recorded.
TEST_F(Sidecars, WithoutAMainWindowNoScriptIsRun) {
  Listener agent(Behaviour{"vemro-agent"});
  FakePage page;
  page.has_main = false;
  tell_page_agent_port(page, agent.port());
  EXPECT_TRUE(page.document_start.empty());
  EXPECT_TRUE(page.evaluated.empty());
}

// The script writes a padded line ending in CR LF, an empty line and a line that is not UTF-8 to
// stdout, one padded line to stderr, then exits with 4.
TEST_F(Sidecars, RelaysLogTrimmedUtf8LinesAndTheTermination) {
  fake("vemro-server",
       "printf '   leading blanks and CRLF \\r\\n\\n\\377\\376 not text\\n'\n"
       "printf '  a warning  \\r\\n' >&2\n"
       "exit 4\n");
  // The same script is relayed under each label. Only the prefix and the wording of the
  // termination line differ.
  for (Sidecar which : {Sidecar::Backend, Sidecar::Agent}) {
    log_->clear();
    // Spawned directly rather than through `start_backend`, so only the relay is under test.
    auto spawned = process::Command((dir_ / "bin/vemro-server").string()).spawn();
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    relay_output(which, spawned->events);
    std::string p = which == Sidecar::Backend ? "[Backend]" : "[Agent]";
    std::string end = which == Sidecar::Backend ? "[Backend] Process terminated with status: "
                                                : "[Agent] Process terminated: ";
    // Lines are trimmed and CR is removed. The empty line becomes the bare prefix plus a blank,
    // and the non-UTF-8 line is not among the Info messages.
    EXPECT_EQ(messages(log::Level::Info),
              (std::vector<std::string>{p + " leading blanks and CRLF", p + " ",
                                        end + "Termination { code: Some(4), signal: None }"}));
    EXPECT_EQ(messages(log::Level::Warn), std::vector<std::string>{p + " a warning"});
    // After `relay_output` returns, the event stream has nothing left, so the relay read it to its
    // end.
    EXPECT_FALSE(spawned->events.next());
  }
}

// A sidecar that exits on its own keeps its record. The stop at exit still announces itself, and
// the failed kill of a finished process logs nothing more.
TEST_F(Sidecars, ASidecarThatEndedByItselfIsStillStoppedAtExit) {
  fake("vemro-server", "exit 2\n");
  BackendState state;
  start_backend(state, options(std::to_string(unused_port()), std::nullopt), "");
  EXPECT_TRUE(wait_logged("[Backend] Process terminated with status: Termination { code: Some(2), signal: None }"));
  EXPECT_TRUE(state.lock().value()->spawned_by_us);  // nothing restarts it or forgets it
  log_->clear();
  stop_backend(state, 2s);  // the failed kill is ignored
  EXPECT_EQ(messages(), std::vector<std::string>{"[Vemro] Stopping backend server (spawned by us)..."});
}

TEST_F(Sidecars, ALeaderKilledFirstStillHasItsGroupStoppedAtExit) {
  // The back end forks a worker that keeps running when the leader dies.
  fake("vemro-server", "/bin/sleep 1000 &\necho \"worker $!\"\nwait\n");
  BackendState state;
  start_backend(state, options(std::to_string(unused_port()), std::nullopt), "");
  pid_t worker = 0;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& m : messages())
      if (m.rfind("[Backend] worker ", 0) == 0) worker = std::stoi(m.substr(17));
    return worker > 0;
  }));
  pid_t leader = state.lock().value()->child->pid();
  // SIGKILL to the leader alone leaves the worker running in the same group, as the next checks
  // show.
  kill(leader, SIGKILL);
  EXPECT_TRUE(wait_logged("[Backend] Process terminated with status: Termination { code: None, signal: Some(9) }"));
  EXPECT_FALSE(proctest::process_gone(worker));
  // The stop signals the whole group, so the worker ends although its leader is already gone.
  stop_backend(state, 2s);
  EXPECT_TRUE(proctest::process_gone(worker));
  EXPECT_FALSE(group_alive(leader));
}

// A poisoned state cannot take the child handle, yet the spawn, the relay and its log lines still
// happen. The stop at exit then finds nothing to stop and logs nothing.
TEST_F(Sidecars, APoisonedStateKeepsNoHandleButTheRelayRuns) {
  fake("vemro-server", "echo bye\n");
  BackendState state;
  state.poison();
  start_backend(state, options(std::to_string(unused_port()), std::nullopt), "");
  EXPECT_TRUE(logged("[Vemro] Backend server started (sidecar)"));
  EXPECT_TRUE(wait_logged("[Backend] Process terminated with status: Termination { code: Some(0), signal: None }"));
  EXPECT_TRUE(logged("[Backend] bye"));
  EXPECT_FALSE(state.lock_ignoring_poison()->child);
  log_->clear();
  stop_backend(state);  // skipped
  EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------- registration

TEST_F(Sidecars, RegisteredSetupStepAndShutDownHooks) {
  // The registry is reset and the hooks installed fresh, so only this test's setup step and
  // shut-down hooks run. The observer records each shut-down step name in order.
  reset_startup_registry_for_tests();
  install_subsystem_hooks();
  std::vector<std::string> steps;
  set_shutdown_observer([&](std::string_view step) { steps.emplace_back(step); });

  // Setup reads the process environment: both sidecars are found running.
  Listener backend;
  Listener agent(Behaviour{"vemro-agent"});
  // The setup step reads the process environment, so the two listener ports are set there and
  // removed as soon as setup has run.
  setenv("SERVER_PORT", std::to_string(backend.port()).c_str(), 1);
  setenv("VEMRO_AGENT_PORT", std::to_string(agent.port()).c_str(), 1);
  command::AppStates states;
  FakePage page;
  command::HeadlessHost host([](std::string_view, const std::string&) {}, 1);
  run_setup_steps(host, states, page);
  unsetenv("SERVER_PORT");
  unsetenv("VEMRO_AGENT_PORT");
  EXPECT_EQ(page.document_start, std::vector<std::string>{agent_port_script(agent.port())});

  // Shut-down stops what this process started, before the workflows and terminals.
  std::vector<pid_t> pids;
  // Each record gets a live sleep marked as spawned by us, so the shut-down sequence has something
  // of its own to stop.
  for (Guarded<SidecarRecord>* state : std::initializer_list<Guarded<SidecarRecord>*>{&states.backend(), &states.agent()}) {
    auto spawned = process::Command("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(spawned.ok());
    pids.push_back(spawned->child.pid());
    auto rec = state->lock();
    rec.value()->child = std::move(spawned->child);
    rec.value()->spawned_by_us = true;
  }
  log_->clear();
  // The sidecars are stopped first, before the project database, workflows, terminals and log
  // flush.
  EXPECT_TRUE(run_shutdown_sequence(states));
  EXPECT_EQ(steps, (std::vector<std::string>{"stop back end", "stop agent bridge", "close project database",
                                             "cancel workflows", "kill terminals", "flush log"}));
  std::vector<std::string> vemro_lines;
  for (const auto& m : messages())
    if (m.rfind("[Vemro]", 0) == 0) vemro_lines.push_back(m);
  EXPECT_EQ(vemro_lines, (std::vector<std::string>{"[Vemro] Stopping backend server (spawned by us)...",
                                                   "[Vemro] Stopping agent bridge (spawned by us)..."}));
  for (pid_t p : pids) EXPECT_FALSE(group_alive(p));
  // Reset again so the registration does not carry over into later tests.
  reset_startup_registry_for_tests();
}

// ---------------------------------------------------------------- beside a copy of an executable

// Runs only inside the copy started by the next test: the whole step with the real defaults (the
// sidecars beside this program, the process environment), then shut-down; the log and the page
// scripts go to a file.
TEST(SidecarHelper, RunsTheStepFromItsOwnFolder) {
  // The variable is set only by the test that starts the copy, so a normal run skips this test.
  const char* out = std::getenv("VEMRO_SIDECAR_HELPER_OUT");
  if (!out) GTEST_SKIP() << "runs inside a copy of this program";
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  command::AppStates states;
  FakePage page;
  // With no options, the executable folder and the environment come from the running copy and its
  // process.
  start_sidecars(states, page);
  // Waits until both fakes have printed their first line, so both are running before the stop.
  wait_for([&] {
    for (const auto& m : sink->messages())
      if (m.rfind("[Backend] started from", 0) == 0) return sink->contains("[Agent] started");
    return false;
  });
  stop_backend(states.backend());
  stop_agent(states.agent());
  // The file is written only after both termination lines are in, so the parent finds them in it.
  wait_for([&] {
    return sink->contains("[Backend] Process terminated with status: Termination { code: None, signal: Some(15) }") &&
           sink->contains("[Agent] Process terminated: Termination { code: None, signal: Some(15) }");
  });
  std::ofstream f(out);
  // Log messages first, then each document-start script with the "script " prefix that the parent
  // looks for.
  for (const auto& m : sink->messages()) f << m << "\n";
  for (const auto& s : page.document_start) f << "script " << s << "\n";
}

TEST_F(Sidecars, SidecarsAreTakenFromBesideTheRunningExecutable) {
  // The copy is placed in the fake `bin` folder, so the sidecars beside the running program are
  // the fake scripts.
  fs::path copy = dir_ / "bin/vemro-copy";
  fs::copy_file("/proc/self/exe", copy);
  chmod(copy.c_str(), 0755);
  fake("vemro-server", "echo \"started from $0\"\nexec /bin/sleep 1000\n");
  fake("vemro-agent", "echo \"started\"\nexec /bin/sleep 1000\n");
  uint16_t agent_port = unused_port();
  // Only the helper test runs in the copy. It gets free ports, the fake home and the output file
  // through its environment.
  auto spawned = process::Command(copy.string())
                     .arg("--gtest_filter=SidecarHelper.RunsTheStepFromItsOwnFolder")
                     .env("VEMRO_SIDECAR_HELPER_OUT", (dir_ / "helper.log").string())
                     .env("SERVER_PORT", std::to_string(unused_port()))
                     .env("VEMRO_AGENT_PORT", std::to_string(agent_port))
                     .env("HOME", (dir_ / "home").string())
                     .spawn();
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  std::string output;
  std::optional<process::Termination> end;
  // Everything the copy printed is collected for the failure message; the Terminated event gives
  // the exit status.
  while (auto e = spawned->events.next()) {
    if (e->kind == process::CommandEvent::Kind::Terminated) end = e->termination;
    else output += e->bytes + "\n";
  }
  ASSERT_TRUE(end);
  // The copy's exit code is 0 only if the helper test passed.
  ASSERT_EQ(end->code, 0) << output;
  std::string log = read_file(dir_ / "helper.log");
  // Each expected line must appear whole, ending in a newline. The agent port was free, so the
  // bridge keeps it unchanged.
  for (const std::string& line : std::vector<std::string>{
           "[Vemro] Backend server started (sidecar)",
        "[Backend] started from " + (dir_ / "bin/vemro-server").string(),
        "[Vemro] Agent bridge started (sidecar) on port " + std::to_string(agent_port),
        "[Vemro] Stopping backend server (spawned by us)...", "[Vemro] Stopping agent bridge (spawned by us)...",
        "[Agent] Process terminated: Termination { code: None, signal: Some(15) }",
        "script " + agent_port_script(agent_port)})
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\nin:\n" << log;
  // The back end was started with no arguments.
  EXPECT_EQ(read_file(dir_ / "vemro-server.args"), "0\n");
}

}  // namespace
}  // namespace vemro::app
