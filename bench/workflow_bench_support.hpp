// Workflows run the way the application runs them, in this process: commands go through the
// router to the real handlers with a headless host, the project database is a file on disk,
// and the run's events are timed as the host receives them.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "core/json.hpp"

namespace vemro::bench {

using Clock = std::chrono::steady_clock;

// One line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}
// Sets the peak resident size back to the current one.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

class WorkflowHost {
 public:
  // A run's timeline: when each step's "completed" event arrived, and when the run's final
  // status did.
  struct Timeline {
    Clock::time_point started;
    std::vector<Clock::time_point> completed;
    Clock::time_point ended;
    std::string final_status;
    double seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    // Seconds per step over the steps [from, to) of the completion order (from 0: since the
    // run command was sent).
    double per_step(size_t from, size_t to) const {
      Clock::time_point a = from == 0 ? started : completed[from - 1];
      return std::chrono::duration<double>(completed[to - 1] - a).count() / static_cast<double>(to - from);
    }
  };

  // `db_path` becomes the project database of this process.
  explicit WorkflowHost(const std::string& db_path)
      : env_(set_db(db_path)), host_([this](std::string_view event, const std::string& payload) {
          on_event(event, payload);
        }) {}

  // Creates a workflow from an editor graph; its id.
  std::string create(const Json& graph) {
    Json detail = call("db_create_workflow", Json{{"name", "bench"}, {"graphJson", to_json_text(graph)}});
    return detail.value("id", "");
  }

  // Runs the workflow to its end and returns its timeline.
  Timeline run(const std::string& workflow_id) {
    {
      std::lock_guard<std::mutex> lk(m_);
      watched_ = "workflow-event-" + workflow_id;
      timeline_ = Timeline{};
      done_ = false;
      timeline_.started = Clock::now();
    }
    call("db_run_workflow", Json{{"workflowId", workflow_id}, {"configJson", "{}"}});
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::hours(1), [&] { return done_; })) throw std::runtime_error("run timed out");
    return timeline_;
  }

  // Waits for the run task's last steps (its final status word) after the final event.
  void settle() { host_.join(); }
  // The relays call on_event until the pool is joined: its lock and timeline must outlive them.
  ~WorkflowHost() { host_.join(); }

 private:
  static int set_db(const std::string& path) { return setenv("VEMRO_DB_PATH", path.c_str(), 1); }

  struct PromiseResolver : command::Resolver {
    std::promise<std::pair<bool, std::string>> p;
    void resolve(std::string json_text) override { p.set_value({true, std::move(json_text)}); }
    void reject(std::string error) override { p.set_value({false, std::move(error)}); }
  };

  Json call(const std::string& cmd, Json args) {
    auto resolver = std::make_shared<PromiseResolver>();
    auto answer = resolver->p.get_future();
    command::Invoke inv;
    inv.cmd = cmd;
    inv.args = std::move(args);
    inv.resolver = resolver;
    command::CommandContext ctx{host_, states_};
    if (!app::invoke_handler(std::move(inv), ctx)) throw std::runtime_error("no command " + cmd);
    auto [ok, text] = answer.get();
    if (!ok) throw std::runtime_error(cmd + ": " + text);
    return parse_json(text).value();
  }

  void on_event(std::string_view event, const std::string& payload) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lk(m_);
    if (event != watched_) return;
    // The relay writes these payloads with fixed member order.
    if (payload.find("\"type\":\"step_status\"") != std::string::npos &&
        payload.find("\"status\":\"completed\"") != std::string::npos) {
      timeline_.completed.push_back(now);
    } else if (payload.find("\"type\":\"workflow_status\"") != std::string::npos &&
               payload.find("\"status\":\"running\"") == std::string::npos) {
      auto v = parse_json(payload);
      timeline_.final_status = v.ok() ? v->value("status", "") : "";
      timeline_.ended = now;
      done_ = true;
      cv_.notify_all();
    }
  }

  int env_;
  command::AppStates states_;
  command::HeadlessHost host_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string watched_;
  Timeline timeline_;
  bool done_ = false;
};

// An editor graph: nodes {id, type, params}, edges from -> to.
inline Json editor_graph(const std::vector<std::pair<std::string, std::pair<std::string, Json>>>& nodes,
                         const std::vector<std::pair<std::string, std::string>>& edges) {
  Json g{{"nodes", Json::array()}, {"edges", Json::array()}};
  for (const auto& [id, tp] : nodes)
    g["nodes"].push_back(Json{{"id", id}, {"type", tp.first}, {"params", tp.second}, {"data", {{"label", id}}}});
  size_t k = 0;
  for (const auto& [from, to] : edges)
    g["edges"].push_back(Json{{"id", "e" + std::to_string(++k)}, {"from", from}, {"to", to}});
  return g;
}

// Runs `f` in a child process of its own (so that one case's threads and memory do not weigh on
// the next); false when the child did not exit with status 0. The child leaves with _exit and
// never tears down what it built.
template <class F>
bool in_child(F&& f) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    f();
    std::fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace vemro::bench
