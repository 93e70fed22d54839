// Helpers for tests that start processes: waits on conditions, whole files, and whether a
// process or a process group still runs (zombies left to a parent that is not the test count as
// ended, since a container's first process may never reap them).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "patience.hpp"

namespace vemro::proctest {

// Polls `cond` every 5 ms for at most `timeout` (scaled for the build, see test::patience).
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return test::eventually(cond, timeout);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProcStat {
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
};

// State, parent, group and session of a process from /proc; state 0 when it is gone.
inline ProcStat proc_stat(const std::filesystem::path& proc_dir) {
  ProcStat st;
  std::string stat = read_file(proc_dir / "stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return st;
  std::istringstream in(stat.substr(paren + 1));
  in >> st.state >> st.ppid >> st.pgrp >> st.session;
  return st;
}

inline bool process_gone(pid_t pid) {
  char state = proc_stat("/proc/" + std::to_string(pid)).state;
  return state == 0 || state == 'Z';
}

// True while a process of the group that is not a zombie exists.
inline bool group_alive(pid_t pgid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st = proc_stat(it->path());
    if (st.state != 0 && st.state != 'Z' && st.pgrp == pgid) return true;
  }
  return false;
}

// What a careless parent would hand a program it starts, for as long as the object lives: a
// descriptor at `stray` (150) that is not close-on-exec, SIGUSR1 ignored and SIGUSR2 blocked in
// the calling thread. A clean start gives the program none of them.
class Clutter {
 public:
  Clutter() : stray(at_150()) {
    signal(SIGUSR1, SIG_IGN);
    sigemptyset(&block_);
    sigaddset(&block_, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block_, nullptr);
  }
  ~Clutter() {
    pthread_sigmask(SIG_UNBLOCK, &block_, nullptr);
    signal(SIGUSR1, SIG_DFL);
    if (stray >= 0) close(stray);
  }
  Clutter(const Clutter&) = delete;
  Clutter& operator=(const Clutter&) = delete;
  const int stray;

 private:
  static int at_150() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int moved = fcntl(fd, F_DUPFD, 150);
    close(fd);
    return moved;
  }
  sigset_t block_;
};

// A shell command that prints the shell's SigBlk and SigIgn lines of /proc/PID/status as
// "SigBlk:<sep>HEX". Read by the shell itself: sh blocks every signal while it forks, so a forked
// reader could see that mask instead of the one the program was started with.
inline std::string signal_mask_lines(const std::string& sep) {
  return "while read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s" + sep +
         "%s\\n' \"$key\" \"$value\";; esac; done < /proc/$$/status\n";
}

// A temporary folder for a test's shell scripts, removed with the object.
class ScriptFolder {
 public:
  explicit ScriptFolder(const char* prefix = "vemro-process") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~ScriptFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Writes "#!/bin/sh" and `body` to `name` with `mode`; its path.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vemro::proctest
