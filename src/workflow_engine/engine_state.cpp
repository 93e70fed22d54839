/*
 * Keeps the shared map of running workflows, each mapped to its run's stop_source, behind a lock.
 * A reservation inserts a fresh token in take, and its destructor removes the entry unless commit
 * handed it to the run task. That task later calls release_running with the same token. cancel_all
 * only requests stops and leaves the entries in place.
 */
#include "workflow_engine/engine_state.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"

namespace vemro::workflow_engine {

std::chrono::milliseconds pause_grace_from_text(const char* text) {
  if (!text || !*text) return kDefaultPauseGrace;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // Rejects trailing text (for "20x", end points at 'x'), out-of-range values (errno is set) and
  // negatives.
  if (errno != 0 || *end != '\0' || v < 0) return kDefaultPauseGrace;
  return std::chrono::milliseconds(v);
}

WorkflowEngineState::WorkflowEngineState()
    : WorkflowEngineState(pause_grace_from_text(std::getenv(kPauseGraceEnv))) {}

void WorkflowEngineState::cancel_all() {
  auto l = running_->lock();
  if (!l.ok()) return;
  for (auto& [id, token] : *l.value()) {
    log::info("[WorkflowEngine] Cancelling workflow {} on shutdown", id);
    token.request_stop();
  }
}

Result<RunningReservation, std::string> RunningReservation::take(
    std::shared_ptr<WorkflowEngineState::RunningMap> running, std::string workflow_id) {
  // The token made here is both stored in the map and kept by the reservation, so both hold the
  // same stop state.
  std::stop_source token;
  {
    auto l = running->lock();
    if (!l.ok()) return Err(std::string(kPoisonedLockText));
    if (l.value()->count(workflow_id)) return Err("Workflow " + text::short_text(workflow_id) + " is already running");
    l.value()->emplace(workflow_id, token);
  }
  return RunningReservation(std::move(running), std::move(workflow_id), std::move(token));
}

RunningReservation::RunningReservation(RunningReservation&& o) noexcept
    : running_(std::move(o.running_)), id_(std::move(o.id_)), token_(std::move(o.token_)), active_(o.active_) {
  // Without this, the moved-from object's destructor would erase the entry the new owner still
  // holds.
  o.active_ = false;
}

RunningReservation::~RunningReservation() {
  if (active_ && running_) release_running(*running_, id_, token_);
}

Result<void, std::string> RunningReservation::commit() {
  auto l = running_->lock();
  if (!l.ok()) return Err(std::string(kPoisonedLockText));
  // The reservation is normally still in place; should it be gone, the entry is put back.
  (*l.value())[id_] = token_;
  active_ = false;
  return {};
}

void release_running(WorkflowEngineState::RunningMap& running, const std::string& workflow_id,
                     const std::stop_source& token) {
  auto l = running.lock();
  if (!l.ok()) return;
  auto it = l.value()->find(workflow_id);
  // stop_source equality compares shared stop state, so a newer run's entry for the same id
  // survives.
  if (it != l.value()->end() && it->second == token) l.value()->erase(it);
}

}  // namespace vemro::workflow_engine
