// Rewrite rules let a running graph grow: when a rule's trigger node succeeds and its outputs
// meet the rule's condition, a template from the library is expanded and its nodes are
// appended to the run's working template and to the run as a new branch hanging off the
// trigger node. Existing nodes are never changed, removed or rewired.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "graph/composer.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"
#include "graph/template_library.hpp"

namespace vemro {

// Bounds on what rewriting may add, set by the caller.
struct RewriteLimits {
  uint64_t max_events_per_run = 0;
  uint64_t max_nodes_per_rewrite = 0;
};

// The rules that fire for the finished node, in list order, as references into `rules`: the
// trigger node matches exactly, the rule has fired fewer than max_applications times for its
// trigger node in this run, and its condition holds on the outputs.
std::vector<std::reference_wrapper<const RewriteRule>> check_rewrite_rules(const std::vector<RewriteRule>& rules,
                                                                           std::string_view finished_node_id,
                                                                           const Json& outputs,
                                                                           const std::vector<RewriteEvent>& events);

// The condition on the outputs: false when the outputs lack the key. Eq/Ne compare JSON values
// strictly (1 differs from 1.0); the ordered comparisons hold only between two numbers.
bool evaluate_condition(const RewriteCondition& condition, const Json& outputs);

// Injects the rule's template into the run and its working template and returns a copy of the
// event appended to the run. A failure (an EngineError::Validation, or the expansion's own
// error) changes nothing.
EngineResult<RewriteEvent> apply_rewrite(const RewriteRule& rule, const Json& trigger_outputs, GraphRun& run,
                                         GraphTemplate& working, const TemplateLibrary& library,
                                         const RewriteLimits& limits);

// An injected node's configuration with the rule's input values substituted for ${inputs.KEY}
// (a text that is one whole reference to a given key takes the value itself) and references
// to injected nodes renamed under the prefix.
Json rewrite_rewrite_inputs(const Json& value, const Json& inputs, std::string_view prefix, const IdSet& injected_ids);

}  // namespace vemro
