// Output throughput of a local terminal shown in a real window under Xvfb: the page spawns a
// terminal whose program is `head -c 200M /dev/zero`, counts the bytes of every "pty-output"
// event it receives (decoding each base64 payload, as a terminal view must) until "pty-exit".
// The ceiling is `script -q -c` relaying the same output to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "command/app_states.hpp"
#include "app/router.hpp"
#include "pty/pty_state.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/shell.hpp"
#include "window_bench_support.hpp"
#include "window_support.hpp"

extern "C" const unsigned char vemro_bench_gresource[];
extern "C" const unsigned char vemro_bench_gresource_end[];

using namespace vemro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBytes = 200ull << 20;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

double script_ceiling() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"script", "-q", "-c", kCommand.c_str(), "/dev/null", nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "script", &fa, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  static testing::PrivateEnvironment env;
  static testing::PrivateXvfb xvfb;
  xvfb.start();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the private display\n");
    return 1;
  }
  char dir[] = "/tmp/vemro-pty-window-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string script = std::string(dir) + "/head.sh";
  std::ofstream(script) << "#!/bin/sh\nexec " << kCommand << "\n";
  chmod(script.c_str(), 0755);
  setenv("SHELL", script.c_str(), 1);

  manifest::AppManifest m = manifest::build_app_manifest();
  shell::Shell shell(std::make_shared<shell::AssetTable>(shell::AssetBlob{vemro_bench_gresource, vemro_bench_gresource_end}),
                     m, 4);
  command::AppStates states;
  command::CommandContext ctx{shell, states};
  shell.set_command_handler([&](command::Invoke inv) { return app::invoke_handler(std::move(inv), ctx); });
  struct Loaded : shell::ShellObserver {
    bool loaded = false;
    void page_loaded(const std::string&, const std::string&) override { loaded = true; }
  } obs;
  shell.set_observer(&obs);
  manifest::WindowDefinition def = *m.window("main");
  def.url = "bench.html";
  def.title = "Vemro terminal benchmark";
  auto w = shell.create_window(def);
  if (!w.ok() || !bench::spin_until([&] { return obs.loaded; })) {
    std::fprintf(stderr, "the benchmark page did not load\n");
    return 1;
  }
  WebKitWebView* view = w.value()->view;

  auto t0 = Clock::now();
  std::string r = bench::call_js(view, R"(
    const api = window.__VEMRO_IPC__;
    let bytes = 0;
    const done = new Promise(ok => api.listen('pty-exit', () => ok()));
    await api.listen('pty-output', e => { bytes += atob(e.payload.data).length; });
    await api.invoke('pty_spawn', { cols: 80, rows: 24 });
    await done;
    return String(bytes);)");
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  states.pty().kill_all();
  unlink(script.c_str());
  rmdir(dir);
  if (r != std::to_string(kBytes)) {
    std::fprintf(stderr, "the page received %s bytes\n", r.c_str());
    return 1;
  }
  double peer = script_ceiling();
  const double mb = static_cast<double>(kBytes) / 1e6;
  std::printf("%-40s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
  std::printf("%-40s %9.1f MB/s %9.1f MB/s %7.2fx\n", "pty_output_200M through the window", mb / ours, mb / peer,
              peer / ours);
  std::fflush(stdout);
  _exit(0);
}
