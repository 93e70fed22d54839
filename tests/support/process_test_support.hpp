// Helpers for tests that start processes: waits on conditions, whole files, and whether a
// process or a process group still runs (zombies left to a parent that is not the test count as
// ended, since a container's first process may never reap them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vemro::proctest {

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

}  // namespace vemro::proctest
