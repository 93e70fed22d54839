// The parts of the process frame that need no display: the command-line files
// (`buffer_file_args`, the second-launch hand-over), the setup steps that other subsystems add,
// and the one shut-down sequence with its hooks.
//
// The window shell (src/shell/run.cpp) calls these; the tests call them without a window.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/app_states.hpp"
#include "core/result.hpp"

namespace vemro::app {

// ---------------------------------------------------------------- command-line files

// The arguments (the command line without the program path) that name an existing regular file,
// in order, duplicates kept. Symbolic links are followed; a relative path is resolved against
// the working folder of this process. The texts are kept exactly as given.
std::vector<std::string> openable_files(const std::vector<std::string>& args);

// `buffer_file_args`: queues the openable files in OpenedFiles (nothing when its lock
// is poisoned), logs "[Vemro] File association opened (argv): [...]" and emits "file-opened"
// with a null payload to every window; with no openable file, logs the debug line (suppressed at
// Info); an empty list logs nothing. `app` may be null (no event is sent then).
void buffer_file_args(command::AppHandle* app, command::AppStates& states, const std::vector<std::string>& args);

// The file arguments of a second launch (its full argument list, program path first) made
// absolute against the working folder that the second launch passed: an absolute argument stays
// as given, a relative one becomes "<cwd>/<arg>". When cwd is not absolute, relative arguments
// stay as given (resolved against this process's folder).
std::vector<std::string> second_launch_file_args(const std::vector<std::string>& argv, std::string_view cwd);

// The display-free half of `on_second_instance`: queues the second launch's files (joined as
// above). The shell then presents the main window.
void on_second_instance_files(command::AppHandle* app, command::AppStates& states, const std::vector<std::string>& argv,
                              std::string_view cwd);

// ---------------------------------------------------------------- setup steps

// What a setup step may do with the windows: evaluate a script in a window's page, or add a
// script that runs at document start in every page load of that window (top frame only).
// Main thread only (setup steps run there).
class WindowScripts {
 public:
  virtual ~WindowScripts() = default;
  virtual bool has_window(std::string_view label) = 0;
  // Hands the script to the window's web view (it runs asynchronously); an error text when the
  // window does not exist.
  virtual Result<void, std::string> evaluate_script(std::string_view label, std::string script) = 0;
  virtual Result<void, std::string> add_document_start_script(std::string_view label, std::string script) = 0;
};

using SetupStep = std::function<void(command::AppHandle& app, command::AppStates& states, WindowScripts& windows)>;

// Registers a step that setup runs, on the main thread, after the WebKitGTK step, in
// registration order. Register before `run` starts the event loop.
void register_setup_step(std::string name, SetupStep step);
// Runs the registered steps in order; a step that throws is logged and the next one runs.
void run_setup_steps(command::AppHandle& app, command::AppStates& states, WindowScripts& windows);

// ---------------------------------------------------------------- shut-down

using ShutdownHook = std::function<void(command::AppStates& states)>;

// Registers a hook that the shut-down sequence runs, in registration order, before it cancels
// the workflows (the sidecar code registers "stop back end" and "stop agent bridge").
void register_shutdown_hook(std::string name, ShutdownHook hook);

// Receives the name of each shut-down step as it starts: each hook's name, then
// "cancel workflows", "kill terminals", "flush log" and "exit". For tests.
void set_shutdown_observer(std::function<void(std::string_view step)> observer);

// The shut-down sequence without the exit: the hooks in order, then
// WorkflowEngineState::cancel_all, PtyState::kill_all, then the log is flushed. Returns false,
// doing nothing, when a sequence has already started.
bool run_shutdown_sequence(command::AppStates& states);

// The one entry point of shut-down (destruction of "main", SIGTERM, SIGINT, SIGHUP, SIGQUIT, and
// the process plug-in's exit and restart): runs the sequence, then `before_exit` when given (a
// restart starts the new process there), then ends the process with `_exit(status)`. A call made while a
// sequence is already running returns at once on the thread that runs it, and never returns on
// any other thread (the process is about to end).
void shutdown_and_exit(command::AppStates& states, int status = 0, const std::function<void()>& before_exit = {});

// ---------------------------------------------------------------- registration

// Registers the setup steps and shut-down hooks of the subsystems (src/app/subsystem_hooks.cpp).
// `run` calls it once, before anything else is registered.
void install_subsystem_hooks();
// The project database's shut-down hook alone (part of install_subsystem_hooks), for programs
// that run commands without the sidecars.
void register_database_hooks();

// Forgets every registered step and hook and lets a shut-down sequence run again. For tests.
void reset_startup_registry_for_tests();

}  // namespace vemro::app
