// The node lifecycle: which changes of a node's state are allowed, and which time stamps each
// change sets. The executor moves nodes through these transitions; the few places that set a
// state directly (skips, blocking, retries, pauses, resets) say so where they do it.
#pragma once

#include "core/status.hpp"
#include "graph/run_records.hpp"

namespace vemro {

// Moves `node` to `to` when the lifecycle allows it:
//   pending   -> ready, blocked
//   ready     -> running, skipped
//   running   -> repairing, succeeded, failed, cancelled
//   repairing -> ready, failed
//   failed    -> repairing
// Entering running sets started_at; entering a finished state sets finished_at; entering
// repairing clears finished_at. A refused change leaves the node untouched and returns the
// invalid-transition error.
EngineResult<Unit> transition_node(NodeRun& node, NodeStatus to);

// Whether the lifecycle allows the change (a change to the same state never is).
bool transition_allowed(NodeStatus from, NodeStatus to);

// A call that will never answer (abandoned, or cut off by a crash): the node's last attempt, when
// it is still running, ends cancelled now. Attempts already finished stay as they are.
void cancel_open_attempt(NodeRun& node);

}  // namespace vemro
