/*
 * Creates each subsystem's state once when AppStates is constructed; AppStates owns each state
 * through its own unique_ptr.
 */
#include "command/app_states.hpp"

#include "app/opened_files.hpp"
#include "app/sidecar_state.hpp"
#include "db/db_state.hpp"
#include "pty/pty_state.hpp"
#include "ssh/ssh_state.hpp"
#include "workflow_engine/engine_state.hpp"

namespace vemro::command {

AppStates::AppStates()
    : opened_(std::make_unique<OpenedFiles>()),
      db_(std::make_unique<db::DbState>()),
      engine_(std::make_unique<workflow_engine::WorkflowEngineState>()),
      ssh_(std::make_unique<ssh::SshState>()),
      backend_(std::make_unique<BackendState>()),
      agent_(std::make_unique<AgentState>()),
      pty_(std::make_unique<pty::PtyState>()) {}

// Defaulted here, after every state's header is included, so each unique_ptr member is destroyed
// with a complete type.
AppStates::~AppStates() = default;

}  // namespace vemro::command
