// Exit and restart through the shut-down sequence, in child processes of the test.
#include "shell/plugins/process_control.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "child_process.hpp"
#include "plugin_test_support.hpp"
#include "process_test_support.hpp"

namespace vemro::shell::plugins {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 5 ms until the path exists; false once the deadline passes.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs fn in a copy of the test process, made while it has no other thread (fn allocates); its
// exit status (or -signal).
int in_child(const std::function<void()>& fn) {
  pid_t pid = testproc::fork_alone();
  if (pid == 0) {
    fn();
    // Status 99 marks that fn returned, which exit and restart are expected not to do.
    _exit(99);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal reports its negated number, e.g. -9 for SIGKILL, so it cannot be
  // mistaken for an exit status.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

TEST(RestartProgram, AppImageOrTheExecutable) {
  const char* old = getenv("APPIMAGE");
  // An absolute $APPIMAGE is returned as is.
  setenv("APPIMAGE", "/opt/Vemro.AppImage", 1);
  EXPECT_EQ(restart_program().value(), "/opt/Vemro.AppImage");
  // A relative $APPIMAGE is ignored, so the result falls back to the /proc/self/exe link.
  setenv("APPIMAGE", "relative.AppImage", 1);
  auto exe = restart_program();
  ASSERT_TRUE(exe.ok());
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  EXPECT_EQ(exe.value(), std::string(buf, n));
  if (old)
    setenv("APPIMAGE", old, 1);
  else
    unsetenv("APPIMAGE");
}

TEST(StartDetached, CleanDescriptorsAndSignals) {
  TempFolder dir;
  // Opened without O_CLOEXEC, so the child would see it unless start_detached closes it.
  int fd = open("/dev/null", O_RDONLY);  // inheritable
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked in the parent to show that the child starts with an empty mask and does not
  // inherit this one.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string out = dir / "out";
  // The script writes to a .tmp file and renames it at the end, so wait_for_file sees only
  // complete contents.
  std::string script = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo leaked > " + out + ".tmp || echo closed > " +
                       out + ".tmp; { " + proctest::signal_mask_lines("\t") + "} >> " + out + ".tmp; mv " + out + ".tmp " + out;
  auto r = start_detached("/bin/sh", {"sh", "-c", script});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_for_file(out));
  // "closed" and the all-zero masks show that the descriptor was not inherited and that no signal
  // is blocked or ignored.
  EXPECT_EQ(slurp(out), "closed\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  auto missing = start_detached(dir / "nothing", {"nothing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not start " + (dir / "nothing") + ": No such file or directory (os error 2)");
}

TEST(FrameProcessControl, ExitRunsTheShutDownSequenceFirst) {
  TempFolder dir;
  std::string steps = dir / "steps";
  int status = in_child([&] {
    app::reset_startup_registry_for_tests();
    // The hook and the observer append to the same file, so it records the order in which the
    // steps and the hook ran.
    app::register_shutdown_hook("stop back end", [&](command::AppStates&) { std::ofstream(steps, std::ios::app) << "hook\n"; });
    app::set_shutdown_observer([&](std::string_view step) { std::ofstream(steps, std::ios::app) << step << "\n"; });
    command::AppStates states;
    FrameProcessControl control(states, nullptr, {"vemro"});
    control.exit(7);
  });
  EXPECT_EQ(status, 7);
  // The observer reports "stop back end" just before its hook runs, and the exit status 7 passes
  // through the whole sequence.
  EXPECT_EQ(slurp(steps), "stop back end\nhook\ncancel workflows\nkill terminals\nflush log\nexit\n");
}

TEST(FrameProcessControl, RestartReleasesTheInstanceBeforeTheNewProcessStarts) {
  TempFolder dir;
  std::string instance_dir = dir / "instance";
  std::string hook = dir / "hook", out = dir / "out";
  // The new process: what the shut-down left behind, whether it can take the lock while the old
  // process still lives, and whether a socket is still there to hand over to.
  std::string script = "cat " + hook + " > " + out + ".tmp; flock -n " + instance_dir + "/lock true && echo free >> " +
                       out + ".tmp || echo held >> " + out + ".tmp; test -e " + instance_dir + "/socket && echo socket >> " +
                       out + ".tmp; echo \"$0 $1\" >> " + out + ".tmp; mv " + out + ".tmp " + out;
  int status = in_child([&] {
    app::reset_startup_registry_for_tests();
    app::register_shutdown_hook("stop back end", [&](command::AppStates&) { std::ofstream(hook) << "sidecars stopped\n"; });
    // The old process stays until the new one has looked.
    app::set_shutdown_observer([&](std::string_view step) {
      // Holding the old process at its exit step means that "free" proves the lock was released by
      // restart, not by the process dying.
      if (step == "exit") wait_for_file(out);
    });
    app::SingleInstance instance(app::SingleInstance::Options{instance_dir});
    auto elected = instance.elect({{"vemro"}, "/"}, [](app::HandOver) {});
    // 98 marks a child that could not become the primary instance, so the test cannot run.
    if (!elected.ok() || elected.value() != app::SingleInstance::Election::Primary) _exit(98);
    // Makes restart_program pick /bin/sh, so the argv below runs the script.
    setenv("APPIMAGE", "/bin/sh", 1);
    command::AppStates states;
    FrameProcessControl control(states, &instance, {"/bin/sh", "-c", script, "vemro", "file.cif"});
    auto r = control.restart();
    // Printed only if restart returned; a returning child would then exit with 99 and fail the
    // status check.
    std::fprintf(stderr, "restart returned: %s\n", r.ok() ? "ok" : r.error().c_str());
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(wait_for_file(out));
  // No "socket" line means the socket was gone before the new process looked.
  EXPECT_EQ(slurp(out), "sidecars stopped\nfree\nvemro file.cif\n");
}

}  // namespace
}  // namespace vemro::shell::plugins
