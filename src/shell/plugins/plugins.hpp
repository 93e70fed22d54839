// The plug-in commands that need no display: app, path, fs (with resources|close), http, opener,
// shell (execute, spawn, open), process, event emit, and the refusals of the plug-ins this
// platform does not offer (menus, tray icons, images). The window shell adds the ones bound to
// GTK (windows, webviews, event listeners, dialogs, clipboard) in src/shell/plugin_host.cpp.
//
// Argument keys are lower camel case. Files travel as JSON arrays of byte values, paths as texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/plugins/registry.hpp"
#include "shell/plugins/resources.hpp"
#include "shell/plugins/scopes.hpp"

namespace vemro::shell::plugins {

// Exit and restart of the process plug-in. Both run the shell's shut-down sequence first.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the process with this status after the shut-down sequence; does not return.
  virtual void exit(int code) = 0;
  // Runs the shut-down sequence, releases the single-instance socket and lock, starts the
  // program anew and ends this process. Returns only when the restart could not begin.
  virtual Result<void, std::string> restart() = 0;
};

// Hands an address or a folder to the desktop's default handler.
using Launcher = std::function<Result<void, std::string>(const std::string& target)>;

// The default launcher: runs "xdg-open TARGET" (found on PATH, no shell in between) and reaps it
// in the background. Fails only when the program cannot be started.
Result<void, std::string> open_with_desktop(const std::string& target);

struct PluginEnv {
  command::AppHandle& app;                      // events and the worker pool
  const manifest::AppManifest& manifest;    // identity, external programs, the grant table
  ResourceTable& resources;                 // handles given to pages
  ProcessControl& process;
  Launcher launcher = open_with_desktop;
};

// Registers every display-free plug-in command of the grant table.
void install_display_free_plugins(PluginRegistry& registry, PluginEnv& env);

// The plug-ins one by one (install_display_free_plugins calls all of them).
void install_app_plugin(PluginRegistry& registry, PluginEnv& env);
void install_path_plugin(PluginRegistry& registry, PluginEnv& env);
void install_fs_plugin(PluginRegistry& registry, PluginEnv& env);
void install_http_plugin(PluginRegistry& registry, PluginEnv& env);
void install_opener_plugin(PluginRegistry& registry, PluginEnv& env);
void install_shell_plugin(PluginRegistry& registry, PluginEnv& env);
void install_process_plugin(PluginRegistry& registry, PluginEnv& env);
void install_event_emit(PluginRegistry& registry, PluginEnv& env);
// "plugin:resources|close" for every kind of handle.
void install_resources_plugin(PluginRegistry& registry, PluginEnv& env);
// Every granted menu, tray and image command: rejected with "not supported on this platform".
void install_unsupported_plugins(PluginRegistry& registry, PluginEnv& env);

// ---------------------------------------------------------------- path helpers

// The user's folders by name, as "plugin:path|resolve_directory" and the file scope know them:
// "home", "document", "download", "desktop", "picture", "video", "audio", "public", "template",
// "config", "data", "localData", "cache", "runtime", "temp", "font", "executable", "resource",
// "appConfig", "appData", "appLocalData", "appCache", "appLog". nullopt for a folder that
// cannot be found (or an unknown name).
std::optional<std::string> known_folder(std::string_view name, const manifest::AppManifest& manifest);
ScopeFolders scope_folders(const manifest::AppManifest& manifest);
// The same folders with their symbolic links resolved (the real paths that the file plug-in's
// checks compare); a folder that cannot be resolved (missing) stays as written.
ScopeFolders resolved_scope_folders(const ScopeFolders& folders);

// Lexical path helpers on '/'-separated paths.
std::string normalize_path(std::string_view path);  // "." for an empty result
std::string join_paths(const std::vector<std::string>& parts);
// Resolves from right to left until a path is absolute, against `cwd` last; normalized.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);
std::optional<std::string> base_name(std::string_view path);
std::optional<std::string> dir_name(std::string_view path);
std::string ext_name(std::string_view path);  // without the dot; "" when there is none

}  // namespace vemro::shell::plugins
