// The window shell's plug-in commands: the access check in front of them, and the commands that
// need GTK (windows, webviews, event listeners, dialogs, clipboard) beside the display-free ones
// of src/shell/plugins/.
//
//   auto host = std::make_unique<PluginHost>(shell, manifest, process);
//   host->registry().add("plugin:x|y", handler);      // more commands (before the loop runs)
//   shell.set_command_handler(host->command_handler(app_commands));
//
// Every "plugin:..." call goes through the access check of the grant table; every other call
// goes to `app_commands` untested.
#pragma once

#include <memory>

#include "manifest/app_manifest.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/registry.hpp"
#include "shell/plugins/resources.hpp"
#include "shell/shell.hpp"

namespace vemro::shell {

class PluginHost {
 public:
  // Registers every plug-in command of the grant table that this platform answers. The shell,
  // the manifest and the process control outlive the host. Main thread.
  PluginHost(Shell& shell, const manifest::AppManifest& manifest, plugins::ProcessControl& process,
             plugins::Launcher launcher = plugins::open_with_desktop);

  plugins::PluginRegistry& registry() { return registry_; }
  plugins::ResourceTable& resources() { return resources_; }

  // The shell's command handler: plug-in commands through the access check, the rest to
  // `app_commands`.
  Shell::CommandHandler command_handler(Shell::CommandHandler app_commands);

 private:
  Shell& shell_;
  plugins::PluginRegistry registry_;
  plugins::ResourceTable resources_;
  plugins::PluginEnv env_;
  plugins::PluginDispatcher dispatcher_;
};

// The commands bound to GTK, one group at a time (the host registers all of them).
void install_window_plugin(plugins::PluginRegistry& registry, Shell& shell);
void install_webview_plugin(plugins::PluginRegistry& registry, Shell& shell);
void install_event_listen(plugins::PluginRegistry& registry, Shell& shell);
void install_dialog_plugin(plugins::PluginRegistry& registry, Shell& shell);
void install_clipboard_plugin(plugins::PluginRegistry& registry, Shell& shell);

}  // namespace vemro::shell
