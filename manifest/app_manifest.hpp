// The application manifest: the application's built-in description of itself,
// built whole from constants once at start-up and read-only afterwards.
//
// Held here: the configuration record with the window definition "main", the security settings,
// the package record and the 32 x 32 RGBA default window icon. The asset table is embedded by the
// window shell (src/shell) and referenced by name. The updater settings, the permission
// catalogues and the grant table live beside it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/catalogues.hpp"
#include "manifest/grants.hpp"

namespace vemro::manifest {

// The window shell's window-options record. Unset options keep the shell's defaults.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a page of the embedded interface
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, focusable = true;
  bool shadow = true, drag_drop = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false;
  std::optional<std::string> user_agent;
};

struct SecurityConfig {
  std::optional<std::string> csp;          // none
  std::optional<std::string> dev_csp;      // none
  bool freeze_prototype = false;
  std::map<std::string, std::string> headers;  // no extra response headers
  bool asset_protocol = false;             // no scheme for arbitrary local files
  std::vector<std::string> asset_protocol_scope;  // empty
  std::vector<std::string> capabilities;   // none selected by name
};

struct ManifestConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> window_definitions;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  // Per-plugin settings; only the updater has any.
  std::map<std::string, Json> plugin_settings;
  bool enable_gtk_app_id = false;
  bool with_global_shell_script = false;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]", or an error text.
Result<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);

struct PackageRecord {
  std::string product_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  static constexpr int kWidth = 32, kHeight = 32;
  std::vector<uint8_t> rgba;  // kWidth * kHeight * 4 bytes, rows top to bottom
};

struct Url {
  std::string scheme, host, path;
  int port = 0;
};
// A small absolute-URL parser for the constant addresses of the manifest.
Result<Url, std::string> parse_url(std::string_view text);

struct AppManifest {
  ManifestConfig config;
  PackageRecord package;
  Url dev_url;
  std::string assets;  // the name of the embedded asset table (served by the window shell)
  Icon default_window_icon;
  // The permission catalogues of the window shell's plug-ins, keyed by plug-in name (19).
  std::map<std::string, PermissionCatalogue> catalogues;
  // The plug-in commands each window may call, with their scopes.
  GrantTable grant_table;

  // The definition labelled `label`, or nullptr.
  const WindowDefinition* window(std::string_view label) const;
};

// Builds the manifest from constants. Start-up calls it once, on a thread with an 8 MiB stack.
AppManifest build_app_manifest();

}  // namespace vemro::manifest
