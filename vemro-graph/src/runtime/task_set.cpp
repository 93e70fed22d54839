#include "runtime/task_set.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "runtime/node_inputs.hpp"

namespace vemro {

namespace {

StructuredError panic_error(const std::string& what) {
  return StructuredError{ErrorCategory::Unknown, std::string("TASK_PANICKED"), "Task panicked: " + what, false,
                         Json::object()};
}

// The call itself. It owns its hold on the tool, the context and the inputs. Outputs that pass
// the bounds on one node's values are measured here, beside the run, and turned into the call's
// failure before the run takes them.
asio::awaitable<TaskOutput> call_tool(std::shared_ptr<Tool> tool, ToolExecutionContext ctx, Json inputs,
                                      ValueBounds bounds) {
  // A coroutine spawned from a pool thread starts right there, inside the run's own turn; the
  // call moves to the pool first, so that a tool that never suspends (a native one) runs beside
  // the run and the other calls instead of holding them up.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  TaskOutput out;
  const std::string node_id = ctx.node_id;
  try {
    out.outcome.emplace(co_await tool->execute(std::move(ctx), std::move(inputs)));
  } catch (const std::exception& e) {
    out.panic = e.what();
  } catch (...) {
    out.panic = "unknown exception";
  }
  if (out.outcome && out.outcome->ok()) {
    JsonExtent e = json_extent(out.outcome->value().outputs, bounds.max_bytes, bounds.max_depth);
    if (e.passed) {
      // Taken apart before the error replaces it: the value is past the bound, and the library's
      // own destructor would briefly hold it twice.
      release_json(out.outcome->value().outputs);
      out.outcome.emplace(Err(passed_bound_error(node_id, "outputs", e, bounds)));
    }
  } else if (out.outcome) {
    // A failure is kept (in the record and in the events) like outputs: it counts the same way.
    StructuredError& error = out.outcome->error();
    const size_t message = json_string_bytes(error.message.size());
    JsonExtent e = json_extent(error.details, bounds.max_bytes > message ? bounds.max_bytes - message : 0,
                               bounds.max_depth);
    e.bytes += message;
    if (e.passed || e.bytes > bounds.max_bytes) {
      e.passed = true;
      release_json(error.details);
      out.outcome.emplace(Err(passed_bound_error(node_id, "error", e, bounds)));
    }
  }
  co_return out;
}

}  // namespace

void TaskSet::spawn(std::string node_id, std::shared_ptr<Tool> tool, ToolExecutionContext ctx, Json inputs) {
  Strand task_strand = asio::make_strand(pool_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t key = shared_->next_key++;
  shared_->running.emplace(key, Running{task_strand, signal});
  ++in_flight_;
  asio::co_spawn(
      task_strand, call_tool(std::move(tool), std::move(ctx), std::move(inputs), bounds_),
      asio::bind_cancellation_slot(
          signal->slot(),
          asio::bind_executor(run_strand_, [shared = shared_, key, signal, node_id = std::move(node_id)](
                                               std::exception_ptr e, TaskOutput out) mutable {
            shared->running.erase(key);
            TaskResult r{std::move(node_id), Err(panic_error("")), std::nullopt};
            if (e || !out.outcome) {
              std::string what = out.panic.empty() ? "unknown exception" : out.panic;
              if (e) {
                try {
                  std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                  what = ex.what();
                } catch (...) {
                }
              }
              r.outcome = Err(panic_error(what));
              r.panic = what;
            } else {
              r.outcome = std::move(*out.outcome);
            }
            shared->done.push_back(std::move(r));
            shared->wake.cancel();
          })));
}

asio::awaitable<std::optional<TaskResult>> TaskSet::next(std::optional<SteadyDuration> limit) {
  for (;;) {
    if (!shared_->done.empty()) {
      TaskResult r = std::move(shared_->done.front());
      shared_->done.pop_front();
      --in_flight_;
      co_return r;
    }
    if (limit)
      shared_->wake.expires_after(*limit);
    else
      shared_->wake.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await shared_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && shared_->done.empty()) co_return std::nullopt;
  }
}

void TaskSet::abort_all() {
  for (auto& [key, task] : shared_->running)
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
  shared_->running.clear();
  shared_->done.clear();
  in_flight_ = 0;
}

}  // namespace vemro
