// The executor's set of tool calls in flight (internal to the runtime). Each call runs as a
// coroutine on a strand of its own on the pool; its result comes back to the run's strand and
// waits there until the run takes it. Every member of the shared part is touched on the run's
// strand only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/executor.hpp"
#include "tools/tool.hpp"

namespace vemro {

using Strand = asio::strand<asio::any_io_executor>;
using SteadyDuration = std::chrono::steady_clock::duration;

// A finished call.
struct TaskResult {
  std::string node_id;
  ToolOutcome outcome;  // a call that threw arrives as its failure
  std::optional<std::string> panic;
};

// What a tool call hands back: its outcome, or why its coroutine threw.
struct TaskOutput {
  std::optional<ToolOutcome> outcome;
  std::string panic;
};

class TaskSet {
 public:
  // Outputs that pass `bounds` are measured in the call, beside the run, and arrive as the call's
  // failure (see ValueBounds).
  TaskSet(Strand run_strand, asio::any_io_executor pool, ValueBounds bounds)
      : run_strand_(run_strand),
        pool_(std::move(pool)),
        bounds_(bounds),
        shared_(std::make_shared<Shared>(run_strand)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  size_t in_flight() const { return in_flight_; }
  // Whether a finished call is waiting to be taken, so that next() would not wait.
  bool has_result() const { return !shared_->done.empty(); }

  void spawn(std::string node_id, std::shared_ptr<Tool> tool, ToolExecutionContext ctx, Json inputs);

  // The next finished call, in the order they finished; nothing when `limit` passes first.
  asio::awaitable<std::optional<TaskResult>> next(std::optional<SteadyDuration> limit);

  // Abandons every call still running: its coroutine gets a terminal cancellation on its own
  // strand, and whatever it yields later is never looked at.
  void abort_all();

 private:
  struct Running {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  struct Shared {
    explicit Shared(Strand s) : wake(s) {}
    asio::steady_timer wake;  // cancelled whenever a result arrives
    std::deque<TaskResult> done;
    std::map<uint64_t, Running> running;
    uint64_t next_key = 0;
  };

  Strand run_strand_;
  asio::any_io_executor pool_;
  ValueBounds bounds_;
  std::shared_ptr<Shared> shared_;
  size_t in_flight_ = 0;
};

}  // namespace vemro
