#include "workflow_engine/engine_state.hpp"

#include "core/log.hpp"

namespace vemro::workflow_engine {

void WorkflowEngineState::cancel_all() {
  auto l = running_->lock();
  if (!l.ok()) return;
  for (auto& [id, token] : *l.value()) {
    log::info("[WorkflowEngine] Cancelling workflow {} on shutdown", id);
    token.request_stop();
  }
}

}  // namespace vemro::workflow_engine
