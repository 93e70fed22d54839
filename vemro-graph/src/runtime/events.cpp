/*
 * Implements the channel declared in the header, plus a text form of each event kind.
 * make_event_channel builds one shared state that the sender and the receiver both point to, and
 * that state's mutex guards the queue, the single parked waiter and the two open flags. A send
 * goes straight to the waiter when one is parked (which happens only while the queue is empty),
 * and otherwise appends to the queue. Either end's close clears its flag under the lock; waiters
 * are always completed after the lock is released.
 */
#include "runtime/events.hpp"

#include <fmt/format.h>

namespace vemro {

namespace {

// Merges the lambdas into one visitor, so std::visit calls the lambda whose parameter type matches
// the alternative the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{...} be built from lambdas, whose types cannot be written
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string describe(const ExecutionEvent& event) {
  return std::visit(
      Overloaded{
          [](const NodeStatusChanged& e) {
            return fmt::format("NodeStatusChanged({}: {} -> {})", e.node_id, display_name(e.from), display_name(e.to));
          },
          [](const RunStatusChanged& e) {
            return fmt::format("RunStatusChanged({}: {})", e.run_id, display_name(e.status));
          },
          [](const NodeLog& e) { return fmt::format("NodeLog({}: {})", e.node_id, e.message); },
          [](const RewriteApplied& e) {
            return fmt::format("RewriteApplied({} rule {} on {}: {})", e.event_id, e.rule_id, e.source_node,
                               fmt::join(e.injected_node_ids, ", "));
          },
          [](const RetryScheduled& e) {
            return fmt::format("RetryScheduled({}: attempt {} after {} s)", e.node_id, e.attempt, e.delay_secs);
          },
          [](const RepairStarted& e) {
            return fmt::format("RepairStarted({}: {} #{})", e.node_id, e.handler, e.repair_count);
          },
          [](const RepairFinished& e) { return fmt::format("RepairFinished({}: {})", e.node_id, e.success); },
      },
      event);
}

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto state = std::make_shared<detail::EventChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

// ---------------------------------------------------------------- sender

EventSender& EventSender::operator=(EventSender&& o) noexcept {
  // Self-move guard: without it, close() would end the channel that this object is about to keep.
  if (this != &o) {
    // The channel this sender held is closed first, so its receiver still learns that nothing more
    // will come.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

EventSender::~EventSender() { close(); }

void EventSender::close() {
  if (!state_) return;
  std::unique_ptr<detail::EventWaiter> waiter;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->sender_open = false;
    // Taken out under the lock but completed after it, so the posted completion never runs while
    // the mutex is held.
    waiter = std::move(state_->waiter);
  }
  // A waiter exists only while the queue is empty: it learns that nothing more will come.
  if (waiter) waiter->complete(std::nullopt);
  state_.reset();
}

bool EventSender::send(ExecutionEvent event) const {
  if (!state_) return false;
  std::unique_ptr<detail::EventWaiter> waiter;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    // Receiver gone: the event is dropped and the caller gets false.
    if (!state_->receiver_open) return false;
    // A parked waiter means the queue is empty, so handing the event over directly keeps the send
    // order.
    if (state_->waiter)
      waiter = std::move(state_->waiter);
    else
      state_->queue.push_back(std::move(event));
  }
  if (waiter) waiter->complete(std::move(event));
  return true;
}

// ---------------------------------------------------------------- receiver

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->receiver_open = false;
    // Queued events are discarded and a parked waiter is destroyed without completing; later sends
    // see receiver_open false.
    state_->queue.clear();
    state_->waiter.reset();
  }
  state_.reset();
}

std::optional<ExecutionEvent> EventReceiver::try_receive() {
  // state_ is dereferenced without a check, so this must not be called on a moved-from receiver.
  std::lock_guard<std::mutex> lk(state_->m);
  if (state_->queue.empty()) return std::nullopt;
  ExecutionEvent ev = std::move(state_->queue.front());
  state_->queue.pop_front();
  return ev;
}

std::vector<ExecutionEvent> EventReceiver::drain() {
  std::lock_guard<std::mutex> lk(state_->m);
  std::vector<ExecutionEvent> out(std::make_move_iterator(state_->queue.begin()),
                                  std::make_move_iterator(state_->queue.end()));
  state_->queue.clear();
  return out;
}

bool EventReceiver::sender_closed() const {
  std::lock_guard<std::mutex> lk(state_->m);
  return !state_->sender_open;
}

void emit(const EventSender* events, ExecutionEvent event) {
  // The bool from send is discarded: with no sender or no receiver, the event is simply lost.
  if (events) (void)events->send(std::move(event));
}

}  // namespace vemro
