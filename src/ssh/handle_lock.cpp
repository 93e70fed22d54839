// The connection's handle lock: granted in turn, on the worker thread, to one holder at a time.
#include "ssh/transport_worker.hpp"

namespace vemro::ssh {

namespace detail {

void Worker::release_lock() {
  lock_held_ = false;
  grant_next();
}

std::shared_ptr<LockWait> Worker::lock_handle(std::function<void(HandleLock)> granted) {
  auto w = std::make_shared<Waiter>();
  w->granted = std::move(granted);
  lock_queue_.push_back(w);
  grant_next();
  return w;
}

void Worker::grant_next() {
  while (!lock_held_ && !lock_queue_.empty()) {
    auto w = lock_queue_.front();
    lock_queue_.pop_front();
    // The waiter leaves the queue without what it would run: its caller may keep the waiter
    // (to cancel it) while what it runs holds that caller, and through it this connection,
    // which then would never be freed.
    auto granted = std::exchange(w->granted, nullptr);
    if (w->cancelled.load()) continue;
    lock_held_ = true;
    auto token = std::make_shared<HandleLockToken>(shared_from_this());
    granted(std::move(token));
  }
}

void ForwardedWait::cancel() {
  std::lock_guard<std::mutex> g(m_);
  cancelled_ = true;
  if (inner_) inner_->cancel();
}

void ForwardedWait::waiting(std::shared_ptr<LockWait> wait) {
  std::lock_guard<std::mutex> g(m_);
  inner_ = std::move(wait);
  if (cancelled_) inner_->cancel();
}

}  // namespace detail

std::shared_ptr<LockWait> Connection::lock_handle(std::function<void(HandleLock)> granted) {
  auto d = std::make_shared<detail::ForwardedWait>();
  auto w = w_;
  w_->post([w, d, granted = std::move(granted)]() mutable { d->waiting(w->lock_handle(std::move(granted))); });
  return d;
}

}  // namespace vemro::ssh
