// Running workflows: the map from workflow id to the cancellation token of its run task.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace vemro::workflow_engine {

// The environment variable that shortens how long a pausing run waits for its tool calls still
// in flight (whole milliseconds). Read once, when the state is built at start-up.
inline constexpr const char* kPauseGraceEnv = "VEMRO_WORKFLOW_PAUSE_GRACE_MS";
inline constexpr std::chrono::milliseconds kDefaultPauseGrace{std::chrono::seconds(30)};

// The pause grace from the variable's text: a whole number of milliseconds; anything else
// (absent, empty, not a number, negative) gives the default.
std::chrono::milliseconds pause_grace_from_text(const char* text);

class WorkflowEngineState {
 public:
  using RunningMap = Guarded<std::map<std::string, std::stop_source>>;

  // Reads the pause grace from the environment.
  WorkflowEngineState();
  explicit WorkflowEngineState(std::chrono::milliseconds pause_grace)
      : running_(std::make_shared<RunningMap>()), pause_grace_(pause_grace) {}

  // The shared handle: each run task keeps a copy and removes its own entry when it ends.
  std::shared_ptr<RunningMap> running() const { return running_; }
  std::chrono::milliseconds pause_grace() const { return pause_grace_; }

  // At shut-down: logs and cancels every entry (entries stay); nothing when poisoned.
  void cancel_all();

 private:
  std::shared_ptr<RunningMap> running_;
  std::chrono::milliseconds pause_grace_;
};

// A workflow's place in the running map, taken by a set-up command before its first step so
// that two overlapping set-ups of one workflow cannot both start. Unless committed, it is given
// back when it goes out of scope (a failed set-up leaves no entry behind).
class RunningReservation {
 public:
  // Reserves `workflow_id` with a fresh token. Errors: the poisoned-lock text, or
  // "Workflow {} is already running" when the map holds the id.
  static Result<RunningReservation, std::string> take(std::shared_ptr<WorkflowEngineState::RunningMap> running,
                                                     std::string workflow_id);

  RunningReservation(RunningReservation&& o) noexcept;
  RunningReservation& operator=(RunningReservation&&) = delete;
  RunningReservation(const RunningReservation&) = delete;
  ~RunningReservation();

  const std::stop_source& token() const { return token_; }
  // The entry now belongs to the run task, which removes it when the run has ended. Fails with
  // the poisoned-lock text when the lock was poisoned meanwhile.
  Result<void, std::string> commit();

 private:
  RunningReservation(std::shared_ptr<WorkflowEngineState::RunningMap> running, std::string id, std::stop_source token)
      : running_(std::move(running)), id_(std::move(id)), token_(std::move(token)) {}
  std::shared_ptr<WorkflowEngineState::RunningMap> running_;
  std::string id_;
  std::stop_source token_;
  bool active_ = true;
};

// Removes the entry of `workflow_id` when it still holds `token` (a run task's own entry);
// a poisoned lock skips the removal.
void release_running(WorkflowEngineState::RunningMap& running, const std::string& workflow_id,
                     const std::stop_source& token);

}  // namespace vemro::workflow_engine
