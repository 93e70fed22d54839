#include "pty/pty.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "command/headless_host.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_test_support.hpp"
#include "holding_host.hpp"
#include "patience.hpp"

namespace vemro::pty {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = vemro::test::patience(20s);

// Every event the host emits, with each terminal's output decoded as it arrives.
struct Recorder {
  struct Chunk {
    std::string raw;  // the payload text
    std::string bytes;
  };
  std::mutex m;
  std::condition_variable cv;
  std::map<uint32_t, std::vector<Chunk>> chunks;
  std::map<uint32_t, std::string> output;
  std::map<uint32_t, int> exits;
  std::vector<std::string> exit_payloads;

  void on(std::string_view event, const std::string& payload) {
    Json v = parse_json(payload).value();
    uint32_t id = v["id"].get<uint32_t>();
    std::lock_guard lk(m);
    if (event == "pty-output") {
      std::string bytes = b64::decode(v["data"].get<std::string>()).value();
      output[id] += bytes;
      chunks[id].push_back(Chunk{payload, std::move(bytes)});
    } else if (event == "pty-exit") {
      ++exits[id];
      exit_payloads.push_back(payload);
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kWait, [&] { return pred(); });
  }
  bool wait_output(uint32_t id, std::string_view needle) {
    return wait([&] { return output[id].find(needle) != std::string::npos; });
  }
  bool wait_exit(uint32_t id) {
    return wait([&] { return exits[id] > 0; });
  }
  std::string out(uint32_t id) {
    std::lock_guard lk(m);
    return output[id];
  }
};

// The outcome of a write or a kill, waited for.
struct Outcome {
  std::shared_ptr<std::promise<Result<void, std::string>>> p = std::make_shared<std::promise<Result<void, std::string>>>();
  std::future<Result<void, std::string>> f = p->get_future();
  Done done() {
    return [p = p](Result<void, std::string> r) { p->set_value(std::move(r)); };
  }
  bool ready(std::chrono::milliseconds t = 0ms) { return f.wait_for(t) == std::future_status::ready; }
  Result<void, std::string> get() {
    EXPECT_TRUE(ready(kWait));
    return f.get();
  }
};

// For conditions no event announces (log lines, thread states): checked every millisecond.
template <class P>
bool eventually(P pred) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// What the kernel says of a process: its state and the system call it is in (for messages).
std::string state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat"), sc("/proc/" + std::to_string(pid) + "/syscall");
  std::string s, c;
  std::getline(stat, s);
  std::getline(sc, c);
  return s.substr(0, 80) + " | syscall " + c.substr(0, 40);
}

// The process is asleep inside a write(2): as a program whose terminal is not read.
bool blocked_in_write(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] != 'S') return false;
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr;
  sc >> nr;
  return nr == std::to_string(SYS_write);
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    home = root + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // A quiet login shell: a plain prompt and nothing from the user's own profile.
    write_file(home + "/.bash_profile", "PS1='$ '\nunset PROMPT_COMMAND\n");
    for (const char* k : {"HOME", "SHELL", "TERM", "COLORTERM"})
      if (const char* v = std::getenv(k)) saved_env[k] = v;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("TERM", "dumb", 1);
    ::setenv("COLORTERM", "none", 1);
    capture = std::make_shared<log::CaptureSink>();
    log::add_sink(capture);
    host = std::make_unique<vemro::testing::HoldingHost>(
        [this](std::string_view e, const std::string& p) { events.on(e, p); });
    state = std::make_unique<PtyState>(options());
  }
  void TearDown() override {
    host->release();
    state->kill_all();
    // Reader threads emit through the host: it must outlive them.
    for (uint32_t id : spawned) EXPECT_TRUE(events.wait_exit(id)) << "no pty-exit for " << id;
    state.reset();
    host.reset();
    log::remove_sink(capture);
    for (const char* k : {"HOME", "SHELL", "TERM", "COLORTERM"}) {
      if (saved_env.count(k))
        ::setenv(k, saved_env[k].c_str(), 1);
      else
        ::unsetenv(k);
    }
  }

  static PtyOptions options() {
    PtyOptions o;
    o.kill_check_interval = 10ms;
    return o;
  }
  static void write_file(const std::string& p, const std::string& content, mode_t mode = 0644) {
    dbtest::write_file(p, content);
    ::chmod(p.c_str(), mode);
  }
  // A program to run as the terminal's shell.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = root + "/" + name;
    write_file(p, "#!/bin/sh\n" + body, 0755);
    return p;
  }

  uint32_t spawn(uint16_t cols = 80, uint16_t rows = 24, std::optional<std::string> cwd = std::nullopt,
                 PtyState* st = nullptr) {
    auto r = pty_spawn(st ? *st : *state, *host, cols, rows, cwd, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return 0;
    spawned.push_back(r.value());
    return r.value();
  }
  Result<void, std::string> write(uint32_t id, std::string data) {
    Outcome o;
    pty_write(*state, id, std::move(data), o.done());
    return o.get();
  }
  Result<void, std::string> kill(uint32_t id) {
    Outcome o;
    pty_kill(*state, id, o.done());
    return o.get();
  }
  pid_t shell_of(uint32_t id) { return state->sessions.lock().value()->at(id)->child; }
  // Runs a command line in terminal `id` and returns the output seen up to its end marker, or,
  // with `prompt`, up to the next prompt ("$ ") after it.
  std::string run(uint32_t id, const std::string& line, bool prompt = false) {
    const std::string marker = "END" + std::to_string(++markers) + "\r\n";
    // The shell prints the marker with the digits joined, the echoed line shows them apart.
    EXPECT_TRUE(write(id, line + "; echo 'EN''D'" + std::to_string(markers) + "\n").ok());
    EXPECT_TRUE(events.wait([&] {
      const std::string& out = events.output[id];
      const size_t at = out.find(marker);
      return at != std::string::npos && (!prompt || out.find("$ ", at) != std::string::npos);
    })) << "no " << marker << (prompt ? " and prompt" : "") << " in: " << text::debug_quote(events.out(id), 100000);
    return events.out(id);
  }

  dbtest::TempDir tmp;
  std::string root, home;
  std::map<std::string, std::string> saved_env;
  std::shared_ptr<log::CaptureSink> capture;
  Recorder events;
  std::unique_ptr<vemro::testing::HoldingHost> host;
  std::unique_ptr<PtyState> state;
  std::vector<uint32_t> spawned;
  int markers = 0;
};

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& c : cases)
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out);
}

TEST_F(PtyTest, SizesSeenByTheShell) {
  struct Case {
    uint16_t cols, rows;
    const char* size;
  } cases[] = {{0, 0, "24 80"}, {0, 40, "40 80"}, {100, 0, "24 100"}};
  std::vector<uint32_t> ids;
  for (const auto& c : cases) {
    uint32_t id = spawn(c.cols, c.rows);
    ids.push_back(id);
    EXPECT_NE(run(id, "stty size").find(c.size), std::string::npos) << c.size;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(capture->contains("[PTY 1] Session spawned (80x24)"));
  EXPECT_TRUE(capture->contains("[PTY 2] Session spawned (80x40)"));

  // A resize takes the values as given, 0 included. Each waits for bash's prompt: readline, as
  // it starts reading a line (before its prompt), reads the size and writes it back, which undoes
  // a resize that comes in between (seen 5 times in 480 runs beside a busy machine).
  run(1, "true", true);
  ASSERT_TRUE(pty_resize(*state, 1, 120, 50).ok());
  EXPECT_NE(run(1, "stty size", true).find("50 120"), std::string::npos);
  ASSERT_TRUE(pty_resize(*state, 1, 0, 0).ok());
  const std::string out = run(1, "stty size");
  EXPECT_NE(out.find("0 0\r\n"), std::string::npos) << text::debug_quote(out, 100000);
}

TEST_F(PtyTest, ProgramEnvironmentAndFolder) {
  const std::string work = root + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  // A folder that does not exist starts the shell at home; an existing one is used.
  uint32_t missing = spawn(80, 24, root + "/no/such/folder");
  std::string out = run(missing, "echo \"P=$(pwd) T=$TERM C=$COLORTERM\"");
  EXPECT_NE(out.find("P=" + home + " T=xterm-256color C=truecolor"), std::string::npos) << out;
  uint32_t in_work = spawn(80, 24, work);
  EXPECT_NE(run(in_work, "echo \"P=$(pwd)\"").find("P=" + work), std::string::npos);

  // Without SHELL: /bin/bash as a login shell, with SHELL taken from the account entry.
  ::unsetenv("SHELL");
  uint32_t bash = spawn();
  out = run(bash, "shopt -q login_shell && echo \"LOGIN=$0 S=${SHELL:+set}\"");
  EXPECT_NE(out.find("LOGIN=/bin/bash S=set"), std::string::npos) << out;

  // Another SHELL gets "-l" too; output written just before the shell ends still arrives.
  ::setenv("SHELL", script("args.sh", "echo \"args:$*\"\n").c_str(), 1);
  uint32_t other = spawn();
  ASSERT_TRUE(events.wait_exit(other));
  EXPECT_EQ(events.out(other), "args:-l\r\n");
}

// Every common shell starts as a login shell: each reads its login profile and says so. dash
// knows no "--login": given it, it stopped at once.
TEST_F(PtyTest, CommonShellsStartAsLoginShells) {
  write_file(home + "/.profile", "PROFILE=read\n");
  write_file(home + "/.zprofile", "PROFILE=read\n");
  struct Case {
    const char* shell;
    const char* probe;  // prints LOGIN=yes in a login shell
  } cases[] = {
      {"/bin/bash", "shopt -q login_shell && echo LOGIN=yes"},
      {"/bin/dash", "test \"$PROFILE\" = read && echo LOGIN=yes"},
      {"/bin/sh", "test \"$PROFILE\" = read && echo LOGIN=yes"},
      {"/usr/bin/zsh", "[[ -o login ]] && test \"$PROFILE\" = read && echo LOGIN=yes"},
      {"/usr/bin/fish", "status is-login; and echo LOGIN=yes"},
  };
  for (const auto& c : cases) {
    if (::access(c.shell, X_OK) != 0) {
      std::printf("(%s is not installed here: not tried)\n", c.shell);
      continue;
    }
    SCOPED_TRACE(c.shell);
    ::setenv("SHELL", c.shell, 1);
    uint32_t id = spawn();
    std::string out = run(id, c.probe);
    EXPECT_NE(out.find("LOGIN=yes\r\n"), std::string::npos) << out;
    std::lock_guard lk(events.m);
    EXPECT_EQ(events.exits[id], 0) << "the shell ended";
  }
}

// A killed terminal ends for the page once its shell is gone, although a job that ignores the
// hang-up still holds the terminal; the job carries on.
TEST_F(PtyTest, KillEndsTheOutputWhileAJobIgnoringTheHangUpRuns) {
  uint32_t id = spawn();
  std::string out = run(id, "(trap '' HUP; exec sleep 30) & echo \"JOB=$!=\"");
  const size_t at = out.rfind("JOB=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t job = std::stoi(out.substr(at + 4));
  ASSERT_GT(job, 1);
  ASSERT_TRUE(kill(id).ok());
  EXPECT_TRUE(events.wait_exit(id));
  {
    std::lock_guard lk(events.m);
    EXPECT_EQ(events.exits[id], 1);
  }
  EXPECT_TRUE(eventually([&] { return capture->contains("[PTY " + std::to_string(id) + "] Reader thread exited"); }));
  EXPECT_EQ(::kill(job, 0), 0) << "the job ended with the terminal";
  ::kill(job, SIGKILL);
}

TEST_F(PtyTest, LargeOutputArrivesInBoundedChunksThenOneExit) {
  std::string payload;
  for (int i = 0; payload.size() < 20000; ++i) payload += (i % 7 == 0) ? std::string("\xc3\xa9") : std::string(1, char('a' + i % 26));
  payload.resize(20000);
  write_file(root + "/payload", payload);
  ::setenv("SHELL", script("cat.sh", "cat '" + root + "/payload'\n").c_str(), 1);
  uint32_t id = spawn();
  ASSERT_TRUE(events.wait_exit(id));
  // The exit event is the reader's last act before this line: nothing can follow it.
  ASSERT_TRUE(eventually([&] { return capture->contains("[PTY " + std::to_string(id) + "] Reader thread exited"); }));
  {
    std::lock_guard lk(events.m);
    EXPECT_EQ(events.output[id], payload);
    EXPECT_GT(events.chunks[id].size(), 1u);
    for (const auto& c : events.chunks[id]) {
      EXPECT_LE(c.bytes.size(), kReadChunk);
      EXPECT_EQ(c.raw.rfind("{\"id\":" + std::to_string(id) + ",\"data\":\"", 0), 0u) << c.raw;
    }
    EXPECT_EQ(events.exits[id], 1);
    EXPECT_EQ(events.exit_payloads.back(), "{\"id\":" + std::to_string(id) + ",\"success\":true}");
  }
  // The entry stays until killed; the second kill finds nothing.
  EXPECT_TRUE(kill(id).ok());
  EXPECT_TRUE(capture->contains("[PTY " + std::to_string(id) + "] Session killed"));
  EXPECT_EQ(kill(id).error(), "PTY session " + std::to_string(id) + " not found");
  EXPECT_TRUE(no_children_left());
}

TEST_F(PtyTest, KillEndsAShellThatIgnoresTheHangUp) {
  uint32_t id = spawn();
  run(id, "trap '' HUP");
  Outcome o;
  pty_kill(*state, id, o.done());
  ASSERT_TRUE(o.get().ok());
  EXPECT_TRUE(events.wait_exit(id));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(write(id, "x").error(), "PTY session " + std::to_string(id) + " not found");
}

TEST_F(PtyTest, KillAllEndsEveryTerminal) {
  state->kill_all();
  EXPECT_FALSE(capture->contains("[PTY] Killing session 1 on shutdown"));
  for (int i = 0; i < 3; ++i) run(spawn(), "true");
  state->kill_all();
  for (uint32_t id : {1u, 2u, 3u}) {
    EXPECT_TRUE(capture->contains("[PTY] Killing session " + std::to_string(id) + " on shutdown"));
    EXPECT_TRUE(events.wait_exit(id));
  }
  EXPECT_TRUE(state->sessions.lock().value()->empty());
  EXPECT_TRUE(no_children_left());
}

TEST_F(PtyTest, ABlockedWriterHoldsUpOnlyItsOwnTerminal) {
  uint32_t stuck = spawn();
  // The shell becomes a program that never reads its input; once READY shows, the shell has
  // read its last line.
  ASSERT_TRUE(write(stuck, "stty raw -echo; echo 'RE''ADY'; exec sleep 1000\n").ok());
  ASSERT_TRUE(events.wait_output(stuck, "READY"));
  Outcome big;
  pty_write(*state, stuck, std::string(1 << 20, 'x'), big.done());

  uint32_t other = spawn();
  EXPECT_NE(run(other, "echo alive").find("alive"), std::string::npos);
  EXPECT_TRUE(pty_resize(*state, stuck, 90, 30).ok());
  EXPECT_TRUE(kill(other).ok());
  EXPECT_TRUE(events.wait_exit(other));
  EXPECT_FALSE(big.ready()) << "the 1 MiB write should still wait for a reader";

  // Killing the stuck terminal ends its write too.
  EXPECT_TRUE(kill(stuck).ok());
  EXPECT_EQ(big.get().error(), "Write failed: Input/output error (os error 5)");
  EXPECT_TRUE(events.wait_exit(stuck));
}

// A page that stops taking the output: the reader stops reading once the budget is held, the
// program waits in its write, and the output goes on from there, in order, once the page takes
// it again.
TEST_F(PtyTest, AProgramOutrunningThePageWaitsInItsWriteAndLosesNothing) {
  constexpr size_t kLimit = 256 << 10;
  constexpr int kLines = 1000000;  // about 7.9 MB on the terminal
  state->options.output_limit = kLimit;
  ::setenv("SHELL", script("seq.sh", "exec seq 1 " + std::to_string(kLines) + "\n").c_str(), 1);
  host->hold();
  const uint32_t id = spawn();
  const pid_t program = shell_of(id);
  // (A program also waits for a moment whenever it fills the terminal's buffer.)
  ASSERT_TRUE(eventually([&] { return host->held_bytes() >= kLimit && blocked_in_write(program); }))
      << state_of(program);
  // It stays there, and the reader takes nothing more: what waits is the budget and the one
  // read that passed it.
  const size_t held = host->held_bytes();
  EXPECT_LE(held, kLimit + (kReadChunk + 2) / 3 * 4 + 64);
  for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(host->held_bytes(), held);
    std::this_thread::sleep_for(1ms);
  }
  // (The kernel may wake it meanwhile to look for room.)
  EXPECT_TRUE(eventually([&] { return blocked_in_write(program); })) << state_of(program);
  EXPECT_EQ(events.out(id), "");

  host->release();
  ASSERT_TRUE(events.wait_exit(id));
  std::string expected;
  expected.reserve(8 << 20);
  for (int i = 1; i <= kLines; ++i) expected.append(std::to_string(i)).append("\r\n");
  const std::string out = events.out(id);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the output differs from byte " << std::distance(
      out.begin(), std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first);
  EXPECT_TRUE(kill(id).ok());
}

TEST_F(PtyTest, KillEndsATerminalWhoseProgramWaitsForThePage) {
  state->options.output_limit = 64 << 10;
  ::setenv("SHELL", script("yes.sh", "exec yes\n").c_str(), 1);
  host->hold();
  const uint32_t id = spawn();
  const pid_t program = shell_of(id);
  ASSERT_TRUE(eventually([&] { return host->held_bytes() >= (64u << 10) && blocked_in_write(program); }))
      << state_of(program);
  EXPECT_LE(host->held_bytes(), (64u << 10) + (kReadChunk + 2) / 3 * 4 + 64);  // the reader waits
  ASSERT_TRUE(kill(id).ok());
  EXPECT_TRUE(no_children_left());
  // The reader ended the output although the page took none of it; the exit waits last.
  ASSERT_TRUE(eventually([&] { return capture->contains("[PTY " + std::to_string(id) + "] Reader thread exited"); }));
  EXPECT_EQ(host->last_held_event(), "pty-exit");
  host->release();
  EXPECT_TRUE(events.wait_exit(id));
  EXPECT_NE(events.out(id).find("y\r\ny\r\n"), std::string::npos);
}

TEST_F(PtyTest, AWriteWaitingOnATerminalThatEndsFails) {
  uint32_t id = spawn();
  // The last program on the terminal reads one buffer of input and ends.
  ASSERT_TRUE(write(id, "stty raw -echo; echo 'RE''ADY'; exec head -c 1 >/dev/null\n").ok());
  ASSERT_TRUE(events.wait_output(id, "READY"));
  auto big = write(id, std::string(1 << 20, 'y'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Write failed: Input/output error (os error 5)");
  EXPECT_TRUE(events.wait_exit(id));
  // The entry stays until killed.
  EXPECT_TRUE(kill(id).ok());
}

TEST_F(PtyTest, InterruptedReadsDoNotEndTheOutput) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ::sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  uint32_t id = spawn();
  run(id, "true");
  // Find the reader thread by its name and interrupt its blocked read.
  const std::string name = "pty-reader-" + std::to_string(id);
  pid_t tid = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      if (std::getline(comm, n) && n == name) tid = std::atoi(e->d_name);
    }
    ::closedir(d);
  }
  ASSERT_NE(tid, 0);
  // Signal it only while it waits inside a system call, so that the wait is what gets interrupted.
  auto blocked = [&] {
    std::ifstream sc("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    sc >> first;
    return !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) && first != "-1";
  };
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return blocked() || ::access(task.c_str(), F_OK) != 0; }));
    ASSERT_EQ(::access(task.c_str(), F_OK), 0) << "the reader thread ended";
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1), 0);
  }
  EXPECT_NE(run(id, "echo still").find("still"), std::string::npos);
  {
    std::lock_guard lk(events.m);
    EXPECT_EQ(events.exits[id], 0);
  }
  state->kill_all();
  EXPECT_TRUE(events.wait_exit(id));
  ::sigaction(SIGUSR1, &old, nullptr);
}

int fail_reader_threads(std::function<void()> body, const std::string& name) {
  if (name.rfind("pty-reader-", 0) == 0) return EAGAIN;
  return start_detached_thread(std::move(body), name);
}

int fail_writer_threads(std::function<void()> body, const std::string& name) {
  if (name.rfind("pty-writer-", 0) == 0) return EAGAIN;
  return start_detached_thread(std::move(body), name);
}

TEST_F(PtyTest, FailuresUseTheIdAndLeaveNoShellBehind) {
  ::setenv("SHELL", (root + "/no-such-shell").c_str(), 1);
  EXPECT_EQ(pty_spawn(*state, *host, 80, 24, std::nullopt, std::nullopt).error(),
            "Failed to spawn shell: No such file or directory (os error 2)");
  ::setenv("SHELL", "/bin/bash", 1);

  PtyOptions o = options();
  o.start_thread = fail_reader_threads;
  state->options = o;
  EXPECT_EQ(pty_spawn(*state, *host, 80, 24, std::nullopt, std::nullopt).error(),
            "Failed to spawn reader thread: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(state->sessions.lock().value()->empty());
  EXPECT_TRUE(no_children_left());
  state->options = options();
  EXPECT_EQ(spawn(), 3u);

  for (auto r : {write(99, "x"), pty_resize(*state, 99, 80, 24), kill(99)})
    EXPECT_EQ(r.error(), "PTY session 99 not found");
  EXPECT_TRUE(write(3, "").ok());

  // A write that no thread can be started for says so; nothing of it reaches the terminal.
  o.start_thread = fail_writer_threads;
  state->options = o;
  EXPECT_EQ(write(3, "echo 'WRIT''TEN'\n").error(),
            "could not start the write: Resource temporarily unavailable (os error 11)");
  state->options = options();
  EXPECT_NE(run(3, "true").find("END"), std::string::npos);
  EXPECT_EQ(events.out(3).find("WRITTEN"), std::string::npos);

  // A poisoned registry refuses everything, and the shell just started does not outlive it.
  PtyState poisoned(options());
  poisoned.sessions.poison();
  EXPECT_EQ(pty_spawn(poisoned, *host, 80, 24, std::nullopt, std::nullopt).error(), kPoisonedLockText);
  Outcome w, k;
  pty_write(poisoned, 1, "x", w.done());
  pty_kill(poisoned, 1, k.done());
  EXPECT_EQ(w.get().error(), kPoisonedLockText);
  EXPECT_EQ(k.get().error(), kPoisonedLockText);
  EXPECT_EQ(pty_resize(poisoned, 1, 80, 24).error(), kPoisonedLockText);
  poisoned.kill_all();
  EXPECT_FALSE(capture->contains("[PTY] Killing session 1 on shutdown"));
  state->kill_all();
  ASSERT_TRUE(events.wait_exit(3));
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vemro::pty
