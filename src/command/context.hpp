// What a command handler is: the context every handler receives and the two handler shapes.
#pragma once

#include <memory>

#include "command/app_handle.hpp"
#include "command/app_states.hpp"
#include "command/args.hpp"
#include "command/invoke.hpp"

namespace vemro::command {

enum class Mode { Sync, Async };

// What every handler receives besides its arguments: the application handle and the states.
struct CommandContext {
  AppHandle& app;
  AppStates& states;
};

// A handler reads its arguments (an ArgError thrown while reading rejects the call) and returns
// its result. A deferred handler instead takes the resolver and answers it later, from any
// thread (for work that waits on a connection's own thread rather than on a pool thread).
using Handler = CommandResult (*)(const Args& args, CommandContext& ctx);
using DeferredHandler = void (*)(const Args& args, CommandContext& ctx, std::shared_ptr<Resolver> resolver);

}  // namespace vemro::command
