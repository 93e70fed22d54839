// What command handlers may ask of the running application, whichever host runs them: the
// window shell, or vemro-cli without a window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "command/output_budget.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace asio {
class thread_pool;
}

namespace vemro::command {

// A page-side output channel handed to a command as an argument. Messages are compact JSON
// texts delivered to the page in the order sent. May be used from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(std::string json_text) = 0;
  // The same for a message of a stream that could be fed without end: `charge` (see
  // OutputBudget) is held until the page has taken the message or it was dropped. A channel
  // that hands messages on at once lets it go then.
  virtual void send_charged(std::string json_text, Charge charge) {
    (void)charge;
    send(std::move(json_text));
  }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Queues an event for every page (emit) or the pages of one window (emit_to). Callable from
  // any thread; delivered in order. The payload is compact JSON text (records keep their field
  // order). An event name must be non-empty and hold only letters, digits, '-', '/', ':', '_'.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) = 0;
  // As emit, for an event of a stream that could be fed without end: `charge` (see
  // OutputBudget) is held until every page that takes the event has taken it, or it was
  // dropped. A host that hands events on at once lets it go then.
  virtual void emit_charged(std::string_view event, std::string payload_json, Charge charge) {
    (void)charge;
    emit(event, std::move(payload_json));
  }

  // The application-data folder (absolute $XDG_DATA_HOME or ~/.local/share, then the
  // application identifier), or the reason it could not be resolved. Not created here.
  virtual Result<std::string, std::string> app_data_dir() const = 0;

  // Turns a channel argument (as the page serialises its channel object) into a sender, or the
  // reason it is not a channel.
  virtual Result<std::shared_ptr<Channel>, std::string> channel_from_arg(const Json& arg) = 0;

  // The shared worker pool for asynchronous commands, workflow runs and relays.
  virtual asio::thread_pool& pool() = 0;
};

// True for a valid event name: non-empty; letters, digits, '-', '/', ':', '_' only.
bool is_valid_event_name(std::string_view name);

}  // namespace vemro::command
