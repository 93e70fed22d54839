// The executor: drives one run from its current state to its end, or until it is asked to
// pause. It starts the nodes whose dependencies have succeeded, at most `max_parallel` tool
// calls at a time, each as a coroutine of its own; records every start and result in the run
// record and the state store; retries failed calls by the node's retry policy; blocks the
// nodes behind a failed or skipped node; and finally sets the run's status. Progress goes out
// as ExecutionEvents.
//
// Threads: execute_run may be awaited on any executor, also a multi-threaded pool. The run
// itself proceeds on a strand of that executor (every change to the run record happens
// there); tool calls run on strands of their own beside it, so up to `max_parallel` of them
// work in parallel. Calls still in flight when the run returns are abandoned: each gets a
// terminal cancellation through its coroutine's cancellation slot, and its result is dropped.
//
// A run that ends with an error is never left "running": the nodes whose calls were abandoned
// go back to pending with their open attempts cancelled (so a resume calls them again), the
// record's status becomes failed, the run is saved (the run's own error is the one returned)
// and the run's end is reported.
//
// Durability and events: the executor groups its store writes (StateStore::begin_batch) and
// commits them before it waits for a retry delay, a repair or a tool call that has not
// answered within 20 ms of the last commit, and at least every 20 ms while results keep
// arriving. Events wait until the changes they report are committed, so an event that went
// out describes stored state: the events of a commit that fails are dropped, and a result that
// arrives while pausing is stored by the pause's save without an event of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"
#include "graph/template_library.hpp"
#include "runtime/events.hpp"
#include "runtime/repair.hpp"
#include "storage/artifact_store.hpp"
#include "storage/state_store.hpp"
#include "tools/tool.hpp"

namespace vemro {

// How the executor waits. Tests replace both so that nothing waits for real.
struct ExecutorTiming {
  // Waits before a retry, for the policy's delay in seconds. Empty: a steady timer.
  std::function<asio::awaitable<void>(uint64_t secs)> sleep;
  // While pausing, how long to wait for each further result of a call in flight before the
  // calls still running are abandoned.
  std::chrono::milliseconds pause_grace{std::chrono::seconds(30)};
  // How long the changes of a run may stay uncommitted (and its events unsent) while results
  // keep coming: long enough to share one commit between the many turns of quick nodes, short
  // enough that the interface follows a run without a visible lag.
  std::chrono::milliseconds commit_window{20};
};

// The bound (kNodeValueLimitEnv, in tools/tool.hpp) from the setting's text: a whole number of megabytes, at least 1; anything else
// (absent, empty, not a number, 0) gives the default.
size_t node_value_bytes_from_text(const char* text);

// Bounds on one node's values: its inputs (as its tool gets them, the configuration counted once)
// and its outputs, each by the memory it takes and by its nesting (json_extent). Inputs are
// measured before they are built, outputs when the call returns; a node past a bound fails, not
// retried, with an error that names the bound, and the run goes on as after any failed node. So
// neither a value that doubles from node to node nor a deep chain of nested outputs can take the
// process's memory or make a stored record the reader would refuse. The bound is on memory, not
// on the JSON text: a long text takes about its length, while a value of many small members takes
// several times its text, and it is the memory that a run holds (every node's outputs, and the
// copies a call makes) that must fit.
struct ValueBounds {
  size_t max_bytes = kDefaultNodeValueBytes;
  size_t max_depth = kValueDepthLimit;
};

// Runs `run` (changed in place) with `tmpl`, which it never changes: rewriting grows a copy of
// its own. Everything passed by reference is lent until the returned awaitable completes. `library` enables rewrite rules (none: nullptr).
// Events go to `events` (none: dropped); the sender is dropped when the run returns.
// When `cancel` is given and a stop is requested, the run pauses at the top of its next pass.
// Returns success when the run ended or paused (see run.status), otherwise the error.
asio::awaitable<EngineResult<Unit>> execute_run(GraphRun& run, const GraphTemplate& tmpl, const ToolRegistry& tools,
                                                const RepairRegistry& repairs, StateStore& state_store,
                                                ArtifactStore& artifact_store, const TemplateLibrary* library,
                                                size_t max_parallel, std::optional<EventSender> events,
                                                std::optional<std::stop_token> cancel, ExecutorTiming timing = {},
                                                ValueBounds bounds = {});

// An exception that escaped a run (a fault, never a tool's failure), as the run's error.
EngineError error_from_exception(std::exception_ptr e);

// The delay before retrying a call whose attempt number `current_attempt` failed: 0 without
// back-off, the base delay for a fixed one, and base x 2^(attempt - 1) capped at the maximum
// for an exponential one (a product that does not fit in 64 bits counts as the maximum).
uint64_t retry_delay_secs(const RetryPolicy& policy, uint32_t current_attempt);

// A node's tool inputs are kept in the run record once, in its resolved_inputs, with each
// parent's outputs written as {"$outputs_of": dependency id}, the node's configuration as a
// recorded literal and, in the wrapping below, "__config" as {"$same_as": "params"}; its
// attempt's tool_request refers to them as {"$inputs_of": node id}. A resolved configuration
// that is an object holding neither "params" nor "__parent_outputs" is wrapped as
//   {"params": config, "__parent_outputs": {dependency id: outputs, ...},
//    "__node_type": the tool name, "__config": config}
// where the parents are the node's succeeded dependencies that have outputs; any other
// configuration reaches the tool exactly as it is. recorded_values of the record gives back
// what the tool received.
// What a succeeded attempt keeps of its result: the artifacts, logs and metadata, with the
// outputs (kept once, in the node's own "outputs") written as {"$outputs_of": node id}.
ToolExecutionResult recorded_result(const std::string& node_id, const ToolExecutionResult& result);

}  // namespace vemro
