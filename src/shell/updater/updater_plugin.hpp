// The updater's plug-in commands, as the page calls them (the grant table lets only the window
// "main" call them):
//
//   plugin:updater|check                 -> null (no newer release) or {"rid", "currentVersion",
//                                           "version", "date", "body", "rawJson"}; `rid` is a
//                                           handle of the calling window that names the release
//   plugin:updater|download              (rid, onEvent?) -> null once downloaded and verified
//   plugin:updater|install               (rid) -> null once the verified release is installed
//   plugin:updater|download_and_install  (rid, onEvent?) -> both
//
// `onEvent` is a page-side channel that receives {"event": "Started", "data": {"contentLength":
// N or null}}, then {"event": "Progress", "data": {"chunkLength": N}} messages, then
// {"event": "Finished"} when all bytes have arrived. The network and installation work of each
// call runs on a thread of its own. Closing the handle ("plugin:resources|close", or the window
// going away) stops a download that is running and forgets the release.
#pragma once

#include <functional>

#include "shell/plugins/plugins.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/update_client.hpp"

namespace vemro::updater {

using Planner = std::function<InstallPlan()>;

// Registers the four commands with the client settings given. `planner` decides how to install
// (by default from this executable's package kind and $APPIMAGE).
void install_updater_plugin(shell::plugins::PluginRegistry& registry, shell::plugins::PluginEnv& env,
                            UpdaterConfig config, Planner planner = plan_install_here);

// The same with the settings of the manifest. Settings that cannot be read (a defect of the
// build) leave every updater command rejecting with the reason.
void install_updater_plugin(shell::plugins::PluginRegistry& registry, shell::plugins::PluginEnv& env);

}  // namespace vemro::updater
