// The grant table: which of the window shell's plug-in commands a page may call from which
// window, and the scopes that narrow what an allowed command may act on (programs, URLs, paths).
//
// A plug-in command is addressed by its key, "plugin:" + plug-in or group name + "|" + command
// name ("plugin:fs|read_file"). The table is built once from constants, together with the rest
// of the manifest, and never changes afterwards; the shell's access check (src/shell/plugins/
// access.hpp) reads it and the plug-ins read the scopes it hands them. The program's own commands
// are outside the table: `check_app_commands` is off.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vemro::manifest {

// A window- or webview-label pattern: a glob matched against the whole label, case-sensitively;
// "*" matches any run of characters, none included, and every other character only itself.
// Compiled once, when the table is built.
class LabelPattern {
 public:
  explicit LabelPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;  // the literal runs between the stars, in order
  bool leading_star_ = false, trailing_star_ = false;
};

// Where a granted call may come from: a page of our own embedded interface (local), or a page
// whose address matches a URL pattern (remote).
struct GrantContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only
};

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;   // the call's window label must match one of these ...
  std::vector<LabelPattern> webviews;  // ... or its webview label one of these
  std::optional<uint64_t> scope_id;    // a key of GrantTable::command_scopes
};

// One allow or deny entry of a scope: a JSON value whose shape each plug-in reads its own way
// (texts for file paths; {"url": pattern} for URLs; {"args", "name", "sidecar"} for programs).
using ScopeItem = Json;

struct GrantScope {
  std::vector<ScopeItem> allow;
  std::vector<ScopeItem> deny;
};

struct GrantTable {
  // Command key -> its grants, alternatives of which any one admits a call. Byte order of keys.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  // Keys refused before `allowed` is consulted.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, GrantScope> command_scopes;
  // Plug-in name -> the scope of every command of that plug-in ("fs", "opener").
  std::map<std::string, GrantScope, std::less<>> global_scopes;
  // While false, a call that is not a plug-in command goes to the command router untested.
  bool check_app_commands = false;
};

// The window patterns of the commands every window of the interface may call, in table order.
inline constexpr std::array<std::string_view, 7> kInterfaceWindows = {
    "vemro-docs", "doping-pt-*", "main", "structure-*", "terminal", "terminal-*", "workflow-editor"};

// The table of this application: 134 keys, 128 of them for the seven window patterns above and
// six ("plugin:process|exit", "plugin:process|restart" and the four updater commands) for "main"
// alone; command scopes 1 to 7 and the global scopes "fs" and "opener".
GrantTable build_grant_table();

// "plugin:<plugin>|<command>" split into its plug-in and command names; nullopt for another form.
struct CommandKey {
  std::string_view plugin;
  std::string_view command;
};
std::optional<CommandKey> split_command_key(std::string_view key);

}  // namespace vemro::manifest
