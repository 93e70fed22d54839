#include "graph/run_records.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "graph/resolver.hpp"

namespace vemro {

namespace {

bool is_escape(const Json& v) { return v.is_object() && v.size() == 1 && v.contains(kLiteralKey); }

// The text of {key: text}, or nullptr when `value` is not an object of that one member.
const std::string* reference_target(const Json& value, const char* key) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The node id and key of {"$outputs_of": id, "$key": key}, or nothing.
std::optional<std::pair<const std::string*, const std::string*>> output_member_target(const Json& value) {
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  auto of = value.find(kOutputsOfKey);
  auto key = value.find(kOutputKeyKey);
  if (of == value.end() || key == value.end() || !of->is_string() || !key->is_string()) return std::nullopt;
  return std::make_pair(of->get_ptr<const std::string*>(), key->get_ptr<const std::string*>());
}

// Whether a reader would take `v` for something the engine wrote.
bool reads_as_engine_form(const Json& v) {
  return is_escape(v) || reference_target(v, kOutputsOfKey) || reference_target(v, kInputsOfKey) ||
         reference_target(v, kSameAsKey) || output_member_target(v);
}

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

// What escaping does with an object: wraps it in {"$literal": ...}, leaves it whole as it is, or
// looks into its members.
enum class EscapeStep { Wrap, Keep, Descend };

// Escapes where `step` says; `at` is the nesting of `v` (1 for an array or object at the top).
// Returns the nesting of the deepest escape made (the wrapping object), 0 when there was none.
template <class Step>
size_t escape_where(Json& v, const Step& step, size_t at = 1) {
  size_t deepest = 0;
  if (v.is_object()) {
    switch (step(v)) {
      case EscapeStep::Wrap: {
        Json escaped = Json::object();
        escaped[kLiteralKey] = std::move(v);
        v = std::move(escaped);
        return at;
      }
      case EscapeStep::Keep: return 0;
      case EscapeStep::Descend: break;
    }
    for (auto& [k, child] : v.items()) deepest = std::max(deepest, escape_where(child, step, at + 1));
  } else if (v.is_array()) {
    for (auto& child : v) deepest = std::max(deepest, escape_where(child, step, at + 1));
  }
  return deepest;
}

// Every object a reader would take for the engine's is an author's value here.
void escape_in_place(Json& v) {
  escape_where(v, [](const Json& o) { return reads_as_engine_form(o) ? EscapeStep::Wrap : EscapeStep::Descend; });
}

// Every {"$outputs_of": id, "$key": key} is an author's value; an escape already holds a value
// as it was written. Returns how deep the deepest escaped object now nests (it holds only texts:
// one level below its escape), 0 when there was none.
size_t escape_member_lookalikes(Json& v, size_t at) {
  const size_t wrapper = escape_where(
      v,
      [](const Json& o) {
        if (is_escape(o)) return EscapeStep::Keep;
        return output_member_target(o) ? EscapeStep::Wrap : EscapeStep::Descend;
      },
      at);
  return wrapper ? wrapper + 1 : 0;
}

// recorded_values; `own_inputs` false inside a node's recorded inputs that stand for a request,
// where a further {"$inputs_of": ...} (only a damaged record holds one) is kept as written.
Json values_of(const Json& recorded, const GraphRun& run, bool own_inputs) {
  if (recorded.is_object()) {
    if (const std::string* of = outputs_reference_target(recorded)) {
      const NodeRun* n = run.node_run(*of);
      return n && n->outputs ? *n->outputs : recorded;
    }
    if (auto member = output_member_target(recorded)) {
      const NodeRun* n = run.node_run(*member->first);
      if (n && n->outputs && n->outputs->is_object())
        if (auto it = n->outputs->find(*member->second); it != n->outputs->end()) return *it;
      return recorded;
    }
    if (const std::string* of = reference_target(recorded, kInputsOfKey); of && own_inputs) {
      const NodeRun* n = run.node_run(*of);
      return n && n->resolved_inputs ? values_of(*n->resolved_inputs, run, false) : recorded;
    }
    if (is_escape(recorded)) return recorded.at(kLiteralKey);
    Json out = Json::object();
    bool same_as = false;
    for (const auto& [k, child] : recorded.items()) {
      same_as |= reference_target(child, kSameAsKey) != nullptr;
      out[k] = values_of(child, run, own_inputs);
    }
    // A member that names another member of this object holds that member's value; one that
    // names a missing member, or another such name, is kept as written.
    if (same_as)
      for (const auto& [k, child] : recorded.items()) {
        const std::string* other = reference_target(child, kSameAsKey);
        if (!other) continue;
        auto it = recorded.find(*other);
        if (it != recorded.end() && !reference_target(*it, kSameAsKey)) out[k] = out[*other];
      }
    return out;
  }
  if (recorded.is_array()) {
    Json out = Json::array();
    for (const auto& child : recorded) out.push_back(values_of(child, run, own_inputs));
    return out;
  }
  return recorded;
}

}  // namespace

Json borrowed_placeholder(size_t index) { return Json::binary({}, static_cast<std::uint64_t>(index)); }

std::optional<size_t> borrowed_index(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.empty() || !b.has_subtype()) return std::nullopt;
  return static_cast<size_t>(b.subtype());
}

Json outputs_reference(const std::string& node_id) { return Json{{kOutputsOfKey, node_id}}; }

Json inputs_reference(const std::string& node_id) { return Json{{kInputsOfKey, node_id}}; }

Json same_as_reference(const std::string& member) { return Json{{kSameAsKey, member}}; }

Json output_member_reference(const std::string& node_id, const std::string& key) {
  return Json{{kOutputsOfKey, node_id}, {kOutputKeyKey, key}};
}

const std::string* outputs_reference_target(const Json& value) { return reference_target(value, kOutputsOfKey); }

Json recorded_literal(const Json& value) {
  Json out = value;
  // Most values hold nothing to escape; those are copied without a second walk that writes.
  if (needs_escape(out)) escape_in_place(out);
  return out;
}

Json recorded_values(const Json& recorded, const GraphRun& run) { return values_of(recorded, run, true); }

Json recorded_configuration(const Json& config, const Json& resolved) {
  switch (config.type()) {
    case Json::value_t::string: {
      const auto& text = config.get_ref<const std::string&>();
      if (text.size() > 3 && text.compare(0, 2, "${") == 0 && text.back() == '}') {
        auto matches = find_references(text);
        if (matches.size() == 1 && matches[0].begin == 0 && matches[0].end == text.size()) {
          auto parts = split_expression(matches[0].expression, 4);
          if (parts.size() == 4 && parts[0] == "nodes" && parts[2] == "outputs")
            return output_member_reference(std::string(parts[1]), std::string(parts[3]));
        }
      }
      break;
    }
    case Json::value_t::array:
      if (resolved.is_array() && resolved.size() == config.size() && !reads_as_engine_form(resolved)) {
        Json out = Json::array();
        auto& arr = out.get_ref<JsonArray&>();
        arr.reserve(config.size());
        for (size_t i = 0; i < config.size(); ++i) arr.push_back(recorded_configuration(config[i], resolved[i]));
        return out;
      }
      break;
    case Json::value_t::object:
      // An object of the configuration that reads as a reference is kept whole, escaped.
      if (resolved.is_object() && resolved.size() == config.size() && !reads_as_engine_form(resolved)) {
        Json out = Json::object();
        auto& obj = out.get_ref<JsonObject&>();
        for (const auto& [k, v] : config.get_ref<const JsonObject&>()) {
          auto it = resolved.find(k);
          if (it == resolved.end()) return recorded_literal(resolved);
          obj.emplace_hint(obj.end(), k, recorded_configuration(v, *it));
        }
        return out;
      }
      break;
    default: break;
  }
  return recorded_literal(resolved);
}

size_t escape_earlier_member_lookalikes(NodeRun& node) {
  // Levels inside the node's object: its recorded inputs 2, an attempt's request 4 (the list of
  // attempts, the attempt), the outputs of its result 5.
  size_t deepest = 0;
  if (node.resolved_inputs) deepest = escape_member_lookalikes(*node.resolved_inputs, 2);
  for (auto& a : node.attempts) {
    deepest = std::max(deepest, escape_member_lookalikes(a.tool_request, 4));
    if (a.tool_result) deepest = std::max(deepest, escape_member_lookalikes(a.tool_result->outputs, 5));
  }
  return deepest;
}

bool requests_own_inputs(const NodeAttempt& attempt, const std::string& node_id) {
  const std::string* of = reference_target(attempt.tool_request, kInputsOfKey);
  return of && *of == node_id;
}

NodeRun node_with_values(const NodeRun& node, const GraphRun& run) {
  NodeRun out = node;
  if (out.resolved_inputs) out.resolved_inputs = recorded_values(*out.resolved_inputs, run);
  for (auto& a : out.attempts) {
    // The node's own request stands for the inputs recorded with `node`, which may be newer
    // than the copy of it that `run` holds.
    if (requests_own_inputs(a, node.node_id) && node.resolved_inputs)
      a.tool_request = values_of(*node.resolved_inputs, run, false);
    else
      a.tool_request = recorded_values(a.tool_request, run);
    if (a.tool_result) a.tool_result->outputs = recorded_values(a.tool_result->outputs, run);
  }
  return out;
}

void set_resolved_inputs(NodeRun& node, Json recorded) {
  // The attempts whose request stands for the inputs recorded until now keep them, as values of
  // their own, unless the new inputs are the same (a retry with unchanged inputs).
  if (node.resolved_inputs && !json_equal(*node.resolved_inputs, recorded)) {
    std::vector<NodeAttempt*> referring;
    for (auto& a : node.attempts)
      if (requests_own_inputs(a, node.node_id)) referring.push_back(&a);
    for (size_t i = 0; i < referring.size(); ++i)
      referring[i]->tool_request =
          i + 1 < referring.size() ? *node.resolved_inputs : std::move(*node.resolved_inputs);
  }
  node.resolved_inputs = std::move(recorded);
}

}  // namespace vemro
