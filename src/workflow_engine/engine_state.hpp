// Running workflows: the map from workflow id to the cancellation token of its run task.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/guarded.hpp"

namespace vemro::workflow_engine {

class WorkflowEngineState {
 public:
  using RunningMap = Guarded<std::map<std::string, std::stop_source>>;

  WorkflowEngineState() : running_(std::make_shared<RunningMap>()) {}

  // The shared handle: each run task keeps a copy and removes its own entry when it ends.
  std::shared_ptr<RunningMap> running() const { return running_; }

  // At shut-down: logs and cancels every entry (entries stay); nothing when poisoned.
  void cancel_all();

 private:
  std::shared_ptr<RunningMap> running_;
};

}  // namespace vemro::workflow_engine
