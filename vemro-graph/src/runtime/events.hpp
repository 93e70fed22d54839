// Execution events: the progress messages a running graph sends, and the unbounded channel
// they travel over. The executor is the one sender; the workflow event relay is the receiver.
//
// Sending never waits and never fails: an event sent when nobody listens any more is dropped.
// The receiver takes events in the order they were sent, either one at a time without waiting
// (try_receive), or as an awaitable (async_receive) that completes on the awaiting coroutine's
// own executor and yields nothing once the sender is gone and every event has been taken:
//
//   auto [tx, rx] = make_event_channel();
//   // hand tx to GraphEngine::run_graph_with_events, then on any executor:
//   while (auto event = co_await rx.async_receive()) relay(*event);
#pragma once

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/status.hpp"

namespace vemro {

// A node was started, finished, failed or entered repair.
struct NodeStatusChanged {
  std::string node_id;
  NodeStatus from = NodeStatus::Pending;
  NodeStatus to = NodeStatus::Pending;
  bool operator==(const NodeStatusChanged&) const = default;
};
// The run started, was paused or ended.
struct RunStatusChanged {
  std::string run_id;
  GraphRunStatus status = GraphRunStatus::Created;
  bool operator==(const RunStatusChanged&) const = default;
};
// A line of a node's output (nothing sends it yet; the relay forwards it).
struct NodeLog {
  std::string node_id;
  std::string message;
  bool operator==(const NodeLog&) const = default;
};
// A rewrite rule injected nodes.
struct RewriteApplied {
  std::string event_id;
  std::string rule_id;
  std::string source_node;
  std::vector<std::string> injected_node_ids;
  bool operator==(const RewriteApplied&) const = default;
};
// A failed call will be tried again after `delay_secs`; `attempt` is the next attempt's number.
struct RetryScheduled {
  std::string node_id;
  uint64_t delay_secs = 0;
  uint32_t attempt = 0;
  bool operator==(const RetryScheduled&) const = default;
};
// A repair handler was called.
struct RepairStarted {
  std::string node_id;
  std::string handler;
  uint32_t repair_count = 0;
  bool operator==(const RepairStarted&) const = default;
};
// A repair handler answered.
struct RepairFinished {
  std::string node_id;
  bool success = false;
  bool operator==(const RepairFinished&) const = default;
};

// The variant index is the event's kind number (0 NodeStatusChanged ... 6 RepairFinished).
using ExecutionEvent = std::variant<NodeStatusChanged, RunStatusChanged, NodeLog, RewriteApplied, RetryScheduled,
                                    RepairStarted, RepairFinished>;

// A one-line description of an event, for diagnostics and test output.
std::string describe(const ExecutionEvent& event);

namespace detail {

// What a waiting async_receive gets: an event, or nothing when the channel is closed.
class EventWaiter {
 public:
  virtual ~EventWaiter() = default;
  virtual void complete(std::optional<ExecutionEvent> event) = 0;
};

template <class Handler>
class EventWaiterFor final : public EventWaiter {
 public:
  explicit EventWaiterFor(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}
  // Runs the handler on its own executor, never inline on the sender's thread.
  void complete(std::optional<ExecutionEvent> event) override {
    asio::post(work_, [h = std::move(handler_), e = std::move(event)]() mutable { std::move(h)(std::move(e)); });
  }

 private:
  Handler handler_;
  // Keeps the awaiting side's executor from running out of work while the wait lasts.
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

struct EventChannelState {
  std::mutex m;
  std::deque<ExecutionEvent> queue;
  std::unique_ptr<EventWaiter> waiter;
  bool sender_open = true;
  bool receiver_open = true;
};

}  // namespace detail

class EventSender {
 public:
  EventSender(EventSender&& o) noexcept = default;
  EventSender& operator=(EventSender&& o) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  // Dropping the sender closes the channel: the receiver gets what is queued, then nothing.
  ~EventSender();

  // Queues the event; false (and the event dropped) when the receiver is gone. Never waits.
  bool send(ExecutionEvent event) const;

 private:
  friend std::pair<EventSender, class EventReceiver> make_event_channel();
  explicit EventSender(std::shared_ptr<detail::EventChannelState> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& o) noexcept = default;
  EventReceiver& operator=(EventReceiver&& o) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Dropping the receiver makes later sends drop their events.
  ~EventReceiver();

  // The next queued event, or nothing when none is queued right now.
  std::optional<ExecutionEvent> try_receive();
  // Every event queued right now, in order.
  std::vector<ExecutionEvent> drain();
  // True once the sender is gone (events may still be queued).
  bool sender_closed() const;

  // Waits for the next event; yields nothing once the sender is gone and the queue is empty.
  // One wait at a time. The completion runs on the awaiting side's executor.
  template <class CompletionToken = asio::use_awaitable_t<>>
  auto async_receive(CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(std::optional<ExecutionEvent>)>(
        [state = state_](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          std::unique_lock<std::mutex> lk(state->m);
          if (!state->queue.empty() || !state->sender_open) {
            std::optional<ExecutionEvent> ev;
            if (!state->queue.empty()) {
              ev = std::move(state->queue.front());
              state->queue.pop_front();
            }
            lk.unlock();
            detail::EventWaiterFor<H>(std::move(handler)).complete(std::move(ev));
            return;
          }
          state->waiter = std::make_unique<detail::EventWaiterFor<H>>(std::move(handler));
        },
        token);
  }

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel();
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::EventChannelState> state_;
};

// A new unbounded channel: its one sender and its one receiver.
std::pair<EventSender, EventReceiver> make_event_channel();

// Sends the event when a sender is given; drops it when none is, or when nobody listens.
// Never waits, never fails, reports nothing.
void emit(const EventSender* events, ExecutionEvent event);

}  // namespace vemro
