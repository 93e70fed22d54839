// Whole files through the page, under Xvfb: a real page in a real window reads a file with
// `plugin:fs|read_file` (a JSON list of byte values), `plugin:fs|read_text_file` (a text: of
// printable lines, of zero bytes, of random bytes) and `db_read_file` (a record with the text),
// at a small size and ten times it, writes one with `plugin:fs|write_file` (and one whose list's
// last element is 256, which must be refused at that element) and a text with
// `plugin:fs|write_text_file`, and reads with
// `read_file` a file as large as the default bound lets a list of bytes be. For each: the time
// from the page's call until the page holds the value (or the write's answer), and the peak
// memory this process (the native side) and the page's web process took above what each held
// before the call; the written file is checked byte for byte. The peer is `cat FILE > /dev/null`
// for a read and `cp FILE COPY` for the write, timed by `/usr/bin/time` with its own peak
// (maximum resident size). Ratios: our time / the peer's, and each peak growth / the file's size.
// Every case but the last runs with a bound high enough for it (VEMRO_PAGE_FILE_LIMIT_MB=2000).
//
//   page_file_bench [--case NAME]   (NAME: read_file_4, read_file_40, read_text_file_zeros_4, ...)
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
#include "core/file_json.hpp"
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

// A process's resident memory now and at its peak since the last reset, in bytes.
uint64_t status_kb(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}
void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// The page's web process (the largest child process of this one that WebKit started for it).
std::string web_process() {
  pid_t best = 0;
  uint64_t most = 0;
  for (pid_t p : testing::web_processes_of(getpid())) {
    const uint64_t rss = status_kb(std::to_string(p), "VmRSS:");
    if (rss >= most) {
      most = rss;
      best = p;
    }
  }
  return best ? std::to_string(best) : std::string();
}

struct Figure {
  double seconds = 0;
  uint64_t peak = 0;      // bytes above what was resident before
  uint64_t web_peak = 0;  // the same of the page's web process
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
  std::string expected;  // empty: any answer that is no error
  std::string peer_command;
  uint64_t size;
  std::string file;     // the file read, or the source of the peer's copy
  char (*at)(uint64_t) = nullptr;  // the file's bytes (pattern bytes unless given)
  std::string written;  // the file the write case fills, checked afterwards
  std::string data;     // for a write: how the page makes `window.data` beforehand (not timed)
  bool default_bound = false;  // run with the default bound
};

char zero_at(uint64_t) { return 0; }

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
  const std::string call = "const I = window.__VEMRO_IPC__; ";
  auto read = [&](const std::string& name, const std::string& cmd, const std::string& file, uint64_t size,
                  char (*at)(uint64_t), const std::string& length, const std::string& expected) {
    cases.push_back({name,
                     call + "const v = await I.invoke('" + cmd + "', { path: '" + file + "' }); return String(" + length + ");",
                     expected, "cat '" + file + "'", size, file, at, "", "", false});
  };
  for (uint64_t mb : {4, 40}) {
    const std::string m = std::to_string(mb), n = std::to_string(mb * kMB);
    const std::string bin = dir + "/bytes-" + m, text = dir + "/text-" + m, zeros = dir + "/zeros-" + m;
    read("read_file_" + m, "plugin:fs|read_file", bin, mb * kMB, nullptr, "v.length", n);
    read("read_text_file_text_" + m, "plugin:fs|read_text_file", text, mb * kMB, text_at, "v.length", n);
    read("read_text_file_zeros_" + m, "plugin:fs|read_text_file", zeros, mb * kMB, zero_at, "v.length", n);
    read("read_text_file_random_" + m, "plugin:fs|read_text_file", bin, mb * kMB, nullptr, "typeof v", "string");
    read("db_read_file_" + m, "db_read_file", text, mb * kMB, text_at, "v.content.length", n);
    const std::string written = dir + "/written";
    const std::string bytes = "const n = " + n + "; const byte = " + testing::kPagePatternByte +
                              "; const a = new Array(n); for (let i = 0; i < n; ++i) a[i] = byte(i); ";
    auto write = [&](const std::string& name, const std::string& cmd, const std::string& file, char (*at)(uint64_t),
                     const std::string& data, const std::string& expected) {
      cases.push_back({name,
                       call + "return await I.invoke('" + cmd + "', { path: '" + written +
                           "', data: window.data }).then(String, String);",
                       expected, "cp '" + file + "' '" + dir + "/copy'", mb * kMB, file, at, written, data, false});
    };
    write("write_file_" + m, "plugin:fs|write_file", bin, nullptr, bytes + "window.data = a; return 'ok';", "null");
    // The same list but for its last element: the host should give it up there, holding no more
    // than for the valid list.
    write("write_file_bad_last_" + m, "plugin:fs|write_file", bin, nullptr,
          bytes + "a[n - 1] = 256; window.data = a; return 'ok';",
          "invalid args `data` for command `write_file`: element " + std::to_string(mb * kMB - 1) +
              " of the list (counting from 0) is 256, not a byte (a whole number from 0 to 255)");
    write("write_text_file_" + m, "plugin:fs|write_text_file", text, text_at,
          "const n = " + n + "; const byte = " + testing::kPagePatternByte +
              "; const lines = []; for (let s = 0; s < n; s += 81) { let l = ''; "
              "for (let i = s; i < Math.min(s + 80, n); ++i) l += String.fromCharCode(32 + byte(i) % 95); "
              "lines.push(s + 80 < n ? l + '\\n' : l); } window.data = lines.join(''); return 'ok';",
          "null");
  }
  const uint64_t at_bound = testing::pattern_bytes_within(fileio::kWholeFileLimitDefaultMb * kMB);
  read("read_file_default_bound", "plugin:fs|read_file", dir + "/bytes-bound", at_bound, nullptr, "v.length",
       std::to_string(at_bound));
  cases.back().default_bound = true;

  std::printf("whole files through the page vs cat/cp; load %s; default bound %llu MB\n", bench::load_average().c_str(),
              static_cast<unsigned long long>(fileio::kWholeFileLimitDefaultMb));
  std::printf("%-26s %11s %8s %10s %11s %8s %10s %8s %9s %9s\n", "case", "size", "ours s", "ours peak", "web peak",
              "peer s", "peer peak", "time x", "peak/size", "web/size");
  for (const Case& c : cases) {
    if (!only.empty() && c.name != only) continue;
    if (c.default_bound)
      unsetenv(fileio::kWholeFileLimitSetting);
    else
      setenv(fileio::kWholeFileLimitSetting, "2000", 1);
    bool is_write = !c.written.empty();
    testing::write_pattern_file(c.file, c.size, c.at);
    if (is_write) {
      std::string made = bench::call_js(view, c.data);
      if (made != "ok") {
        std::printf("%-26s the page could not build the data: %s\n", c.name.c_str(), made.c_str());
        continue;
      }
    }
    Figure p = peer(c.peer_command);
    malloc_trim(0);
    const std::string self = std::to_string(getpid()), web = web_process();
    const uint64_t before = status_kb(self, "VmRSS:"), web_before = web.empty() ? 0 : status_kb(web, "VmRSS:");
    reset_peak(self);
    if (!web.empty()) reset_peak(web);
    auto t0 = Clock::now();
    std::string got = bench::call_js(view, c.script, kPageTimeout);
    Figure ours;
    ours.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t peak = status_kb(self, "VmHWM:");
    ours.peak = peak > before ? peak - before : 0;
    const uint64_t web_peak = web.empty() ? 0 : status_kb(web, "VmHWM:");
    ours.web_peak = web_peak > web_before ? web_peak - web_before : 0;
    if (got != c.expected) ours.note = "the page got " + got.substr(0, 200);
    if (web.empty() || web_process() != web) ours.note += " (the web process changed: it ended)";
    if (is_write && ours.note.empty() && c.expected == "null" && !testing::holds_pattern(c.written, c.size, c.at))
      ours.note = "the written file differs";
    if (is_write && c.expected != "null" && ::access(c.written.c_str(), F_OK) == 0) ours.note += " (a file was written)";
    const double size = static_cast<double>(c.size);
    std::printf("%-26s %8.1f MB %8.2f %7.0f MB %8.0f MB %8.3f %7.1f MB %7.1fx %8.2fx %8.2fx %s%s\n", c.name.c_str(),
                size / 1e6, ours.seconds, static_cast<double>(ours.peak) / 1e6,
                static_cast<double>(ours.web_peak) / 1e6, p.seconds, static_cast<double>(p.peak) / 1e6,
                p.seconds > 0 ? ours.seconds / p.seconds : 0.0, static_cast<double>(ours.peak) / size,
                static_cast<double>(ours.web_peak) / size, ours.note.c_str(), p.note.c_str());
    std::fflush(stdout);
    // What the page holds goes before the next case (the next case measures from what is left).
    (void)bench::call_js(view, "window.data = null; return 'ok';");
    ::unlink(c.file.c_str());
    ::unlink(c.written.c_str());
    ::unlink((dir + "/copy").c_str());
  }
  std::fflush(stdout);
  _exit(0);
}
