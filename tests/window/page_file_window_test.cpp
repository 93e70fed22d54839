// Large files and many calls through a real page under Xvfb, as a user's page makes them: whole
// files past the bound are refused before anything is read and within it are served; a text
// read of zero bytes stops at the bound; a list of bytes as long as the default bound allows is
// taken by the page; a long list with a last element that is no byte fails there; a write
// of 100 MB arrives exactly; writes to FIFOs that another program holds never keep the other
// file calls waiting; a reload or a crashed web process gives back every handle of the old
// page; a reply is answered at once while thirty terminals flood the page; and a page that is
// busy holds back the large replies still to be made instead of the memory filling up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/file_json.hpp"
#include "pattern_files.hpp"
#include "plugin_window_fixture.hpp"
#include "pty/pty_state.hpp"

namespace vemro::shell {
namespace {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::holds_pattern;
using vemro::testing::kPagePatternByte;
using vemro::testing::spin_until;
using window_fixture::PluginWindow;

namespace fs = std::filesystem;

// Pages here move hundreds of megabytes: a call may take the page a few minutes on a busy
// machine.
constexpr auto kLongCall = std::chrono::minutes(8);
// A reply answered at once, bounded generously: well under a second as a rule, and up to about
// two on a machine loaded five times over (the page itself then takes that long over the output
// it has in hand); a reply queued behind thirty terminals' output (4 MiB each) took three and a
// half seconds and more even on a quiet one, and a call behind a held FIFO is never answered.
constexpr double kAtOnceMs = 3000;

// The text files here: lowercase letters in turn.
char letter_at(uint64_t i) { return static_cast<char>('a' + i % 26); }
void write_pattern(const std::string& path, uint64_t size, bool text) {
  ASSERT_TRUE(vemro::testing::write_pattern_file(path, size, text ? letter_at : nullptr)) << path;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class PageFiles : public PluginWindow {
 protected:
  void SetUp() override {
    PluginWindow::SetUp();
    dir_ = std::string(getenv("HOME")) + "/files";
    fs::create_directories(dir_);
    unsetenv("VEMRO_PAGE_FILE_LIMIT_MB");
  }
  void TearDown() override {
    unsetenv("VEMRO_PAGE_FILE_LIMIT_MB");
    states_.pty().kill_all();
    PluginWindow::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Json long_js(Window* w, const std::string& body) {
    auto r = call_js(w->view, std::string(window_fixture::kPrelude) + body, kLongCall);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Json();
  }
  static std::string q(const std::string& s) { return to_json_text(Json(s)); }
  std::string dir_;
};

std::string limit_text(const std::string& what, uint64_t size, uint64_t limit) {
  return what + " is " + std::to_string(size) + " bytes, more than the limit of " + std::to_string(limit) +
         " bytes for a whole file through the page (VEMRO_PAGE_FILE_LIMIT_MB)";
}

// The default bound, in bytes.
constexpr uint64_t kDefaultLimit = fileio::kWholeFileLimitDefaultMb * 1000000;

// The start of the error of a read given up at the bound.
std::string passed_bound(uint64_t limit) {
  return "the reply would be more than the limit of " + std::to_string(limit) +
         " bytes for a whole file through the page (VEMRO_PAGE_FILE_LIMIT_MB) after ";
}

TEST_F(PageFiles, WholeFilesPastTheBoundAreRefusedAndWithinItServed) {
  const std::string huge = dir_ + "/huge.bin", text = dir_ + "/text.txt", bytes = dir_ + "/bytes.bin";
  {
    std::ofstream(huge).close();
    fs::resize_file(huge, 1000000000);  // sparse: nothing of it is ever read
  }
  write_pattern(text, 30000000, true);
  write_pattern(bytes, 3000000, false);
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  Json got = long_js(main, R"(
    const out = {};
    for (const cmd of ['plugin:fs|read_file', 'plugin:fs|read_text_file', 'db_read_file'])
      out[cmd] = await r(I.invoke(cmd, { path: )" + q(huge) + R"( }));
    const t = await I.invoke('plugin:fs|read_text_file', { path: )" + q(text) + R"( });
    out.text = [t.length, t.slice(0, 3), t.slice(-3)];
    const d = await I.invoke('db_read_file', { path: )" + q(text) + R"( });
    out.db = [d.content.length, d.content.slice(-3), d.name];
    const b = await I.invoke('plugin:fs|read_file', { path: )" + q(bytes) + R"( });
    const byte = )" + kPagePatternByte + R"(;
    out.bytes = b.length;
    out.bad = b.findIndex((v, i) => v !== byte(i));
    return out;)");
  const std::string past = limit_text("the file", 1000000000, kDefaultLimit);
  EXPECT_EQ(got["plugin:fs|read_file"],
            err("read " + huge + ": the file is 1000000000 bytes, a list of at least 1999999999 characters, " +
                fileio::whole_file_limit_phrase(kDefaultLimit)));
  EXPECT_EQ(got["plugin:fs|read_text_file"], err("read " + huge + ": " + past));
  EXPECT_EQ(got["db_read_file"], err("read file: " + past));
  std::string last(3, ' ');
  for (int k = 0; k < 3; ++k) last[static_cast<size_t>(k)] = static_cast<char>('a' + (30000000 - 3 + k) % 26);
  EXPECT_EQ(got["text"], Json::array({30000000, "abc", last}));
  EXPECT_EQ(got["db"], Json::array({30000000, last, "text.txt"}));
  EXPECT_EQ(got["bytes"], 3000000);
  EXPECT_EQ(got["bad"], -1);

  // The bound is the setting's.
  setenv("VEMRO_PAGE_FILE_LIMIT_MB", "10", 1);
  Json lowered = js(main, "return await r(I.invoke('plugin:fs|read_text_file', { path: " + q(text) + " }));");
  EXPECT_EQ(lowered, err("read " + text + ": " + limit_text("the file", 30000000, 10000000)));
}

// A file of zero bytes within the bound read as text takes six characters a byte: its read is
// given up at the bound with the setting named, instead of the process filling its memory, and
// the next calls are answered.
TEST_F(PageFiles, ATextReadOfZeroBytesNearTheBoundStopsThereAndTheProcessLives) {
  const std::string zeros = dir_ + "/zeros.bin";
  {
    std::ofstream(zeros).close();
    fs::resize_file(zeros, kDefaultLimit - 1000);  // sparse: the disk holds nothing of it
  }
  std::ofstream(dir_ + "/plain.txt") << "plain";
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  const int loaded = rec_.loaded["main"];
  Json got = long_js(main, R"(
    const out = {};
    for (const cmd of ['plugin:fs|read_text_file', 'db_read_file'])
      out[cmd] = await r(I.invoke(cmd, { path: )" + q(zeros) + R"( }));
    out.plain = await I.invoke('plugin:fs|read_text_file', { path: )" + q(dir_ + "/plain.txt") + R"( });
    return out;)");
  for (const char* cmd : {"plugin:fs|read_text_file", "db_read_file"}) {
    SCOPED_TRACE(cmd);
    const std::string prefix = (std::string(cmd) == "db_read_file" ? "read file: " : "read " + zeros + ": ") +
                               passed_bound(kDefaultLimit);
    ASSERT_TRUE(got[cmd].contains("err")) << got[cmd].dump().substr(0, 200);
    EXPECT_EQ(got[cmd]["err"].get<std::string>().substr(0, prefix.size()), prefix);
  }
  EXPECT_EQ(got["plain"], "plain");
  EXPECT_EQ(rec_.loaded["main"], loaded);
}

// A list of bytes as long as the default bound allows is answered, and the page takes it
// without its web process ending; one byte more is refused with the setting named.
TEST_F(PageFiles, AReadFileAtTheDefaultBoundIsAnsweredAndTheWebProcessLives) {
  const uint64_t n = vemro::testing::pattern_bytes_within(kDefaultLimit);
  const std::string at = dir_ + "/at.bin", past = dir_ + "/past.bin";
  ASSERT_TRUE(vemro::testing::write_pattern_file(at, n));
  ASSERT_TRUE(vemro::testing::write_pattern_file(past, n + 1));
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  const auto processes = vemro::testing::web_processes_of(getpid());
  const int loaded = rec_.loaded["main"];
  Json got = long_js(main, R"(
    const byte = )" + std::string(kPagePatternByte) + R"(;
    let b = await I.invoke('plugin:fs|read_file', { path: )" + q(at) + R"( });
    const out = { length: b.length, bad: b.findIndex((v, i) => v !== byte(i)) };
    b = null;
    out.past = await r(I.invoke('plugin:fs|read_file', { path: )" + q(past) + R"( }));
    return out;)");
  EXPECT_EQ(got["length"], n);
  EXPECT_EQ(got["bad"], -1);
  ASSERT_TRUE(got["past"].contains("err")) << got["past"].dump().substr(0, 200);
  const std::string prefix = "read " + past + ": " + passed_bound(kDefaultLimit);
  EXPECT_EQ(got["past"]["err"].get<std::string>().substr(0, prefix.size()), prefix);
  EXPECT_EQ(rec_.loaded["main"], loaded);
  EXPECT_EQ(vemro::testing::web_processes_of(getpid()), processes);
}

// A long list whose last element is no byte is answered with that element's error, and nothing
// is written; a list past the bound gets the limit's error whatever comes after it.
TEST_F(PageFiles, ALongListThatStopsBeingBytesIsAnsweredWithItsElementsError) {
  const std::string file = dir_ + "/never.bin";
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  Json got = long_js(main, R"(
    const n = 20000000, byte = )" + std::string(kPagePatternByte) + R"(;
    const a = new Array(n);
    for (let i = 0; i < n; ++i) a[i] = byte(i);
    a[n - 1] = 256;
    const out = {};
    out.bad = await r(I.invoke('plugin:fs|write_file', { path: )" + q(file) + R"(, data: a }));
    a.length = 5000000;
    a.push('x');
    window.past = a;
    return out;)");
  EXPECT_EQ(got["bad"], err("invalid args `data` for command `write_file`: element 19999999 of the list (counting from "
                            "0) is 256, not a byte (a whole number from 0 to 255)"));
  EXPECT_FALSE(fs::exists(file));
  setenv("VEMRO_PAGE_FILE_LIMIT_MB", "5", 1);
  EXPECT_EQ(long_js(main, "return await r(I.invoke('plugin:fs|write_file', { path: " + q(file) +
                              ", data: window.past }));"),
            err("invalid args `data` for command `write_file`: " +
                limit_text("the list of bytes", 5000001, 5000000)));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PageFiles, AHundredMegabyteWriteIsWrittenExactlyAndOnePastTheBoundChangesNothing) {
  const std::string file = dir_ + "/written.bin";
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  Json made = long_js(main, "const n = 100000000, byte = " + std::string(kPagePatternByte) +
                                "; window.data = new Array(n); for (let i = 0; i < n; ++i) window.data[i] = byte(i); "
                                "return n;");
  ASSERT_EQ(made, 100000000);
  EXPECT_EQ(long_js(main, "return await r(I.invoke('plugin:fs|write_file', { path: " + q(file) + ", data: window.data }));"),
            ok(nullptr));
  EXPECT_TRUE(holds_pattern(file, 100000000));

  setenv("VEMRO_PAGE_FILE_LIMIT_MB", "50", 1);
  EXPECT_EQ(long_js(main, "return await r(I.invoke('plugin:fs|write_file', { path: " + q(file) +
                              ", data: window.data.slice(7) }));"),
            err("invalid args `data` for command `write_file`: " +
                              limit_text("the list of bytes", 99999993, 50000000)));
  EXPECT_TRUE(holds_pattern(file, 100000000));  // the old file is whole
  // Short lists still arrive as they are.
  EXPECT_EQ(js(main, "return await r(I.invoke('plugin:fs|write_file', { path: " + q(file) + ", data: [0, 255, 7] }));"),
            ok(nullptr));
  EXPECT_EQ(vemro::testing::read_file(file), std::string("\0\xff\x07", 3));
}

TEST_F(PageFiles, WritesToFifosThatAnotherProgramHoldsNeverKeepTheOtherCallsWaiting) {
  std::string fifos;
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir_ + "/fifo" + std::to_string(i);
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    fifos += " " + std::to_string(3 + i) + "<>'" + f + "'";
  }
  std::ofstream(dir_ + "/plain.txt") << "plain";
  // Another program holds every FIFO open and reads nothing.
  auto holder = vemro::testing::Child::spawn({"/bin/sh", "-c", "exec" + fifos + "; exec sleep 600"}, dir_,
                                             dir_ + "/holder.out", dir_ + "/holder.err");
  ASSERT_TRUE(vemro::testing::wait_until([&] {
    return vemro::testing::read_file("/proc/" + std::to_string(holder.pid()) + "/comm") == "sleep\n";
  }));
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  Json got = js(main, R"(
    const D = )" + q(dir_) + R"(, big = 'x'.repeat(65537);  // more than a pipe holds
    const writes = [];
    for (let i = 0; i < 4; ++i) writes.push(r(I.invoke('plugin:fs|write_file', { path: D + '/fifo' + i, data: [1, 2, 3] })));
    for (let i = 0; i < 100; ++i)
      writes.push(r(I.invoke('plugin:fs|write_text_file', { path: D + '/fifo' + (i % 4), data: big })));
    const t0 = performance.now();
    const exists = await I.invoke('plugin:fs|exists', { path: D + '/plain.txt' });
    const read = await I.invoke('plugin:fs|read_text_file', { path: D + '/plain.txt' });
    const ms = performance.now() - t0;
    return { exists, read, ms, writes: (await Promise.all(writes)).map((w) => w.err) };)");
  EXPECT_EQ(got["exists"], true);
  EXPECT_EQ(got["read"], "plain");
  // At once (a call waiting behind a held FIFO would never be answered).
  EXPECT_LT(got["ms"].get<double>(), kAtOnceMs) << got["ms"];
  ASSERT_EQ(got["writes"].size(), 104u);
  for (size_t i = 0; i < got["writes"].size(); ++i)
    EXPECT_EQ(got["writes"][i], "write " + dir_ + "/fifo" + std::to_string(i < 4 ? i : (i - 4) % 4) + ": not a regular file");
}

TEST_F(PageFiles, AReloadOrACrashedPageGivesBackEveryHandle) {
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string file = dir_ + "/lines.txt";
  std::ofstream(file) << "one\ntwo\n";
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  const std::string make_handles = R"(
    const rids = [];
    for (let i = 0; i < 1000; ++i) rids.push(await I.invoke('plugin:fs|read_text_file_lines', { path: )" + q(file) + R"( }));
    rids.push(await I.invoke('plugin:fs|open', { path: )" + q(file) + R"(, write: true }));
    window.ch = I.openChannel(() => {});
    rids.push(await I.invoke('plugin:event|listen', { event: 'x', handler: { __channel: window.ch } }));
    return rids.length;)";
  for (const char* end : {"reload", "crash"}) {
    SCOPED_TRACE(end);
    const size_t before = open_descriptors();
    EXPECT_EQ(js(main, make_handles), 1002);
    EXPECT_GE(open_descriptors(), before + 1001);
    EXPECT_EQ(host_->resources().size(), 1001u);
    EXPECT_EQ(main->listeners.size(), 1u);
    const int loaded = rec_.loaded["main"];
    if (std::string(end) == "reload") {
      (void)call_js(main->view, "location.reload(); return 0;");
    } else {
      auto processes = vemro::testing::web_processes_of(getpid());
      ASSERT_FALSE(processes.empty());
      for (pid_t p : processes) ::kill(p, SIGKILL);
    }
    ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] > loaded; }));
    EXPECT_TRUE(spin_until([&] { return open_descriptors() <= before + 8; }, 20s))
        << open_descriptors() << " descriptors open, " << before << " before";
    EXPECT_EQ(host_->resources().size(), 0u);
    EXPECT_TRUE(main->listeners.empty());
  }
}

TEST_F(PageFiles, RepliesAreAnsweredAtOnceWhileThirtyTerminalsFloodThePage) {
  const std::string yes = dir_ + "/yes.sh";
  std::ofstream(yes) << "#!/bin/sh\nexec yes\n";
  ::chmod(yes.c_str(), 0755);
  const char* saved = std::getenv("SHELL");
  const std::string saved_shell = saved ? saved : "";
  setenv("SHELL", yes.c_str(), 1);
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  Json got = js(main, R"(
    window.got = 0;
    await I.listen('pty-output', (e) => { window.got += atob(e.payload.data).length; });
    window.ids = await Promise.all(Array.from({ length: 30 }, () => I.invoke('pty_spawn', { cols: 80, rows: 24 })));
    while (window.got < (64 << 20)) await new Promise((ok) => setTimeout(ok, 50));
    const ms = [];
    for (let i = 0; i < 5; ++i) {
      const t0 = performance.now();
      await r(I.invoke('db_get_current'));
      await I.invoke('plugin:app|version');
      ms.push(performance.now() - t0);
    }
    const t0 = performance.now();
    await Promise.all(window.ids.map((id) => I.invoke('pty_kill', { id })));
    ms.push(performance.now() - t0);
    return { ms, flooded: window.got };)");
  if (saved_shell.empty())
    unsetenv("SHELL");
  else
    setenv("SHELL", saved_shell.c_str(), 1);
  ASSERT_EQ(got["ms"].size(), 6u) << got;
  for (const auto& ms : got["ms"]) EXPECT_LT(ms.get<double>(), kAtOnceMs) << got["ms"];
  EXPECT_GE(got["flooded"].get<double>(), double(64 << 20));
}

TEST_F(PageFiles, ABusyPageHoldsBackTheLargeRepliesStillToBeMade) {
  for (int i = 0; i < 4; ++i) write_pattern(dir_ + "/t" + std::to_string(i), 40000000, true);
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  // The page asks for four files, then keeps its thread busy for a while: it reads nothing of
  // what comes meanwhile, as a page busy drawing would.
  struct Done {
    bool done = false;
    std::string json;
  };
  auto* done = new Done;  // leaked if the page never answers
  const std::string body = std::string(window_fixture::kPrelude) + R"(
    const D = )" + q(dir_) + R"(;
    const reads = [0, 1, 2, 3].map((i) => I.invoke('plugin:fs|read_text_file', { path: D + '/t' + i }));
    for (const end = performance.now() + 15000; performance.now() < end;) {}
    return (await Promise.all(reads)).map((t) => t.length);)";
  webkit_web_view_call_async_javascript_function(
      main->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* d = static_cast<Done*>(p);
        GError* e = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e)) {
          char* j = jsc_value_to_json(v, 0);
          d->json = j ? j : "";
          g_free(j);
          g_object_unref(v);
        }
        if (e) {
          d->json = e->message;
          g_error_free(e);
        }
        d->done = true;
      },
      done);
  // The first reply waits for the page; the three others are not made meanwhile (their files
  // are not read) since they would not fit beside it.
  EXPECT_TRUE(spin_until([&] { return shell_->replies_waiting_for_room() == 3 || done->done; }, 60s));
  EXPECT_FALSE(done->done);
  EXPECT_EQ(shell_->replies_waiting_for_room(), 3u);
  ASSERT_TRUE(spin_until([&] { return done->done; }, kLongCall));
  EXPECT_EQ(done->json, "[40000000,40000000,40000000,40000000]");
  EXPECT_EQ(shell_->replies_waiting_for_room(), 0u);
  delete done;
}

}  // namespace
}  // namespace vemro::shell
