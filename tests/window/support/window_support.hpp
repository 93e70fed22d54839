// Support for window tests and benchmarks: a private Xvfb per process (safe under ctest -j), a
// private home and runtime folder, child processes with their output in files, waits on
// conditions, and closing a window as a window manager would (WM_DELETE_WINDOW via python3-xlib).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace vemro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls a condition (every 10 ms) until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// An Xvfb of our own on a free display (-displayfd), killed with the process.
class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { stop(); }

  // Starts it and sets DISPLAY for this process and its children.
  void start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child keeps the write end (without close-on-exec) and is told its number.
    testproc::Launch launch;
    launch.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                   "-noreset"};
    launch.dup2s = {{fds[1], fds[1]}};
    launch.opens = {{0, "/dev/null", O_RDWR, 0}, {1, "/dev/null", O_RDWR, 0}, {2, "/dev/null", O_RDWR, 0}};
    launch.die_with_parent = true;
    try {
      pid_ = testproc::spawn(launch);
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(fds[1]);
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 20s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, r);
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + got.substr(0, got.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A private home, data, cache and runtime folder for this process and its children, so that
// tests running at the same time never share a single-instance socket or a data folder.
class PrivateEnvironment {
 public:
  PrivateEnvironment() {
    char tmpl[] = "/tmp/vemro-window-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "runtime");
    chmod((root_ / "runtime").c_str(), 0700);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    // No accessibility bus and no session bus autolaunch: nothing outlives the test.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("GDK_BACKEND", "x11", 1);
  }
  ~PrivateEnvironment() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path log_file() const { return root_ / "home/.local/share/org.vemro.workbench/logs/Vemro.log"; }

 private:
  fs::path root_;
};

// A child process with standard output and standard error in files.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts argv[0] (a path) in `cwd` with the current environment, minus the variables named in
  // `unset`.
  static Child spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
                     const fs::path& err, const std::vector<std::string>& unset = {}) {
    testproc::Launch launch;
    launch.argv = argv;
    for (const auto& u : unset) launch.env[u] = std::nullopt;
    launch.opens = {{0, "/dev/null", O_RDONLY, 0},
                    {1, out.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644},
                    {2, err.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644}};
    launch.cwd = cwd.string();
    Child c;
    c.pid_ = testproc::spawn(launch);
    return c;
  }

  pid_t pid() const { return pid_; }

  // The exit status, or nullopt when it has not ended within the time (or ended by a signal: -signo).
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
    if (pid_ <= 0) return status_;
    int st = 0;
    bool done = wait_until(
        [&] {
          pid_t r = waitpid(pid_, &st, WNOHANG);
          return r == pid_;
        },
        timeout);
    if (!done) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return false;
    }
    return true;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A socket listening on a free loopback port, which `port` is set to; its descriptor.
inline int listen_on_loopback(uint16_t& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The WebKit web processes below `ancestor` (its children, or its children's children when a
// sandbox starts them), found through /proc.
inline std::vector<pid_t> web_processes_of(pid_t ancestor) {
  auto stat_of = [](const fs::path& dir, std::string& comm, pid_t& ppid) {
    std::string stat = read_file(dir / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    comm = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 1));
    char state = 0;
    in >> state >> ppid;
    return state != 'Z';
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    pid_t ppid = 0;
    if (!stat_of(it->path(), comm, ppid) || comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (int depth = 0; depth < 3 && ppid > 1; ++depth) {
      if (ppid == ancestor) {
        out.push_back(std::stoi(name));
        break;
      }
      std::string parent_comm;
      pid_t next = 0;
      if (!stat_of("/proc/" + std::to_string(ppid), parent_comm, next)) break;
      ppid = next;
    }
  }
  return out;
}

// Sends WM_DELETE_WINDOW to the top-level window with this title, as a window manager does when
// the user closes it. True when a window was found.
inline bool wm_close(const std::string& script_dir, const std::string& title) {
  std::string cmd = "/usr/bin/python3 '" + script_dir + "/wm_close.py' '" + title + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vemro::testing
