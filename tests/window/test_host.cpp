// vemro_window_test_host: the real `run` with the built-in interface, plus test options (taken
// off the command line before `run` sees it):
//   --test-trace=FILE     one line per observed event: "loaded LABEL URI", "invoke LABEL CMD",
//                         "reply CMD ok|err TEXT", "refused LABEL", "present LABEL",
//                         "window LABEL close-requested|destroyed", "step NAME"
//   --test-window=LABEL   opens a further window (title "Vemro test LABEL") after "main"
//   --test-fake-sidecars  a fake back end and agent bridge (sleep processes) stored as started by
//                         this process, so the real shut-down hooks stop them, and one running
//                         workflow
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

class TraceObserver : public vemro::shell::ShellObserver {
 public:
  void page_loaded(const std::string& label, const std::string& uri) override { trace("loaded " + label + " " + uri); }
  void invoked(const std::string& label, const std::string& cmd) override { trace("invoke " + label + " " + cmd); }
  void replied(const std::string& cmd, bool ok, const std::string& text) override {
    trace("reply " + cmd + (ok ? " ok " : " err ") + text);
  }
  void refused(const std::string& label, const std::string&) override { trace("refused " + label); }
  void presented(const std::string& label) override { trace("present " + label); }
  void window_event(const std::string& label, vemro::shell::WindowEvent ev) override {
    trace("window " + label + (ev == vemro::shell::WindowEvent::Destroyed ? " destroyed" : " close-requested"));
  }
};

// A sleeping process stored as a sidecar that this process started, so the real shut-down hooks
// stop it.
template <class State>
void fake_sidecar(State& state) {
  auto spawned = vemro::shell::process::Command("/bin/sleep").arg("300").spawn();
  if (!spawned.ok()) {
    trace("sidecar-error " + spawned.error());
    return;
  }
  trace("sidecar " + std::to_string(spawned->child.pid()));
  auto rec = state.lock();
  rec.value()->child = std::move(spawned->child);
  rec.value()->spawned_by_us = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::vector<std::string> windows;
  bool fake_sidecars = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--test-trace=", 0) == 0) {
      g_trace = std::fopen(a.substr(13).c_str(), "a");
    } else if (a.rfind("--test-window=", 0) == 0) {
      windows.push_back(a.substr(14));
    } else if (a == "--test-fake-sidecars") {
      fake_sidecars = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  rest.push_back(nullptr);

  static TraceObserver observer;
  vemro::app::set_shutdown_observer([](std::string_view step) { trace("step " + std::string(step)); });

  vemro::shell::RunOptions options;
  options.assets = {vemro_ui_gresource, vemro_ui_gresource_end};
  options.observer = &observer;
  options.after_build = [windows, fake_sidecars](vemro::shell::Shell& shell, vemro::app::AppStates& states) {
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
