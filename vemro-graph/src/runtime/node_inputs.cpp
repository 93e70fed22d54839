/*
 * Builds what a node's tool is handed and what the run record keeps of it. parents_of gathers the
 * succeeded parents' outputs with a shared hold on each. measure_wrapping adds the size the
 * wrapping will have to a resolution bound before call_inputs builds it. call_inputs wraps an
 * object configuration with those outputs: the tool gets numbered placeholders backed by
 * `borrowed`, and the record gets references. passed_bound_error turns a passed bound into a
 * validation error, and node_value_bytes_from_text reads a megabyte count from text.
 */
#include "runtime/node_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vemro {

Parents parents_of(const NodeTemplate& node, const FindNode& find) {
  Parents out;
  for (const auto& dep : node.depends_on) {
    const NodeRun* d = find(dep);
    // A dependency that is missing, not Succeeded, or has no outputs is left out silently, so the
    // wrapping can hold fewer parents than depends_on lists.
    if (d && d->status == NodeStatus::Succeeded && d->outputs) out.emplace_back(dep, d->outputs.shared());
  }
  return out;
}

bool is_wrapped(const Json& resolved) {
  return resolved.is_object() && !resolved.contains("params") && !resolved.contains("__parent_outputs");
}

bool measure_wrapping(ResolutionBound& bound, const NodeTemplate& node, const Parents& parents) {
  JsonExtent& m = bound.measured;
  // The wrapping puts one more object above the configuration, so the configuration's depth counts
  // one more.
  m.depth += 1;
  // The wrapping's four members, the tool's name and the object of the parents' outputs.
  m.bytes += json_container_bytes(true, 4) + json_key_bytes(std::string_view("__parent_outputs").size()) +
             json_string_bytes(node.tool.size()) + json_container_bytes(true, parents.size());
  for (const auto& [id, outputs] : parents) {
    // Once a bound is passed, the remaining parents are not measured; the check after the loop
    // still reports the pass.
    if (m.bytes > bound.max_bytes || m.depth > bound.max_depth) break;
    // Values of these outputs that the configuration borrows were counted where it refers to
    // them; the outputs, held once, count them now.
    m.bytes -= bound.take_lent(outputs.get());
    const size_t depth_room = bound.max_depth > 2 ? bound.max_depth - 2 : 0;
    JsonExtent e = json_extent(*outputs, bound.max_bytes - m.bytes + sizeof(Json), depth_room);
    m.bytes += e.bytes - sizeof(Json) + json_key_bytes(id.size());  // its slot is the member's
    m.depth = std::max(m.depth, e.depth + 2);
    m.passed |= e.passed;
  }
  m.passed |= m.bytes > bound.max_bytes || m.depth > bound.max_depth;
  return !m.passed;
}

CallInputs call_inputs(Json resolved, const NodeTemplate& node, const Parents& parents,
                       std::vector<std::shared_ptr<const Json>>& borrowed, bool with_config) {
  // Arrays, scalars and objects that already hold "params" or "__parent_outputs" go to the tool
  // unchanged, and no parent outputs reach it.
  if (!is_wrapped(resolved)) {
    Json recorded = recorded_configuration(node.config, resolved);
    return CallInputs{std::move(resolved), std::move(recorded)};
  }
  Json outputs = Json::object();
  Json references = Json::object();
  for (const auto& [id, value] : parents) {
    // The placeholder's number is the index at which the outputs are appended next. `borrowed` may
    // already hold entries from earlier calls, so the numbering starts at its current size.
    outputs[id] = borrowed_placeholder(borrowed.size());
    borrowed.push_back(value);
    references[id] = outputs_reference(id);
  }
  Json recorded = Json::object();
  recorded["params"] = recorded_configuration(node.config, resolved);
  recorded["__parent_outputs"] = std::move(references);
  recorded["__node_type"] = node.tool;
  if (with_config) recorded["__config"] = same_as_reference("params");
  Json inputs = Json::object();
  inputs["__parent_outputs"] = std::move(outputs);
  inputs["__node_type"] = node.tool;
  // This copies `resolved` before the next line moves it away, so the order of these two lines
  // matters.
  if (with_config) inputs["__config"] = resolved;
  inputs["params"] = std::move(resolved);
  return CallInputs{std::move(inputs), std::move(recorded)};
}

StructuredError passed_bound_error(const std::string& node_id, std::string_view what, const JsonExtent& measured,
                                   const ValueBounds& bounds) {
  const bool one = what == "error";  // "inputs" and "outputs" are plural
  // Depth is checked first, so a value past both bounds is reported as VALUE_TOO_DEEP.
  if (measured.depth > bounds.max_depth)
    return StructuredError{ErrorCategory::Validation, std::string("VALUE_TOO_DEEP"),
                           fmt::format("The {} of node '{}' {} deeper than {} levels, the most one node's values "
                                       "may have",
                                       what, node_id, one ? "nests" : "nest", bounds.max_depth),
                           false, Json::object()};
  return StructuredError{ErrorCategory::Validation, std::string("VALUE_TOO_LARGE"),
                         fmt::format("The {} of node '{}' {} {}", what, node_id, one ? "takes" : "take",
                                     value_bound_clause(bounds.max_bytes)),
                         false, Json::object()};
}

size_t node_value_bytes_from_text(const char* text) {
  // Null, empty text, or text not starting with a digit gets the default. This also rejects a sign
  // or leading space, which strtoull would otherwise accept.
  if (!text || !(*text >= '0' && *text <= '9')) return kDefaultNodeValueBytes;
  errno = 0;
  char* end = nullptr;
  unsigned long long mb = std::strtoull(text, &end, 10);
  // Overflow, trailing characters, zero, and counts whose byte total would overflow size_t all
  // fall back to the default. For example, "64" gives 64000000 bytes, while "64MB" gives
  // kDefaultNodeValueBytes.
  if (errno != 0 || *end != '\0' || mb == 0 || mb > SIZE_MAX / 1000000) return kDefaultNodeValueBytes;
  return static_cast<size_t>(mb) * 1000000;
}

}  // namespace vemro
