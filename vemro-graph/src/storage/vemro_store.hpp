// VemroStateStore: the run store inside the project database.
//
// A run lives in its workflow's row: `workflows.nexo_run_id` holds the run id and
// `nexo_run_json` the compact JSON of the whole GraphRun; every node's state is mirrored into
// the workflow's step row of the same id, so the project database's step list and run status
// follow a running graph node by node. Nothing is cached: every call reads and writes the
// database. One connection, behind one lock that each call holds from start to end, so the
// store may be shared between threads.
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
  // Opens (creating when missing) the database file at `path`, a plain file path, sets WAL mode
  // and a 10 s busy time-out, and adds the store's columns where they are missing.
  static EngineResult<std::shared_ptr<VemroStateStore>> open(const std::string& path);

  EngineResult<Unit> save_graph_run(const GraphRun& run) override;
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override;
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override;
  EngineResult<std::vector<GraphRun>> list_graph_runs() override;
  EngineResult<Unit> delete_graph_run(const std::string& run_id) override;

  // Mirrors one node into its step row (workflow id, node id); a missing row is not an error.
  static EngineResult<Unit> write_node_to_steps(db::sqlite::Connection& conn, const std::string& workflow_id,
                                                const NodeRun& node);

  explicit VemroStateStore(db::sqlite::Connection conn) : conn_(std::move(conn)) {}

 private:
  Guarded<db::sqlite::Connection> conn_;
};

}  // namespace vemro
