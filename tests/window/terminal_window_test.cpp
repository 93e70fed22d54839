// Local terminals through real pages under Xvfb, whose web processes are stopped (SIGSTOP, as a
// hung or busy page would be) while a program floods its terminal: the program waits in its
// write, this process's memory stays bounded, other windows and terminals are served meanwhile,
// a kill works at any time, and once the page reads again the output goes on where it stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/router.hpp"
#include "command/app_states.hpp"
#include "manifest/app_manifest.hpp"
#include "pty/pty_state.hpp"
#include "shell/shell.hpp"
#include "webview_support.hpp"
#include "window_support.hpp"

namespace vemro::shell {
namespace {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::spin_until;

// How much this process may grow while a page does not read: the terminal's budget (4 MiB of
// payload), what a page's line holds unsent (3 MiB), and room for the allocator and WebKit.
// (Without a bound it grew by 24 to 49 MB a second.)
constexpr long kGrowthBoundKb = 32 << 10;
// What a program held back by a stopped page may still write: the terminal's budget, the
// page's line and one batch, and the kernel's buffers, with room to spare; far below what an
// unbounded reader would let through in the seconds a test holds.
constexpr long long kHeldSlackBytes = 8ll << 20;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Bytes the process has written so far (write(2) and its kin).
long long written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// The process is asleep inside a write(2).
bool blocked_in_write(pid_t pid) {
  std::string stat = vemro::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
  std::istringstream sc(vemro::testing::read_file("/proc/" + std::to_string(pid) + "/syscall"));
  std::string nr;
  sc >> nr;
  return nr == std::to_string(SYS_write);
}

bool reader_threads_left() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (vemro::testing::read_file(e.path() / "comm").rfind("pty-reader-", 0) == 0) return true;
  return false;
}

// Every page of these tests keeps, per terminal, what a terminal view needs to check its output:
// the lines of numbers must count up from 1 without a gap ("bad" names the first that does not),
// and `text` keeps the output of terminals that print words.
constexpr const char* kListen = R"(
  const api = window.__VEMRO_IPC__;
  window.T = new Map();
  window.term = id => {
    if (!T.has(id)) T.set(id, { next: 1, bytes: 0, bad: '', rest: '', text: '', exited: false });
    return T.get(id);
  };
  await api.listen('pty-output', e => {
    const t = term(e.payload.id), chunk = atob(e.payload.data);
    t.bytes += chunk.length;
    if (t.text.length < 4096) t.text += chunk;
    const lines = (t.rest + chunk).split('\r\n');
    t.rest = lines.pop();
    for (const l of lines) {
      if (!t.bad && l !== String(t.next)) t.bad = l + ' where ' + t.next + ' was due';
      ++t.next;
    }
  });
  await api.listen('pty-exit', e => { term(e.payload.id).exited = true; });
  return true;)";

class TerminalWindow : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    manifest_ = manifest::build_app_manifest();
    shell_ = std::make_unique<Shell>(
        vemro::testing::window_test_assets(),
        manifest_, 4, GetParam());
    shell_->set_observer(&loaded_);
    ctx_ = std::make_unique<command::CommandContext>(command::CommandContext{*shell_, states_});
    shell_->set_command_handler([this](command::Invoke inv) {
      if (inv.cmd == "test_echo") {
        inv.resolver->resolve(to_json_text(inv.args));
        return true;
      }
      return app::invoke_handler(std::move(inv), *ctx_);
    });
    char dir[] = "/tmp/vemro-terminal-window-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    if (const char* s = std::getenv("SHELL")) saved_shell_ = s;
  }
  void TearDown() override {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    states_.pty().kill_all();
    // The readers emit through the shell until their last event.
    EXPECT_TRUE(vemro::testing::wait_until([] { return !reader_threads_left(); }));
    shell_.reset();
    std::filesystem::remove_all(dir_);
    if (saved_shell_.empty())
      unsetenv("SHELL");
    else
      setenv("SHELL", saved_shell_.c_str(), 1);
  }

  Window* open(const std::string& label) {
    manifest::WindowDefinition def = *manifest_.window("main");
    def.label = label;
    def.url = "test.html";
    def.title = "Vemro test " + label;
    def.width = 480;
    def.height = 320;
    auto w = shell_->create_window(def);
    EXPECT_TRUE(w.ok());
    if (!w.ok()) return nullptr;
    EXPECT_TRUE(spin_until([&] { return loaded_.labels.count(label) > 0; }, 60s)) << "page did not load";
    EXPECT_EQ(js(w.value(), kListen), true);
    return w.value();
  }
  Json js(Window* w, const std::string& body) {
    auto r = call_js(w->view, body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
    return r.ok() ? r.value() : Json();
  }
  // The terminal's program is the given command (its "shell" is a script that runs it).
  void program(const std::string& name, const std::string& command) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexec " << command << "\n";
    ::chmod(path.c_str(), 0755);
    setenv("SHELL", path.c_str(), 1);
  }
  uint32_t spawn(Window* w) {
    Json id = js(w, "return await window.__VEMRO_IPC__.invoke('pty_spawn', { cols: 80, rows: 24 });");
    return id.is_number_unsigned() ? id.get<uint32_t>() : 0;
  }
  Json term(Window* w, uint32_t id) { return js(w, "return term(" + std::to_string(id) + ");"); }
  pid_t program_of(uint32_t id) { return states_.pty().sessions.lock().value()->at(id)->child; }
  // The pages hold back enough of the terminal's output that its reader has stopped reading,
  // and its program waits in its write, both unchanged for half a second.
  // (A program also waits for a moment whenever it fills the terminal's buffer, and a page
  // just stopped may still take what fits in its line.)
  bool held_up(uint32_t id) {
    const pid_t program = program_of(id);
    long long written = -1;
    auto since = std::chrono::steady_clock::now();
    return spin_until(
        [&] {
          // Once the budget is spent, the reader waits until no more than half of it is held.
          const auto& budget = *states_.pty().sessions.lock().value()->at(id)->output;
          const bool spent = budget.held() > budget.limit() / 2;
          const long long now_written = written_by(program);
          if (!spent || now_written != written) {
            written = now_written;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= 500ms && blocked_in_write(program);
        },
        60s);
  }

  // Opens the two windows of a test: "main", whose web process the test stops, and "other",
  // which has a web process of its own and goes on.
  void open_two() {
    const auto before = vemro::testing::web_processes_of(getpid());
    a_ = open("main");
    ASSERT_NE(a_, nullptr);
    const auto with_a = vemro::testing::web_processes_of(getpid());
    b_ = open("other");
    ASSERT_NE(b_, nullptr);
    for (pid_t p : with_a)
      if (std::find(before.begin(), before.end(), p) == before.end()) a_processes_.push_back(p);
    ASSERT_FALSE(a_processes_.empty());
    ASSERT_GT(vemro::testing::web_processes_of(getpid()).size(), with_a.size()) << "the windows share a web process";
  }
  // Stops the web process of "main", as a hung page would be.
  void stop_main_page() {
    for (pid_t p : a_processes_) {
      ASSERT_EQ(::kill(p, SIGSTOP), 0);
      stopped_.push_back(p);
    }
  }
  // Opens both windows and runs `command` as a terminal of "main"; once the page has taken a
  // first megabyte of it, stops that page and waits until the program is held up. Gives the
  // terminal's id; `base_kb_` is what this process took just before the stop.
  uint32_t flood_then_stop(const std::string& command) {
    open_two();
    if (::testing::Test::HasFatalFailure()) return 0;
    program("flood.sh", command);
    const uint32_t id = spawn(a_);
    EXPECT_NE(id, 0u);
    if (id == 0 || !spin_until([&] { return term(a_, id)["bytes"].get<long>() > (1 << 20); }, 60s)) return 0;
    base_kb_ = rss_kb();
    stop_main_page();
    if (::testing::Test::HasFatalFailure() || !held_up(id)) return 0;
    return id;
  }
  void continue_stopped() {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    stopped_.clear();
  }

  // Keeps the main loop running for `span` while the page is stopped: the program may write
  // only what still fits where output waits for a stopped page (the budget, the page's line
  // and one batch, the kernel's buffers: a page just stopped, or a send to the other window,
  // can still move some of it onto the line), must wait in its write at the end, and this
  // process must stay within kGrowthBoundKb of `base_kb`. Returns the largest growth seen.
  long hold_still(pid_t program, long base_kb, std::chrono::milliseconds span) {
    const long long written = written_by(program);
    long most = 0;
    auto until = std::chrono::steady_clock::now() + span;
    spin_until(
        [&] {
          most = std::max(most, rss_kb() - base_kb);
          EXPECT_LE(written_by(program) - written, kHeldSlackBytes);
          return std::chrono::steady_clock::now() >= until || ::testing::Test::HasFailure();
        },
        span + 10s);
    EXPECT_TRUE(spin_until([&] { return blocked_in_write(program); }, 10s));
    EXPECT_LE(most, kGrowthBoundKb) << "the process grew by " << most << " kB while the page was stopped";
    return most;
  }

  struct Loaded : ShellObserver {
    std::set<std::string> labels;
    void page_loaded(const std::string& label, const std::string&) override { labels.insert(label); }
  } loaded_;
  manifest::AppManifest manifest_;
  command::AppStates states_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<command::CommandContext> ctx_;
  std::string dir_, saved_shell_;
  Window* a_ = nullptr;
  Window* b_ = nullptr;
  long base_kb_ = 0;
  std::vector<pid_t> a_processes_, stopped_;
};
INSTANTIATE_TEST_SUITE_P(Transports, TerminalWindow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Line" : "WebKit"; });

TEST_P(TerminalWindow, AStoppedPageHoldsTheProgramInItsWriteAndGetsEveryLineOnceItReadsAgain) {
  const uint32_t id = flood_then_stop("seq 1 1000000000");
  ASSERT_NE(id, 0u);
  Window *a = a_, *b = b_;
  const pid_t counter = program_of(id);
  const long base = base_kb_;
  const long long written = written_by(counter);
  long most = hold_still(counter, base, 3s);

  // Meanwhile the other window is served: its calls are answered, and a terminal of its own
  // runs and ends, although the stopped page listens to its output too.
  program("sh.sh", "/bin/sh");
  EXPECT_EQ(js(b, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 1});"), Json({{"x", 1}}));
  Json other = js(b, R"(
    const api = window.__VEMRO_IPC__;
    const id = await api.invoke('pty_spawn', { cols: 80, rows: 24 });
    await api.invoke('pty_write', { id, data: 'echo h""i\n' });
    for (let i = 0; i < 2000 && !term(id).text.includes('hi\r\n'); ++i) await new Promise(r => setTimeout(r, 10));
    await api.invoke('pty_kill', { id });
    for (let i = 0; i < 2000 && !term(id).exited; ++i) await new Promise(r => setTimeout(r, 10));
    return { id, hi: term(id).text.includes('hi\r\n'), exited: term(id).exited };)");
  EXPECT_EQ(other["hi"], true);
  EXPECT_EQ(other["exited"], true);
  most = std::max(most, hold_still(counter, base, 1s));
  EXPECT_LE(written_by(counter) - written, kHeldSlackBytes);

  // The page reads again: the numbers go on from where they stopped, none missing.
  continue_stopped();
  const long lines_before = term(a, id)["next"].get<long>();
  ASSERT_TRUE(spin_until([&] { return term(a, id)["next"].get<long>() > lines_before + 1000000; }, 60s));
  EXPECT_GT(written_by(counter), written);
  Json t = term(a, id);
  EXPECT_EQ(t["bad"], "");
  EXPECT_FALSE(t["exited"].get<bool>());
  EXPECT_EQ(js(a, "await window.__VEMRO_IPC__.invoke('pty_kill', { id: " + std::to_string(id) + " }); return true;"),
            true);
  ASSERT_TRUE(spin_until([&] { return term(a, id)["exited"].get<bool>(); }));
  EXPECT_EQ(term(a, id)["bad"], "");
  std::printf("[ growth ] at most %ld kB while the page was stopped\n", most);
}

TEST_P(TerminalWindow, AProgramWaitingForAStoppedPageIsKilledFromAnotherWindow) {
  const uint32_t id = flood_then_stop("yes");
  ASSERT_NE(id, 0u);
  Window *a = a_, *b = b_;
  const pid_t yes = program_of(id);
  const long base = base_kb_;
  hold_still(yes, base, 1s);

  // The kill is answered while the page is still stopped; the program is gone, and the other
  // window hears that the terminal's output has ended.
  EXPECT_EQ(js(b, "await window.__VEMRO_IPC__.invoke('pty_kill', { id: " + std::to_string(id) +
                      " }); for (let i = 0; i < 2000 && !term(" + std::to_string(id) +
                      ").exited; ++i) await new Promise(r => setTimeout(r, 10)); return term(" +
                      std::to_string(id) + ").exited;"),
            true);
  EXPECT_EQ(::kill(yes, 0), -1);
  EXPECT_LE(rss_kb() - base, kGrowthBoundKb);

  continue_stopped();
  ASSERT_TRUE(spin_until([&] { return term(a, id)["exited"].get<bool>(); }, 60s));
  Json t = term(a, id);
  EXPECT_GT(t["bytes"].get<long>(), 1 << 20);
}

}  // namespace
}  // namespace vemro::shell
