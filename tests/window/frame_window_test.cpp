// Process-level window tests: the real executable and the test host (the same `run`) under a
// private Xvfb, closed the way a window manager closes windows, signalled, and launched a second
// time from another folder.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "window_support.hpp"

namespace vemro::testing {
namespace {

const char* kMainTitle = "Vemro - AI Workbench for Computational Materials";

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("vemro-frame-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    // A home of the test's own: its log file and web data start empty.
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Child start(const std::string& exe, std::vector<std::string> args, const fs::path& cwd, const std::string& name,
              const std::vector<std::string>& unset = {}) {
    args.insert(args.begin(), exe);
    return Child::spawn(args, cwd, dir_ / (name + ".out"), dir_ / (name + ".err"), unset);
  }
  Child start_host(std::vector<std::string> args, const fs::path& cwd, const std::string& name = "host") {
    args.insert(args.begin(), "--test-trace=" + trace().string());
    return start(VEMRO_TEST_HOST, std::move(args), cwd, name);
  }

  fs::path trace() const { return dir_ / "trace.txt"; }
  std::vector<std::string> lines() const { return read_lines(trace()); }
  bool has_line(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds t = 30s) const {
    return wait_until([&] { return has_line(line); }, t);
  }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  fs::path log_file() const { return dir_ / "home/.local/share/org.vemro.workbench/logs/Vemro.log"; }
  // The fake sidecars' process ids and their descendants', from the "sidecar PID WORKER SETSID
  // DAEMON" lines: four for each sidecar.
  std::vector<pid_t> sidecar_processes() const {
    std::vector<pid_t> out;
    for (const auto& l : with_prefix("sidecar ")) {
      std::istringstream in(l.substr(8));
      for (pid_t p = 0; in >> p;) out.push_back(p);
    }
    return out;
  }
  // Ended (a zombie left to a parent that is not this test counts as ended).
  static bool gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] == 'Z';
  }
  std::string err(const std::string& name = "host") const { return read_file(dir_ / (name + ".err")); }

  // Positions of the messages in the log text, in the order given; fails when one is missing.
  static void expect_in_order(const std::string& log, const std::vector<std::string>& messages) {
    size_t at = 0;
    for (const auto& m : messages) {
      size_t p = log.find(m, at);
      ASSERT_NE(p, std::string::npos) << "missing or out of order: " << m << "\nin:\n" << log;
      at = p + m.size();
    }
  }

  fs::path dir_;
};

const std::vector<std::string> kSteps = {"step stop back end",    "step stop agent bridge", "step close project database",
                                         "step cancel workflows", "step kill terminals",    "step flush log",
                                         "step exit"};

TEST_F(Frame, DestroyingMainShutsDownInOrderWhileAnotherWindowIsOpen) {
  Child host = start_host({"--test-fake-sidecars", "--test-window=terminal-2", "--test-window=structure-1"}, dir_);
  ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
  ASSERT_TRUE(wait_line("loaded terminal-2 vemro://localhost/index.html"));
  ASSERT_TRUE(wait_line("loaded structure-1 vemro://localhost/index.html"));
  auto sidecars = with_prefix("sidecar ");
  ASSERT_EQ(sidecars.size(), 2u);

  // Closing another window changes nothing.
  ASSERT_TRUE(wm_close(VEMRO_WINDOW_SUPPORT_DIR, "Vemro test structure-1"));
  ASSERT_TRUE(wait_line("window structure-1 destroyed"));
  EXPECT_TRUE(host.running());
  EXPECT_TRUE(with_prefix("step ").empty());

  // Closing "main" ends the process with status 0 while terminal-2 is still open.
  ASSERT_TRUE(wm_close(VEMRO_WINDOW_SUPPORT_DIR, kMainTitle));
  auto status = host.wait();
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  EXPECT_EQ(*status, 0) << err();
  EXPECT_TRUE(has_line("window main close-requested"));
  EXPECT_TRUE(has_line("window main destroyed"));
  EXPECT_FALSE(has_line("window terminal-2 destroyed"));
  EXPECT_EQ(with_prefix("step "), kSteps);
  expect_in_order(err(), {"[Vemro] Desktop app started", "[Vemro] Stopping backend server (spawned by us)...",
                          "[Vemro] Stopping agent bridge (spawned by us)...",
                          "[WorkflowEngine] Cancelling workflow wf-test on shutdown"});
  // The log file was flushed before the exit.
  expect_in_order(read_file(log_file()),
                  {"[Vemro] Stopping backend server (spawned by us)...",
                   "[WorkflowEngine] Cancelling workflow wf-test on shutdown"});
  // The fake sidecars and their workers are gone.
  for (pid_t p : sidecar_processes()) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(Frame, TerminatingSignalsRunTheSameShutDown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    fs::remove(trace());
    Child host = start_host({"--test-fake-sidecars"}, dir_);
    ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
    host.signal(sig);
    auto status = host.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << err();
    EXPECT_EQ(with_prefix("step "), kSteps);
    // The sidecars and the workers they forked are gone with the process.
    auto pids = sidecar_processes();
    ASSERT_EQ(pids.size(), 8u);
    for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
  }
}

// The sidecars' descendants go too, also those that left the group and the session (a setsid job,
// a daemon that forked twice).
TEST_F(Frame, AKilledApplicationTakesItsSidecarsAndTheirWorkersAlong) {
  Child host = start_host({"--test-fake-sidecars"}, dir_);
  ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
  auto pids = sidecar_processes();
  ASSERT_EQ(pids.size(), 8u);
  for (pid_t p : pids) ASSERT_FALSE(gone(p)) << p;
  host.signal(SIGKILL);
  auto status = host.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, -SIGKILL);
  EXPECT_TRUE(with_prefix("step ").empty());
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return gone(p); })) << p;
}

TEST_F(Frame, ProcessExitFromThePageRunsTheShutDownFirst) {
  Child host = start_host({"--test-fake-sidecars", "--test-window=terminal-2",
                           "--test-page-call=main@plugin:process|exit@{\"code\":7}"},
                          dir_);
  auto status = host.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the process did not end\n" << read_file(trace());
  EXPECT_EQ(*status, 7) << err();
  EXPECT_TRUE(has_line("invoke main plugin:process|exit"));
  EXPECT_EQ(with_prefix("step "), kSteps);
  expect_in_order(err(), {"[Vemro] Stopping backend server (spawned by us)...",
                          "[Vemro] Stopping agent bridge (spawned by us)...",
                          "[WorkflowEngine] Cancelling workflow wf-test on shutdown"});
  auto sidecars = sidecar_processes();
  ASSERT_EQ(sidecars.size(), 8u);
  for (pid_t p : sidecars) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(Frame, RestartFromThePageBringsTheApplicationBack) {
  // The restarted process is a child of the old one; when the old one ends it becomes ours.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Child host = start_host({"--test-fake-sidecars", "--test-once=" + (dir_ / "once").string(),
                           "--test-page-call=main@plugin:process|restart@{}"},
                          dir_);
  auto status = host.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the old process did not end\n" << read_file(trace());
  EXPECT_EQ(*status, 0) << err();
  // The old process shut down in order (its sidecars stopped) before the new one came up.
  auto first_sidecars = sidecar_processes();
  ASSERT_GE(first_sidecars.size(), 8u);
  first_sidecars.resize(8);
  for (pid_t p : first_sidecars) EXPECT_TRUE(gone(p)) << p;
  ASSERT_TRUE(wait_until([&] { return with_prefix("loaded main").size() == 2; }, 60s)) << read_file(trace());
  auto pids = with_prefix("pid ");
  ASSERT_EQ(pids.size(), 2u);
  pid_t restarted = std::stoi(pids[1].substr(4));
  EXPECT_NE(restarted, host.pid());
  auto lines = this->lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("step exit"), at(pids[1]));
  EXPECT_EQ(with_prefix("step ").size(), kSteps.size());

  // The new process holds the single instance: a second launch hands its file over to it.
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "after.cif") << "x";
  Child second = start(VEMRO_EXE, {"after.cif"}, other, "second", {"DISPLAY", "WAYLAND_DISPLAY"});
  auto st = second.wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << err("second");
  EXPECT_TRUE(wait_line("present main")) << read_file(trace());
  EXPECT_TRUE(wait_line("reply get_opened_files ok [\"" + (other / "after.cif").string() + "\"]")) << read_file(trace());

  kill(restarted, SIGTERM);
  int wst = 0;
  bool ended = wait_until([&] { return waitpid(restarted, &wst, WNOHANG) == restarted; }, 30s);
  if (!ended) kill(restarted, SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  EXPECT_EQ(with_prefix("step exit").size(), 2u);
}

TEST_F(Frame, SecondLaunchHandsOverFilesAndPresentsMain) {
  fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  for (const auto& d : {a, b, c, b / "folder"}) fs::create_directories(d);
  std::ofstream(a / "first.cif") << "1";
  std::ofstream(a / "x.cif") << "wrong one";
  std::ofstream(b / "x.cif") << "right one";
  std::ofstream(b / "only-b.cif") << "2";
  std::ofstream(c / "abs.cif") << "3";

  Child host = start_host({"first.cif"}, a);
  ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
  // The page takes the first launch's files, exactly as given.
  ASSERT_TRUE(wait_line("reply get_opened_files ok [\"first.cif\"]")) << read_file(trace());

  // The second launch: the real executable, from another folder, without a display.
  Child second = start(VEMRO_EXE, {"x.cif", "only-b.cif", (c / "abs.cif").string(), "missing.cif", "folder"}, b,
                       "second", {"DISPLAY", "WAYLAND_DISPLAY"});
  auto st = second.wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << err("second");
  EXPECT_EQ(err("second"), "");

  std::string expected = "[\"" + (b / "x.cif").string() + "\",\"" + (b / "only-b.cif").string() + "\",\"" +
                         (c / "abs.cif").string() + "\"]";
  ASSERT_TRUE(wait_line("reply get_opened_files ok " + expected)) << read_file(trace());
  EXPECT_TRUE(wait_line("present main"));
  EXPECT_NE(err().find("[Vemro] File association opened (argv): [\"" + (b / "x.cif").string() + "\", \"" +
                       (b / "only-b.cif").string() + "\", \"" + (c / "abs.cif").string() + "\"]"),
            std::string::npos)
      << err();

  // A second launch without files still presents the window.
  Child third = start(VEMRO_EXE, {}, b, "third", {"DISPLAY"});
  st = third.wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  ASSERT_TRUE(wait_until([&] { return with_prefix("present main").size() == 2; }));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(Frame, APageWhoseWebProcessDiesIsLoadedAgainAndGetsTheQueuedFiles) {
  Child host = start_host({}, dir_);
  ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
  ASSERT_TRUE(wait_line("reply get_opened_files ok []")) << read_file(trace());
  auto pids = web_processes_of(host.pid());
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) kill(p, SIGKILL);
  ASSERT_TRUE(wait_line("web-process-ended main crashed")) << read_file(trace());
  // A second launch hands a file over while the page is gone or loading again.
  std::ofstream(dir_ / "late.cif") << "x";
  Child second = start(VEMRO_EXE, {"late.cif"}, dir_, "second", {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(second.wait(15s), 0) << err("second");
  ASSERT_TRUE(wait_until([&] { return with_prefix("loaded main").size() == 2; }, 60s)) << read_file(trace());
  EXPECT_TRUE(wait_line("reply get_opened_files ok [\"" + (dir_ / "late.cif").string() + "\"]", 60s))
      << read_file(trace());
  EXPECT_NE(read_file(log_file()).find("[Vemro] The web process of window main crashed — reloading the page"),
            std::string::npos);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// The soft and hard limits of open files of a process, from /proc.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  for (const std::string& l : read_lines("/proc/" + std::to_string(pid) + "/limits")) {
    if (l.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(l.substr(std::strlen("Max open files")));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(Frame, RealExecutableStartsLogsAndStops) {
  std::ofstream(dir_ / "opened.cif") << "x";
  // Started with a desktop's soft limit of open files, it raises its own to the hard limit.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit started = files;
  started.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);
  Child app = start(VEMRO_EXE, {"opened.cif", "--not-a-file"}, dir_, "app");
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string hard = std::to_string(files.rlim_max);
  EXPECT_TRUE(wait_until([&] { return open_files_limits(app.pid()) == std::pair{hard, hard}; }))
      << open_files_limits(app.pid()).first;
  fs::path log = log_file();
  ASSERT_TRUE(wait_until([&] {
    return read_file(log).find("[Vemro] WebGL and hardware acceleration enabled for WebKitGTK") != std::string::npos;
  })) << err("app");
  expect_in_order(read_file(log), {"[INFO] [Vemro] File association opened (argv): [\"opened.cif\"]",
                                   "[INFO] [Vemro] Desktop app started",
                                   "[INFO] [Vemro] Media permissions auto-granted for WebKitGTK",
                                   "[INFO] [Vemro] WebGL and hardware acceleration enabled for WebKitGTK"});
  EXPECT_EQ(read_file(log).find("no openable file"), std::string::npos);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

// The parent of a process, from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 1));
  char state = 0;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// The programs the application starts get the limit of open files it was started with, not the
// one it raised for itself: the sidecars, their guards and a terminal's shell.
TEST_F(Frame, StartedProgramsGetTheLimitTheApplicationWasStartedWith) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit started = files;
  started.rlim_cur = std::min<rlim_t>(files.rlim_max / 2, 1024);
  const std::string soft = std::to_string(started.rlim_cur), hard = std::to_string(files.rlim_max);
  fs::path shell = dir_ / "shell.sh";
  std::ofstream(shell) << "#!/bin/sh\nulimit -n > '" << (dir_ / "shell-limit").string() << ".new'\nmv '"
                       << (dir_ / "shell-limit").string() << ".new' '" << (dir_ / "shell-limit").string()
                       << "'\nexec /bin/sleep 300\n";
  fs::permissions(shell, fs::perms::owner_all);
  // A terminal runs $SHELL.
  const char* old_shell = getenv("SHELL");
  const std::string saved_shell = old_shell ? old_shell : "";
  setenv("SHELL", shell.c_str(), 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);
  Child host = start_host({"--test-fake-sidecars", "--test-page-call=main@pty_spawn@{\"cols\":80,\"rows\":24}"}, dir_);
  setrlimit(RLIMIT_NOFILE, &files);
  if (old_shell)
    setenv("SHELL", saved_shell.c_str(), 1);
  else
    unsetenv("SHELL");
  ASSERT_TRUE(wait_line("loaded main vemro://localhost/index.html")) << err();
  ASSERT_TRUE(wait_until([&] { return with_prefix("sidecar ").size() == 2; })) << err();
  EXPECT_TRUE(wait_until([&] { return open_files_limits(host.pid()) == std::pair{hard, hard}; }))
      << open_files_limits(host.pid()).first;
  for (const auto& line : with_prefix("sidecar ")) {
    pid_t sidecar = std::stoi(line.substr(8));
    pid_t guard = parent_of(sidecar);
    EXPECT_EQ(open_files_limits(sidecar), (std::pair{soft, hard})) << line;
    EXPECT_EQ(open_files_limits(guard), (std::pair{soft, hard})) << line;
    EXPECT_EQ(read_file("/proc/" + std::to_string(guard) + "/comm"), "vemro-guard\n");
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "shell-limit"); })) << err();
  EXPECT_EQ(read_file(dir_ / "shell-limit"), soft + "\n");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(Frame, NoDisplayIsAStartUpFailure) {
  Child app = start(VEMRO_EXE, {}, dir_, "app", {"DISPLAY", "WAYLAND_DISPLAY"});
  auto st = app.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_NE(err("app").find("error while building the application: cannot open display"), std::string::npos)
      << err("app");
}

}  // namespace
}  // namespace vemro::testing
