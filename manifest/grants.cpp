/*
 * Builds the grant table from a constant list of command groups, and supplies two helpers: a
 * window-label pattern with "*" wildcards and a splitter for "plugin:<group>|<command>" keys.
 * build_grant_table turns every listed command into one local grant, for either the main window
 * alone or every interface window. It then attaches the shell and http scope ids and adds global
 * scopes for fs and opener. It throws std::logic_error on a duplicated key or on a scope id with
 * no scope.
 */
#include "manifest/grants.hpp"

#include <initializer_list>
#include <stdexcept>

namespace vemro::manifest {

// Splits the pattern at each "*" into its non-empty literal runs and records whether it starts or
// ends with a star. "a**b" gives the runs "a" and "b"; "*" gives no runs, with both flags set.
LabelPattern::LabelPattern(std::string_view pattern) : text_(pattern) {
  leading_star_ = !pattern.empty() && pattern.front() == '*';
  trailing_star_ = !pattern.empty() && pattern.back() == '*';
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t star = pattern.find('*', start);
    std::string_view part = pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
    if (!part.empty()) parts_.emplace_back(part);
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
}

bool LabelPattern::matches(std::string_view label) const {
  // With no literal runs, a pattern made only of stars matches every label, and the empty pattern
  // matches only the empty label.
  if (parts_.empty()) return leading_star_ || label.empty();
  size_t pos = 0;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const std::string& part = parts_[i];
    bool first = i == 0, last = i + 1 == parts_.size();
    if (first && !leading_star_) {
      if (label.substr(0, part.size()) != part) return false;
      pos = part.size();
      // Without stars, a single run must be the whole label. With a trailing star, it need only be
      // a prefix.
      if (last && !trailing_star_) return pos == label.size();
      continue;
    }
    if (last && !trailing_star_) {
      // The last literal run sits at the very end; it must not overlap what is already matched.
      if (label.size() < pos + part.size()) return false;
      return label.substr(label.size() - part.size()) == part;
    }
    // Middle runs are searched left to right, each after the previous match. Taking the first
    // occurrence leaves the most room for the runs after it.
    size_t found = label.find(part, pos);
    if (found == std::string_view::npos) return false;
    pos = found + part.size();
  }
  // Reached when the last run is followed by a star, so anything may trail it.
  return true;
}

std::optional<CommandKey> split_command_key(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  size_t bar = rest.find('|');
  // Rejects a missing bar, an empty group ("plugin:|x") and an empty command ("plugin:fs|").
  // "plugin:fs|read_file" gives group "fs" and command "read_file".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return CommandKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

namespace {

// A bare name converts implicitly and carries no scope id, while {"fetch", 3} ties the command to
// command scope 3.
struct Command {
  std::string_view name;
  std::optional<uint64_t> scope_id;
  Command(const char* n) : name(n) {}  // NOLINT: the table below lists bare names
  Command(const char* n, uint64_t id) : name(n), scope_id(id) {}
};

struct Group {
  std::string_view plugin;
  // When set, the group's commands are granted to the "main" window alone; otherwise every
  // interface window gets them.
  bool main_only;
  std::initializer_list<Command> commands;
};

// The granted commands by plug-in or command group, each in key order. "core:" groups are named
// by the part after the colon. `shell_version` reports the window shell's own version.
const Group kGroups[] = {
    {"app", false,
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
    {"clipboard-manager", false, {"write_text"}},
    {"dialog", false, {"ask", "confirm", "message", "open", "save"}},
    {"event", false, {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     false,
     {"exists", "lstat", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "stat", "write", "write_file", "write_text_file"}},
    {"http",
     false,
     {{"fetch", 3}, {"fetch_cancel", 4}, {"fetch_cancel_body", 7}, {"fetch_read_body", 6}, {"fetch_send", 5}}},
    {"image", false, {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     false,
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", false, {"open_url", "reveal_item_in_dir"}},
    {"path",
     false,
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", true, {"exit", "restart"}},
    {"resources", false, {"close"}},
    {"shell", false, {{"execute", 1}, "open", {"spawn", 2}}},
    {"tray",
     false,
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", true, {"check", "download", "download_and_install", "install"}},
    {"webview",
     false,
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     false,
     {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
      "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
      "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "set_focus", "set_size", "set_title", "show", "theme", "title",
      "unminimize"}},
};

// The two programs delivered beside the executable, as the shell scopes name them.
Json sidecar_item(const char* name) { return Json{{"args", true}, {"name", name}, {"sidecar", true}}; }

Json url_item(const char* pattern) { return Json{{"url", pattern}}; }

GrantScope shell_scope() { return {{sidecar_item("vemro-server"), sidecar_item("vemro-agent")}, {}}; }

// Four URL items covering http and https addresses, with and without a host:port part.
GrantScope http_scope() {
  return {{url_item("https://**"), url_item("http://**"), url_item("https://*:*/**"), url_item("http://*:*/**")}, {}};
}

}  // namespace

GrantTable build_grant_table() {
  GrantTable t;
  for (const Group& g : kGroups) {
    for (const Command& c : g.commands) {
      CommandGrant grant;
      grant.context.kind = GrantContext::Kind::Local;
      if (g.main_only) {
        grant.windows.emplace_back("main");
      } else {
        for (std::string_view w : kInterfaceWindows) grant.windows.emplace_back(w);
      }
      // Unscoped commands copy an empty scope id; only the shell and http commands with a pair
      // entry carry one.
      grant.scope_id = c.scope_id;
      std::string key = "plugin:" + std::string(g.plugin) + "|" + std::string(c.name);
      // emplace never overwrites, so a second entry for the same key comes back with fresh false
      // and is reported rather than merged.
      auto [it, fresh] = t.allowed.emplace(std::move(key), std::vector<CommandGrant>{});
      if (!fresh) throw std::logic_error("the grant table names " + it->first + " twice");
      it->second.push_back(std::move(grant));
    }
  }

  // Each scoped command owns its own copy of the items.
  t.command_scopes.emplace(1, shell_scope());  // plugin:shell|execute
  t.command_scopes.emplace(2, shell_scope());  // plugin:shell|spawn
  t.command_scopes.emplace(3, http_scope());   // plugin:http|fetch
  t.command_scopes.emplace(4, http_scope());   // plugin:http|fetch_cancel
  t.command_scopes.emplace(5, http_scope());   // plugin:http|fetch_send
  t.command_scopes.emplace(6, http_scope());   // plugin:http|fetch_read_body
  t.command_scopes.emplace(7, http_scope());   // plugin:http|fetch_cancel_body

  t.global_scopes.emplace("fs", GrantScope{{"$HOME/**", "$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**", "**"}, {}});
  t.global_scopes.emplace(
      "opener", GrantScope{{url_item("mailto:*"), url_item("tel:*"), url_item("http://*"), url_item("https://*")}, {}});
  t.check_app_commands = false;

  // Every scope id names a scope; a defect of the table otherwise.
  for (const auto& [key, grants] : t.allowed)
    for (const auto& g : grants)
      if (g.scope_id && !t.command_scopes.count(*g.scope_id))
        throw std::logic_error("the grant of " + key + " names a missing scope");
  return t;
}

}  // namespace vemro::manifest
