// The setup steps and shut-down hooks of the subsystems, registered once by `run` before the
// window shell is built. Add a subsystem's registrations here, in the order Part 1.101 gives:
// setup step 5 (the sidecars of Part 1.102), then the shut-down steps 1 and 2 ("stop back end",
// "stop agent bridge"); the shut-down sequence itself cancels the workflows and kills the local
// terminals after the hooks.
#include "app/startup.hpp"

namespace vemro::app {

void install_subsystem_hooks() {}

}  // namespace vemro::app
