// How much of one stream's output may wait in this process for the pages at once. A producer
// that could be fed without end (a terminal's reader, a remote terminal, a workflow's events)
// charges every payload it hands to the host against its budget; the host keeps the charge
// with the payload until every page it goes to has taken it, or it was dropped. Once the
// charges held pass the budget's limit, the producer stops taking input (it waits, or pauses
// its source) until they have fallen to half of it: a page that is slow, busy or stopped holds
// back the program that feeds it, as a terminal does, and the memory stays bounded.
//
// Thread-safe: charges are taken and given back on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace vemro::command {

// A charge held with a payload: given back when its last copy goes. Empty: nothing charged.
using Charge = std::shared_ptr<const void>;

class OutputBudget : public std::enable_shared_from_this<OutputBudget> {
 public:
  // What a stream may have waiting for the pages by default: a few megabytes of payload text.
  static constexpr size_t kDefaultLimit = 4u << 20;

  static std::shared_ptr<OutputBudget> make(size_t limit = kDefaultLimit);

  // Charges `bytes` now; they are given back when the returned charge (and every copy) goes.
  Charge charge(size_t bytes);

  // False once the charges held have reached the limit: the producer should stop taking input.
  bool has_room() const { return held_.load() < limit_; }
  // Waits until the charges held have fallen to half the limit (true), or until `stop` is
  // requested first (false).
  bool wait_for_room(std::stop_token stop);
  // Runs `fn` once, as soon as the charges held have fallen to half the limit: at once, on this
  // thread, when they have; otherwise on the thread that gives back the charge that gets them
  // there (keep it short: post the work elsewhere). Replaces a callback not yet run.
  void on_room(std::function<void()> fn);
  // For a producer of one large payload that it has not made yet (a whole file for a page):
  // runs `fn` with a charge of `bytes`, held for the payload until the producer has charged the
  // payload itself, once that fits: at once, on this thread, when the charges held leave room
  // for it, or when nothing is held (a payload larger than the whole limit still goes, alone);
  // otherwise, in the order asked, on the thread that gives back what makes it fit (keep it
  // short). So the payloads waiting stay within the limit, and a producer that waits has made
  // nothing yet.
  void admit(size_t bytes, std::function<void(Charge)> fn);
  // Producers waiting in admit() now.
  size_t admissions_waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return admissions_.size();
  }

  size_t held() const { return held_.load(); }
  size_t limit() const { return limit_; }
  // A producer waits in wait_for_room() now (one that stopped taking input, not one between
  // two inputs).
  bool waited_for() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_ > 0;
  }

  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

 private:
  struct Held;
  explicit OutputBudget(size_t limit) : limit_(limit), resume_at_(limit / 2) {}
  void give_back(size_t bytes);
  bool low() const { return held_.load() <= resume_at_; }
  void run_callback();
  bool fits(size_t bytes) const {
    size_t held = held_.load();
    return held == 0 || (bytes <= limit_ && held <= limit_ - bytes);
  }
  // Admits the producers at the front of the queue that fit now.
  void admit_waiting();
  void update_wanted() { wanted_.store(waiters_ > 0 || callback_ != nullptr || !admissions_.empty()); }

  const size_t limit_;
  const size_t resume_at_;
  std::atomic<size_t> held_{0};
  // Set while a waiter or a callback wants to hear of room, so that giving back a charge costs
  // no lock otherwise.
  std::atomic<bool> wanted_{false};
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  int waiters_ = 0;
  std::function<void()> callback_;
  std::deque<std::pair<size_t, std::function<void(Charge)>>> admissions_;
};

}  // namespace vemro::command
