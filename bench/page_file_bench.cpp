// Whole files through the page, under Xvfb: a real page in a real window reads a file with
// `plugin:fs|read_file` (a JSON list of byte values), `plugin:fs|read_text_file` (a text) and
// `db_read_file` (a record with the text), 30 MB and 300 MB, and writes 100 MB with
// `plugin:fs|write_file`. For each: the time from the page's call until the page holds the
// value (or the write's answer), and the peak memory this process (the native side) took above
// what it held before the call; the written file is checked byte for byte. The peer is `cat FILE
// > /dev/null` for a read and `cp FILE COPY` for the write, timed by `/usr/bin/time` with its
// own peak (maximum resident size). Ratios: our time / the peer's, and our peak growth / the
// file's size.
//
//   page_file_bench [--case NAME]   (NAME: read_file_30, read_file_300, read_text_file_30, ...)
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "bench_support.hpp"
#include "command/app_states.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/plugin_host.hpp"
#include "shell/shell.hpp"
#include "pattern_files.hpp"
#include "window_bench_support.hpp"
#include "window_support.hpp"

using namespace vemro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMB = 1000000;
// How long a page may take over one case: turning a reply of a billion characters into a list
// of 300 million numbers takes the page minutes.
constexpr std::chrono::seconds kPageTimeout{900};

// The text files are printable ASCII in lines of 80; the others hold the pattern bytes.
char text_at(uint64_t i) {
  return i % 81 == 80 ? '\n' : static_cast<char>(32 + testing::pattern_byte(i) % 95);
}

// This process's resident memory now and at its peak since the last reset, in bytes.
uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
  double seconds = 0;
  uint64_t peak = 0;  // bytes above what was resident before
  std::string note;
};

// `/usr/bin/time -f "%e %M" COMMAND`: seconds and peak in bytes.
Figure peer(const std::string& command) {
  Figure f;
  std::string out = bench::capture("/usr/bin/time -f '%e %M' " + command + " 2>&1 >/dev/null");
  double kb = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &f.seconds, &kb) != 2) f.note = "peer failed: " + out;
  f.peak = static_cast<uint64_t>(kb * 1024);
  return f;
}

struct Case {
  std::string name;
  std::string script;  // the page's call, ending in a value that says what it got
  std::string expected;
  std::string peer_command;
  uint64_t size;
  std::string file;     // the file read, or the source of the peer's copy
  bool text = false;    // the file holds text
  std::string written;  // the file the write case fills, checked afterwards
};

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--case") only = argv[i + 1];
  static testing::PrivateEnvironment env;
  static testing::PrivateXvfb xvfb;
  if (!bench::start_display(xvfb)) return 1;
  const std::string dir = (env.root() / "files").string();
  ::mkdir(dir.c_str(), 0700);

  manifest::AppManifest m = manifest::build_app_manifest();
  shell::Shell shell(bench::bench_assets(), m);
  struct NoExit : shell::plugins::ProcessControl {
    void exit(int) override {}
    Result<void, std::string> restart() override { return Err(std::string("no restart here")); }
  } process;
  command::AppStates states;
  command::CommandContext ctx{shell, states};
  shell::PluginHost host(shell, m, process);
  shell.set_command_handler(
      host.command_handler([&](command::Invoke inv) { return app::invoke_handler(std::move(inv), ctx); }));
  WebKitWebView* view = bench::open_bench_page(shell, m, "Vemro file benchmark");
  if (!view) return 1;

  std::vector<Case> cases;
  for (uint64_t mb : {30, 300}) {
    std::string bin = dir + "/bytes-" + std::to_string(mb), text = dir + "/text-" + std::to_string(mb);
    std::string n = std::to_string(mb * kMB);
    std::string call = "const I = window.__VEMRO_IPC__; ";
    cases.push_back({"read_file_" + std::to_string(mb),
                     call + "const v = await I.invoke('plugin:fs|read_file', { path: '" + bin + "' }); return String(v.length);",
                     n, "cat '" + bin + "'", mb * kMB, bin, false, ""});
    cases.push_back({"read_text_file_" + std::to_string(mb),
                     call + "const v = await I.invoke('plugin:fs|read_text_file', { path: '" + text + "' }); return String(v.length);",
                     n, "cat '" + text + "'", mb * kMB, text, true, ""});
    cases.push_back({"db_read_file_" + std::to_string(mb),
                     call + "const v = await I.invoke('db_read_file', { path: '" + text + "' }); return String(v.content.length);",
                     n, "cat '" + text + "'", mb * kMB, text, true, ""});
  }
  const uint64_t write_size = 100 * kMB;
  const std::string written = dir + "/written", source = dir + "/bytes-100";
  cases.push_back({"write_file_100",
                   "const I = window.__VEMRO_IPC__; const r = await I.invoke('plugin:fs|write_file', { path: '" + written +
                       "', data: window.data }); return String(r);",
                   "null", "cp '" + source + "' '" + dir + "/copy'", write_size, source, false, written});

  std::printf("whole files through the page vs cat/cp; load %s\n", bench::load_average().c_str());
  std::printf("%-22s %10s %12s %10s %12s %9s %12s\n", "case", "ours s", "ours peak", "peer s", "peer peak",
              "time x", "peak/size");
  for (const Case& c : cases) {
    if (!only.empty() && c.name != only) continue;
    bool is_write = !c.written.empty();
    testing::write_pattern_file(c.file, c.size, c.text ? text_at : nullptr);
    if (is_write) {
      // The page builds the bytes to write beforehand (not timed).
      std::string made = bench::call_js(view, "const n = " + std::to_string(c.size) +
                                                  "; const byte = " + testing::kPagePatternByte +
                                                  "; const a = new Array(n); for (let i = 0; i < n; ++i) a[i] = byte(i); "
                                                  "window.data = a; return 'ok';");
      if (made != "ok") {
        std::printf("%-22s the page could not build the data: %s\n", c.name.c_str(), made.c_str());
        continue;
      }
    }
    Figure p = peer(c.peer_command);
    malloc_trim(0);
    uint64_t before = status_kb("VmRSS:");
    reset_peak();
    auto t0 = Clock::now();
    std::string got = bench::call_js(view, c.script, kPageTimeout);
    Figure ours;
    ours.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t peak = status_kb("VmHWM:");
    ours.peak = peak > before ? peak - before : 0;
    if (got != c.expected) ours.note = "the page got " + got.substr(0, 200);
    if (is_write && ours.note.empty() && !testing::holds_pattern(c.written, c.size)) ours.note = "the written file differs";
    std::printf("%-22s %10.3f %9.0f MB %10.3f %9.1f MB %8.2fx %11.2fx %s%s\n", c.name.c_str(), ours.seconds,
                static_cast<double>(ours.peak) / 1e6, p.seconds, static_cast<double>(p.peak) / 1e6,
                p.seconds > 0 ? ours.seconds / p.seconds : 0.0, static_cast<double>(ours.peak) / static_cast<double>(c.size),
                ours.note.c_str(), p.note.c_str());
    std::fflush(stdout);
    if (is_write) (void)bench::call_js(view, "window.data = null; return 'ok';");
    ::unlink(c.file.c_str());
    ::unlink(c.written.c_str());
    ::unlink((dir + "/copy").c_str());
  }
  std::fflush(stdout);
  _exit(0);
}
