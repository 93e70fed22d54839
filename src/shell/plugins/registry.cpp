/*
 * Routes a page's plug-in call to its handler and turns handler results into answers for the
 * page's promise. dispatch checks the call with the access authority first, then looks up the
 * handler by key, moves the invoke's parts into a PluginCall and calls the handler. The answer_*
 * wrappers turn a function that returns a result into such a handler: run_fn reads the arguments,
 * runs the function and settles the resolver, and it turns argument errors and exceptions into
 * rejections. answer_posted hands that work to a post function, so it runs after the handler has
 * returned.
 */
#include "shell/plugins/registry.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>

#include "app/router.hpp"
#include "core/log.hpp"

namespace vemro::shell::plugins {

// When the key splits into plug-in and command names this returns the command part; a key that
// does not split is returned whole.
std::string_view PluginCall::command() const {
  auto names = manifest::split_command_key(key);
  return names ? names->command : std::string_view(key);
}

// A successful result resolves the page's promise with its text; a failed one rejects it with the
// error text.
void PluginCall::settle(command::CommandResult result) const {
  if (result.ok())
    resolver->resolve(std::move(result.value().text));
  else
    resolver->reject(std::move(result.error()));
}

namespace {

// An argument that cannot be read rejects the call with the reader's message and is not logged;
// any other exception is logged and rejects the call with the key and the exception text.
void run_fn(const PluginFn& fn, PluginCall& call) {
  try {
    command::Args args = call.reader();
    call.settle(fn(call, args));
  } catch (const command::ArgError& e) {
    call.resolver->reject(e.message);
  } catch (const std::exception& e) {
    // A handler that throws is a defect; the page still gets an answer.
    log::error("[Vemro] plug-in command {} failed: {}", call.key, e.what());
    call.resolver->reject("command " + call.key + " failed: " + e.what());
  }
}

}  // namespace

PluginHandler answer_now(PluginFn fn) {
  return [fn = std::move(fn)](PluginCall call) { run_fn(fn, call); };
}

PluginHandler answer_on(asio::thread_pool& pool, PluginFn fn) {
  // The pool is captured by reference, so it must outlive every handler this returns.
  return answer_posted([&pool](std::function<void()> work) { asio::post(pool, std::move(work)); }, std::move(fn));
}

PluginHandler answer_posted(Post post, PluginFn fn) {
  // One copy of fn is shared by every call of this handler instead of being copied for each call.
  auto shared = std::make_shared<PluginFn>(std::move(fn));
  return [post = std::move(post), shared](PluginCall call) {
    // The posted work may run after this handler returns, so the call is moved into shared
    // ownership that the task keeps alive. The shared_ptr also keeps the lambda copyable, as
    // std::function requires.
    auto owned = std::make_shared<PluginCall>(std::move(call));
    post([shared, owned] { run_fn(*shared, *owned); });
  };
}

// operator[] replaces any handler already registered under the same key.
void PluginRegistry::add(std::string key, PluginHandler handler) { handlers_[std::move(key)] = std::move(handler); }

const PluginHandler* PluginRegistry::find(std::string_view key) const {
  // The std::less<> comparator lets a string_view key be looked up without building a std::string.
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> PluginRegistry::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, h] : handlers_) out.push_back(k);
  return out;
}

// "plugin:" has seven characters. substr on a shorter name returns the whole name, which cannot
// equal it, so nothing throws.
bool is_plugin_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

void PluginDispatcher::dispatch(command::Invoke invoke, const CallOrigin& origin) {
  // The admission check comes before the lookup, so a refused key gets the ACL text even when no
  // handler is registered for it.
  auto admitted = authority_.test(invoke.cmd, origin);
  if (!admitted.ok()) {
    log::debug("[Vemro] refused {} in window {}", invoke.cmd, origin.window_label);
    invoke.resolver->reject(admitted.error());
    return;
  }
  const PluginHandler* handler = registry_.find(invoke.cmd);
  if (!handler) {
    invoke.resolver->reject(app::command_not_found_text(invoke.cmd));
    return;
  }
  PluginCall call;
  call.key = std::move(invoke.cmd);
  call.window_label = origin.window_label;
  call.args = std::move(invoke.args);
  call.resolver = std::move(invoke.resolver);
  call.admission = std::move(admitted).value();
  call.app = &app_;
  call.page = origin.page;
  // By this point the resolver has moved into the call, so an exception from the handler itself is
  // only logged here and is not rejected.
  try {
    (*handler)(std::move(call));
  } catch (const std::exception& e) {
    log::error("[Vemro] plug-in command failed: {}", e.what());
  }
}

}  // namespace vemro::shell::plugins
