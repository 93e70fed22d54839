/*
 * Implements the node state machine: transition_node checks the change with transition_allowed
 * before writing anything, so a refusal touches no field, then sets the status and stamps times
 * from now() according to the target state. cancel_open_attempt works on the node's attempt list
 * instead of its status and makes no lifecycle check.
 */
#include "runtime/lifecycle.hpp"

#include "core/clock.hpp"

namespace vemro {

bool transition_allowed(NodeStatus from, NodeStatus to) {
  using S = NodeStatus;
  switch (from) {
    case S::Pending:
      return to == S::Ready || to == S::Blocked;
    case S::Ready:
      return to == S::Running || to == S::Skipped;
    case S::Running:
      return to == S::Repairing || to == S::Succeeded || to == S::Failed || to == S::Cancelled;
    case S::Repairing:
      return to == S::Ready || to == S::Failed;
    case S::Failed:
      return to == S::Repairing;
    case S::Succeeded:
    case S::Blocked:
    case S::Skipped:
    case S::Cancelled:
      return false;
  }
  // Reached only for a value outside the listed enumerators, which is then refused like any other
  // change.
  return false;
}

EngineResult<Unit> transition_node(NodeRun& node, NodeStatus to) {
  if (!transition_allowed(node.status, to)) return Err(EngineError::invalid_transition(node.node_id, node.status, to));
  node.status = to;
  switch (to) {
    case NodeStatus::Running:
      node.started_at = now();
      break;
    case NodeStatus::Succeeded:
    case NodeStatus::Failed:
    case NodeStatus::Blocked:
    case NodeStatus::Skipped:
    case NodeStatus::Cancelled:
      node.finished_at = now();
      break;
    case NodeStatus::Repairing:
      // Clearing here lets a later move to Failed stamp a fresh finish time instead of keeping the
      // earlier one.
      node.finished_at.reset();
      break;
    case NodeStatus::Pending:
    case NodeStatus::Ready:
      break;
  }
  return Unit{};
}

void cancel_open_attempt(NodeRun& node) {
  // Only the last attempt is looked at; an empty list or a finished last attempt is a no-op.
  if (node.attempts.empty() || node.attempts.back().status != AttemptStatus::Running) return;
  node.attempts.back().status = AttemptStatus::Cancelled;
  node.attempts.back().finished_at = now();
}

}  // namespace vemro
