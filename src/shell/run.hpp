// The process frame on top of the window shell: `run` builds everything and runs
// the GTK main loop; setup, configure_webkitgtk, on_second_instance and on_window_event, with
// these choices (permission requests only for our own pages,
// second-launch paths joined to the second launch's folder, one shut-down entry point that also
// serves SIGTERM, SIGINT, SIGHUP and SIGQUIT).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/app_states.hpp"
#include "core/result.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace vemro::shell {

struct RunOptions {
  AssetBlob assets;                    // the embedded interface folder
  ShellObserver* observer = nullptr;   // tests and benchmarks
  // Runs after the windows of the manifest are created, before the main loop (tests open further
  // windows or fill state here).
  std::function<void(Shell& shell, command::AppStates& states)> after_build;
  // The command line a restart starts the program with; empty: the one `run` was given.
  std::vector<std::string> restart_argv;
};

// The whole program: never returns in normal operation (the process ends through the shut-down
// sequence); returns a failure status when start-up fails. A second launch hands its argument
// list and working folder to the running instance and ends with status 0 before any display work.
int run(int argc, char** argv, const RunOptions& options);

// `configure_webkitgtk` on a window: the permission handler (granting only while the
// view shows our own page, denying otherwise), then WebGL, hardware acceleration (always) and
// web audio, with their log lines.
Result<void, std::string> configure_webkitgtk(Window& window);

}  // namespace vemro::shell
