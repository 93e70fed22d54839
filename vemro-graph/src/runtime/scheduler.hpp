// The scheduler: which nodes of a run may start, which are skipped by their skip condition,
// how a failed or skipped node blocks what depends on it, and when a run is finished and with
// which status. Every walk over a run's nodes goes in `node_runs` order; ids are compared as
// exact byte strings. These operations only change the records in memory: storing the run
// and reporting changes is the executor's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"

namespace vemro {

// True when no node is pending, ready, running or repairing (a run without nodes is).
bool is_terminal(const GraphRun& run);

// Ids of the pending nodes that have a template node and whose dependencies all have a node
// record that succeeded, in `node_runs` order. Changes nothing.
std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& tmpl);

// Sets every pending or ready node that depends on `node_id`, directly or through other nodes
// of the template (whatever their state), to blocked with finished_at = now. The node itself
// and nodes in other states are left as they are. The state is set directly: ready -> blocked
// is not a lifecycle transition.
void propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl);

// succeeded when every node succeeded (or there are none); partially_succeeded when some
// did; cancelled when some node was cancelled; failed otherwise.
GraphRunStatus determine_run_status(const GraphRun& run);

// Skips each pending node whose dependencies all succeeded and whose skip condition holds:
// the expression must be exactly one reference ${nodes.ID.outputs.KEY} (ID without a full
// stop; KEY is one key, full stops included) to an output present in the referenced node's
// outputs object, equal to `equals` by strict JSON equality (1 never equals 1.0). All nodes
// are decided first, then each is set to skipped (finished_at = now) and its not yet started
// dependents are blocked.
void process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl);

}  // namespace vemro
