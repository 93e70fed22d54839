/*
 * Table-driven tests for the native control-flow tools and the registry that holds them. Each case
 * builds its inputs from JSON text: "params" holds the tool parameters and "__parent_outputs" maps
 * step ids to parent outputs. The tools must see those parents in step id order whatever the JSON
 * order, and a non-object "__parent_outputs" counts as no parents. Results are checked both as
 * outputs and as the exact log lines, using the ok, parse and expect_json helpers.
 */
#include <gtest/gtest.h>

#include "tools/native/native_tools.hpp"
#include "tools/native/tool_test_support.hpp"

namespace vemro {
namespace {

using test::expect_json;
using test::ok;
using test::parse;
// A shared context whose attempt is 1, as the loop test's expected iteration shows. Tests that
// need another attempt copy it.
const ToolExecutionContext& kCtx = test::kToolCtx;

// ---------------------------------------------------------------- registration

TEST(NativeRegistry, TheTenToolsAndNothingElse) {
  ToolRegistry registry;
  register_native_tools(registry);
  const char* names[] = {"energy_compare", "convergence_check", "condition",    "loop",          "merge",
                         "structure_input", "doping_gen",       "strain_deform", "supercell_gen", "defect_gen"};
  // Exactly ten tools: this count, together with the lookup loop below, rules out any extra
  // registration.
  EXPECT_EQ(registry.size(), 10u);
  for (const char* name : names) {
    auto tool = registry.get(name);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
  }
  // Lookup is by exact name, so a capitalised name misses, and a tool outside the native set is
  // absent.
  EXPECT_FALSE(registry.get("Loop"));
  EXPECT_FALSE(registry.get("http_bridge"));
}

// ---------------------------------------------------------------- condition

TEST(Condition, Cases) {
  struct Case {
    const char* name;
    const char* inputs;
    bool result;
    const char* log_text;  // the parameter as it appears in the log line
  };
  // The parameter is trimmed (including a non-breaking space) and case-folded only for the keyword
  // check, while the log shows it raw. When no keyword matches, the first JSON boolean among
  // converged, all_passed, passed and condition_result decides, taken from the first parent that
  // holds one; the default is true. A "summary" member replaces the parent's own fields as the
  // place the flags are read from, even when it is not an object, and in that case the parent
  // yields no flag.
  const Case cases[] = {
      {"empty inputs", "{}", true, ""},
      {"forced true, blanks kept in the log",
       R"({"params": {"condition": "  TRUE "}, "__parent_outputs": {"a": {"converged": false}}})", true, "  TRUE "},
      {"forced false", R"({"params": {"condition": "\u00a0False\n"}, "__parent_outputs": {"a": {"passed": true}}})",
       false, "\u00a0False\n"},
      {"first boolean across parents",
       R"({"__parent_outputs": {"b": {"passed": true}, "a": {"passed": "yes", "converged": false}}})", false, ""},
      {"later flag of the first parent",
       R"({"__parent_outputs": {"a": {"converged": 1, "all_passed": null, "passed": false, "condition_result": true}}})",
       false, ""},
      {"condition_result of the first parent", R"({"__parent_outputs": {"a": {"condition_result": false}}})", false, ""},
      {"summary view", R"({"__parent_outputs": {"a": {"summary": {"all_passed": false}, "passed": true}}})", false, ""},
      {"summary that is not an object hides the flags",
       R"({"__parent_outputs": {"a": {"summary": "x", "passed": false}, "b": {"passed": false}}})", false, ""},
      {"no flags anywhere", R"({"__parent_outputs": {"a": {"energy": -1}, "b": 3}})", true, ""},
      {"other text defers to the parents", R"({"params": {"condition": "yes"}, "__parent_outputs": {"a": {"converged": false}}})",
       false, "yes"},
      {"condition of another kind", R"({"params": {"condition": true}, "__parent_outputs": {"a": {"converged": false}}})",
       false, ""},
      {"params not an object", R"({"params": "true", "__parent_outputs": {"a": {"converged": false}}})", false, ""},
  };
  for (const auto& c : cases) {
    // Each case checks the decided value and that the log is exactly the one expected line.
    auto r = ok(run_condition(kCtx, parse(c.inputs)));
    EXPECT_EQ(r.outputs["condition_result"], c.result) << c.name;
    EXPECT_EQ(r.logs, std::vector<std::string>{std::string("Condition '") + c.log_text + "' evaluated to " +
                                               (c.result ? "true" : "false")})
        << c.name;
  }
}

TEST(ConditionAndLoop, PassTheSmallestStepIdsOutputsThrough) {
  // Step "b" is listed first, yet "a" is passed through, whole and including its summary, because
  // parents are taken in step id order.
  const Json inputs = parse(R"({"__parent_outputs": {"b": {"x": 2}, "a": {"x": 1, "summary": {"y": 0}}},
                               "params": {"max_iterations": 3}})");
  auto cond = ok(run_condition(kCtx, inputs));
  expect_json(cond.outputs, parse(R"({"condition_result": true, "passed_through": {"summary": {"y": 0}, "x": 1}})"));
  auto loop = ok(run_loop(kCtx, inputs));
  expect_json(loop.outputs,
              parse(R"({"iteration": 1, "max_iterations": 3, "passed_through": {"summary": {"y": 0}, "x": 1}})"));
  EXPECT_EQ(loop.logs, std::vector<std::string>{"Loop iteration 1 (max 3)"});
  // Both a missing and an array "__parent_outputs" leave no parent, so passed_through becomes an
  // empty object.
  for (const char* none : {"{}", R"({"__parent_outputs": []})"}) {
    expect_json(ok(run_condition(kCtx, parse(none))).outputs["passed_through"], Json::object());
    expect_json(ok(run_loop(kCtx, parse(none))).outputs["passed_through"], Json::object());
  }
}

TEST(Loop, IterationIsTheAttemptAndLimitDefaults) {
  struct Case {
    const char* params;
    uint64_t max;
  };
  // Negative, fractional and text limits fall back to 10, while 0 and the largest 64-bit value are
  // kept as given.
  const Case cases[] = {{"{}", 10}, {R"({"max_iterations": -1})", 10}, {R"({"max_iterations": 2.5})", 10},
                        {R"({"max_iterations": "3"})", 10}, {R"({"max_iterations": 0})", 0},
                        {R"({"max_iterations": 18446744073709551615})", 18446744073709551615ull}};
  for (const auto& c : cases) {
    ToolExecutionContext ctx = kCtx;
    // A distinct attempt shows that the iteration comes from the context, not from the inputs.
    ctx.attempt = 4;
    Json inputs = {{"params", parse(c.params)}};
    auto r = ok(run_loop(ctx, inputs));
    expect_json(r.outputs, Json{{"iteration", 4u}, {"max_iterations", c.max}, {"passed_through", Json::object()}});
    EXPECT_EQ(r.logs, std::vector<std::string>{"Loop iteration 4 (max " + std::to_string(c.max) + ")"});
  }
}

// ---------------------------------------------------------------- merge

TEST(Merge, Modes) {
  struct Case {
    const char* name;
    const char* inputs;
    const char* outputs;
    const char* log;
  };
  // Modes are case-sensitive, and a non-text merge_type reports "all". "first" takes the smallest
  // step id without looking at energies. "lowest_energy" reads energy from the result view but
  // returns the parent's whole outputs. It keeps the earlier of tied energies (b over c at -5) and
  // ignores text energies. It falls back to the first parent when no energy is usable, and it
  // cannot select an energy equal to the largest double, its starting bound.
  const Case cases[] = {
      {"empty inputs", "{}", R"({"merged": [], "merge_type": "all", "num_parents": 0})", "Merged 0 parents (mode: all)"},
      {"all, by step id", R"({"__parent_outputs": {"b": 2, "a": 1}})",
       R"({"merged": [{"output": 1, "step_id": "a"}, {"output": 2, "step_id": "b"}], "merge_type": "all", "num_parents": 2})",
       "Merged 2 parents (mode: all)"},
      {"First (capital) merges all", R"({"params": {"merge_type": "First"}, "__parent_outputs": {"b": 2, "a": 1}})",
       R"({"merged": [{"output": 1, "step_id": "a"}, {"output": 2, "step_id": "b"}], "merge_type": "First", "num_parents": 2})",
       "Merged 2 parents (mode: First)"},
      {"merge_type of another kind", R"({"params": {"merge_type": 1}, "__parent_outputs": {"a": 1}})",
       R"({"merged": [{"output": 1, "step_id": "a"}], "merge_type": "all", "num_parents": 1})",
       "Merged 1 parents (mode: all)"},
      {"first", R"({"params": {"merge_type": "first"}, "__parent_outputs": {"b": {"energy": -9}, "a": {"x": [1]}}})",
       R"({"merged": {"x": [1]}, "merge_type": "first", "num_parents": 2, "selected_step": "a"})",
       "Merged 2 parents (mode: first)"},
      {"first without parents", R"({"params": {"merge_type": "first"}})",
       R"({"merged": null, "merge_type": "first", "num_parents": 0})", "Merged 0 parents (mode: first)"},
      {"lowest energy: the earlier of equal energies",
       R"({"params": {"merge_type": "lowest_energy"}, "__parent_outputs": {
           "a": {"energy": -3}, "b": {"summary": {"energy": -5}}, "c": {"energy": -5}}})",
       R"({"merged": {"summary": {"energy": -5}}, "merge_type": "lowest_energy", "num_parents": 3,
           "selected_energy_eV": -5.0, "selected_step": "b"})",
       "Merged 3 parents (mode: lowest_energy)"},
      {"lowest energy without energies selects the first",
       R"({"params": {"merge_type": "lowest_energy"}, "__parent_outputs": {"b": {"energy": "-1"}, "a": {"summary": 1, "energy": -1}}})",
       R"({"merged": {"summary": 1, "energy": -1}, "merge_type": "lowest_energy", "num_parents": 2, "selected_step": "a"})",
       "Merged 2 parents (mode: lowest_energy)"},
      {"lowest energy never picks the largest float",
       R"({"params": {"merge_type": "lowest_energy"}, "__parent_outputs": {"a": {"energy": 1.7976931348623157e308}, "b": {"energy": 1e308}}})",
       R"({"merged": {"energy": 1e308}, "merge_type": "lowest_energy", "num_parents": 2, "selected_energy_eV": 1e308,
           "selected_step": "b"})",
       "Merged 2 parents (mode: lowest_energy)"},
      {"lowest energy, parents not an object", R"({"params": {"merge_type": "lowest_energy"}, "__parent_outputs": [1, 2]})",
       R"({"merged": null, "merge_type": "lowest_energy", "num_parents": 0})", "Merged 0 parents (mode: lowest_energy)"},
  };
  for (const auto& c : cases) {
    auto r = ok(run_merge(kCtx, parse(c.inputs)));
    expect_json(r.outputs, parse(c.outputs));
    EXPECT_EQ(r.logs, std::vector<std::string>{c.log}) << c.name;
    // None of the modes produces artifacts.
    EXPECT_TRUE(r.artifacts.empty());
  }
  // The helpers are also checked directly on an empty parent list: merge_first gives a null merged
  // with no selected_step, and merge_all gives an empty array.
  expect_json(merge_first({}), parse(R"({"merged": null})"));
  expect_json(merge_all({}), Json::array());
}

}  // namespace
}  // namespace vemro
