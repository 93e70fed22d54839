/*
 * Checks each parent step's result view for ionic convergence and for a maximum force at or below
 * force_threshold (default 0.02). It reports a check for each parent plus whether all of them
 * passed; without parents it reports status no_parents with all_passed false.
 */
#include <fmt/format.h>

#include "tools/native/native_tools.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

ToolOutcome run_convergence_check(const ToolExecutionContext& ctx, const Json& inputs) {
  using namespace native;
  const double threshold = as_number(tool_inputs::param(ctx, inputs, "force_threshold")).value_or(0.02);
  const auto parents = tool_inputs::parent_outputs(ctx, inputs);
  if (parents.empty())
    return tool_result(Json{{"all_passed", false},
                            {"analysis_type", "convergence_check"},
                            {"parent_checks", Json::array()},
                            {"status", "no_parents"}},
                       {"No parent outputs to check"});

  Json checks = Json::array();
  bool all_passed = true;
  for (const auto& [step_id, outputs] : parents) {
    const Json& view = result_view(*outputs);
    const auto energy = as_number(member(view, "energy"));
    const auto force = as_number(member(view, "max_force"));
    const bool converged = as_bool(member(view, "converged")).value_or(false);
    // A parent with no numeric max_force passes the force test. Only converged must be an explicit
    // true, since a missing or non-boolean value counts as false.
    const bool force_ok = !force || *force <= threshold;
    const bool passed = converged && force_ok;
    all_passed = all_passed && passed;
    // Energy is reported but never affects passed; has_energy records whether it was numeric.
    checks.push_back(Json{{"energy", energy ? float_value(*energy) : Json(nullptr)},
                          {"force_below_threshold", force_ok},
                          {"has_energy", energy.has_value()},
                          {"ionic_converged", converged},
                          {"max_force", force ? float_value(*force) : Json(nullptr)},
                          {"n_steps", as_u64(member(view, "n_steps")).value_or(0)},
                          {"parent_step", step_id},
                          {"passed", passed}});
  }
  // Taken before checks is moved into the outputs, for use in the log line.
  const size_t n = checks.size();
  return tool_result(Json{{"all_passed", all_passed},
                          {"analysis_type", "convergence_check"},
                          {"parent_checks", std::move(checks)},
                          {"status", all_passed ? "passed" : "needs_attention"}},
                     {fmt::format("Checked {} parents: {}", n, all_passed ? "all passed" : "some need attention")});
}

}  // namespace vemro
