// The setup steps and shut-down hooks of the subsystems, registered once by `run` before the
// window shell is built. Add a subsystem's registrations here, in start-up order: the sidecar
// setup step, then the first two shut-down steps ("stop back end",
// "stop agent bridge"); the shut-down sequence itself cancels the workflows and kills the local
// terminals after the hooks.
#include "app/sidecars.hpp"
#include "app/startup.hpp"

namespace vemro::app {

void install_subsystem_hooks() { register_sidecar_hooks(); }

}  // namespace vemro::app
