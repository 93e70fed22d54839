#include "command/output_budget.hpp"

#include <utility>
#include <vector>

namespace vemro::command {

// The charge itself: gives its bytes back when the last copy of it goes.
struct OutputBudget::Held {
  Held(std::shared_ptr<OutputBudget> b, size_t n) : budget(std::move(b)), bytes(n) {}
  ~Held() { budget->give_back(bytes); }
  std::shared_ptr<OutputBudget> budget;
  size_t bytes;
};

std::shared_ptr<OutputBudget> OutputBudget::make(size_t limit) {
  return std::shared_ptr<OutputBudget>(new OutputBudget(limit));
}

Charge OutputBudget::charge(size_t bytes) {
  held_.fetch_add(bytes);
  return std::make_shared<const Held>(shared_from_this(), bytes);
}

// Whoever wants to hear of room sets `wanted_` before it looks at `held_`; a give-back lowers
// `held_` before it looks at `wanted_`. So at least one of them sees the other's change (all
// sequentially consistent): a waiter never sleeps through the give-back that made room.
void OutputBudget::give_back(size_t bytes) {
  held_.fetch_sub(bytes);
  if (!wanted_.load()) return;
  admit_waiting();
  if (!low()) return;
  {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
  }
  run_callback();
}

bool OutputBudget::wait_for_room(std::stop_token stop) {
  std::unique_lock<std::mutex> l(m_);
  ++waiters_;
  wanted_.store(true);
  const bool room = cv_.wait(l, stop, [&] { return low(); });
  --waiters_;
  update_wanted();
  return room;
}

void OutputBudget::on_room(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(m_);
    callback_ = std::move(fn);
    wanted_.store(true);
  }
  if (low()) run_callback();
}

void OutputBudget::run_callback() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(m_);
    // A give-back that saw room may get here only after the producer went on and spent it
    // again, and registered its next callback: that one waits for the room to come back.
    if (!low()) return;
    fn = std::move(callback_);
    callback_ = nullptr;
    update_wanted();
  }
  if (fn) fn();
}

// Decisions to admit are taken under the lock, and each admitted producer's charge is taken
// there too, so two threads never both see room that only one of them fits into.
void OutputBudget::admit(size_t bytes, std::function<void(Charge)> fn) {
  Charge charge;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!admissions_.empty() || !fits(bytes)) {
      admissions_.emplace_back(bytes, std::move(fn));
      update_wanted();
      // A give-back between the look above and the queueing saw nobody waiting.
      if (!fits(admissions_.front().first)) return;
      fn = nullptr;
    } else {
      charge = this->charge(bytes);
    }
  }
  if (fn) return fn(std::move(charge));
  admit_waiting();
}

void OutputBudget::admit_waiting() {
  std::vector<std::pair<Charge, std::function<void(Charge)>>> admitted;
  {
    std::lock_guard<std::mutex> g(m_);
    while (!admissions_.empty() && fits(admissions_.front().first)) {
      auto& [bytes, fn] = admissions_.front();
      admitted.emplace_back(charge(bytes), std::move(fn));
      admissions_.pop_front();
    }
    update_wanted();
  }
  for (auto& [charge, fn] : admitted) fn(std::move(charge));
}

}  // namespace vemro::command
