#include "shell/plugins/process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

extern char** environ;

namespace vemro::shell::plugins {

Result<std::string, std::string> restart_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') return std::string(appimage);
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err("cannot find the program to restart: " + text::os_error(errno));
  std::string exe(buf, static_cast<size_t>(n));
  // The link names a file that an update replaced as "<path> (deleted)"; the new one is at <path>.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (access(exe.c_str(), X_OK) != 0) return Err("cannot restart " + exe + ": " + text::os_error(errno));
  return exe;
}

Result<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err("could not start " + program + ": " + text::os_error(rc));
  return {};
}

void FrameProcessControl::exit(int code) { app::shutdown_and_exit(states_, code); }

Result<void, std::string> FrameProcessControl::restart() {
  auto program = restart_program();
  if (!program.ok()) return Err(program.error());
  std::vector<std::string> argv = argv_;
  if (argv.empty()) argv.push_back(program.value());
  app::shutdown_and_exit(states_, 0, [&] {
    // The new process must become the running instance, not hand over to this one.
    if (instance_) instance_->release();
    auto started = start_detached(program.value(), argv);
    if (!started.ok()) {
      log::error("[Vemro] restart failed: {}", started.error());
      log::flush();
      std::fflush(stderr);
      _exit(1);
    }
    log::info("[Vemro] Restarting");
    log::flush();
  });
  return {};  // another shut-down is already under way on this thread
}

}  // namespace vemro::shell::plugins
