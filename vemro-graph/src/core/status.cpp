/*
 * Implements the error records declared in status.hpp: StructuredError's display text, equality
 * and JSON codec, the EngineError factories, and the text each EngineError kind renders. Each
 * factory sets the kind and fills only the fields that to_string reads for that kind, leaving the
 * rest at their defaults. A new kind therefore needs a factory and a to_string case that agree on
 * which fields hold what.
 */
#include "core/status.hpp"

#include "core/text.hpp"

namespace vemro {

// Uses the upper camel case display name, not the JSON word, giving e.g. "[Timeout] too slow".
std::string StructuredError::display() const {
  return "[" + std::string(display_name(category)) + "] " + message;
}

// All five fields take part; details is compared through json_equal rather than ==.
bool StructuredError::operator==(const StructuredError& o) const {
  return category == o.category && code == o.code && message == o.message && retryable == o.retryable &&
         json_equal(details, o.details);
}

void JsonCodec<StructuredError>::read(JsonReader& r, StructuredError& out) {
  // The table order fixes the index handed to the callback below, so the switch cases must keep
  // the same order. Only code is optional; the tests show that fields are read in any order and
  // unknown ones are skipped.
  static constexpr FieldDesc fields[] = {
      {"category"}, {"code", Presence::Optional}, {"message"}, {"retryable"}, {"details"}};
  read_record(r, "StructuredError", fields, [&](size_t i) {
    switch (i) {
      case 0: JsonCodec<ErrorCategory>::read(r, out.category); break;
      case 1: out.code = r.read_string(); break;
      case 2: out.message = r.read_string(); break;
      case 3: out.retryable = r.read_bool(); break;
      // Taken as any JSON value, so a null details is accepted.
      case 4: out.details = r.read_value(); break;
    }
  });
}

// Written in declaration order with every field present, so an absent code still appears (as null
// in the tests).
void JsonCodec<StructuredError>::write(JsonWriter& w, const StructuredError& v) {
  w.begin_object();
  w.field("category", v.category);
  w.field("code", v.code);
  w.field("message", v.message);
  w.field("retryable", v.retryable);
  w.field("details", v.details);
  w.end_object();
}

// Validation, like storage, yaml, json, io and sqlite, keeps its single text in t1_, which
// to_string appends after the kind's prefix.
EngineError EngineError::validation(std::string message) {
  EngineError e(Kind::Validation);
  e.t1_ = std::move(message);
  return e;
}
EngineError EngineError::cycle(std::vector<std::string> node_ids) {
  EngineError e(Kind::Cycle);
  e.ids_ = std::move(node_ids);
  return e;
}
EngineError EngineError::node_not_in_run(std::string node_id, std::string run_id) {
  EngineError e(Kind::NodeNotInRun);
  e.t1_ = std::move(node_id);
  e.t2_ = std::move(run_id);
  return e;
}
EngineError EngineError::tool_not_registered(std::string tool) {
  EngineError e(Kind::ToolNotRegistered);
  e.t1_ = std::move(tool);
  return e;
}
EngineError EngineError::input_resolution(std::string subject, std::string message) {
  EngineError e(Kind::InputResolution);
  e.t1_ = std::move(subject);
  e.t2_ = std::move(message);
  return e;
}
EngineError EngineError::invalid_transition(std::string node_id, NodeStatus from, NodeStatus to) {
  EngineError e(Kind::InvalidTransition);
  e.t1_ = std::move(node_id);
  e.from_ = from;
  e.to_ = to;
  return e;
}
EngineError EngineError::tool_execution(StructuredError error) {
  EngineError e(Kind::ToolExecution);
  e.tool_error_ = std::move(error);
  return e;
}
EngineError EngineError::storage(std::string message) {
  EngineError e(Kind::Storage);
  e.t1_ = std::move(message);
  return e;
}
EngineError EngineError::run_state(std::string run_id, GraphRunStatus actual, std::vector<GraphRunStatus> expected) {
  EngineError e(Kind::RunState);
  e.t1_ = std::move(run_id);
  e.actual_ = actual;
  e.expected_ = std::move(expected);
  return e;
}
EngineError EngineError::yaml(std::string text) {
  EngineError e(Kind::Yaml);
  e.t1_ = std::move(text);
  return e;
}
EngineError EngineError::json(std::string text) {
  EngineError e(Kind::Json);
  e.t1_ = std::move(text);
  return e;
}
EngineError EngineError::io(std::string text) {
  EngineError e(Kind::Io);
  e.t1_ = std::move(text);
  return e;
}
EngineError EngineError::sqlite(std::string text) {
  EngineError e(Kind::Sqlite);
  e.t1_ = std::move(text);
  return e;
}

// Each case reads only the fields its factory set; e.g. node_not_in_run("n", "r") gives "Node 'n'
// not found in run 'r'".
std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Validation: return "Validation failed: " + t1_;
    case Kind::Cycle: return "Cycle detected involving nodes: " + text::debug_list(ids_);
    case Kind::NodeNotInRun: return "Node '" + t1_ + "' not found in run '" + t2_ + "'";
    case Kind::ToolNotRegistered: return "Tool '" + t1_ + "' not registered";
    case Kind::InputResolution: return "Input resolution failed for '" + t1_ + "': " + t2_;
    case Kind::InvalidTransition:
      return "Invalid state transition for node '" + t1_ + "': " + std::string(display_name(from_)) + " -> " +
             std::string(display_name(to_));
    case Kind::ToolExecution: return "Tool execution failed: " + tool_error_.display();
    case Kind::Storage: return "Storage error: " + t1_;
    // Joins the display names of the expected states, so Created and Validated give "[Created,
    // Validated]".
    case Kind::RunState: {
      std::string list = "[";
      for (size_t i = 0; i < expected_.size(); ++i) {
        if (i) list += ", ";
        list += display_name(expected_[i]);
      }
      list += "]";
      return "Run '" + t1_ + "' is in state " + std::string(display_name(actual_)) + ", expected one of " + list;
    }
    case Kind::Yaml: return "YAML parse error: " + t1_;
    case Kind::Json: return "JSON error: " + t1_;
    case Kind::Io: return "IO error: " + t1_;
    case Kind::Sqlite: return "SQLite error: " + t1_;
  }
  // Reached only for a kind_ outside the enumeration, since every Kind has a case above.
  return {};
}

}  // namespace vemro
