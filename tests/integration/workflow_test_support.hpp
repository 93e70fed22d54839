// Helpers for the workflow end-to-end tests: vemro-cli as a live session (requests sent one at
// a time, replies, events and log lines waited for as they arrive), a fake calculation back end
// on a loopback port, and small reads of the project database.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.hpp"
#include "db_test_support.hpp"
#include "patience.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "storage/vemro_store.hpp"

extern char** environ;

namespace vemro::wftest {

using namespace std::chrono_literals;
using test::request;

// The last-resort limit of a wait for an answer, an event or a call of the back end, and of a
// wait for a run's end, which may take much longer: each wait ends as soon as what it waits for
// is there or can no longer come (see test::patience).
inline constexpr auto kWait = test::patience(30s);
inline constexpr auto kRunWait = test::patience(200s);

// vemro-cli running as a child, fed one request at a time.
class CliSession {
 public:
  explicit CliSession(const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) env_store.push_back(kv);
    }
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = test::cli_path();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawn vemro-cli: ") + strerror(rc));
    in_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_lines_, out_closed_); });
    err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_lines_, err_closed_); });
  }
  ~CliSession() {
    if (pid_ > 0) kill_now();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  void send(const Json& req) {
    std::string line = to_json_text(req) + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to vemro-cli failed");
  }

  // Sends a request and waits for its reply line ({"id","ok","value"|"error"}).
  Json call(const std::string& cmd, Json args = Json::object()) {
    Json id = next_id_++;
    send(request(id, cmd, std::move(args)));
    Json reply;
    bool got = wait_out([&](const Json& l) {
      if (l.is_object() && l.contains("ok") && l.contains("id") && json_equal(l["id"], id)) {
        reply = l;
        return true;
      }
      return false;
    });
    if (!got) throw std::runtime_error("no reply to " + cmd + "; stderr: " + stderr_text());
    return reply;
  }
  // The value of a successful call (the test fails on an error reply).
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Json r = call(cmd, std::move(args));
    if (!r["ok"].get<bool>()) ADD_FAILURE() << cmd << " failed: " << to_json_text(r);
    return r.value("value", Json());
  }
  // The error text of a call that must fail.
  std::string error(const std::string& cmd, Json args = Json::object()) {
    Json r = call(cmd, std::move(args));
    if (r["ok"].get<bool>()) {
      ADD_FAILURE() << cmd << " succeeded: " << to_json_text(r);
      return "";
    }
    return r["error"].get<std::string>();
  }

  // Waits until some output line satisfies `pred` (lines seen so far count too), or the output
  // has ended without one.
  bool wait_out(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lk(m_);
    size_t checked = 0;
    bool found = false;
    cv_.wait_for(lk, limit, [&] {
      for (; checked < out_lines_.size() && !found; ++checked) {
        auto v = parse_json(out_lines_[checked]);
        found = v.ok() && pred(v.value());
      }
      return found || out_closed_;
    });
    return found;
  }
  // Waits until at least `n` output lines contain `text`, or the output has ended with fewer.
  bool wait_lines_with(const std::string& text, size_t n, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lk(m_);
    auto enough = [&] {
      size_t seen = 0;
      for (const auto& l : out_lines_)
        if (l.find(text) != std::string::npos && ++seen >= n) return true;
      return n == 0;
    };
    cv_.wait_for(lk, limit, [&] { return enough() || out_closed_; });
    return enough();
  }
  // Waits for the end of a run, as the log says it: `text` is the run's last line up to and
  // with the status it is expected to end with ("[WorkflowEngine] Workflow <id> finished:
  // Succeeded"; "Resumed workflow" for a resume). The wait follows the run: it ends when the run
  // has ended (false when with another status, the line is in the log) or when the process has,
  // however long the run takes; `limit` only ends the wait on a run that hangs.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = kRunWait) {
    const std::string marker = " finished: ";
    const size_t at = text.rfind(marker);
    const std::string end = at == std::string::npos ? text : text.substr(0, at + marker.size());
    std::unique_lock<std::mutex> lk(m_);
    std::optional<bool> ended;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : err_lines_) {
        if (l.find(text) != std::string::npos) return *(ended = true);
        if (l.find(end) != std::string::npos) ended = false;
      }
      return ended.has_value() || err_closed_;
    });
    return ended.value_or(false);
  }
  // Waits until an event of this name carries exactly this payload, or the output has ended.
  // The payload is compared as the line wrote it (a parsed value would sort its keys).
  bool wait_event(const std::string& name, const std::string& payload,
                  std::chrono::milliseconds limit = kWait) {
    const std::string line = "{\"event\":\"" + name + "\",\"payload\":" + payload + "}";
    std::unique_lock<std::mutex> lk(m_);
    bool found = false;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : out_lines_)
        if (l == line) return found = true;
      return out_closed_;
    });
    return found;
  }

  // The payloads of every event of this name, as the lines wrote them, in order of arrival.
  std::vector<std::string> event_payloads(const std::string& name) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    std::string prefix = "{\"event\":\"" + name + "\",\"payload\":";
    for (const auto& l : out_lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size(), l.size() - prefix.size() - 1));
    return out;
  }
  std::vector<std::string> log_lines_with(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const auto& l : err_lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string stderr_text() {
    std::lock_guard<std::mutex> lk(m_);
    std::string s;
    for (const auto& l : err_lines_) s += l + "\n";
    return s;
  }

  // Ends the input and waits for the process to exit; its exit status.
  pid_t pid() const { return pid_; }
  int finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL, then reaps the process.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // After the process has ended: waits until everything it wrote has been read.
  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

 private:
  void read_lines(int fd, std::vector<std::string>& into, bool& closed) {
    std::string partial;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard<std::mutex> lk(m_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        into.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lk(m_);
    closed = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int next_id_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  bool out_closed_ = false, err_closed_ = false;  // the process has closed it and all was read
  std::thread out_reader_, err_reader_;
};

// The calculation back end on a loopback port chosen at run time. Each call of a step answers
// with that step's energy; a step that is held keeps its calls waiting until it is let go.
class FakeBackend {
 public:
  explicit FakeBackend(std::map<std::string, double> energies) : energies_(std::move(energies)) {
    server_.Post("/api/tool/execute", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = parse_json(req.body);
      std::string step = body.ok() ? body->value("step_id", "") : "";
      {
        std::unique_lock<std::mutex> lk(m_);
        calls_[step] += 1;
        requests_.push_back(body.ok() ? body.value() : Json(req.body));
        cv_.notify_all();
        cv_.wait(lk, [&] { return stopping_ || !held_.count(step); });
        answers_[step] += 1;
        cv_.notify_all();
      }
      auto e = energies_.find(step);
      Json outputs{{"energy", e == energies_.end() ? 0.0 : e->second}, {"n_atoms", 2}};
      res.set_content(to_json_text(Json{{"status", "completed"}, {"outputs", outputs}}), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeBackend() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void hold(const std::string& step) {
    std::lock_guard<std::mutex> lk(m_);
    held_.insert(step);
  }
  void let_go(const std::string& step) {
    std::lock_guard<std::mutex> lk(m_);
    held_.erase(step);
    cv_.notify_all();
  }
  int calls(const std::string& step) {
    std::lock_guard<std::mutex> lk(m_);
    return calls_[step];
  }
  // Waits until `step` has been called `n` times.
  bool wait_calls(const std::string& step, int n, std::chrono::seconds limit = kWait) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return calls_[step] >= n; });
  }
  // Waits until `step` has been answered `n` times.
  bool wait_answers(const std::string& step, int n, std::chrono::seconds limit = kWait) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return answers_[step] >= n; });
  }
  std::vector<Json> requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }

 private:
  std::map<std::string, double> energies_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_, answers_;
  std::set<std::string> held_;
  std::vector<Json> requests_;
  bool stopping_ = false;
};

// A temporary folder that also serves as HOME and data folder of the sessions.
class Workspace {
 public:
  const std::string& dir() const { return tmp_.path(); }
  std::string db() const { return tmp_.file("project.db"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir()},
            {"XDG_DATA_HOME", dir() + "/data"},
            {"VEMRO_DB_PATH", db()},
            {"VEMRO_WORKFLOW_PAUSE_GRACE_MS", "200"}};
  }

 private:
  dbtest::TempDir tmp_;
};

// An editor graph: nodes {id, type, params} and edges from -> to.
struct GraphNode {
  std::string id;
  std::string type;
  Json params = Json::object();
};
inline std::string graph_json(const std::vector<GraphNode>& nodes,
                              const std::vector<std::pair<std::string, std::string>>& edges) {
  Json g{{"nodes", Json::array()}, {"edges", Json::array()}};
  for (const auto& n : nodes)
    g["nodes"].push_back(Json{{"id", n.id}, {"type", n.type}, {"params", n.params}, {"data", {{"label", n.id}}}});
  int k = 0;
  for (const auto& [from, to] : edges)
    g["edges"].push_back(Json{{"id", "e" + std::to_string(++k)}, {"from", from}, {"to", to}});
  return to_json_text(g);
}

// Creates a workflow through the session; its id.
inline std::string create_workflow(CliSession& cli, const std::string& name, const std::string& graph) {
  Json detail = cli.ok("db_create_workflow", Json{{"name", name}, {"graphJson", graph}});
  return detail.value("id", "");
}

inline Json config_for(const std::string& base) { return to_json_text(Json{{"python_url", base}}); }

// One text column of one row, read on a connection of the test's own (NULL as nullopt).
inline std::optional<std::string> read_text(const std::string& db_path, const std::string& sql, const std::string& id) {
  auto conn = db::sqlite::Connection::open(db_path);
  if (!conn.ok()) throw std::runtime_error(conn.error());
  (void)conn->exec("PRAGMA busy_timeout=5000;");
  auto v = conn->query_row<std::optional<std::string>>(
      sql, [](db::sqlite::Statement& st) { return st.get<std::optional<std::string>>(0); }, id);
  if (!v.ok()) throw std::runtime_error(v.error());
  return v.value();
}
inline std::string workflow_status(const std::string& db_path, const std::string& id) {
  return read_text(db_path, "SELECT status FROM workflows WHERE id = ?1", id).value_or("NULL");
}
// The step rows' status words by step id.
inline std::map<std::string, std::string> step_statuses(CliSession& cli, const std::string& workflow_id) {
  std::map<std::string, std::string> out;
  for (const auto& s : cli.ok("db_list_steps", Json{{"workflowId", workflow_id}}))
    out[s.value("id", "")] = s.value("status", "");
  return out;
}
// The stored run record of the workflow.
inline Json stored_run(const std::string& db_path, const std::string& id) {
  auto text = read_text(db_path, "SELECT nexo_run_json FROM workflows WHERE id = ?1", id);
  if (!text) return Json();
  auto v = parse_json(*text);
  return v.ok() ? v.value() : Json();
}
// The run as the run store reads it (the workflow row's record with its journal applied), as a
// value; null when it cannot be read.
inline Json loaded_run(const std::string& db_path, const std::string& run_id) {
  auto store = VemroStateStore::open(db_path);
  if (!store.ok()) return Json();
  auto run = store.value()->load_graph_run(run_id);
  if (!run.ok()) return Json();
  auto v = parse_json(run->to_json());
  return v.ok() ? v.value() : Json();
}
// The run as the run store reads it back, in a store of its own.
inline GraphRun load_run(const std::string& db_path, const std::string& run_id) {
  auto store = VemroStateStore::open(db_path);
  EXPECT_TRUE(store.ok());
  auto run = store.value()->load_graph_run(run_id);
  EXPECT_TRUE(run.ok()) << run.error().to_string();
  return run.ok() ? std::move(run).value() : GraphRun{};
}
// The node's record inside `run` (which must outlive the pointer), or nullptr.
inline const Json* node_run(const Json& run, const std::string& node_id) {
  if (!run.is_object() || !run.contains("node_runs")) return nullptr;
  for (const auto& n : run["node_runs"])
    if (n.is_object() && n.value("node_id", "") == node_id) return &n;
  return nullptr;
}

}  // namespace vemro::wftest
