// What this process knows of the two sidecars: whether it started them, and how to stop them.
// Each state is one blocking lock around its record; setup stores a started sidecar once, and
// shut-down takes the handle out to stop it. Construction cannot fail.
#pragma once

#include <optional>

#include "core/guarded.hpp"
#include "process/process.hpp"

namespace vemro::app {

struct SidecarRecord {
  // The handle of a sidecar that this process started; none when it was found running, could
  // not be started, or has been taken at shut-down.
  std::optional<process::Child> child;
  // True only when this process started the sidecar.
  bool spawned_by_us = false;
};

// The calculation back end "vemro-server".
struct BackendState : Guarded<SidecarRecord> {};
// The agent bridge "vemro-agent".
struct AgentState : Guarded<SidecarRecord> {};

}  // namespace vemro::app
