// The state objects of all subsystems, built in their registration order and living until the
// process ends: OpenedFiles, DbState, WorkflowEngineState, SshState, BackendState, AgentState,
// PtyState. Constructing them cannot fail.
#pragma once

#include <memory>

namespace vemro::db {
struct DbState;
}
namespace vemro::workflow_engine {
class WorkflowEngineState;
}
namespace vemro::ssh {
class SshState;
}
namespace vemro::pty {
class PtyState;
}

namespace vemro::app {
struct OpenedFiles;
struct BackendState;
struct AgentState;
}  // namespace vemro::app

namespace vemro::command {

using app::AgentState;
using app::BackendState;
using app::OpenedFiles;

class AppStates {
 public:
  AppStates();
  ~AppStates();
  AppStates(const AppStates&) = delete;
  AppStates& operator=(const AppStates&) = delete;

  OpenedFiles& opened() { return *opened_; }
  db::DbState& db() { return *db_; }
  workflow_engine::WorkflowEngineState& engine() { return *engine_; }
  ssh::SshState& ssh() { return *ssh_; }
  BackendState& backend() { return *backend_; }
  AgentState& agent() { return *agent_; }
  pty::PtyState& pty() { return *pty_; }

 private:
  std::unique_ptr<OpenedFiles> opened_;
  std::unique_ptr<db::DbState> db_;
  std::unique_ptr<workflow_engine::WorkflowEngineState> engine_;
  std::unique_ptr<ssh::SshState> ssh_;
  std::unique_ptr<BackendState> backend_;
  std::unique_ptr<AgentState> agent_;
  std::unique_ptr<pty::PtyState> pty_;
};

}  // namespace vemro::command
