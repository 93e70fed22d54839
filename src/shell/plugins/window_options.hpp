// The window-options record as a page sends it to create a further window: the fields of
// WindowDefinition with keys in lower camel case ("label", "url", "title", "width", "height",
// "minWidth", "minHeight", "maxWidth", "maxHeight", "x", "y", "center", "resizable",
// "maximizable", "minimizable", "closable", "decorations", "visible", "focus", "focusable",
// "shadow", "dragDropEnabled", "fullscreen", "maximized", "transparent", "alwaysOnTop",
// "alwaysOnBottom", "visibleOnAllWorkspaces", "contentProtected", "skipTaskbar",
// "zoomHotkeysEnabled", "browserExtensionsEnabled", "incognito", "userAgent"). Keys it does not
// know are ignored; null counts as not given.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/app_manifest.hpp"

namespace vemro::shell::plugins {

// A window label: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool is_valid_window_label(std::string_view label);

// Reads the record; "label" is required. An error text names the field that cannot be read.
Result<manifest::WindowDefinition, std::string> window_definition_from_json(const Json& options);

}  // namespace vemro::shell::plugins
