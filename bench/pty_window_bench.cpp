// Output throughput of a local terminal shown in a real window under Xvfb: the page spawns a
// terminal whose program is `head -c 200M /dev/zero`, counts the bytes of every "pty-output"
// event it receives (decoding each base64 payload, as a terminal view must: into bytes with
// Uint8Array.fromBase64 where the engine has it, and, as a second figure, with atob) until
// "pty-exit".
// The peer is `script -q -c` (util-linux) relaying the same output through a pseudo-terminal of
// its own to a reader in this process, with a real shell (/bin/sh) running the command; its exit
// status and the byte count it delivered are checked. Three runs of each, alternating; the
// medians are compared (above 1: we are faster).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "command/app_states.hpp"
#include "manifest/app_manifest.hpp"
#include "pty/pty_state.hpp"
#include "shell/shell.hpp"
#include "window_bench_support.hpp"
#include "window_support.hpp"

extern char** environ;

using namespace vemro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBytes = 200ull << 20;
constexpr int kRuns = 3;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

struct PeerRun {
  double seconds = 0;
  uint64_t bytes = 0;
  int status = -1;  // the exit status of `script`, or -1
};

// `script -q -c COMMAND /dev/null` with SHELL=/bin/sh, its output read and counted here.
PeerRun script_peer() {
  PeerRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("SHELL=", 0) != 0) env.emplace_back(*e);
  env.emplace_back("SHELL=/bin/sh");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"script", "-q", "-c", kCommand.c_str(), "/dev/null", nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "script", &fa, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  static char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.bytes += static_cast<uint64_t>(n);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// How the page decodes each payload: into bytes (as a terminal view takes them) with the
// engine's base64 decoder, or into a binary string with atob.
enum class Decoder { Bytes, Atob };

// One terminal through the page; the bytes the page decoded, or -1.
long long page_run(WebKitWebView* view, Decoder decoder, double& seconds) {
  auto t0 = Clock::now();
  std::string decode = decoder == Decoder::Bytes ? "Uint8Array.fromBase64(e.payload.data).length"
                                                 : "atob(e.payload.data).length";
  std::string r = bench::call_js(view, R"(
    const api = window.__VEMRO_IPC__;
    const bytes = new Map();
    const exited = new Set();
    let wake = () => {};
    const unExit = await api.listen('pty-exit', e => { exited.add(e.payload.id); wake(); });
    const unOut = await api.listen('pty-output', e => {
      const id = e.payload.id;
      bytes.set(id, (bytes.get(id) || 0) + )" + decode + R"();
    });
    const id = await api.invoke('pty_spawn', { cols: 80, rows: 24 });
    while (!exited.has(id)) await new Promise(ok => { wake = ok; });
    await unExit();
    await unOut();
    return String(bytes.get(id) || 0);)");
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  try {
    return std::stoll(r);
  } catch (...) {
    std::fprintf(stderr, "the page answered: %s\n", r.c_str());
    return -1;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  static testing::PrivateEnvironment env;
  static testing::PrivateXvfb xvfb;
  if (!bench::start_display(xvfb)) return 1;
  char dir[] = "/tmp/vemro-pty-window-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // The terminal's "shell" is the command itself.
  std::string script = std::string(dir) + "/head.sh";
  std::ofstream(script) << "#!/bin/sh\nexec " << kCommand << "\n";
  chmod(script.c_str(), 0755);
  std::string saved_shell = getenv("SHELL") ? getenv("SHELL") : "";
  setenv("SHELL", script.c_str(), 1);

  manifest::AppManifest m = manifest::build_app_manifest();
  shell::Shell shell(bench::bench_assets(), m, 4);
  command::AppStates states;
  command::CommandContext ctx{shell, states};
  shell.set_command_handler([&](command::Invoke inv) { return app::invoke_handler(std::move(inv), ctx); });
  WebKitWebView* view = bench::open_bench_page(shell, m, "Vemro terminal benchmark");
  if (!view) return 1;

  bool bytes_decoder = bench::call_js(view, "return String(typeof Uint8Array.fromBase64 === 'function');") == "true";
  std::vector<double> ours, ours_atob, peer;
  uint64_t batches0 = shell.delivery_batches(), messages0 = shell.delivered_messages();
  for (int i = 0; i < kRuns; ++i) {
    PeerRun p = script_peer();
    if (p.status != 0 || p.bytes != kBytes) {
      std::fprintf(stderr, "the peer did not relay the output: exit status %d, %llu bytes of %llu\n", p.status,
                   static_cast<unsigned long long>(p.bytes), static_cast<unsigned long long>(kBytes));
      return 1;
    }
    peer.push_back(p.seconds);
    for (Decoder d : {Decoder::Bytes, Decoder::Atob}) {
      if (d == Decoder::Bytes && !bytes_decoder) continue;
      double s = 0;
      long long got = page_run(view, d, s);
      if (got != static_cast<long long>(kBytes)) {
        std::fprintf(stderr, "the page received %lld bytes of %llu\n", got, static_cast<unsigned long long>(kBytes));
        return 1;
      }
      (d == Decoder::Bytes ? ours : ours_atob).push_back(s);
    }
  }
  states.pty().kill_all();
  unlink(script.c_str());
  rmdir(dir);
  if (!saved_shell.empty()) setenv("SHELL", saved_shell.c_str(), 1);

  const double mb = static_cast<double>(kBytes) / 1e6;
  double p = median(peer);
  std::printf("terminal output through a page that decodes every payload vs. script -q -c, %d runs each, "
              "medians; load %s\n",
              kRuns, load_average().c_str());
  std::printf("%-48s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
  if (!ours.empty()) {
    double o = median(ours);
    std::printf("%-48s %9.1f MB/s %9.1f MB/s %7.2fx\n", "pty_output_200M, page decodes to bytes", mb / o, mb / p, p / o);
  }
  double a = median(ours_atob);
  std::printf("%-48s %9.1f MB/s %9.1f MB/s %7.2fx\n", "pty_output_200M, page decodes with atob", mb / a, mb / p, p / a);
  std::printf("%-48s %14.0f\n", "page messages per delivery",
              static_cast<double>(shell.delivered_messages() - messages0) /
                  static_cast<double>(std::max<uint64_t>(1, shell.delivery_batches() - batches0)));
  std::fflush(stdout);
  _exit(0);
}
