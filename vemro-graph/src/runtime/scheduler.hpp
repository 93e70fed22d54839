// The scheduler: which nodes of a run may start, which are skipped by their skip condition,
// how a failed or skipped node blocks what depends on it, and when a run is finished and with
// which status. Every walk over a run's nodes goes in `node_runs` order; ids are compared as
// exact byte strings. These operations only change the records in memory: storing the run
// and reporting changes is the executor's business.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"

namespace vemro {

// Where each node's records sit: for every node record, its template node and the records of
// its dependencies, by position. Built from a run and its template in one linear pass; valid
// while neither gains or loses nodes (node ids never change), so the executor builds it once
// and again only after a rewrite grew the run. Look-ups by id find the first record of an id,
// as a search from the front would.
class ScheduleIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  ScheduleIndex(const GraphRun& run, const GraphTemplate& tmpl);
  // Whether the index still describes the run and template (same numbers of nodes).
  bool fits(const GraphRun& run, const GraphTemplate& tmpl) const {
    return run.node_runs.size() == run_count_ && tmpl.nodes.size() == template_count_;
  }

  size_t run_position(std::string_view node_id) const;       // npos: no record
  size_t template_position(std::string_view node_id) const;  // npos: no template node
  // The template node of node_runs[pos], or npos.
  size_t template_of(size_t run_pos) const { return template_of_[run_pos]; }
  // The positions of the records of node_runs[pos]'s dependencies (npos for one without a
  // record); empty when the record has no template node.
  const std::vector<size_t>& dependencies_of(size_t run_pos) const { return dependencies_of_[run_pos]; }
  // The template nodes that name template node `tmpl_pos` among their dependencies, in template
  // order (one entry per naming).
  const std::vector<size_t>& dependents_of(size_t tmpl_pos) const { return dependents_of_[tmpl_pos]; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Positions = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;

  size_t run_count_, template_count_;
  Positions run_pos_, template_pos_;
  std::vector<size_t> template_of_;
  std::vector<std::vector<size_t>> dependencies_of_;
  std::vector<std::vector<size_t>> dependents_of_;
};

// True when no node is pending, ready, running or repairing (a run without nodes is).
bool is_terminal(const GraphRun& run);

// Ids of the pending nodes that have a template node and whose dependencies all have a node
// record that succeeded, in `node_runs` order. Changes nothing.
std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& tmpl);
// The same with a prebuilt index, stopping after the first `limit` ids.
std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& tmpl, const ScheduleIndex& index,
                                          size_t limit = ScheduleIndex::npos);

// Sets every pending or ready node that depends on `node_id`, directly or through other nodes
// of the template (whatever their state), to blocked with finished_at = now. The node itself
// and nodes in other states are left as they are. The state is set directly: ready -> blocked
// is not a lifecycle transition. Returns the ids of the nodes it blocked, in `node_runs` order.
std::vector<std::string> propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl);
// The same with a prebuilt index.
std::vector<std::string> propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl,
                                           const ScheduleIndex& index);

// succeeded when every node succeeded (or there are none); partially_succeeded when some
// did; cancelled when some node was cancelled; failed otherwise.
GraphRunStatus determine_run_status(const GraphRun& run);

// Skips each pending node whose dependencies all succeeded and whose skip condition holds:
// the expression must be exactly one reference ${nodes.ID.outputs.KEY} (ID without a full
// stop; KEY is one key, full stops included) to an output present in the referenced node's
// outputs object, equal to `equals` by strict JSON equality (1 never equals 1.0). All nodes
// are decided first, then each is set to skipped (finished_at = now) and its not yet started
// dependents are blocked. Returns the ids of the nodes it changed (skipped or blocked), in the
// order it changed them.
std::vector<std::string> process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl);
// The same with a prebuilt index.
std::vector<std::string> process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl,
                                                 const ScheduleIndex& index);

}  // namespace vemro
