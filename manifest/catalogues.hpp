// The permission catalogues of the window shell's plug-ins: for every plug-in whose commands
// pages may call, the commands it offers and the permissions that allow or deny each of them.
// They are the plug-ins' own published data, carried in the manifest; the grant table
// (grants.hpp) is what decides at run time, and nothing consults the catalogues after it is
// built.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vemro::manifest {

// One permission: the commands it allows or denies.
struct Permission {
  std::string identifier;  // "allow-read-file", "deny-read-file"
  std::string description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

// A named group of permissions; "default" is what the plug-in grants when it is named alone.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // identifiers, of this catalogue or "plugin:identifier"
};

struct PermissionCatalogue {
  std::string plugin;                 // "fs", "core:window"
  std::vector<std::string> commands;  // what the plug-in offers, in name order
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

// The 19 catalogues, keyed by plug-in name: "clipboard-manager", "core", "core:app", "core:event",
// "core:image", "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
// "core:window", "dialog", "fs", "http", "log", "opener", "process", "shell", "updater". A
// "core:" catalogue belongs to the command group that the grant table names by the part after
// the colon; "core" itself offers no command, only the set of the groups' defaults.
std::map<std::string, PermissionCatalogue> build_permission_catalogues();

// The name the grant table gives a catalogue's commands ("window" for "core:window").
std::string grant_group_of(const std::string& catalogue);

}  // namespace vemro::manifest
