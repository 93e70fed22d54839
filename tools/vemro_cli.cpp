// vemro-cli: runs the application's commands without a window.
//
// Input: one JSON request per line, {"id": ..., "cmd": "...", "args": {...}}.
// Output: one JSON line per reply, {"id": ..., "ok": true, "value": ...} or
// {"id": ..., "ok": false, "error": "..."} (asynchronous replies in the order they finish), and
// one line per event, {"event": "...", "payload": ...}. A channel argument is written
// {"__channel": "name"}; its messages come out as events named after the channel.
// At the end of the input it waits for the commands still running; --linger SECONDS keeps it
// running that much longer to collect events.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"

using namespace vemro;

namespace {

std::mutex g_out;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard<std::mutex> g(m);
    ++count;
  }
  void done() {
    std::lock_guard<std::mutex> g(m);
    --count;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return count == 0; });
  }
};

class LineResolver : public command::Resolver {
 public:
  LineResolver(std::string id_json, Pending& p) : id_(std::move(id_json)), pending_(p) {}
  void resolve(std::string json_text) override { settle("{\"id\":" + id_ + ",\"ok\":true,\"value\":" + json_text + "}"); }
  void reject(std::string error) override {
    std::string e;
    append_json_string(e, error);
    settle("{\"id\":" + id_ + ",\"ok\":false,\"error\":" + e + "}");
  }

 private:
  void settle(const std::string& line) {
    if (done_.exchange(true)) return;
    write_line(line);
    pending_.done();
  }
  std::string id_;
  Pending& pending_;
  std::atomic<bool> done_{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  double linger = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--linger" && i + 1 < argc) {
      linger = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vemro-cli [--linger SECONDS] < requests\n");
      return 2;
    }
  }
  log::add_sink(log::make_stderr_sink());

  // Kept database connections are closed by the shut-down sequence at the end of the input.
  app::register_database_hooks();
  command::AppStates states;
  command::HeadlessHost host([](std::string_view event, const std::string& payload) {
    std::string ev;
    append_json_string(ev, event);
    write_line("{\"event\":" + ev + ",\"payload\":" + payload + "}");
  });
  command::CommandContext ctx{host, states};
  Pending pending;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = parse_json(line);
    if (!req.ok() || !req->is_object()) {
      std::string e;
      append_json_string(e, req.ok() ? "request must be a JSON object" : req.error().to_string());
      write_line("{\"id\":null,\"ok\":false,\"error\":" + e + "}");
      continue;
    }
    const Json& r = req.value();
    std::string id = r.contains("id") ? to_json_text(r["id"]) : "null";
    command::Invoke inv;
    inv.cmd = r.contains("cmd") && r["cmd"].is_string() ? r["cmd"].get<std::string>() : "";
    inv.args = r.contains("args") ? r["args"] : Json::object();
    inv.resolver = std::make_shared<LineResolver>(id, pending);
    pending.add();
    auto resolver = inv.resolver;
    std::string cmd = inv.cmd;
    if (!app::invoke_handler(std::move(inv), ctx)) resolver->reject(app::command_not_found_text(cmd));
  }
  pending.wait_all();
  if (linger > 0) std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  // The application's own shut-down: cancel the running workflows, kill the terminals, flush.
  app::run_shutdown_sequence(states);
  std::fflush(stdout);
  // Worker threads may still run (relays, readers): leave without running static destructors.
  _exit(0);
}
