#include "workflow_engine/event_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <type_traits>

#include "core/json.hpp"
#include "storage/vemro_store.hpp"

namespace vemro::workflow_engine {

std::string workflow_event_name(const std::string& workflow_id) { return "workflow-event-" + workflow_id; }

std::optional<std::string> workflow_event_payload(const ExecutionEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        JsonWriter w;
        if constexpr (std::is_same_v<E, NodeStatusChanged>) {
          w.begin_object();
          w.key("type").string("step_status");
          w.key("step_id").string(e.node_id);
          w.key("status").string(step_status_word(e.to));
          w.end_object();
        } else if constexpr (std::is_same_v<E, RunStatusChanged>) {
          w.begin_object();
          w.key("type").string("workflow_status");
          w.key("status").string(workflow_status_word(e.status));
          w.end_object();
        } else if constexpr (std::is_same_v<E, NodeLog>) {
          w.begin_object();
          w.key("type").string("step_log");
          w.key("step_id").string(e.node_id);
          w.key("message").string(e.message);
          w.end_object();
        } else {
          return std::nullopt;
        }
        return w.take();
      },
      event);
}

namespace {

asio::awaitable<void> relay(command::AppHandle& app, std::string name, EventReceiver events) {
  const bool valid_name = command::is_valid_event_name(name);
  while (auto event = co_await events.async_receive()) {
    if (!valid_name) continue;  // drained all the same, so the run never waits on its events
    auto payload = workflow_event_payload(*event);
    if (!payload) continue;
    try {
      app.emit(name, std::move(*payload));
    } catch (const std::exception&) {
      // A refused event is dropped; the relay goes on with the next one.
    }
  }
}

}  // namespace

void spawn_event_relay(command::AppHandle& app, std::string workflow_id, EventReceiver events) {
  asio::co_spawn(app.pool(), relay(app, workflow_event_name(workflow_id), std::move(events)), asio::detached);
}

}  // namespace vemro::workflow_engine
