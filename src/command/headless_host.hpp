// An application handle without a window: events and channel messages go to one callback.
// vemro-cli and the tests run commands through it. Threads of the states (SSH connection
// workers, terminal readers) post to its pool: destroy the states before the host (join() the
// pool first, so that no command's work runs while they go).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "command/app_handle.hpp"

namespace vemro::command {

class HeadlessHost : public AppHandle {
 public:
  // Receives every event (emit and emit_to alike) and every channel message, the latter as an
  // event named after the channel. Called from any thread.
  using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  explicit HeadlessHost(EventSink sink, size_t threads = 4);
  ~HeadlessHost() override;

  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;
  Result<std::string, std::string> app_data_dir() const override;
  // A channel argument is {"__channel": "<name>"}.
  Result<std::shared_ptr<Channel>, std::string> channel_from_arg(const Json& arg) override;
  asio::thread_pool& pool() override;

  // Waits for the pool's queued work (used before exit in tests).
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemro::command
