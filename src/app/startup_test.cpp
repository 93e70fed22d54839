/*
 * Tests the start-up code's handling of file arguments, second-launch paths, the shut-down
 * sequence and the setup steps. Tests that touch the disk run inside a TempCwd, so relative
 * arguments resolve against files the test has just made. Events records what a one-thread
 * HeadlessHost emits, and LogCapture collects log lines at a chosen level. Tests that register
 * hooks or steps reset the start-up registry before and after, so that no registration leaks into
 * another test.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command/headless_host.hpp"
#include "app/opened_files.hpp"
#include "core/log.hpp"
#include "workflow_engine/engine_state.hpp"

namespace vemro::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder that becomes the working folder for the test's duration.
class TempCwd {
 public:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. The old folder
  // is saved before the change so that the destructor can return to it.
  TempCwd() {
    char tmpl[] = "/tmp/vemro-startup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  // The old folder is restored before the removal, so the process never sits in a deleted folder.
  // The error_code overload keeps a failed removal from throwing in a destructor.
  ~TempCwd() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // Writes one byte, so the path exists as a regular file.
  void file(const fs::path& p) { std::ofstream(dir_ / p) << "x"; }

 private:
  fs::path dir_, old_;
};

// The destructor sets the level back to Info, whatever it was before the capture began.
struct LogCapture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  explicit LogCapture(log::Level level) {
    log::set_max_level(level);
    log::add_sink(sink);
  }
  ~LogCapture() {
    log::remove_sink(sink);
    log::set_max_level(log::Level::Info);
  }
};

struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  // `seen` is declared before `host`, so it is built first and destroyed last. The host's
  // destructor joins the pool while `seen` is still alive.
  command::HeadlessHost host{[this](std::string_view e, const std::string& p) { seen.emplace_back(std::string(e), p); }, 1};
};

// Copies the opened-files list under its lock and ignores poison, so a poisoned list can still be
// read (it reads empty in the poison test).
std::vector<std::string> queued(command::AppStates& s) { return *s.opened().paths.lock_ignoring_poison(); }

// Checks which arguments are queued. Folders, missing paths, options and empty strings are
// skipped, and only a Debug line listing all of argv is logged. Duplicates are kept in order. A
// link to a file is kept under the link's name, while links to folders and dangling links are
// skipped. Absolute paths and "./a.cif" are queued exactly as given, without normalising.
TEST(BufferFileArgs, TableOfThePartsCases) {
  TempCwd cwd;
  cwd.file("a.cif");
  cwd.file("b.txt");
  fs::create_directory(cwd.dir() / "folder");
  fs::create_symlink(cwd.dir() / "a.cif", cwd.dir() / "link-to-file");
  fs::create_symlink(cwd.dir() / "folder", cwd.dir() / "link-to-folder");
  fs::create_symlink(cwd.dir() / "gone", cwd.dir() / "dangling");
  std::string abs_b = (cwd.dir() / "b.txt").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> queued;
    std::vector<std::string> lines;  // at level Debug
  } cases[] = {
      {"no arguments", {}, {}, {}},
      {"folders, missing paths and options",
       {"folder", "missing.cif", "--flag", ""},
       {},
       {R"([Vemro] file-association: no openable file in argv: ["folder", "missing.cif", "--flag", ""])"}},
      {"duplicates stay in order",
       {"a.cif", "b.txt", "a.cif"},
       {"a.cif", "b.txt", "a.cif"},
       {R"([Vemro] File association opened (argv): ["a.cif", "b.txt", "a.cif"])"}},
      {"links to files count, links to folders and dangling links do not",
       {"link-to-file", "link-to-folder", "dangling"},
       {"link-to-file"},
       {R"([Vemro] File association opened (argv): ["link-to-file"])"}},
      {"absolute paths as given, mixed with others",
       {abs_b, "folder", "./a.cif"},
       {abs_b, "./a.cif"},
       {"[Vemro] File association opened (argv): [\"" + abs_b + "\", \"./a.cif\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command::AppStates states;
    Events ev;
    // Built after `ev`, so the capture ends before the host is destroyed.
    LogCapture cap(log::Level::Debug);
    buffer_file_args(&ev.host, states, c.args);
    EXPECT_EQ(queued(states), c.queued);
    EXPECT_EQ(cap.sink->messages(), c.lines);
    // A call emits at most one "file-opened" event with payload "null", however many paths it
    // queues. The duplicates case queues three paths and emits one event.
    size_t expected_events = c.queued.empty() ? 0 : 1;
    ASSERT_EQ(ev.seen.size(), expected_events);
    if (expected_events) {
      EXPECT_EQ(ev.seen[0].first, "file-opened");
      EXPECT_EQ(ev.seen[0].second, "null");
    }
  }
}

// At Info the "no openable file" line is filtered out. Nothing queued means no event.
TEST(BufferFileArgs, DebugLineIsSuppressedAtInfo) {
  TempCwd cwd;
  command::AppStates states;
  Events ev;
  LogCapture cap(log::Level::Info);
  buffer_file_args(&ev.host, states, {"missing", "--x"});
  EXPECT_TRUE(cap.sink->messages().empty());
  EXPECT_TRUE(ev.seen.empty());
}

// A poisoned list takes no paths, yet the Info line is still logged and the event is still
// emitted.
TEST(BufferFileArgs, PoisonedListStillLogsAndAnnounces) {
  TempCwd cwd;
  cwd.file("a.cif");
  command::AppStates states;
  states.opened().paths.poison();
  Events ev;
  LogCapture cap(log::Level::Info);
  buffer_file_args(&ev.host, states, {"a.cif"});
  EXPECT_TRUE(queued(states).empty());
  EXPECT_TRUE(cap.sink->contains(R"([Vemro] File association opened (argv): ["a.cif"])"));
  EXPECT_EQ(ev.seen.size(), 1u);
}

// A second call appends after the first batch rather than replacing it, and each call emits its
// own event.
TEST(BufferFileArgs, TwoBatchesArriveInOrder) {
  TempCwd cwd;
  cwd.file("a.cif");
  cwd.file("b.cif");
  command::AppStates states;
  Events ev;
  buffer_file_args(&ev.host, states, {"a.cif"});
  buffer_file_args(&ev.host, states, {"b.cif", "a.cif"});
  EXPECT_EQ(queued(states), (std::vector<std::string>{"a.cif", "b.cif", "a.cif"}));
  EXPECT_EQ(ev.seen.size(), 2u);
}

// argv[0] is dropped. Each relative path is joined to the second launch's folder, and absolute
// paths and empty strings pass through. A trailing slash on the folder is not doubled, and "/"
// with "./x.cif" gives "/./x.cif" unnormalised. An empty or relative folder leaves the paths as
// given.
TEST(SecondLaunch, RelativePathsJoinTheSecondLaunchsFolder) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> out;
  } cases[] = {
      {{"/usr/bin/vemro"}, "/home/u", {}},
      {{}, "/home/u", {}},
      {{"vemro", "x.cif", "/abs/y.cif", "sub/z.cif", ""}, "/home/u", {"/home/u/x.cif", "/abs/y.cif", "/home/u/sub/z.cif", ""}},
      {{"vemro", "x.cif"}, "/home/u/", {"/home/u/x.cif"}},
      {{"vemro", "./x.cif"}, "/", {"/./x.cif"}},
      {{"vemro", "x.cif", "/abs"}, "", {"x.cif", "/abs"}},
      {{"vemro", "x.cif"}, "relative/dir", {"x.cif"}},
  };
  for (const auto& c : cases) EXPECT_EQ(second_launch_file_args(c.argv, c.cwd), c.out) << c.cwd;
}

// "x.cif" resolves in `other`, not in the running process's folder. "only-here.cif" does not exist
// in `other`, so it is dropped, and the absolute path is kept. One event covers both queued paths.
TEST(SecondLaunch, RelativeFileFromAnotherFolderOpensTheRightFile) {
  TempCwd cwd;  // the running process's folder
  cwd.file("x.cif");
  cwd.file("only-here.cif");
  fs::path other = cwd.dir() / "other";
  fs::create_directory(other);
  std::ofstream(other / "x.cif") << "y";
  command::AppStates states;
  Events ev;
  on_second_instance_files(&ev.host, states, {"/usr/bin/vemro", "x.cif", "only-here.cif", (cwd.dir() / "x.cif").string()},
                           other.string());
  EXPECT_EQ(queued(states), (std::vector<std::string>{(other / "x.cif").string(), (cwd.dir() / "x.cif").string()}));
  EXPECT_EQ(ev.seen.size(), 1u);
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { reset_startup_registry_for_tests(); }
  void TearDown() override { reset_startup_registry_for_tests(); }
};

TEST_F(Shutdown, HooksThenWorkflowsThenTerminalsThenLog) {
  command::AppStates states;
  std::vector<std::string> steps;
  std::stop_source run;
  // Puts wf-1 in the engine's running map. Copies of a stop_source share one stop state, so `run`
  // can see the cancellation.
  states.engine().running()->lock().value()->emplace("wf-1", run);
  // The observer reports each hook's name before the hook runs. A throwing hook is logged and the
  // next hook still runs. The built-in steps (cancel workflows, kill terminals, flush log) come
  // after all hooks.
  register_shutdown_hook("stop back end", [&](command::AppStates&) { steps.push_back("hook: back end"); });
  register_shutdown_hook("failing hook", [&](command::AppStates&) { throw std::runtime_error("boom"); });
  register_shutdown_hook("stop agent bridge", [&](command::AppStates&) { steps.push_back("hook: agent"); });
  set_shutdown_observer([&](std::string_view s) { steps.emplace_back(s); });
  LogCapture cap(log::Level::Info);
  EXPECT_TRUE(run_shutdown_sequence(states));
  EXPECT_EQ(steps, (std::vector<std::string>{"stop back end", "hook: back end", "failing hook", "stop agent bridge",
                                             "hook: agent", "cancel workflows", "kill terminals", "flush log"}));
  EXPECT_TRUE(run.stop_requested());
  EXPECT_TRUE(cap.sink->contains("[WorkflowEngine] Cancelling workflow wf-1 on shutdown"));
  EXPECT_TRUE(cap.sink->contains("[Vemro] shut-down step failing hook failed: boom"));
  // Only one sequence runs.
  steps.clear();
  // Only the first call runs the sequence. Later calls return false and run nothing.
  EXPECT_FALSE(run_shutdown_sequence(states));
  EXPECT_TRUE(steps.empty());
}

// A hook that calls shutdown_and_exit while the sequence is running on the same thread gets
// control back instead of a process exit. The hook therefore runs once and the sequence completes.
TEST_F(Shutdown, ReentrantCallReturnsOnTheSameThread) {
  command::AppStates states;
  int calls = 0;
  register_shutdown_hook("re-enter", [&](command::AppStates& s) {
    ++calls;
    shutdown_and_exit(s, 3);  // returns: the sequence is already running here
  });
  EXPECT_TRUE(run_shutdown_sequence(states));
  EXPECT_EQ(calls, 1);
}

// EXPECT_EXIT runs the block in a child process, so the exit ends only the child. Its status must
// be exactly the code that was passed in.
TEST_F(Shutdown, ExitsWithTheGivenStatus) {
  EXPECT_EXIT(
      {
        command::AppStates states;
        shutdown_and_exit(states, 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        command::AppStates states;
        shutdown_and_exit(states, 7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Steps run in registration order, and a throwing step does not stop the steps after it. NoWindows
// answers as if no window exists. The test is not in the fixture, so it resets the registry
// itself.
TEST(SetupSteps, RunInOrderAndSurviveFailures) {
  reset_startup_registry_for_tests();
  struct NoWindows : WindowScripts {
    bool has_window(std::string_view) override { return false; }
    Result<void, std::string> evaluate_script(std::string_view, std::string) override { return Err("no window"); }
    Result<void, std::string> add_document_start_script(std::string_view, std::string) override {
      return Err("no window");
    }
  } windows;
  std::vector<int> order;
  register_setup_step("one", [&](command::AppHandle&, command::AppStates&, WindowScripts&) { order.push_back(1); });
  register_setup_step("bad", [&](command::AppHandle&, command::AppStates&, WindowScripts&) { throw std::runtime_error("x"); });
  register_setup_step("two", [&](command::AppHandle&, command::AppStates&, WindowScripts&) { order.push_back(2); });
  command::AppStates states;
  Events ev;
  run_setup_steps(ev.host, states, windows);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  reset_startup_registry_for_tests();
}

}  // namespace
}  // namespace vemro::app
