// Output throughput of a local terminal: `head -c 200M /dev/zero` run as the terminal's program,
// its output read, base64-encoded and emitted as "pty-output" events to a sink that counts the
// bytes, until "pty-exit". The ceiling is `script -q -c` relaying the same output to /dev/null
// (a plain read/write loop on a pseudo-terminal, no encoding, no events).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "command/headless_host.hpp"
#include "pty/pty.hpp"

namespace {

constexpr uint64_t kBytes = 200ull << 20;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

std::string g_script;

// Counts the decoded bytes of every "pty-output" event without decoding them.
struct CountingSink {
  std::mutex m;
  std::condition_variable cv;
  uint64_t bytes = 0;
  bool exited = false;

  void on(std::string_view event, const std::string& payload) {
    if (event == "pty-output") {
      auto start = payload.find("\"data\":\"") + 8;
      auto end = payload.size() - 2;  // before "}
      size_t len = end - start;
      size_t pad = (len > 0 && payload[end - 1] == '=') + (len > 1 && payload[end - 2] == '=');
      std::lock_guard lk(m);
      bytes += len / 4 * 3 - pad;
    } else if (event == "pty-exit") {
      std::lock_guard lk(m);
      exited = true;
      cv.notify_all();
    }
  }
};

double ours_once(std::string& error) {
  CountingSink sink;
  vemro::command::HeadlessHost host([&](std::string_view e, const std::string& p) { sink.on(e, p); }, 1);
  vemro::pty::PtyState state;
  auto t0 = std::chrono::steady_clock::now();
  auto id = vemro::pty::pty_spawn(state, host, 80, 24, std::nullopt, std::nullopt);
  if (!id.ok()) {
    error = id.error();
    return 0;
  }
  std::unique_lock lk(sink.m);
  sink.cv.wait(lk, [&] { return sink.exited; });
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (sink.bytes != kBytes) error = "received " + std::to_string(sink.bytes) + " bytes";
  lk.unlock();
  state.kill_all();
  return secs;
}

double peer_once(std::string& error) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"script", "-q", "-c", kCommand.c_str(), "/dev/null", nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "script", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error = "cannot start script";
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  char dir[] = "/tmp/vemro-pty-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_script = std::string(dir) + "/head.sh";
  std::ofstream(g_script) << "#!/bin/sh\nexec " << kCommand << "\n";
  chmod(g_script.c_str(), 0755);
  setenv("SHELL", g_script.c_str(), 1);

  // Best of three alternating runs each: the machine's other load only ever slows a run down.
  double ours = 1e300, peer = 1e300;
  std::string error;
  for (int i = 0; i < 3 && error.empty(); ++i) {
    ours = std::min(ours, ours_once(error));
    if (error.empty()) peer = std::min(peer, peer_once(error));
  }
  unlink(g_script.c_str());
  rmdir(dir);
  if (!error.empty()) {
    std::fprintf(stderr, "pty_output_200M: %s\n", error.c_str());
    return 1;
  }
  const double mb = static_cast<double>(kBytes) / 1e6;
  std::printf("%-40s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
  std::printf("%-40s %9.1f MB/s %9.1f MB/s %7.2fx\n", "pty_output_200M (events vs script -q -c)", mb / ours, mb / peer,
              peer / ours);
  return 0;
}
