#include "shell/plugins/process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "process/start_program.hpp"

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

// The new process gets the limit of open files this one was started with (it raises its own).
Result<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& argv) {
  process::ProgramStart start;
  start.targets = {{program, -1}};
  start.argv = argv;
  auto started = process::start_program(start);
  if (!started.ok()) return Err("could not start " + program + ": " + text::os_error(started.error().error));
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
