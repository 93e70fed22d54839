#include "graph/run_records.hpp"

namespace vemro {

namespace {

bool is_escape(const Json& v) { return v.is_object() && v.size() == 1 && v.contains(kLiteralKey); }

// Whether a reader would take `v` for something the engine wrote.
bool reads_as_engine_form(const Json& v) { return outputs_reference_target(v) || is_escape(v); }

bool needs_escape(const Json& v) {
  if (v.is_object()) {
    if (reads_as_engine_form(v)) return true;
    for (const auto& [k, child] : v.items())
      if (needs_escape(child)) return true;
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (needs_escape(child)) return true;
  }
  return false;
}

void escape_in_place(Json& v) {
  if (v.is_object()) {
    if (reads_as_engine_form(v)) {
      Json escaped = Json::object();
      escaped[kLiteralKey] = std::move(v);
      v = std::move(escaped);
      return;
    }
    for (auto& [k, child] : v.items()) escape_in_place(child);
  } else if (v.is_array()) {
    for (auto& child : v) escape_in_place(child);
  }
}

}  // namespace

Json outputs_reference(const std::string& node_id) { return Json{{kOutputsOfKey, node_id}}; }

const std::string* outputs_reference_target(const Json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.find(kOutputsOfKey);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Json recorded_literal(const Json& value) {
  Json out = value;
  // Most values hold nothing to escape; those are copied without a second walk that writes.
  if (needs_escape(out)) escape_in_place(out);
  return out;
}

Json recorded_values(const Json& recorded, const GraphRun& run) {
  if (recorded.is_object()) {
    if (const std::string* of = outputs_reference_target(recorded)) {
      const NodeRun* n = run.node_run(*of);
      return n && n->outputs ? *n->outputs : recorded;
    }
    if (is_escape(recorded)) return recorded.at(kLiteralKey);
    Json out = Json::object();
    for (const auto& [k, child] : recorded.items()) out[k] = recorded_values(child, run);
    return out;
  }
  if (recorded.is_array()) {
    Json out = Json::array();
    for (const auto& child : recorded) out.push_back(recorded_values(child, run));
    return out;
  }
  return recorded;
}

NodeRun node_with_values(const NodeRun& node, const GraphRun& run) {
  NodeRun out = node;
  if (out.resolved_inputs) out.resolved_inputs = recorded_values(*out.resolved_inputs, run);
  for (auto& a : out.attempts) {
    a.tool_request = recorded_values(a.tool_request, run);
    if (a.tool_result) a.tool_result->outputs = recorded_values(a.tool_result->outputs, run);
  }
  return out;
}

}  // namespace vemro
