// The updater's plug-in commands, as the page calls them:
//
//   check                  -> null (no newer release) or {"rid", "currentVersion", "version",
//                             "date", "body", "rawJson"}; `rid` names the release in the calls below
//   download               (rid, onEvent?) -> null once the release is downloaded and verified
//   install                (rid) -> null once the verified release is installed
//   download_and_install   (rid, onEvent?) -> both
//
// `onEvent` is a page-side channel that receives {"event": "Started", "data": {"contentLength":
// N or null}}, then {"event": "Progress", "data": {"chunkLength": N}} messages, then
// {"event": "Finished"} when all bytes have arrived. The network and installation work of each
// call runs on a thread of its own; the call is answered from there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/invoke.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/update_client.hpp"

namespace vemro::updater {

class UpdaterPlugin {
 public:
  using Planner = std::function<InstallPlan()>;

  // `planner` decides how to install (default: from this executable's package kind and $APPIMAGE).
  explicit UpdaterPlugin(UpdaterConfig config, Planner planner = plan_install_here);
  ~UpdaterPlugin();

  // The command names, without the "plugin:updater|" prefix.
  static constexpr std::string_view kCommands[] = {"check", "download", "download_and_install", "install"};

  // Handles one call of `command`; false (without answering) when it is not an updater command.
  // Argument errors reject the call with the router's argument texts. `app` turns the `onEvent`
  // argument into a channel.
  bool handle(std::string_view command, const Json& args, std::shared_ptr<app::Resolver> resolver,
              app::AppHandle* app);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemro::updater
