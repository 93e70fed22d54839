#include "shell/run.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "command/identity.hpp"
#include "app/router.hpp"
#include "app/single_instance.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/app_manifest.hpp"
#include "process/open_files_limit.hpp"
#include "shell/plugin_host.hpp"
#include "shell/plugins/process_control.hpp"

namespace vemro::shell {

namespace {

// What the callbacks of the frame reach. Built once by `run` and never destroyed: the process
// ends with _exit while worker threads may still run.
struct Frame {
  std::vector<std::string> args;  // the command line without the program path
  command::AppStates* states = nullptr;
  Shell* shell = nullptr;
  app::SingleInstance* instance = nullptr;
};

Frame& frame() {
  static Frame* f = new Frame;
  return *f;
}

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Step 4 of `run`: the manifest is built on a named thread with an 8 MiB stack.
manifest::AppManifest* build_manifest_on_thread() {
  struct Job {
    manifest::AppManifest* result = nullptr;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8388608);
  pthread_t th{};
  if (rc == 0)
    rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          pthread_setname_np(pthread_self(), "vemro-context");
          try {
            j->result = new manifest::AppManifest(manifest::build_app_manifest());
          } catch (const std::exception& e) {
            j->error = e.what();
          } catch (...) {
            j->error = "unknown failure";
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_start("unable to create thread with 8MiB stack: " + text::os_error(rc));
  pthread_join(th, nullptr);
  if (!job.result) fail_start("error while creating the generated application context: " + job.error);
  return job.result;
}

// Writes each line through at once, so the file is complete even when the process is killed.
class LineFlushedSink : public log::Sink {
 public:
  explicit LineFlushedSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}
  void write(const log::Record& r) override {
    inner_->write(r);
    inner_->flush();
  }
  void flush() override { inner_->flush(); }

 private:
  std::shared_ptr<log::Sink> inner_;
};

// Setup step 1: the log sinks (standard error and the log file in the data folder), level Info.
Result<void, std::string> register_log_plugin() {
  auto dir = command::resolve_app_data_dir();
  if (!dir.ok()) return Err("could not resolve the log folder: " + dir.error());
  std::string path = dir.value() + "/logs/" + command::kProductName + ".log";
  auto file = log::make_file_sink(path);
  if (!file) return Err("could not open the log file " + path + ": " + text::os_error(errno));
  log::set_max_level(log::Level::Info);
  log::add_sink(log::make_stderr_sink());
  log::add_sink(std::make_shared<LineFlushedSink>(std::move(file)));
  return {};
}

// `setup`, on the main thread before anything else the loop dispatches.
gboolean setup(gpointer) {
  Frame& f = frame();
  auto logged = register_log_plugin();
  if (!logged.ok()) fail_start("Failed to setup app: " + logged.error());
  app::buffer_file_args(f.shell, *f.states, f.args);
  log::info("[Vemro] Desktop app started");
  if (Window* main = f.shell->find_window("main")) {
    auto r = configure_webkitgtk(*main);
    if (!r.ok()) log::warn("[Vemro] Could not configure WebKitGTK: {}", text::debug_quote(r.error()));
  }
  app::run_setup_steps(*f.shell, *f.states, *f.shell);
  return G_SOURCE_REMOVE;
}

// `on_second_instance`, on the main thread (the single-instance listener posts it).
void on_second_instance(const app::HandOver& h) {
  Frame& f = frame();
  app::on_second_instance_files(f.shell, *f.states, h.args, h.cwd);
  Window* main = f.shell->find_window("main");
  if (main && main->view) f.shell->present(*main);
}

// `on_window_event`: only the destruction of "main" acts.
void on_window_event(Window& w, WindowEvent ev) {
  if (ev != WindowEvent::Destroyed || w.label != "main") return;
  app::shutdown_and_exit(*frame().states, 0);
}

// The signals that end the application run the shut-down sequence on the main loop: the handler
// only writes the signal's number into a pipe that the loop watches.
constexpr int kShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
int g_signal_pipe[2] = {-1, -1};

void on_signal_raw(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

gboolean on_signal(gint, GIOCondition, gpointer) {
  app::shutdown_and_exit(*frame().states, 0);
  return G_SOURCE_CONTINUE;
}

void install_signal_handlers() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "[Vemro] cannot watch the shut-down signals: %s\n", text::os_error(errno).c_str());
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal_raw;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kShutdownSignals) sigaction(sig, &sa, nullptr);
  g_unix_fd_add(g_signal_pipe[0], G_IO_IN, on_signal, nullptr);
}

}  // namespace

Result<void, std::string> configure_webkitgtk(Window& w) {
  if (!w.view) return Err("the window has no web view");
  g_signal_connect(w.view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     // Granted only while the view shows our own page.
                     const char* uri = webkit_web_view_get_uri(view);
                     if (uri && is_own_origin(uri))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  log::info("[Vemro] Media permissions auto-granted for WebKitGTK");
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  if (!settings) return {};
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  log::info("[Vemro] WebGL and hardware acceleration enabled for WebKitGTK");
  return {};
}

int run(int argc, char** argv, const RunOptions& options) {
  Frame& f = frame();
  std::vector<std::string> all(argv, argv + argc);
  if (!all.empty()) f.args.assign(all.begin() + 1, all.end());
  std::signal(SIGPIPE, SIG_IGN);
  // Raised for this process only: the programs it starts get the limit it was given.
  if (auto failed = process::raise_open_files_limit()) std::fprintf(stderr, "[Vemro] %s\n", failed->c_str());

  // 1. Single instance: a second launch hands over and ends here, before any display work.
  std::string cwd;
  if (char* c = getcwd(nullptr, 0)) {
    cwd = c;
    free(c);
  }
  f.instance = new app::SingleInstance();
  auto elected = f.instance->elect({all, cwd}, [](app::HandOver h) {
    auto* copy = new app::HandOver(std::move(h));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          std::unique_ptr<app::HandOver> ho(static_cast<app::HandOver*>(p));
          on_second_instance(*ho);
          return G_SOURCE_REMOVE;
        },
        copy, nullptr);
  });
  if (elected.ok() && elected.value() == app::SingleInstance::Election::HandedOver) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  if (!elected.ok())
    std::fprintf(stderr, "[Vemro] single instance unavailable, running on our own: %s\n", elected.error().c_str());
  // SIGTERM, SIGINT, SIGHUP (the terminal went away) and SIGQUIT run the shut-down sequence; one
  // arriving during start-up waits for the main loop (after setup).
  install_signal_handlers();

  // 2, 3. The subsystems' hooks and the seven state objects, in their order.
  app::install_subsystem_hooks();
  f.states = new command::AppStates();

  // 4. The manifest, on its own thread.
  manifest::AppManifest* manifest = build_manifest_on_thread();

  // 5. The application: GTK, the shell, the windows of the manifest, then the loop.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fail_start(std::string("error while building the application: cannot open display ") +
               (display ? display : "(DISPLAY is not set)"));
  }
  // GTK took the user's locale; numbers in texts we write stay in the C form.
  std::setlocale(LC_NUMERIC, "C");

  f.shell = new Shell(std::make_shared<AssetTable>(options.assets), *manifest);
  f.shell->set_observer(options.observer);
  auto* ctx = new command::CommandContext{*f.shell, *f.states};
  // The program's own commands go to the router untested; plug-in commands pass the access check
  // of the grant table first. Plug-ins register their commands with the host's registry.
  auto* process =
      new plugins::FrameProcessControl(*f.states, f.instance, options.restart_argv.empty() ? all : options.restart_argv);
  auto* plugin_host = new PluginHost(*f.shell, *manifest, *process);
  f.shell->set_command_handler(plugin_host->command_handler(
      [ctx](command::Invoke inv) { return app::invoke_handler(std::move(inv), *ctx); }));
  f.shell->set_window_event_handler(on_window_event);
  for (const auto& def : manifest->config.window_definitions) {
    if (!def.create) continue;
    auto w = f.shell->create_window(def);
    if (!w.ok()) fail_start("error while building the application: " + w.error());
  }
  if (options.after_build) options.after_build(*f.shell, *f.states);

  g_idle_add_full(G_PRIORITY_HIGH, setup, nullptr, nullptr);
  gtk_main();
  app::shutdown_and_exit(*f.states, 0);
  return 0;
}

}  // namespace vemro::shell
