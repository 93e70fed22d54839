// The setup steps and shut-down hooks of the subsystems, registered once by `run` before the
// window shell is built. Add a subsystem's registrations here, in start-up order: the sidecar
// setup step, then the shut-down steps ("stop back end", "stop agent bridge", "close project
// database"); the shut-down sequence itself cancels the workflows and kills the local terminals
// after the hooks.
#include "app/sidecars.hpp"
#include "app/startup.hpp"
#include "db/connections.hpp"
#include "storage/wal_checkpointer.hpp"

namespace vemro::app {

void register_database_hooks() {
  // The last close of a file checkpoints its write-ahead log into the file. A workflow that
  // writes its final status after this gets a connection that closes when it is done.
  // The background emptying of the logs stops first: a pass's connection still open when ours
  // close would be the last one, and the exit would cut its close short, leaving the log.
  register_shutdown_hook("close project database", [](command::AppStates&) {
    stop_background_checkpoints();
    db::kept_connections().close_all();
  });
}

void install_subsystem_hooks() {
  register_sidecar_hooks();
  register_database_hooks();
}

}  // namespace vemro::app
