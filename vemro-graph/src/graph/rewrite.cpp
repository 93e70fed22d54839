#include "graph/rewrite.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"

namespace vemro {

bool evaluate_condition(const RewriteCondition& condition, const Json& outputs) {
  if (!outputs.is_object()) return false;
  auto it = outputs.find(condition.output_key);
  if (it == outputs.end()) return false;
  const Json& out = *it;
  const Json& value = condition.value;
  switch (condition.op) {
    case ConditionOp::Eq: return json_equal(out, value);
    case ConditionOp::Ne: return !json_equal(out, value);
    default: break;
  }
  if (!out.is_number() || !value.is_number()) return false;
  // Comparisons with NaN come out false, as they should.
  const double a = out.get<double>(), b = value.get<double>();
  switch (condition.op) {
    case ConditionOp::Lt: return a < b;
    case ConditionOp::Le: return a <= b;
    case ConditionOp::Gt: return a > b;
    case ConditionOp::Ge: return a >= b;
    default: return false;
  }
}

std::vector<std::reference_wrapper<const RewriteRule>> check_rewrite_rules(const std::vector<RewriteRule>& rules,
                                                                           std::string_view finished_node_id,
                                                                           const Json& outputs,
                                                                           const std::vector<RewriteEvent>& events) {
  std::vector<std::reference_wrapper<const RewriteRule>> fired;
  for (const auto& rule : rules) {
    if (rule.trigger_node != finished_node_id) continue;
    uint64_t applied = 0;
    for (const auto& e : events)
      if (e.rule_id == rule.id && e.source_node == rule.trigger_node) ++applied;
    if (applied >= rule.max_applications) continue;
    if (!evaluate_condition(rule.condition, outputs)) continue;
    fired.push_back(std::cref(rule));
  }
  return fired;
}

Json rewrite_rewrite_inputs(const Json& value, const Json& inputs, std::string_view prefix, const IdSet& injected_ids) {
  return map_strings(value, [&](const std::string& s) -> Json {
    // Only a whole reference to a key the inputs hold takes the value itself; one to a missing
    // key goes through the text substitution below like any other text.
    auto first = find_pattern(ReferencePattern::Input, s);
    if (first && first->begin == 0 && first->end == s.size() && inputs.is_object()) {
      auto it = inputs.find(first->group1);
      if (it != inputs.end()) return *it;
    }
    return prefix_node_refs(substitute_input_refs(s, inputs), prefix, injected_ids);
  });
}

EngineResult<RewriteEvent> apply_rewrite(const RewriteRule& rule, const Json& trigger_outputs, GraphRun& run,
                                         GraphTemplate& working, const TemplateLibrary& library,
                                         const RewriteLimits& limits) {
  // Everything that can fail comes before the first change to the run or the template.
  if (run.rewrite_events.size() >= limits.max_events_per_run)
    return Err(EngineError::validation(
        fmt::format("Rewrite limit exceeded: max_events_per_run={} already reached", limits.max_events_per_run)));

  auto fetched = rule.version ? library.get_version(rule.template_id, *rule.version) : library.get(rule.template_id);
  if (!fetched)
    return Err(EngineError::validation(
        fmt::format("Rewrite rule '{}': subgraph template '{}' not found", rule.id, rule.template_id)));

  VEMRO_TRY(GraphTemplate expanded, expand_subgraphs(*fetched, library));
  if (expanded.nodes.size() > limits.max_nodes_per_rewrite)
    return Err(EngineError::validation(
        fmt::format("Rewrite rule '{}': expanded template has {} nodes, exceeds max_nodes_per_rewrite={}", rule.id,
                    expanded.nodes.size(), limits.max_nodes_per_rewrite)));

  // The event's copy of the trigger outputs is taken before the run grows, in case the caller
  // handed a value that lives inside the run.
  RewriteEvent event;
  event.event_id = uuid_v4();
  event.rule_id = rule.id;
  event.source_node = rule.trigger_node;
  event.trigger_outputs = trigger_outputs;
  event.injected_template_id = rule.template_id;

  // A rule applied again in the same run gets a fresh prefix: r, then r_2, r_3...
  size_t earlier = 0;
  for (const auto& e : run.rewrite_events)
    if (e.rule_id == rule.id) ++earlier;
  const std::string prefix = earlier == 0 ? rule.id : fmt::format("{}_{}", rule.id, earlier + 1);

  IdSet injected_ids, entry_ids;
  for (const auto& n : expanded.nodes) {
    injected_ids.insert(n.id);
    if (n.depends_on.empty()) entry_ids.insert(n.id);
  }

  for (auto& n : expanded.nodes) {
    const bool entry = entry_ids.count(n.id) > 0;
    for (auto& d : n.depends_on)
      if (injected_ids.count(d)) d = fmt::format("{}/{}", prefix, d);
    if (entry) n.depends_on.push_back(event.source_node);
    n.config = rewrite_rewrite_inputs(n.config, rule.inputs, prefix, injected_ids);
    n.metadata["rewrite_event_id"] = event.event_id;
    n.metadata["rewrite_rule_id"] = event.rule_id;
    n.metadata["rewrite_source_node"] = event.source_node;
    n.id = fmt::format("{}/{}", prefix, n.id);

    run.node_runs.push_back(NodeRun::fresh(n.id));
    event.injected_node_ids.push_back(n.id);
    working.nodes.push_back(std::move(n));
  }

  event.applied_at = format_rfc3339(now(), TzStyle::PlusZero);
  run.rewrite_events.push_back(event);
  return event;
}

}  // namespace vemro
