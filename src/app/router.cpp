#include "app/router.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>

#include "app/opened_files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vemro::app {

std::string command_not_found_text(std::string_view name) { return "command " + text::short_text(name) + " not found"; }

const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : command_table())
    if (e.name == name) return &e;
  return nullptr;
}

namespace {

// Reads the arguments and runs the handler; every outcome settles the resolver. The handler
// may take texts out of the arguments: nothing reads them afterwards.
void run_entry(const CommandEntry& entry, command::Invoke& inv, command::CommandContext& ctx) {
  command::Args args(entry.name, inv.args, &ctx.app);
  args.with_texts(&inv.text_args);
  try {
    if (entry.deferred) {
      entry.deferred(args, ctx, inv.resolver);
      return;
    }
    command::CommandResult r = entry.handler(args, ctx);
    if (r.ok())
      inv.resolver->resolve(std::move(r.value().text));
    else
      inv.resolver->reject(std::move(r.error()));
  } catch (const command::ArgError& e) {
    inv.resolver->reject(e.message);
  } catch (const std::exception& e) {
    // A handler that throws is a defect; the page still gets an answer.
    log::error("[Vemro] command {} failed: {}", entry.name, e.what());
    inv.resolver->reject(std::string("command ") + std::string(entry.name) + " failed: " + e.what());
  }
}

}  // namespace

bool invoke_handler(command::Invoke invoke, command::CommandContext& ctx) {
  const CommandEntry* entry = find_command(invoke.cmd);
  if (!entry) return false;
  if (entry->mode == command::Mode::Sync) {
    run_entry(*entry, invoke, ctx);
    return true;
  }
  command::CommandContext* c = &ctx;  // the context lives as long as the process
  asio::post(ctx.app.pool(), [entry, c, inv = std::move(invoke)]() mutable { run_entry(*entry, inv, *c); });
  return true;
}

command::CommandResult get_opened_files(command::CommandContext& ctx) {
  auto lock = ctx.states.opened().paths.lock();
  if (!lock.ok()) return command::JsonText{"[]"};
  std::vector<std::string> taken;
  taken.swap(*lock.value());
  JsonWriter w;
  w.begin_array();
  for (const auto& p : taken) w.string(p);
  w.end_array();
  return command::JsonText{w.take()};
}

}  // namespace vemro::app
