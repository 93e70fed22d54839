// Guarded<T>: a value behind a mutex that remembers when a holder failed.
//
// When an exception leaves a locked section the lock is marked poisoned, because the value may
// have been left half-changed. Later lockers are told so (and commands answer with the
// poisoned-lock text) instead of silently working on damaged state.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace vemro {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

struct PoisonError {
  std::string to_string() const { return kPoisonedLockText; }
};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    T& get() { return owner_->value_; }
    // Marks the value as damaged; used where a holder knows it left the value half-changed.
    void poison() { owner_->poisoned_.store(true); }

   private:
    friend class Guarded;
    explicit Lock(Guarded* g) : owner_(g), lk_(g->m_), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The lock, or PoisonError when an earlier holder failed inside.
  Result<Lock, PoisonError> lock() {
    Lock l(this);
    if (poisoned_.load()) return Err(PoisonError{});
    return Result<Lock, PoisonError>(std::move(l));
  }
  // The lock whatever its state: for start-up and shut-down steps and for recovery.
  Lock lock_ignoring_poison() { return Lock(this); }
  // Runs f(T&) under the lock; PoisonError when poisoned. An exception from f poisons the lock.
  template <class F>
  auto with(F&& f) -> Result<decltype(f(std::declval<T&>())), PoisonError> {
    auto l = lock();
    if (!l.ok()) return Err(PoisonError{});
    if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
      f(*l.value());
      return {};
    } else {
      return f(*l.value());
    }
  }
  bool is_poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace vemro
