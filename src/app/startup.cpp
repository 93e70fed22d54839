/*
 * Holds the display-free startup and shut-down logic. Command-line arguments are filtered to
 * existing regular files and queued in the opened-files state, and a second launch's relative
 * arguments are rebased on its working folder. A process-wide registry keeps named setup steps and
 * shut-down hooks. Steps and hooks are copied out under the registry mutex and run without it, so
 * one that registers more does not deadlock, although the new ones run only on a later call. An
 * atomic flag lets only the first caller run the shut-down sequence until the test reset, and the
 * recorded thread id lets a repeat call from that same thread return.
 */
#include "app/startup.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "app/opened_files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pty/pty_state.hpp"
#include "workflow_engine/engine_state.hpp"

namespace vemro::app {

// ---------------------------------------------------------------- command-line files

std::vector<std::string> openable_files(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    // Texts with an embedded NUL are skipped, because c_str would cut them and stat would check a
    // different path.
    if (a.empty() || a.find('\0') != std::string::npos) continue;
    struct stat st {};
    // stat follows links; directories, devices and missing paths fail S_ISREG.
    if (::stat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(a);
  }
  return kept;
}

void buffer_file_args(command::AppHandle* app, command::AppStates& states, const std::vector<std::string>& args) {
  std::vector<std::string> kept = openable_files(args);
  if (kept.empty()) {
    if (!args.empty()) log::debug("[Vemro] file-association: no openable file in argv: {}", text::debug_list(args, text::kQuotedPathChars));
    return;
  }
  log::info("[Vemro] File association opened (argv): {}", text::debug_list(kept, text::kQuotedPathChars));
  {
    // This block releases the paths lock before emit runs.
    auto lock = states.opened().paths.lock();
    if (lock.ok()) {
      auto& paths = *lock.value();
      paths.insert(paths.end(), kept.begin(), kept.end());
    }
  }
  if (app) app->emit("file-opened", "null");
}

std::vector<std::string> second_launch_file_args(const std::vector<std::string>& argv, std::string_view cwd) {
  std::vector<std::string> out;
  // argv[0] is the program path, so a list of one or no elements yields nothing.
  if (argv.size() <= 1) return out;
  bool cwd_absolute = !cwd.empty() && cwd.front() == '/';
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Empty arguments pass through unchanged; openable_files drops them later.
    if (a.empty() || a.front() == '/' || !cwd_absolute) {
      out.push_back(a);
      continue;
    }
    std::string joined(cwd);
    // cwd is non-empty here, so back() is valid. With cwd "/work" and "x.cif" the result is
    // "/work/x.cif"; with cwd "/" it is "/x.cif", with no doubled slash.
    if (joined.back() != '/') joined += '/';
    joined += a;
    out.push_back(std::move(joined));
  }
  return out;
}

void on_second_instance_files(command::AppHandle* app, command::AppStates& states, const std::vector<std::string>& argv,
                              std::string_view cwd) {
  buffer_file_args(app, states, second_launch_file_args(argv, cwd));
}

// ---------------------------------------------------------------- registry

namespace {

struct NamedStep {
  std::string name;
  SetupStep step;
};
struct NamedHook {
  std::string name;
  ShutdownHook hook;
};

// Shared by every thread; m guards all three members.
struct Registry {
  std::mutex m;
  std::vector<NamedStep> steps;
  std::vector<NamedHook> hooks;
  std::function<void(std::string_view)> observer;
};

Registry& registry() {
  // Never destroyed: shut-down runs while worker threads may still live.
  static Registry* r = new Registry;
  return *r;
}

std::atomic<bool> g_shutdown_started{false};
// Lets shutdown_and_exit tell a repeat call on the sequence's own thread from a call on another
// thread.
std::atomic<pthread_t> g_shutdown_thread{};

void observe(std::string_view step) {
  // The observer is copied under the lock and called outside it, so an observer may take the
  // registry lock itself.
  std::function<void(std::string_view)> obs;
  {
    std::lock_guard<std::mutex> g(registry().m);
    obs = registry().observer;
  }
  if (obs) obs(step);
}

}  // namespace

void register_setup_step(std::string name, SetupStep step) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().steps.push_back({std::move(name), std::move(step)});
}

void run_setup_steps(command::AppHandle& app, command::AppStates& states, WindowScripts& windows) {
  std::vector<NamedStep> steps;
  {
    std::lock_guard<std::mutex> g(registry().m);
    // Copied so that steps run without the mutex held.
    steps = registry().steps;
  }
  for (auto& s : steps) {
    try {
      s.step(app, states, windows);
    } catch (const std::exception& e) {
      log::error("[Vemro] setup step {} failed: {}", s.name, e.what());
    }
  }
}

void register_shutdown_hook(std::string name, ShutdownHook hook) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().hooks.push_back({std::move(name), std::move(hook)});
}

void set_shutdown_observer(std::function<void(std::string_view step)> observer) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().observer = std::move(observer);
}

bool run_shutdown_sequence(command::AppStates& states) {
  // exchange returns the previous value, so only the first caller proceeds.
  if (g_shutdown_started.exchange(true)) return false;
  g_shutdown_thread.store(pthread_self());
  std::vector<NamedHook> hooks;
  {
    std::lock_guard<std::mutex> g(registry().m);
    hooks = registry().hooks;
  }
  for (auto& h : hooks) {
    observe(h.name);
    try {
      h.hook(states);
    } catch (const std::exception& e) {
      log::error("[Vemro] shut-down step {} failed: {}", h.name, e.what());
    }
  }
  // The fixed steps follow all hooks in this order, each announced to the observer first.
  observe("cancel workflows");
  states.engine().cancel_all();
  observe("kill terminals");
  states.pty().kill_all();
  observe("flush log");
  log::flush();
  return true;
}

void shutdown_and_exit(command::AppStates& states, int status, const std::function<void()>& before_exit) {
  if (!run_shutdown_sequence(states)) {
    // A repeat call from the thread already running the sequence returns. Other threads block in
    // pause until _exit ends the process.
    if (pthread_equal(g_shutdown_thread.load(), pthread_self())) return;
    // Another thread runs the sequence and will end the process.
    for (;;) pause();
  }
  if (before_exit) {
    try {
      before_exit();
    } catch (const std::exception& e) {
      log::error("[Vemro] shut-down: {}", e.what());
    }
  }
  observe("exit");
  // _exit skips atexit handlers and static destructors, so the log and stdio are flushed by hand
  // first.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void reset_startup_registry_for_tests() {
  std::lock_guard<std::mutex> g(registry().m);
  registry().steps.clear();
  registry().hooks.clear();
  registry().observer = nullptr;
  // g_shutdown_thread is left as is; it is only read after a caller has set the flag again.
  g_shutdown_started.store(false);
}

}  // namespace vemro::app
