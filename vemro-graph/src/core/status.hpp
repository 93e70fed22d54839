// States and failures of the workflow library: node, run and attempt states, error
// categories, the StructuredError record and the library's one error type, EngineError.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace vemro {

// The enumerator order is part of the data: the EnumWords arrays below are indexed with
// static_cast<size_t>. A new value therefore needs a word and a display name at the same position,
// and the array sizes must be raised to match.
enum class NodeStatus { Pending, Ready, Running, Repairing, Succeeded, Failed, Blocked, Skipped, Cancelled };
enum class GraphRunStatus { Created, Validated, Running, Paused, Succeeded, Failed, Cancelled, PartiallySucceeded };
enum class AttemptStatus { Running, Succeeded, Failed, Repaired, Cancelled };
enum class ErrorCategory {
  ToolInvocation,
  Validation,
  InputResolution,
  Timeout,
  ExternalProcess,
  Scheduler,
  Storage,
  ScfNonConvergence,
  IonicNonConvergence,
  ParseFailure,
  RepairFailed,
  Unknown
};

// words are the JSON spellings, which the tests round-trip (NodeStatus::Running as "running");
// display holds the names used in messages.
template <>
struct EnumWords<NodeStatus> {
  static constexpr std::string_view name = "NodeStatus";
  static constexpr std::array<std::string_view, 9> words = {
      "pending", "ready", "running", "repairing", "succeeded", "failed", "blocked", "skipped", "cancelled"};
  static constexpr std::array<std::string_view, 9> display = {
      "Pending", "Ready", "Running", "Repairing", "Succeeded", "Failed", "Blocked", "Skipped", "Cancelled"};
};
template <>
struct EnumWords<GraphRunStatus> {
  static constexpr std::string_view name = "GraphRunStatus";
  // partially_succeeded is the one two-word run state; its display name drops the separator.
  static constexpr std::array<std::string_view, 8> words = {
      "created", "validated", "running", "paused", "succeeded", "failed", "cancelled", "partially_succeeded"};
  static constexpr std::array<std::string_view, 8> display = {
      "Created", "Validated", "Running", "Paused", "Succeeded", "Failed", "Cancelled", "PartiallySucceeded"};
};
template <>
struct EnumWords<AttemptStatus> {
  // AttemptStatus has words only, so there is no display_name overload for it.
  static constexpr std::string_view name = "AttemptStatus";
  static constexpr std::array<std::string_view, 5> words = {"running", "succeeded", "failed", "repaired",
                                                            "cancelled"};
};
template <>
struct EnumWords<ErrorCategory> {
  static constexpr std::string_view name = "ErrorCategory";
  // Twelve words, in the same order as the ErrorCategory enumerators.
  static constexpr std::array<std::string_view, 12> words = {
      "tool_invocation", "validation",  "input_resolution",      "timeout",
      "external_process", "scheduler",  "storage",               "scf_non_convergence",
      "ionic_non_convergence", "parse_failure", "repair_failed", "unknown"};
  static constexpr std::array<std::string_view, 12> display = {
      "ToolInvocation", "Validation", "InputResolution", "Timeout", "ExternalProcess", "Scheduler",
      "Storage", "ScfNonConvergence", "IonicNonConvergence", "ParseFailure", "RepairFailed", "Unknown"};
};

// Display names (upper camel case) for messages and log lines. AttemptStatus has none.
inline std::string_view display_name(NodeStatus s) { return EnumWords<NodeStatus>::display[static_cast<size_t>(s)]; }
// Accepts only values of the enumeration, since the array index is not checked.
inline std::string_view display_name(GraphRunStatus s) {
  return EnumWords<GraphRunStatus>::display[static_cast<size_t>(s)];
}
inline std::string_view display_name(ErrorCategory c) {
  return EnumWords<ErrorCategory>::display[static_cast<size_t>(c)];
}

// The error record that tools return and runs keep.
struct StructuredError {
  // A record with nothing set reads as Unknown and not retryable.
  ErrorCategory category = ErrorCategory::Unknown;
  // An absent code is written as null and may be left out when read.
  std::optional<std::string> code;
  std::string message;
  bool retryable = false;
  Json details;  // always present; may be null

  // "[Category] message"
  std::string display() const;
  bool operator==(const StructuredError& o) const;
};

template <>
struct JsonCodec<StructuredError> {
  static void read(JsonReader& r, StructuredError& out);
  static void write(JsonWriter& w, const StructuredError& v);
};

// The workflow library's error type: thirteen kinds, each with its display text.
class EngineError {
 public:
  // Each kind has one factory below and one case in to_string; the fields a kind uses are set only
  // by its factory.
  enum class Kind {
    Validation,
    Cycle,
    NodeNotInRun,
    ToolNotRegistered,
    InputResolution,
    InvalidTransition,
    ToolExecution,
    Storage,
    RunState,
    Yaml,
    Json,
    Io,
    Sqlite
  };

  // The factories are the only way to build an EngineError, since the Kind constructor is private.
  static EngineError validation(std::string message);
  static EngineError cycle(std::vector<std::string> node_ids);
  static EngineError node_not_in_run(std::string node_id, std::string run_id);
  static EngineError tool_not_registered(std::string tool);
  static EngineError input_resolution(std::string subject, std::string message);
  static EngineError invalid_transition(std::string node_id, NodeStatus from, NodeStatus to);
  static EngineError tool_execution(StructuredError error);
  static EngineError storage(std::string message);
  static EngineError run_state(std::string run_id, GraphRunStatus actual, std::vector<GraphRunStatus> expected);
  // The wrapping kinds carry the lower layer's own error text.
  static EngineError yaml(std::string text);
  static EngineError json(std::string text);
  static EngineError io(std::string text);
  static EngineError sqlite(std::string text);

  Kind kind() const { return kind_; }
  // The first and second texts carried (message, node id, run id, subject, tool name...).
  const std::string& text1() const { return t1_; }
  // Set only by node_not_in_run (the run id) and input_resolution (the message); empty for every
  // other kind.
  const std::string& text2() const { return t2_; }
  // Filled only for Cycle; to_string quotes the ids as a list.
  const std::vector<std::string>& node_ids() const { return ids_; }
  NodeStatus from() const { return from_; }
  NodeStatus to() const { return to_; }
  GraphRunStatus actual() const { return actual_; }
  const std::vector<GraphRunStatus>& expected() const { return expected_; }
  // Meaningful only for ToolExecution; other kinds hold a default Unknown record.
  const StructuredError& tool_error() const { return tool_error_; }

  std::string to_string() const;

 private:
  explicit EngineError(Kind k) : kind_(k) {}
  Kind kind_;
  // t1_ holds the single text of the one-text kinds and the first text of the two-text ones.
  std::string t1_, t2_;
  std::vector<std::string> ids_;
  // These keep their defaults unless set; only InvalidTransition and RunState read them.
  NodeStatus from_ = NodeStatus::Pending, to_ = NodeStatus::Pending;
  GraphRunStatus actual_ = GraphRunStatus::Created;
  std::vector<GraphRunStatus> expected_;
  StructuredError tool_error_;
};

// The Result the workflow library returns, with EngineError as the error side.
template <class T>
using EngineResult = Result<T, EngineError>;

}  // namespace vemro
