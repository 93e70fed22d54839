// What this process knows of the two sidecars: whether it started them, and how to stop them.
// (Filled in by the sidecar code; construction cannot fail.)
#pragma once

namespace vemro::app {

struct BackendState {};
struct AgentState {};

}  // namespace vemro::app
