// Starting programs: what a started program gets (standard descriptors, session, folder,
// environment, signals, the limit of open files) and how a start that cannot be made fails.
#include "process/start_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process/open_files_limit.hpp"
#include "process_test_support.hpp"

namespace vemro::process {
namespace {

namespace fs = std::filesystem;
using proctest::read_file;

class StartProgram : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return scripts_.script(name, body, mode);
  }
  // Waits for the program and gives its exit code (-1 when a signal ended it).
  static int wait_exit(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  proctest::ScriptFolder scripts_{"vemro-start"};
  const fs::path& dir_ = scripts_.dir();
};

TEST_F(StartProgram, StreamsSessionFolderEnvironmentAndSignals) {
  std::ofstream(dir_ / "input") << "first line\n";
  std::optional<proctest::Clutter> clutter(std::in_place);
  const int stray = clutter->stray;
  ASSERT_GE(stray, 150);

  ProgramStart start;
  start.argv = {script("report.sh",
                       "read -r line; echo \"in=$line\"\n"
                       "echo \"cwd=$PWD env=$ONLY\"\n"
                       "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked || echo closed\n" +
                       proctest::signal_mask_lines("=") +
                       "read -r stat < /proc/$$/stat; set -- ${stat##*\\)}; echo \"session=$4 pid=$$\"\n"
                       "echo to-err >&2\n")};
  start.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  start.in = StdStream::open((dir_ / "input").string());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  start.out = StdStream::of(out[1]);
  start.err = StdStream::like_in();
  start.dir = dir_.string();
  start.new_session = true;
  auto pid = start_program(start);
  close(out[1]);
  clutter.reset();
  ASSERT_TRUE(pid.ok()) << pid.error().error;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(wait_exit(pid.value()), 0);
  std::vector<std::string> lines;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl - i));
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "in=first line");
  EXPECT_EQ(lines[1], "cwd=" + fs::canonical(dir_).string() + " env=this");
  EXPECT_EQ(lines[2], "closed");
  EXPECT_EQ(lines[3], "SigBlk:=0000000000000000");
  // No standard signal is ignored (the C library keeps its own real-time signals ignored).
  ASSERT_EQ(lines[4].rfind("SigIgn:=", 0), 0u);
  EXPECT_EQ(std::stoull(lines[4].substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << lines[4];
  EXPECT_EQ(lines[5], "session=" + std::to_string(pid.value()) + " pid=" + std::to_string(pid.value()));
  // Standard error went where standard input came from: the file.
  EXPECT_EQ(read_file(dir_ / "input"), "first line\nto-err\n");
}

TEST_F(StartProgram, TheLimitOfOpenFilesIsTheOneThisProcessWasStartedWith) {
  // Without a raise, a program gets this process's own limit.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ProgramStart start;
  start.argv = {"/bin/sh", "-c", "ulimit -n"};
  start.out = StdStream::of(out[1]);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  auto pid = start_program(start);
  close(out[1]);
  ASSERT_TRUE(pid.ok());
  char buf[64] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  EXPECT_EQ(wait_exit(pid.value()), 0);
  ASSERT_GT(n, 0);
  const rlimit* recorded = open_files_limit_for_programs();
  EXPECT_EQ(std::string(buf), std::to_string(recorded ? recorded->rlim_cur : now.rlim_cur) + "\n");
}

TEST_F(StartProgram, LookupOnPathAndFailures) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  std::ofstream(dir_ / "a/prog") << "#!/bin/sh\nexit 3\n";
  chmod((dir_ / "a/prog").c_str(), 0644);  // found first, but not executable
  std::ofstream(dir_ / "b/prog") << "#!/bin/sh\nexit 7\n";
  chmod((dir_ / "b/prog").c_str(), 0755);
  const char* old_path = getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", ((dir_ / "none").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);
  ProgramStart start;
  start.argv = {"prog"};
  start.search_path = true;
  auto found = start_program(start);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(wait_exit(found.value()), 7);
  // Only a file that may not be run: its refusal stands for the lookup, not the missing ones.
  fs::remove(dir_ / "b/prog");
  auto refused = start_program(start);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error, EACCES);
  EXPECT_EQ(refused.error().target_errors, (std::vector<int>{ENOENT, EACCES, ENOENT}));
  start.argv = {"no-such-program-anywhere"};
  EXPECT_EQ(start_program(start).error().error, ENOENT);
  setenv("PATH", saved.c_str(), 1);

  // A path is not looked up; a step before the program fails with its own error.
  ProgramStart direct;
  direct.argv = {(dir_ / "a/prog").string()};
  EXPECT_EQ(start_program(direct).error().error, EACCES);
  direct.argv = {"/bin/true"};
  direct.dir = (dir_ / "missing").string();
  auto no_dir = start_program(direct);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().error, ENOENT);
  EXPECT_TRUE(no_dir.error().target_errors.empty());
  direct.dir.reset();
  direct.in = StdStream::open((dir_ / "missing-input").string());
  EXPECT_EQ(start_program(direct).error().error, ENOENT);

  // Targets are tried in order; a descriptor of the program runs without a path.
  int true_fd = open("/bin/true", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(true_fd, 0);
  ProgramStart targets;
  targets.argv = {"true"};
  targets.targets = {{(dir_ / "missing").string(), -1}, {{}, true_fd}};
  auto ran = start_program(targets);
  close(true_fd);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(wait_exit(ran.value()), 0);
}

}  // namespace
}  // namespace vemro::process
