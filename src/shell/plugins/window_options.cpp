/*
 * Turns the window-options JSON object a page sends into a WindowDefinition. A Reader wraps the
 * object and reads each known key into its field only when the key is present and not null,
 * keeping just the first failure it meets. window_definition_from_json validates "label" before
 * anything else, then reads every remaining key, and finally returns either that first error or
 * the filled definition with its title defaulted.
 */
#include "shell/plugins/window_options.hpp"

#include <limits>

namespace vemro::shell::plugins {

bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // Only ASCII letters and digits pass the range tests. Any byte of a multi-byte UTF-8 character
    // falls outside every range, so a label like "ümlaut" is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Holds a reference to the object being read and the first error text. Every read leaves its
// output untouched when the key is missing, null or invalid.
struct Reader {
  const Json& obj;
  std::string error;

  const Json* get(const char* key) {
    auto it = obj.find(key);
    // A null value is treated exactly like a missing key, so "maxHeight": null keeps the field's
    // default.
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  void fail(const char* key, const std::string& why) {
    // Only the first failure is kept, so the error names the earliest key in reading order that
    // failed.
    if (error.empty()) error = std::string("invalid window option `") + key + "`: " + why;
  }
  void boolean(const char* key, bool& out) {
    if (const Json* v = get(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "invalid type: " + JsonReader::describe(*v) + ", expected a boolean");
    }
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = get(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "invalid type: " + JsonReader::describe(*v) + ", expected a string");
    }
  }
  // The optional field is set whenever the key is present and not null. If the value is not a
  // string, `text` records the error and the field receives an empty string, but the caller
  // returns that error anyway.
  void opt_text(const char* key, std::optional<std::string>& out) {
    if (get(key)) {
      std::string s;
      text(key, s);
      out = std::move(s);
    }
  }
  // Sizes and positions: numbers, whole or not, rounded to whole pixels.
  void number(const char* key, std::optional<int>& out, double min, double max) {
    const Json* v = get(key);
    if (!v) return;
    if (!v->is_number()) return fail(key, "invalid type: " + JsonReader::describe(*v) + ", expected a number");
    double d = v->get<double>();
    // Written as a negated range test so that any value outside [min, max] fails. For example,
    // "height": 0 is refused because the minimum height is 1.
    if (!(d >= min && d <= max)) return fail(key, "out of range");
    // Rounds half away from zero: 640.4 becomes 640.9 and truncates to 640, 640.5 becomes 641, and
    // -2.5 becomes -3.
    out = static_cast<int>(d + (d < 0 ? -0.5 : 0.5));
  }
  // Overload for fields that are not optional. The field keeps its default unless a value in range
  // was read.
  void number(const char* key, int& out, double min, double max) {
    std::optional<int> v;
    number(key, v, min, max);
    if (v) out = *v;
  }
};

}  // namespace

Result<manifest::WindowDefinition, std::string> window_definition_from_json(const Json& options) {
  if (!options.is_object())
    return Err("invalid type: " + JsonReader::describe(options) + ", expected the window options");
  manifest::WindowDefinition d;
  Reader r{options, {}};
  // A "label" that is missing or null gets its own error text, and that check happens before any
  // other key is read.
  if (!r.get("label")) return Err(std::string("the window options need a `label`"));
  r.text("label", d.label);
  // The name check is skipped when "label" had the wrong type, so the type error is the one
  // reported.
  if (r.error.empty() && !is_valid_window_label(d.label))
    return Err("invalid window label `" + d.label + "`: use letters, digits, '-', '/', ':' and '_'");
  // Every definition read here is marked to be created.
  d.create = true;
  r.text("url", d.url);
  r.text("title", d.title);
  // 1 << 20 is 1048576. Width and height must be at least 1, the minimum and maximum sizes at
  // least 0, and x and y may be negative down to -kMax.
  constexpr double kMax = 1 << 20;
  r.number("width", d.width, 1, kMax);
  r.number("height", d.height, 1, kMax);
  r.number("minWidth", d.min_width, 0, kMax);
  r.number("minHeight", d.min_height, 0, kMax);
  r.number("maxWidth", d.max_width, 0, kMax);
  r.number("maxHeight", d.max_height, 0, kMax);
  r.number("x", d.x, -kMax, kMax);
  r.number("y", d.y, -kMax, kMax);
  r.boolean("center", d.center);
  r.boolean("resizable", d.resizable);
  r.boolean("maximizable", d.maximizable);
  r.boolean("minimizable", d.minimizable);
  r.boolean("closable", d.closable);
  r.boolean("decorations", d.decorations);
  r.boolean("visible", d.visible);
  r.boolean("focus", d.focus);
  r.boolean("focusable", d.focusable);
  r.boolean("shadow", d.shadow);
  r.boolean("dragDropEnabled", d.drag_drop);
  r.boolean("fullscreen", d.fullscreen);
  r.boolean("maximized", d.maximized);
  r.boolean("transparent", d.transparent);
  r.boolean("alwaysOnTop", d.always_on_top);
  r.boolean("alwaysOnBottom", d.always_on_bottom);
  r.boolean("visibleOnAllWorkspaces", d.visible_on_all_workspaces);
  r.boolean("contentProtected", d.content_protected);
  r.boolean("skipTaskbar", d.skip_taskbar);
  r.boolean("zoomHotkeysEnabled", d.zoom_hotkeys);
  r.boolean("browserExtensionsEnabled", d.browser_extensions);
  r.boolean("incognito", d.incognito);
  r.opt_text("userAgent", d.user_agent);
  if (!r.error.empty()) return Err(r.error);
  // An empty or missing title falls back to the label.
  if (d.title.empty()) d.title = d.label;
  return d;
}

}  // namespace vemro::shell::plugins
