#include "workflow_engine/event_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <type_traits>
#include <unordered_map>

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

// The events of a run that the page has not been handed yet. It stays empty while the page
// takes what it is sent. While the page does not, a newer status of a node replaces one of the
// same node that still waits (and a newer status of the run the run's), and goes last: what
// waits is at most one status per node and one for the run, in the order of the newest, so it
// cannot grow with the length of the run, however many times its nodes are retried. Log lines
// keep their order; of those, only the newest `log_limit` bytes wait.
class Backlog {
 public:
  explicit Backlog(size_t log_limit) : log_limit_(log_limit) {}

  void add(const ExecutionEvent& event) {
    auto payload = workflow_event_payload(event);
    if (!payload) return;
    std::string key;
    if (const auto* s = std::get_if<NodeStatusChanged>(&event))
      key = "node " + s->node_id;
    else if (std::holds_alternative<RunStatusChanged>(event))
      key = "run";
    if (!key.empty()) {
      if (auto it = by_key_.find(key); it != by_key_.end()) {
        entries_.erase(it->second);
        by_key_.erase(it);
      }
      entries_.push_back(Entry{key, std::move(*payload)});
      by_key_.emplace(std::move(key), std::prev(entries_.end()));
      return;
    }
    log_bytes_ += payload->size();
    entries_.push_back(Entry{{}, std::move(*payload)});
    logs_.push_back(std::prev(entries_.end()));
    while (log_bytes_ > log_limit_ && logs_.size() > 1) {
      log_bytes_ -= logs_.front()->payload.size();
      entries_.erase(logs_.front());
      logs_.pop_front();
    }
  }
  bool empty() const { return entries_.empty(); }
  std::string take() {
    Entry& e = entries_.front();
    std::string payload = std::move(e.payload);
    if (!e.key.empty()) {
      by_key_.erase(e.key);
    } else {
      log_bytes_ -= payload.size();
      logs_.pop_front();
    }
    entries_.pop_front();
    return payload;
  }

 private:
  struct Entry {
    std::string key;  // empty for a log line
    std::string payload;
  };
  const size_t log_limit_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  std::deque<std::list<Entry>::iterator> logs_;
  size_t log_bytes_ = 0;
};

// Completes once the budget has room again or, when `timer` is given, once `period` has passed,
// whichever comes first; on the awaiting coroutine's own executor. Only the timer counts as
// work of the pool: a wait for room alone (the run is over) never holds up a pool's join.
asio::awaitable<void> room_or_time(command::OutputBudget& budget, asio::steady_timer* timer,
                                   std::chrono::milliseconds period) {
  if (timer) timer->expires_after(period);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct Once {
          explicit Once(Handler&& h) : handler(std::move(h)) {}
          std::atomic<bool> fired{false};
          Handler handler;
        };
        auto once = std::make_shared<Once>(std::move(handler));
        auto fire = [once] {
          if (once->fired.exchange(true)) return;
          auto ex = asio::get_associated_executor(once->handler);
          asio::post(ex, std::move(once->handler));
        };
        if (timer) timer->async_wait([fire](const std::error_code&) { fire(); });
        budget.on_room(fire);
      },
      asio::use_awaitable);
  if (timer) timer->cancel();
}

// How often a relay that waits for the page takes in the run's newer events (which replace the
// older ones waiting), so that they never pile up in the run's channel meanwhile.
constexpr std::chrono::milliseconds kTakeInPeriod{20};

asio::awaitable<void> relay(command::AppHandle& app, std::string name, EventReceiver events, size_t limit) {
  const bool valid_name = command::is_valid_event_name(name);
  auto budget = command::OutputBudget::make(limit);
  Backlog waiting(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (waiting.empty()) {
      auto event = co_await events.async_receive();
      if (!event) break;
      if (valid_name) waiting.add(*event);
    }
    // Each event is passed on as it is taken in while the budget has room, so that a newer
    // status replaces an older one only while the pages hold the budget back. The channel is
    // drained all the same when the name is unusable or the budget is spent, so the run never
    // waits on its events.
    for (;;) {
      while (!waiting.empty() && budget->has_room()) {
        std::string payload = waiting.take();
        command::Charge charge = budget->charge(payload.size());
        try {
          app.emit_charged(name, std::move(payload), std::move(charge));
        } catch (const std::exception&) {
          // A refused event is dropped; the relay goes on with the next one.
        }
      }
      auto event = events.try_receive();
      if (!event) break;
      if (valid_name) waiting.add(*event);
    }
    if (!waiting.empty()) co_await room_or_time(*budget, events.sender_closed() ? nullptr : &timer, kTakeInPeriod);
  }
}

}  // namespace

void spawn_event_relay(command::AppHandle& app, std::string workflow_id, EventReceiver events, size_t limit) {
  asio::co_spawn(app.pool(), relay(app, workflow_event_name(workflow_id), std::move(events), limit), asio::detached);
}

}  // namespace vemro::workflow_engine
