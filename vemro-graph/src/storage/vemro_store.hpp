// VemroStateStore: the run store inside the project database.
//
// A run lives in its workflow's row: `workflows.nexo_run_id` holds the run id and
// `nexo_run_json` the compact JSON of the whole GraphRun as it was last written whole; every
// node's state is mirrored into the workflow's step row of the same id, so the project
// database's step list and run status follow a running graph node by node.
//
// Writing one node does not rewrite the run: the store keeps the run's text in memory, node by
// node, and writes the node's new record into its row of `workflow_run_nodes` (one row per node
// of the running run) beside its step row. The whole record is written into `nexo_run_json`,
// and the run's node rows dropped, by save_graph_run and save_run_state, which the executor
// makes when a run starts, ends, pauses or fails. load_graph_run reads the record and applies
// the node rows, so a reader of the store always gets the newest state, also after the process
// died mid-run; a reader of `nexo_run_json` alone gets the complete record once the run has
// ended or paused. A database written before the node rows existed (one whole record per run)
// reads and resumes as it is.
//
// Every record the store writes reads back: a node or run whose record would nest deeper than
// the record reader takes (kRecordDepthLimit) is refused with a storage error and nothing of the
// call is written. A stored record that cannot be read is never taken for a missing one:
// load_graph_run fails with the JSON kind, "Graph run '<id>' cannot be read: <reader's error>".
//
// Node updates are noted in memory and written, once per node, at the next commit: at once
// outside a batch, at commit_batch (or end_batch) inside one, so the many node changes of a run
// between two commits cost one transaction. The connection runs in WAL mode with
// synchronous=NORMAL: a crash of the application loses no committed write; a power cut may
// lose the last commits, which a resume then repeats.
//
// One connection, behind one lock that each call holds from start to end, so the store may be
// shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "storage/sqlite.hpp"
#include "storage/state_store.hpp"

namespace vemro {

// The word stored in `workflow_steps.status` for a node state: pending, running, completed,
// failed or skipped.
std::string_view step_status_word(NodeStatus s);
// The word stored in `workflows.status` for a run state: draft, running, paused, completed or
// failed.
std::string_view workflow_status_word(GraphRunStatus s);

class VemroStateStore : public StateStore {
 public:
  // Opens (creating when missing) the database file at `path`, a plain file path, sets WAL mode,
  // synchronous=NORMAL and a 10 s busy time-out, and adds the store's columns and node-row
  // table where they are missing.
  static EngineResult<std::shared_ptr<VemroStateStore>> open(const std::string& path);
  // Adds the store's columns and its node-row table where they are missing. Each statement's
  // failure is ignored (the column exists already, or the table it extends does not).
  static void add_store_schema(db::sqlite::Connection& conn);

  EngineResult<Unit> save_graph_run(const GraphRun& run) override;
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override;
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override;
  EngineResult<std::vector<GraphRun>> list_graph_runs() override;
  EngineResult<Unit> delete_graph_run(const std::string& run_id) override;
  // Writes the record from the node records this store holds (the step rows are current) when
  // it holds the run's nodes; otherwise as save_graph_run.
  EngineResult<Unit> save_run_state(const GraphRun& run) override;

  void begin_batch() override;
  bool holds_writes() const override { return true; }
  EngineResult<Unit> commit_batch() override;
  EngineResult<Unit> end_batch() override;

  // Mirrors one node into its step row (workflow id, node id); a missing row is not an error.
  static EngineResult<Unit> write_node_to_steps(db::sqlite::Connection& conn, const std::string& workflow_id,
                                                const NodeRun& node);

  explicit VemroStateStore(db::sqlite::Connection conn);
  // Commits a batch still open.
  ~VemroStateStore() override;

  struct State;

 private:
  std::unique_ptr<Guarded<State>> state_;
};

}  // namespace vemro
