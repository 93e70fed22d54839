// Plug-in commands: how a plug-in offers commands to pages, and how a page's call reaches them.
//
// A page calls a plug-in command by its key, "plugin:<plug-in>|<command>", through the same
// bridge as the program's own commands. The dispatcher tests every such call against the grant
// table (access.hpp) first; a refused call is rejected with "Command {key} not allowed by ACL"
// and never reaches a handler. An allowed call goes to the handler registered under its key.
//
// Registering commands (once, before the main loop runs):
//
//   registry.add("plugin:updater|check", answer_on(pool, [](PluginCall& call, const command::Args& args) {
//     auto target = args.opt_str("target");        // reads the page's argument object by key
//     ...
//     return command::CommandResult(command::json_null());  // or Err("text") to reject the call
//   }));
//
// A handler receives the whole PluginCall: its key, the calling window's label, the argument
// object, the scopes that came with the admission, and the resolver of the page's promise. It is
// called on the GTK main thread, at once, and must settle the call exactly once, then or later
// from any thread (a handler that drops its resolver unsettled rejects the call with
// "command {key} ended without an answer"). `answer_now` and `answer_on` wrap a function that
// returns a result: the first runs it at once on the main thread (for quick work and for
// anything that touches GTK), the second on a worker thread (for files, networks, processes).
// Either rejects the call with the argument reader's text when an argument cannot be read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/args.hpp"
#include "command/invoke.hpp"
#include "shell/plugins/access.hpp"

namespace asio {
class thread_pool;
}

namespace vemro::shell::plugins {

struct PluginCall {
  std::string key;           // "plugin:fs|read_file"
  std::string window_label;  // the calling window (its webview carries the same label)
  Json args = Json::object();
  std::shared_ptr<command::Resolver> resolver;
  Admission admission;               // the scopes that apply to this call
  command::AppHandle* app = nullptr;     // channels, events and the worker pool
  uint64_t page = 0;                 // the calling page, which the handles it makes belong to

  // The command name after the "|" (the name argument errors quote).
  std::string_view command() const;
  // A reader over the argument object, which may take long texts and lists of bytes out of it;
  // lives no longer than this call.
  command::Args reader() { return command::Args(command(), args, app); }
  void settle(command::CommandResult result) const;
};

using PluginHandler = std::function<void(PluginCall call)>;
using PluginFn = std::function<command::CommandResult(PluginCall& call, const command::Args& args)>;

// Runs fn at once, on the calling (main) thread, and settles the call with its result.
PluginHandler answer_now(PluginFn fn);
// Runs fn on a worker thread of the pool and settles the call with its result.
PluginHandler answer_on(asio::thread_pool& pool, PluginFn fn);
// Hands the work of fn to `post` (which runs it on a thread of its choosing, for instance in
// the order calls arrive) and settles the call with its result.
using Post = std::function<void(std::function<void()> work)>;
PluginHandler answer_posted(Post post, PluginFn fn);

// The text that rejects the commands of plug-ins this platform does not offer (menus, tray
// icons, images).
inline constexpr const char* kNotSupportedText = "not supported on this platform";

class PluginRegistry {
 public:
  // Registers the handler of one command key; a later registration of the same key replaces
  // the earlier one. Main thread, before the main loop runs.
  void add(std::string key, PluginHandler handler);
  const PluginHandler* find(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

// True when a command name addresses a plug-in ("plugin:...").
bool is_plugin_command(std::string_view name);

// Tests plug-in calls and hands the allowed ones to their handlers.
class PluginDispatcher {
 public:
  PluginDispatcher(const manifest::GrantTable& table, PluginRegistry& registry, command::AppHandle& app)
      : authority_(table), registry_(registry), app_(app) {}

  // Takes one call whose name is a plug-in command (main thread) and settles it: refused,
  // handed to its handler, or rejected with "command {key} not found" when the key is allowed
  // but no plug-in offers it.
  void dispatch(command::Invoke invoke, const CallOrigin& origin);

  const AccessAuthority& authority() const { return authority_; }

 private:
  AccessAuthority authority_;
  PluginRegistry& registry_;
  command::AppHandle& app_;
};

}  // namespace vemro::shell::plugins
