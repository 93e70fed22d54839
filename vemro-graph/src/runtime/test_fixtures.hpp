// Fixtures for the runtime's tests and benchmarks (not used by the application): an in-memory
// run store that records its calls and can be told to fail, an artifact store that holds
// nothing, scripted tools whose calls can be held until the test releases them, and a harness
// that runs the executor on a single-threaded io_context so that event sequences are exact.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"
#include "runtime/events.hpp"
#include "runtime/executor.hpp"
#include "runtime/repair.hpp"
#include "storage/artifact_store.hpp"
#include "storage/state_store.hpp"
#include "tools/tool.hpp"

namespace vemro::testing {

// Keeps runs in memory. Every call is logged ("save", "load", "update:<node id>"); `fail_when`
// (given the call's number, counting from 1, and its log text) makes a call fail.
class MemoryStateStore : public StateStore {
 public:
  std::function<bool(size_t call, const std::string& op)> fail_when;
  // Called at every commit of a batch (the store writes through at once, so nothing else
  // happens there).
  std::function<void()> on_commit;
  // Whether the store says that it holds writes until a commit (the executor then groups its
  // commits as it does for the database store).
  bool hold_writes = false;
  bool holds_writes() const override { return hold_writes; }
  // Makes a commit fail, given its number (counting from 1).
  std::function<bool(size_t commit)> commit_fails;

  EngineResult<Unit> commit_batch() override {
    if (on_commit) on_commit();
    if (commit_fails && commit_fails(++commits_)) return Err(EngineError::storage("disk full"));
    return Unit{};
  }

  EngineResult<Unit> save_graph_run(const GraphRun& run) override {
    std::lock_guard<std::mutex> lk(m_);
    if (failing("save")) return Err(EngineError::storage("disk full"));
    Stored& stored = runs_[run.id];
    stored.run = run;
    stored.positions.clear();
    for (size_t i = 0; i < run.node_runs.size(); ++i) stored.positions.emplace(run.node_runs[i].node_id, i);
    return Unit{};
  }
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override {
    std::lock_guard<std::mutex> lk(m_);
    if (failing("load")) return Err(EngineError::storage("disk unreadable"));
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return Err(EngineError::storage("No workflow found for run '" + run_id + "'"));
    return it->second.run;
  }
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override {
    std::lock_guard<std::mutex> lk(m_);
    if (failing("update:" + node.node_id)) return Err(EngineError::storage("disk full"));
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return Err(EngineError::storage("No workflow found for run '" + run_id + "'"));
    auto pos = it->second.positions.find(node.node_id);  // the first record of the id
    if (pos != it->second.positions.end()) it->second.run.node_runs[pos->second] = node;
    return Unit{};
  }
  EngineResult<std::vector<GraphRun>> list_graph_runs() override {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<GraphRun> out;
    for (const auto& [id, stored] : runs_) out.push_back(stored.run);
    return out;
  }
  EngineResult<Unit> delete_graph_run(const std::string& run_id) override {
    std::lock_guard<std::mutex> lk(m_);
    runs_.erase(run_id);
    return Unit{};
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lk(m_);
    return calls_;
  }
  std::optional<GraphRun> stored(const std::string& run_id) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return std::nullopt;
    return it->second.run;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lk(m_);
    calls_.clear();
  }

 private:
  bool failing(const std::string& op) {
    calls_.push_back(op);
    return fail_when && fail_when(calls_.size(), op);
  }
  struct Stored {
    GraphRun run;
    std::unordered_map<std::string, size_t> positions;
  };
  mutable std::mutex m_;
  std::map<std::string, Stored> runs_;
  std::vector<std::string> calls_;
  size_t commits_ = 0;
};

// Holds no artifacts; nothing in a run calls it.
class NullArtifactStore : public ArtifactStore {
 public:
  EngineResult<ArtifactRef> save_json(const std::string&, const std::string&, const std::string&,
                                      const Json&) override {
    return Err(EngineError::storage("no artifacts here"));
  }
  EngineResult<ArtifactRef> save_file(const std::string&, const std::string&, const std::string&) override {
    return Err(EngineError::storage("no artifacts here"));
  }
  EngineResult<Json> load_json(const std::string&, const std::string&, const std::string&) override {
    return Err(EngineError::storage("no artifacts here"));
  }
  EngineResult<std::vector<ArtifactRef>> list_node_artifacts(const std::string&, const std::string&) override {
    return std::vector<ArtifactRef>{};
  }
};

// A latch that coroutines on any executor can wait on. wait() yields true once the gate is
// opened, false when the waiting coroutine is cancelled first.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    for (auto& [ex, weak] : waiters_)
      asio::post(ex, [weak = weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    waiters_.clear();
  }

  asio::awaitable<bool> wait() {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard<std::mutex> lk(m_);
      if (open_) co_return true;
      waiters_.emplace_back(ex, timer);
    }
    for (;;) {
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard<std::mutex> lk(m_);
        if (open_) co_return true;
      }
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

 private:
  std::mutex m_;
  bool open_ = false;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters_;
};

// One scripted call: optionally wait for a gate, then succeed, fail or throw.
struct Step {
  enum class Kind { Succeed, Fail, Throw } kind = Kind::Succeed;
  Json outputs = Json::object();
  StructuredError error;
  std::string what;
  std::shared_ptr<Gate> gate;

  static Step ok(Json outputs = Json::object()) { return Step{Kind::Succeed, std::move(outputs), {}, {}, nullptr}; }
  static Step fail(bool retryable, std::string message = "boom", std::string code = "E_TEST") {
    StructuredError e{ErrorCategory::ExternalProcess, std::move(code), std::move(message), retryable, Json::object()};
    return Step{Kind::Fail, Json::object(), std::move(e), {}, nullptr};
  }
  static Step raise(std::string what) { return Step{Kind::Throw, Json::object(), {}, std::move(what), nullptr}; }
  Step held(std::shared_ptr<Gate> g) && {
    gate = std::move(g);
    return std::move(*this);
  }
};

// The inputs a call got with each borrowed value copied in where its stand-in is: the values
// the tool reads through the input helpers.
inline Json inputs_as_read(const ToolExecutionContext& ctx, const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = inputs_as_read(ctx, e);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(inputs_as_read(ctx, e));
    return out;
  }
  return borrowed_value(ctx, v);
}

// A tool that plays its steps in call order (the last one repeats) and records every call: its
// context, the inputs as the tool reads them and as it got them (borrowed values as stand-ins).
class ScriptedTool : public Tool, public std::enable_shared_from_this<ScriptedTool> {
 public:
  struct Call {
    ToolExecutionContext ctx;
    Json inputs;
    Json given;
  };

  ScriptedTool(std::string name, std::vector<Step> steps) : name_(std::move(name)), steps_(std::move(steps)) {}
  std::string name() const override { return name_; }

  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override {
    Step step;
    {
      std::lock_guard<std::mutex> lk(m_);
      step = steps_.empty() ? Step::ok() : steps_[std::min(calls_.size(), steps_.size() - 1)];
      calls_.push_back(Call{ctx, inputs_as_read(ctx, inputs), inputs});
    }
    int now_running = ++running_;
    for (int seen = max_running_.load(); now_running > seen && !max_running_.compare_exchange_weak(seen, now_running);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running_};
    if (step.gate && !co_await step.gate->wait()) {
      ++cancelled_;
      co_return Err(StructuredError{ErrorCategory::Timeout, std::string("CANCELLED"), "cancelled", false, Json()});
    }
    switch (step.kind) {
      case Step::Kind::Succeed:
        co_return ToolExecutionResult{step.outputs, {}, {"ran " + ctx.node_id}, {}};
      case Step::Kind::Fail:
        co_return Err(step.error);
      case Step::Kind::Throw:
        throw std::runtime_error(step.what);
    }
    co_return Err(StructuredError{});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lk(m_);
    return calls_;
  }
  int cancelled() const { return cancelled_.load(); }
  int max_running() const { return max_running_.load(); }

 private:
  std::string name_;
  std::vector<Step> steps_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::atomic<int> running_{0}, max_running_{0}, cancelled_{0};
};

inline NodeTemplate node(std::string id, std::string tool, std::vector<std::string> deps = {},
                         Json config = Json::object()) {
  NodeTemplate n;
  n.id = std::move(id);
  n.tool = std::move(tool);
  n.depends_on = std::move(deps);
  n.config = std::move(config);
  return n;
}

inline GraphTemplate graph(std::vector<NodeTemplate> nodes) {
  GraphTemplate t;
  t.id = "wf-1";
  t.version = "1.0.0";
  t.nodes = std::move(nodes);
  return t;
}

// A run of `t` as the engine would instantiate it.
inline GraphRun fresh_run(const GraphTemplate& t, Json inputs = Json::object()) {
  GraphRun run;
  run.id = "run-1";
  run.template_id = t.id;
  run.template_version = t.version;
  run.inputs = std::move(inputs);
  run.run_dir = "/tmp/vemro_runs/wf-1/dir-1";
  for (const auto& n : t.nodes) run.node_runs.push_back(NodeRun::fresh(n.id));
  return run;
}

// Events as the tests write them: a change of the run of fresh_run, and of one of its nodes.
inline ExecutionEvent run_is(GraphRunStatus s) { return RunStatusChanged{"run-1", s}; }
inline ExecutionEvent node_is(const char* id, NodeStatus from, NodeStatus to) {
  return NodeStatusChanged{id, from, to};
}

// Runs the executor on a single-threaded io_context: every step happens in a fixed order, so
// event sequences compare exactly. Retry sleeps return at once and are recorded.
class Harness {
 public:
  asio::io_context io;
  ToolRegistry tools;
  RepairRegistry repairs;
  // Enables rewrite rules when set.
  const TemplateLibrary* library = nullptr;
  std::shared_ptr<MemoryStateStore> store = std::make_shared<MemoryStateStore>();
  NullArtifactStore artifacts;
  std::vector<uint64_t> sleeps;
  // Called inside each recorded sleep (for example to request a pause meanwhile).
  std::function<void(uint64_t)> on_sleep;
  std::chrono::milliseconds pause_grace{std::chrono::seconds(30)};
  std::chrono::milliseconds commit_window = ExecutorTiming{}.commit_window;
  ValueBounds bounds;
  std::optional<EngineResult<Unit>> result;
  std::optional<EventReceiver> events;

  std::shared_ptr<ScriptedTool> add_tool(std::string name, std::vector<Step> steps) {
    auto t = std::make_shared<ScriptedTool>(std::move(name), std::move(steps));
    tools.register_tool(t);
    return t;
  }

  ExecutorTiming timing() {
    ExecutorTiming t;
    t.sleep = [this](uint64_t secs) { return record_sleep(this, secs); };
    t.pause_grace = pause_grace;
    t.commit_window = commit_window;
    return t;
  }

  // Spawns the run; io.run() / io.poll() then drive it.
  void start(GraphRun& run, const GraphTemplate& t, size_t max_parallel, std::optional<std::stop_token> cancel = {}) {
    auto [tx, rx] = make_event_channel();
    events.emplace(std::move(rx));
    asio::co_spawn(io, drive(this, &run, &t, max_parallel, std::move(tx), std::move(cancel)), asio::detached);
  }

  // Runs to the end and returns the result.
  EngineResult<Unit> run(GraphRun& run, const GraphTemplate& t, size_t max_parallel = 4,
                         std::optional<std::stop_token> cancel = {}) {
    start(run, t, max_parallel, std::move(cancel));
    io.run();
    return *result;
  }

  std::vector<ExecutionEvent> taken_events() { return events->drain(); }

 private:
  static asio::awaitable<void> record_sleep(Harness* h, uint64_t secs) {
    h->sleeps.push_back(secs);
    if (h->on_sleep) h->on_sleep(secs);
    co_return;
  }
  static asio::awaitable<void> drive(Harness* h, GraphRun* run, const GraphTemplate* t, size_t max_parallel,
                                     EventSender tx, std::optional<std::stop_token> cancel) {
    h->result.emplace(co_await execute_run(*run, *t, h->tools, h->repairs, *h->store, h->artifacts, h->library,
                                           max_parallel, std::move(tx), std::move(cancel), h->timing(),
                                           h->bounds));
  }
};

}  // namespace vemro::testing

namespace vemro {
// Readable events in test failure messages.
inline void PrintTo(const ExecutionEvent& e, std::ostream* os) { *os << describe(e); }
}  // namespace vemro
