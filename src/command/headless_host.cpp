/*
 * Implements AppHandle without a window. Every event and every channel message goes to one
 * EventSink, and asynchronous work runs on a pool owned by Impl. The destructor joins that pool
 * before Impl and the sink go away.
 */
#include "command/headless_host.hpp"

#include <asio/thread_pool.hpp>

#include "command/identity.hpp"

namespace vemro::command {

struct HeadlessHost::Impl {
  EventSink sink;
  asio::thread_pool pool;
  Impl(EventSink s, size_t n) : sink(std::move(s)), pool(n) {}
};

namespace {
// Delivers each message as an event named after the channel, through the host's sink. The name
// bypasses the event-name check that emit applies.
class SinkChannel : public Channel {
 public:
  SinkChannel(HeadlessHost::EventSink sink, std::string name) : sink_(std::move(sink)), name_(std::move(name)) {}
  void send(std::string json_text) override { sink_(name_, json_text); }

 private:
  HeadlessHost::EventSink sink_;
  std::string name_;
};
}  // namespace

HeadlessHost::HeadlessHost(EventSink sink, size_t threads) : impl_(std::make_unique<Impl>(std::move(sink), threads)) {}

HeadlessHost::~HeadlessHost() { join(); }

void HeadlessHost::join() { impl_->pool.join(); }

// An invalid event name is dropped silently, and no error reaches the caller.
void HeadlessHost::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return;
  impl_->sink(event, payload_json);
}

// The window label is ignored, so targeted events reach the same single sink.
void HeadlessHost::emit_to(std::string_view, std::string_view event, std::string payload_json) {
  emit(event, std::move(payload_json));
}

Result<std::string, std::string> HeadlessHost::app_data_dir() const { return resolve_app_data_dir(); }

// Given {"__channel":"progress"}, the channel's messages reach the sink as event "progress". Any
// other shape returns an error built from JsonReader::describe.
Result<std::shared_ptr<Channel>, std::string> HeadlessHost::channel_from_arg(const Json& arg) {
  if (arg.is_object()) {
    auto it = arg.find("__channel");
    if (it != arg.end() && it->is_string())
      return std::shared_ptr<Channel>(std::make_shared<SinkChannel>(impl_->sink, it->get<std::string>()));
  }
  return Err(std::string("invalid type: ") + JsonReader::describe(arg) + ", expected a channel");
}

asio::thread_pool& HeadlessHost::pool() { return impl_->pool; }

}  // namespace vemro::command
