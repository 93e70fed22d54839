// Helpers for the project-database tests: temporary folders, child processes (vemro-cli with
// its own environment and working folder, Python peers) and small SQLite checks.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "patience.hpp"

namespace vemro::dbtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemro-db-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted: a file left behind (or missing) shows.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets environment variables for a test and puts the earlier values back when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& key, const std::string& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(key.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder with a home folder inside it, and HOME pointed there until the object goes away.
struct TempHome {
  TempHome() {
    std::filesystem::create_directory(home);
    set_env("HOME", home);
  }
  void set_env(const std::string& key, const std::string& value) { env.set(key, value); }
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }

  TempDir tmp;
  std::string root = tmp.path();
  std::string home = root + "/home";
  ScopedEnv env;
};

// Waits until `done()` holds, looking every 5 ms, for at most `limit` (scaled for the build, see
// test::patience); whether it came to hold.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return test::eventually(std::forward<F>(done), limit);
}

struct ProcResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ProcOptions {
  std::string input;
  std::string cwd;                                            // empty: inherit
  std::map<std::string, std::optional<std::string>> env;      // nullopt: unset
};

// Runs argv[0] with the given input, environment changes and working folder; waits for it.
inline ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opt = {}) {
  char tmpl[] = "/tmp/vemro-proc-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string dir = tmpl;
  write_file(dir + "/in", opt.input);
  testproc::Launch launch;
  launch.argv = argv;
  launch.env = opt.env;
  launch.cwd = opt.cwd;
  launch.opens = {{0, dir + "/in", O_RDONLY, 0},
                  {1, dir + "/out", O_WRONLY | O_CREAT | O_TRUNC, 0600},
                  {2, dir + "/err", O_WRONLY | O_CREAT | O_TRUNC, 0600}};
  pid_t pid = testproc::spawn(launch);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// What the sqlite3 program prints (and its errors) for `sql` on `file`, as another program on the
// same file reads it (it waits up to 5 s for another program's lock).
inline std::string sqlite3(const std::string& file, const std::string& sql) {
  auto r = run_process({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", file, sql});
  return r.out + r.err;
}

struct ForkResult {
  int exit_code = -1;  // -1 when the child did not exit by itself
  std::string out;
};

// Runs `body` in a forked copy of the test process and gives what it returned, passed back over
// a pipe, with the child's exit status: 0 after the body, or the status the body gave _exit
// itself (a child that cannot set itself up says so that way). The copy is made only while the
// test process has no other thread (see fork_alone): the body allocates, and a lock held by
// another thread at the fork would never be let go in the copy.
inline ForkResult run_forked(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = testproc::fork_alone();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out = body();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  ForkResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs a Python script with Debian's interpreter; arguments reach it as sys.argv[1:].
inline ProcResult run_python(const std::string& script, const std::vector<std::string>& args = {},
                             const ProcOptions& opt = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, opt);
}

// The reply lines of vemro-cli (events left out), in order.
inline std::vector<std::string> reply_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("{\"id\":", 0) == 0) lines.push_back(line);
  return lines;
}

// Whether process `pid` has a descriptor of the database file at `path`, its log or its index.
inline bool holds_descriptor(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && (target == path || target == path + "-wal" || target == path + "-shm")) return true;
  }
  return false;
}

}  // namespace vemro::dbtest
