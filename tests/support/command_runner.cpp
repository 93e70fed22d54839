/*
 * Runs router commands synchronously for tests: call hands the handler a promise-backed resolver
 * and blocks on its future, while the host's callback files each event payload under its name in
 * messages_ and wakes wait_messages, which rechecks its predicate under the same lock.
 */
#include "command_runner.hpp"

#include <future>
#include <stdexcept>

namespace vemro::test {

namespace {
struct PromiseResolver : command::Resolver {
  std::promise<CommandAnswer> p;
  std::atomic<bool> done{false};
  void resolve(std::string v) override {
    // done makes only the first of resolve or reject fill the promise; a second answer is ignored
    // instead of making set_value throw.
    if (!done.exchange(true)) p.set_value({true, std::move(v)});
  }
  void reject(std::string e) override {
    if (!done.exchange(true)) p.set_value({false, std::move(e)});
  }
};
}  // namespace

CommandRunner::CommandRunner()
    : host_([this](std::string_view event, const std::string& payload) {
        std::lock_guard<std::mutex> g(m_);
        messages_[std::string(event)].push_back(payload);
        cv_.notify_all();
      }),
      ctx_{host_, states_} {}

// The commands' work ends first; then the states go (each connection's worker joined), then
// the pool, which by then only drops what was posted to it after the join.
CommandRunner::~CommandRunner() { host_.join(); }

CommandAnswer CommandRunner::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  auto r = std::make_shared<PromiseResolver>();
  auto fut = r->p.get_future();
  // The handler holds the resolver by shared pointer, so an answer arriving after a time-out still
  // finds it alive.
  if (!app::invoke_handler(command::Invoke{cmd, args, r}, ctx_)) throw std::runtime_error("unknown command " + cmd);
  if (fut.wait_for(patience(timeout)) != std::future_status::ready) throw std::runtime_error("no answer from " + cmd);
  return fut.get();
}

std::vector<std::string> CommandRunner::messages(const std::string& channel) {
  std::lock_guard<std::mutex> g(m_);
  // operator[] adds an empty list for an unseen channel, so this returns empty rather than
  // failing.
  return messages_[channel];
}

bool CommandRunner::wait_messages(const std::string& channel,
                                  const std::function<bool(const std::vector<std::string>&)>& pred,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, patience(timeout), [&] { return pred(messages_[channel]); });
}

}  // namespace vemro::test
