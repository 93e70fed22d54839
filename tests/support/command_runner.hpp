// Runs router commands in tests and waits for their answers, with a headless host whose
// channel messages and events are collected (and can be held back, as by a page that does not
// read).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "core/json.hpp"
#include "holding_host.hpp"
#include "patience.hpp"

namespace vemro::test {

struct CommandAnswer {
  bool ok = false;
  std::string text;  // the value's JSON text, or the error text
  Json value() const { return parse_json(text).value(); }
};

class CommandRunner {
 public:
  CommandRunner();
  ~CommandRunner();

  command::AppStates& states() { return states_; }
  vemro::testing::HoldingHost& host() { return host_; }

  // Runs a command and waits for its answer, for at most `timeout` (scaled for the build).
  CommandAnswer call(const std::string& cmd, const Json& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Messages received so far on a channel (by its name), in order.
  std::vector<std::string> messages(const std::string& channel);
  // Waits until pred(messages) holds or the time-out (scaled for the build) passes; returns the
  // last result of pred.
  bool wait_messages(const std::string& channel, const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> messages_;
  // The pool outlives the states: their connection workers post to it until they have been
  // stopped, which happens when the states go.
  vemro::testing::HoldingHost host_;
  command::AppStates states_;
  command::CommandContext ctx_;
};

}  // namespace vemro::test
