// vemro_window_test_host: the real `run` with the built-in interface, plus test options (taken
// off the command line before `run` sees it):
//   --test-trace=FILE     one line per observed event: "loaded LABEL URI", "invoke LABEL CMD",
//                         "reply CMD ok|err TEXT", "refused LABEL", "present LABEL",
//                         "window LABEL close-requested|destroyed", "step NAME",
//                         "web-process-ended LABEL REASON"
//   --test-window=LABEL   opens a further window (title "Vemro test LABEL") after "main"
//   --test-fake-sidecars  a fake back end and agent bridge (sleep processes with a worker, a setsid
//                         job and a double-forked daemon each) stored as started by this process,
//                         so the real shut-down hooks stop them, and one running workflow; traced
//                         as "sidecar PID WORKER SETSID DAEMON"
//   --test-page-call=LABEL@CMD@ARGS
//                         once the page in window LABEL has loaded, it calls CMD with the JSON
//                         arguments ARGS through its bridge (as the interface would)
//   --test-once=FILE      the page calls happen only in a process that creates FILE first (a
//                         restarted process, started with the same arguments, makes none)
// The first trace line of every process is "pid N".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/sidecar_state.hpp"
#include "app/startup.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/run.hpp"
#include "workflow_engine/engine_state.hpp"

extern "C" const unsigned char vemro_ui_gresource[];
extern "C" const unsigned char vemro_ui_gresource_end[];
extern char** environ;

namespace {

FILE* g_trace = nullptr;
std::mutex g_trace_m;

void trace(const std::string& line) {
  if (!g_trace) return;
  std::lock_guard<std::mutex> g(g_trace_m);
  std::fprintf(g_trace, "%s\n", line.c_str());
  std::fflush(g_trace);
}

void make_page_calls(const std::string& label);

class TraceObserver : public vemro::shell::ShellObserver {
 public:
  void page_loaded(const std::string& label, const std::string& uri) override {
    trace("loaded " + label + " " + uri);
    make_page_calls(label);
  }
  void invoked(const std::string& label, const std::string& cmd) override { trace("invoke " + label + " " + cmd); }
  void replied(const std::string& cmd, bool ok, const std::string& text) override {
    trace("reply " + cmd + (ok ? " ok " : " err ") + text);
  }
  void refused(const std::string& label, const std::string&) override { trace("refused " + label); }
  void presented(const std::string& label) override { trace("present " + label); }
  void window_event(const std::string& label, vemro::shell::WindowEvent ev) override {
    trace("window " + label + (ev == vemro::shell::WindowEvent::Destroyed ? " destroyed" : " close-requested"));
  }
  void web_process_ended(const std::string& label, const std::string& reason) override {
    trace("web-process-ended " + label + " " + reason);
  }
};

// A sleeping process with a sleeping worker of its own, stored as a sidecar that this process
// started, so the real shut-down hooks stop it. Traced as "sidecar PID WORKER".
template <class State>
void fake_sidecar(State& state) {
  // A worker in its group, a job started with setsid and a daemon that forked twice into a
  // session of its own.
  auto spawned = vemro::process::Command("/bin/sh")
                     .arg("-c")
                     .arg("/bin/sleep 300 & echo $!; setsid /bin/sleep 300 & echo $!; "
                          "( setsid /bin/sh -c 'echo $$; exec /bin/sleep 300' & ); exec /bin/sleep 300")
                     .spawn();
  if (!spawned.ok()) {
    trace("sidecar-error " + spawned.error());
    return;
  }
  std::string line = "sidecar " + std::to_string(spawned->child.pid());
  for (int i = 0; i < 3; ++i) {
    auto descendant = spawned->events.next();
    line += " " + (descendant ? descendant->bytes : std::string("?"));
  }
  trace(line);
  auto rec = state.lock();
  rec.value()->child = std::move(spawned->child);
  rec.value()->spawned_by_us = true;
}

struct PageCall {
  std::string label, cmd, args;
};
std::vector<PageCall> g_page_calls;
vemro::shell::Shell* g_shell = nullptr;

// Makes the page of a window call a command, as its own script would.
void make_page_calls(const std::string& label) {
  for (auto it = g_page_calls.begin(); it != g_page_calls.end();) {
    if (it->label != label || !g_shell) {
      ++it;
      continue;
    }
    std::string script = "window.__VEMRO_IPC__.invoke(";
    vemro::append_json_string(script, it->cmd);
    script += ", " + it->args + ").catch(() => {});";
    (void)g_shell->evaluate_script(label, script);
    it = g_page_calls.erase(it);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::vector<std::string> windows;
  bool fake_sidecars = false;
  std::string once;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--test-trace=", 0) == 0) {
      g_trace = std::fopen(a.substr(13).c_str(), "a");
      trace("pid " + std::to_string(getpid()));
    } else if (a.rfind("--test-page-call=", 0) == 0) {
      std::string text = a.substr(17);
      size_t at1 = text.find('@'), at2 = text.find('@', at1 + 1);
      if (at1 != std::string::npos && at2 != std::string::npos)
        g_page_calls.push_back({text.substr(0, at1), text.substr(at1 + 1, at2 - at1 - 1), text.substr(at2 + 1)});
    } else if (a.rfind("--test-once=", 0) == 0) {
      once = a.substr(12);
    } else if (a.rfind("--test-window=", 0) == 0) {
      windows.push_back(a.substr(14));
    } else if (a == "--test-fake-sidecars") {
      fake_sidecars = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  rest.push_back(nullptr);
  if (!once.empty()) {
    int fd = open(once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      g_page_calls.clear();
    else
      close(fd);
  }

  static TraceObserver observer;
  vemro::app::set_shutdown_observer([](std::string_view step) { trace("step " + std::string(step)); });

  vemro::shell::RunOptions options;
  options.assets = {vemro_ui_gresource, vemro_ui_gresource_end};
  options.observer = &observer;
  options.restart_argv.assign(argv, argv + argc);  // a restarted host keeps its test options
  options.after_build = [windows, fake_sidecars](vemro::shell::Shell& shell, vemro::command::AppStates& states) {
    g_shell = &shell;
    for (const auto& label : windows) {
      vemro::manifest::WindowDefinition def;
      def.label = label;
      def.title = "Vemro test " + label;
      def.url = "index.html";
      def.width = 400;
      def.height = 300;
      auto w = shell.create_window(def);
      if (!w.ok()) trace("window-error " + w.error());
    }
    if (fake_sidecars) {
      fake_sidecar(states.backend());
      fake_sidecar(states.agent());
      states.engine().running()->lock().value()->emplace("wf-test", std::stop_source());
    }
  };
  return vemro::shell::run(static_cast<int>(rest.size()) - 1, rest.data(), options);
}
