/*
 * Implements three control-flow tools that read parent outputs through
 * tool_inputs::parent_outputs, which lists parents by ascending step id. run_condition sets
 * condition_result from a forced "true" or "false" parameter, or else from the first boolean flag
 * among the parents. run_loop reports the context's attempt as the iteration, next to a
 * max_iterations limit. Both pass the first parent's outputs through unchanged. run_merge combines
 * all parents in one of three modes, using merge_first and merge_all as shared helpers.
 */
#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

namespace {

// The first parent's (smallest step id's) outputs, or {} without parents.
Json first_parent_outputs(const ToolExecutionContext& ctx, const Json& inputs) {
  const auto parents = tool_inputs::parent_outputs(ctx, inputs);
  return parents.empty() ? Json::object() : *parents.front().second;
}

}  // namespace

ToolOutcome run_condition(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* param = as_text(tool_inputs::param(ctx, inputs, "condition"));
  const std::string_view raw = param ? std::string_view(*param) : std::string_view();
  // Only ASCII letters lower-case into "true" or "false", so an ASCII lower-casing decides alike
  // (and a longer text is neither).
  const std::string_view trimmed = text::trim(raw);
  // A text longer than five characters becomes an empty word, which matches neither keyword, so
  // the parents decide, just as they do for an empty or missing parameter.
  std::string word(trimmed.size() <= 5 ? trimmed : std::string_view());
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // This stays true when no parent holds any of the four flags as a JSON boolean; non-boolean
  // values such as 1 or "yes" are skipped.
  bool result = true;
  if (word == "true") {
    result = true;
  } else if (word == "false") {
    result = false;
  } else {
    bool decided = false;
    for (const auto& [step_id, outputs] : tool_inputs::parent_outputs(ctx, inputs)) {
      const Json& view = result_view(*outputs);
      // Within one parent the keys are tried in this order. The first parent with any boolean flag
      // decides, so later parents are never read.
      for (const char* key : {"converged", "all_passed", "passed", "condition_result"}) {
        if (auto flag = as_bool(member(view, key))) {
          result = *flag;
          decided = true;
          break;
        }
      }
      if (decided) break;
    }
  }
  return tool_result(Json{{"condition_result", result}, {"passed_through", first_parent_outputs(ctx, inputs)}},
                     {fmt::format("Condition '{}' evaluated to {}", text::short_text(raw), result ? "true" : "false")});
}

ToolOutcome run_loop(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  // Only a value that as_u64 accepts replaces the default of 10. The tool just reports the limit
  // and never compares the attempt with it.
  const uint64_t max_iterations = as_u64(tool_inputs::param(ctx, inputs, "max_iterations")).value_or(10);
  return tool_result(Json{{"iteration", ctx.attempt},
                          {"max_iterations", max_iterations},
                          {"passed_through", first_parent_outputs(ctx, inputs)}},
                     {fmt::format("Loop iteration {} (max {})", ctx.attempt, max_iterations)});
}

Json merge_first(const tool_inputs::ParentOutputs& parent_outputs) {
  if (parent_outputs.empty()) return Json{{"merged", nullptr}};
  const auto& [step_id, outputs] = parent_outputs.front();
  return Json{{"merged", *outputs}, {"selected_step", step_id}};
}

Json merge_all(const tool_inputs::ParentOutputs& parent_outputs) {
  Json list = Json::array();
  for (const auto& [step_id, outputs] : parent_outputs) list.push_back(Json{{"output", *outputs}, {"step_id", step_id}});
  return list;
}

ToolOutcome run_merge(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const std::string* type_param = as_text(tool_inputs::param(ctx, inputs, "merge_type"));
  // A non-text merge_type becomes "all". The matching below is exact, so any other text, including
  // "First", merges all parents while still reporting the given text.
  const std::string merge_type = type_param ? *type_param : "all";
  const tool_inputs::ParentOutputs parents = tool_inputs::parent_outputs(ctx, inputs);

  Json result;
  if (merge_type == "first") {
    result = merge_first(parents);
  } else if (merge_type == "lowest_energy") {
    // Starting at the largest double and comparing strictly keeps the earlier parent when energies
    // are equal. It also means a parent whose energy equals that maximum is never selected.
    double best = std::numeric_limits<double>::max();
    const std::pair<std::string_view, const Json*>* chosen = nullptr;
    for (const auto& entry : parents) {
      auto energy = as_number(member(result_view(*entry.second), "energy"));
      if (energy && *energy < best) {
        best = *energy;
        chosen = &entry;
      }
    }
    // When no parent has a numeric energy in its result view, this falls back to the first parent,
    // and selected_energy_eV is left out.
    result = chosen ? Json{{"merged", *chosen->second}, {"selected_energy_eV", float_value(best)},
                           {"selected_step", chosen->first}}
                    : merge_first(parents);
  } else {
    result = Json{{"merged", merge_all(parents)}};
  }
  result["merge_type"] = merge_type;
  result["num_parents"] = static_cast<uint64_t>(parents.size());
  return tool_result(std::move(result), {fmt::format("Merged {} parents (mode: {})", parents.size(), text::short_text(merge_type))});
}

}  // namespace vemro
