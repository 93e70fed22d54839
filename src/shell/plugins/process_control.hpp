// Exit and restart of the process plug-in, through the one shut-down sequence of the frame: the
// sidecars this process started are stopped, workflows cancelled and terminals killed before
// the process ends (or, for a restart, before the new process starts).
#pragma once

#include <string>
#include <vector>

#include "command/app_states.hpp"
#include "app/single_instance.hpp"
#include "shell/plugins/plugins.hpp"

namespace vemro::shell::plugins {

// The program a restart starts: the AppImage file when running from one ($APPIMAGE, absolute),
// else this process's executable (the path it was started from, also after an update replaced
// the file there).
Result<std::string, std::string> restart_program();

// Starts `program` with `argv` (argv[0] first) and the current environment, with default signal
// dispositions, an empty signal mask and no descriptor above 2; the child is not waited for.
Result<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& argv);

class FrameProcessControl : public ProcessControl {
 public:
  // `argv` is the full command line of this process; `instance` may be null (no single
  // instance held).
  FrameProcessControl(command::AppStates& states, app::SingleInstance* instance, std::vector<std::string> argv)
      : states_(states), instance_(instance), argv_(std::move(argv)) {}

  void exit(int code) override;
  Result<void, std::string> restart() override;

 private:
  command::AppStates& states_;
  app::SingleInstance* instance_;
  std::vector<std::string> argv_;
};

}  // namespace vemro::shell::plugins
