// The workflow event relay: turns one run's execution events into "workflow-event-{id}" events
// for the interface, one at a time and in the order the engine sent them.
#pragma once

#include <optional>
#include <string>

#include "command/app_handle.hpp"
#include "runtime/events.hpp"

namespace vemro::workflow_engine {

// The event name of a workflow: "workflow-event-" + its id.
std::string workflow_event_name(const std::string& workflow_id);

// The payload written for an execution event, compact with its members in order:
//   {"type":"step_status","step_id":..,"status":..}   a node's new status (step word)
//   {"type":"workflow_status","status":..}            the run's new status (workflow word)
//   {"type":"step_log","step_id":..,"message":..}     a node's log line
// Nothing for the kinds the interface is not told about (rewrites, retries, repairs).
std::optional<std::string> workflow_event_payload(const ExecutionEvent& event);

// Starts the relay as a detached task on the application's pool and returns at once. It ends
// when the run has dropped its sender and every queued event has been passed on. An event
// that the window shell refuses is dropped silently.
// The events are charged to a budget of `limit` bytes (see command::OutputBudget): while the
// pages hold back that much, the relay still takes in the run's events (the run never waits
// on them) but keeps only the newest status of each node and of the run, and the newest log
// lines up to `limit` bytes, until the pages have taken half of it.
void spawn_event_relay(command::AppHandle& app, std::string workflow_id, EventReceiver events,
                       size_t limit = command::OutputBudget::kDefaultLimit);

}  // namespace vemro::workflow_engine
