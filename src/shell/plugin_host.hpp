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
//
// The commands bound to GTK (arguments in lower camel case):
//   window: create {options} (the window-options record, plugins/window_options.hpp; a label that
//     exists is refused), get_all_windows; and on the window `label` (default: the caller's):
//     close (a close request, as by the user), destroy (both refused for "main" to every window
//     but "main" and those granted the process plug-in's exit), show, hide, set_focus, unminimize,
//     center, internal_toggle_maximize, set_size {width, height}, set_title {title}, title,
//     inner_size, outer_size, inner_position, outer_position (physical pixels), scale_factor,
//     theme, current_monitor, the is_* state queries; available_monitors, primary_monitor,
//     monitor_from_point {x, y}, cursor_position.
//   webview: create_webview_window {options}, get_all_webviews, webview_position, webview_size,
//     internal_toggle_devtools (one webview per window, under the window's label).
//   event: listen {event, handler: channel} -> id, the page's channel then receiving
//     {event, id, payload} for every such event sent to its window; unlisten {event, eventId}.
//   dialog: message {message, title?, kind?, okLabel?} -> null; ask {..., yesLabel?, noLabel?}
//     and confirm {..., okLabel?, cancelLabel?} -> bool; open {title?, defaultPath?, directory?,
//     multiple?, filters?: [{name, extensions}], canCreateDirectories?} -> path, [paths] or null;
//     save {title?, defaultPath?, filters?} -> path or null. Asynchronous: the call is answered
//     when the dialog is, and the main loop runs on meanwhile.
//   clipboard-manager: write_text {text}.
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
// `authority` decides whether a window may close or destroy "main" (which ends the application):
// only "main" itself or a window granted "plugin:process|exit" may.
void install_window_plugin(plugins::PluginRegistry& registry, Shell& shell, const plugins::AccessAuthority& authority);
void install_webview_plugin(plugins::PluginRegistry& registry, Shell& shell);
void install_event_listen(plugins::PluginRegistry& registry, Shell& shell);
void install_dialog_plugin(plugins::PluginRegistry& registry, Shell& shell);
void install_clipboard_plugin(plugins::PluginRegistry& registry, Shell& shell);

}  // namespace vemro::shell
