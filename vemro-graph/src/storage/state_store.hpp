// Where the runtime keeps run records. Implementations are shared between the command that
// creates a run and the run's task, so they must be safe to call from any thread. All calls
// are synchronous; failures are EngineError values of the storage kind.
#pragma once

#include <string>
#include <vector>

#include "core/status.hpp"
#include "graph/run_records.hpp"

namespace vemro {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // Stores the whole run, replacing an earlier copy, with the per-node state.
  virtual EngineResult<Unit> save_graph_run(const GraphRun& run) = 0;
  virtual EngineResult<GraphRun> load_graph_run(const std::string& run_id) = 0;
  // Replaces the stored copy of one node inside the stored run.
  virtual EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) = 0;
  virtual EngineResult<std::vector<GraphRun>> list_graph_runs() = 0;
  virtual EngineResult<Unit> delete_graph_run(const std::string& run_id) = 0;

  // Stores the run's own fields (status, times, inputs, metadata, rewrite events) of a run
  // whose every node change since its last save went through update_node_run, so that the
  // nodes stored are already the run's. The stored result is that of save_graph_run(run); a
  // store that keeps the node records it was given may write the run from them instead of
  // encoding every node again. Without such records it saves the whole run.
  virtual EngineResult<Unit> save_run_state(const GraphRun& run) { return save_graph_run(run); }

  // Grouping of writes. Between begin_batch and end_batch a store may keep its writes pending
  // and make them durable together at the next commit_batch (or end_batch); a caller that
  // reports a change to anyone else commits it first. Outside a batch every call is durable
  // when it returns. Stores that write through at once need not do anything here.
  virtual void begin_batch() {}
  // Whether writes within a batch wait for commit_batch (a caller then gains by committing
  // less often); false for a store whose every write is done when the call returns.
  virtual bool holds_writes() const { return false; }
  virtual EngineResult<Unit> commit_batch() { return Unit{}; }
  virtual EngineResult<Unit> end_batch() { return commit_batch(); }
};

}  // namespace vemro
