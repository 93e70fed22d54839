// The run store as a run's task holds it: shared by the engine and the task, and closed by the
// task once the run has ended, before it writes the workflow's final status word.
//
// The engine keeps its store until the task's last step, and the store keeps its connection to
// the project database. When the file was replaced or removed during the run, no connection of
// the process may open the file now at the path until that connection has closed (it would
// read the old file's log), so the final status word, and every command after it, would wait
// for the task that waits for them. Closing the store first lets go of the old file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/state_store.hpp"

namespace vemro::workflow_engine {

class ClosableStore final : public StateStore {
 public:
  explicit ClosableStore(std::shared_ptr<StateStore> inner) : inner_(std::move(inner)) {}

  // Lets go of the store (it closes once a call still under way returns); later calls fail.
  void close() {
    std::shared_ptr<StateStore> gone;
    std::lock_guard<std::mutex> g(m_);
    gone.swap(inner_);  // destroyed after the lock is released (declared first)
  }

  EngineResult<Unit> save_graph_run(const GraphRun& run) override {
    return with([&](StateStore& s) { return s.save_graph_run(run); });
  }
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override {
    return with([&](StateStore& s) { return s.load_graph_run(run_id); });
  }
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override {
    return with([&](StateStore& s) { return s.update_node_run(run_id, node); });
  }
  EngineResult<std::vector<GraphRun>> list_graph_runs() override {
    return with([&](StateStore& s) { return s.list_graph_runs(); });
  }
  EngineResult<Unit> delete_graph_run(const std::string& run_id) override {
    return with([&](StateStore& s) { return s.delete_graph_run(run_id); });
  }
  EngineResult<Unit> save_run_state(const GraphRun& run) override {
    return with([&](StateStore& s) { return s.save_run_state(run); });
  }
  void begin_batch() override {
    if (auto s = current()) s->begin_batch();
  }
  bool holds_writes() const override {
    auto s = current();
    return s && s->holds_writes();
  }
  EngineResult<Unit> commit_batch() override {
    return with([&](StateStore& s) { return s.commit_batch(); });
  }
  EngineResult<Unit> end_batch() override {
    return with([&](StateStore& s) { return s.end_batch(); });
  }

 private:
  std::shared_ptr<StateStore> current() const {
    std::lock_guard<std::mutex> g(m_);
    return inner_;
  }
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<StateStore&>())) {
    auto s = current();
    if (!s) return Err(EngineError::storage("the run's store is closed"));
    return f(*s);
  }

  mutable std::mutex m_;
  std::shared_ptr<StateStore> inner_;
};

}  // namespace vemro::workflow_engine
