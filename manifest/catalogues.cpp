/*
 * Derives the plug-ins' permission catalogues from the grant table plus a list of offered but
 * ungranted commands. Each catalogue offers the union of both, in name order, with an allow and a
 * deny permission per command. Its default set holds allow permissions only for the commands the
 * table grants. "core" gets no commands; instead its default set names the default set of every
 * "core:" catalogue.
 */
#include "manifest/catalogues.hpp"

#include <algorithm>
#include <set>

#include "manifest/grants.hpp"

namespace vemro::manifest {

namespace {

constexpr const char* kCatalogues[] = {"clipboard-manager", "core",     "core:app",       "core:event", "core:image",
                                       "core:menu",         "core:path", "core:resources", "core:tray",  "core:webview",
                                       "core:window",       "dialog",   "fs",             "http",       "log",
                                       "opener",            "process",  "shell",          "updater"};

// Commands the plug-ins offer that the application grants to no window.
const std::map<std::string, std::vector<std::string>> kUngranted = {
    {"clipboard-manager", {"read_text"}},
    {"fs", {"copy_file", "remove", "rename"}},
    {"log", {"log"}},
    {"opener", {"open_path"}},
    {"shell", {"kill", "stdin_write"}},
    {"window", {"maximize", "set_position"}},
};

// Permission identifiers use dashes where command names use underscores, e.g. "stdin_write" ->
// "stdin-write".
std::string dashed(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

std::string grant_group_of(const std::string& catalogue) {
  constexpr std::string_view core = "core:";
  // Strips only a leading "core:": "core:window" -> "window", while "core" and "fs" stay as they
  // are.
  return catalogue.rfind(core, 0) == 0 ? catalogue.substr(core.size()) : catalogue;
}

std::map<std::string, PermissionCatalogue> build_permission_catalogues() {
  // What each group offers: the commands the grant table names, and those it leaves out.
  const GrantTable table = build_grant_table();
  std::map<std::string, std::set<std::string>> offered;
  for (const auto& [key, grants] : table.allowed)
    if (auto names = split_command_key(key)) offered[std::string(names->plugin)].insert(std::string(names->command));
  // kUngranted is keyed by grant group, so its "window" entry joins the commands of "core:window".
  for (const auto& [group, commands] : kUngranted) offered[group].insert(commands.begin(), commands.end());

  std::map<std::string, PermissionCatalogue> out;
  PermissionSet core_default{"default", "The default permissions of every core command group.", {}};
  for (const char* name : kCatalogues) {
    PermissionCatalogue c;
    c.plugin = name;
    const std::string group = grant_group_of(name);
    PermissionSet defaults{"default", "The commands of " + std::string(name) + " that this application grants.", {}};
    std::set<std::string> granted;
    for (const auto& [key, grants] : table.allowed)
      if (auto names = split_command_key(key); names && names->plugin == group) granted.insert(std::string(names->command));
    if (std::string(name) != "core") {
      for (const auto& cmd : offered[group]) {
        c.commands.push_back(cmd);
        Permission allow{"allow-" + dashed(cmd), "Allows the " + cmd + " command.", {cmd}, {}};
        Permission deny{"deny-" + dashed(cmd), "Denies the " + cmd + " command.", {}, {cmd}};
        if (granted.count(cmd)) defaults.permissions.push_back(allow.identifier);
        c.permissions.emplace(allow.identifier, std::move(allow));
        c.permissions.emplace(deny.identifier, std::move(deny));
      }
      if (c.plugin.rfind("core:", 0) == 0) core_default.permissions.push_back(c.plugin + ":default");
    }
    c.permission_sets.emplace("default", std::move(defaults));
    out.emplace(name, std::move(c));
  }
  // Replaces the empty default set emplaced for "core" inside the loop. This must run after the
  // loop, because "core" comes before the "core:" names whose defaults it collects.
  out.at("core").permission_sets["default"] = std::move(core_default);
  return out;
}

}  // namespace vemro::manifest
