// The command router: one static table of the page's named commands, each run either at once
// on the calling thread (synchronous) or as a task on the shared worker pool (asynchronous).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "command/context.hpp"

namespace vemro::app {

struct CommandEntry {
  std::string_view name;
  command::Mode mode;
  command::Handler handler = nullptr;
  command::DeferredHandler deferred = nullptr;
  // An argument the handler can read from its JSON text (Args::json_text): a host that reads
  // requests as text may keep it so instead of parsing it into a tree of values.
  std::string_view text_arg = {};
};

// The table, in the order the commands are listed for the page.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup; nullptr when the name is not a command.
const CommandEntry* find_command(std::string_view name);

// Dispatches one call. Returns false, without answering, when the name is not a command (the
// host then rejects the call with "command {} not found"). Synchronous commands are answered
// before it returns; asynchronous ones later, from their task.
bool invoke_handler(command::Invoke invoke, command::CommandContext& ctx);

// The host's own rejection text for an unknown command.
std::string command_not_found_text(std::string_view name);

// The router's own command.
command::CommandResult get_opened_files(command::CommandContext& ctx);

}  // namespace vemro::app
