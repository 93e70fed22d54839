/*
 * Tests the energy_compare and convergence_check analysis tools on JSON inputs whose
 * "__parent_outputs" object maps step ids to parent results and whose optional "params" tunes each
 * tool. The cases pin down exact outputs and log lines: which parents are skipped, how numbers are
 * coerced, how entries are ordered and tied, how overflow is written, and which status is reported
 * when nothing usable is found.
 */
#include <gtest/gtest.h>

#include "tools/native/native_tools.hpp"
#include "tools/native/tool_test_support.hpp"

namespace vemro {
namespace {

using test::expect_json;
using test::ok;
using test::parse;
// Every test passes this shared context unchanged.
const ToolExecutionContext& kCtx = test::kToolCtx;

// ---------------------------------------------------------------- energy_compare

TEST(EnergyCompare, NothingToCompare) {
  // No input holds a parent with a usable numeric energy: missing or non-object __parent_outputs,
  // a text energy, a non-object view, or a non-object summary that makes its view's energy
  // ignored; each gives the same no_energies result with one log line and no artifacts or
  // metadata.
  const Json no_energies = {{"analysis_type", "energy_compare"}, {"status", "no_energies"}};
  for (const char* inputs : {"{}", "[]", R"({"__parent_outputs": 3})", R"({"__parent_outputs": {}})",
                             R"({"__parent_outputs": {"a": {"energy": "-1"}, "b": 5, "c": {"summary": 2, "energy": -5}}})"}) {
    auto r = ok(run_energy_compare(kCtx, parse(inputs)));
    expect_json(r.outputs, no_energies);
    EXPECT_EQ(r.logs, std::vector<std::string>{"No parent steps with energy values found"}) << inputs;
    EXPECT_TRUE(r.artifacts.empty());
    EXPECT_TRUE(r.metadata.empty());
  }
}

// Parent b has a top-level energy while a has its energy inside summary, which is then read in
// place of the view; the missing n_atoms of b becomes 0.
TEST(EnergyCompare, TwoParentsWithReferences) {
  const char* parents = R"({"b": {"energy": -10.0}, "a": {"summary": {"energy": -12, "n_atoms": 8}}})";
  struct Case {
    const char* params;
    double reference;
    double rel_a, rel_b;
  };
  // Only an exact step id moves the reference: the default, "lowest", an unknown id, "Lowest" in
  // another case and a non-text value all fall back to the lowest energy, -12. With reference b at
  // -10, a gets -12 - -10 = -2 and b gets 0.
  const Case cases[] = {
      {"{}", -12.0, 0.0, 2.0},
      {R"({"reference": "lowest"})", -12.0, 0.0, 2.0},
      {R"({"reference": "b"})", -10.0, -2.0, 0.0},
      {R"({"reference": "nobody"})", -12.0, 0.0, 2.0},
      {R"({"reference": "Lowest"})", -12.0, 0.0, 2.0},
      {R"({"reference": 5})", -12.0, 0.0, 2.0},
  };
  for (const auto& c : cases) {
    Json inputs = {{"__parent_outputs", parse(parents)}, {"params", parse(c.params)}};
    auto r = ok(run_energy_compare(kCtx, inputs));
    // Entries are sorted by energy, a before b, and spread is highest minus lowest, -10 - -12 = 2,
    // whatever the reference.
    Json expected = {{"analysis_type", "energy_compare"},
                     {"entries",
                      {{{"energy_eV", -12.0}, {"n_atoms", 8u}, {"relative_eV", c.rel_a}, {"step_id", "a"}},
                       {{"energy_eV", -10.0}, {"n_atoms", 0u}, {"relative_eV", c.rel_b}, {"step_id", "b"}}}},
                     {"lowest_step", "a"},
                     {"reference_energy_eV", c.reference},
                     {"spread_eV", 2.0},
                     {"status", "completed"}};
    expect_json(r.outputs, expected);
    EXPECT_EQ(r.logs, std::vector<std::string>{"Compared 2 energies, spread=2.000000 eV"});
  }
}

// Three of six parents remain, ordered by energy then step id: c (-3), z (-3), a (1.5). n_atoms is
// kept only as a non-negative integer: 8.0 and -2 become 0, while the largest unsigned 64-bit
// value passes through.
TEST(EnergyCompare, OrderingAndSkippedParents) {
  auto r = ok(run_energy_compare(kCtx, parse(R"({"__parent_outputs": {
      "z": {"energy": -3, "n_atoms": 8.0},
      "m": {"energy": "-100"},
      "c": {"energy": -3, "n_atoms": -2},
      "q": {"summary": "text", "energy": -50},
      "b": [1, 2],
      "a": {"energy": 1.5, "n_atoms": 18446744073709551615}}})")));
  const Json& entries = r.outputs["entries"];
  ASSERT_EQ(entries.size(), 3u);
  // Equal energies keep step-id order; text energies, non-object views and "summary" texts drop out.
  EXPECT_EQ(entries[0]["step_id"], "c");
  EXPECT_EQ(entries[1]["step_id"], "z");
  EXPECT_EQ(entries[2]["step_id"], "a");
  expect_json(entries[0]["n_atoms"], Json(0u));
  expect_json(entries[1]["n_atoms"], Json(0u));
  expect_json(entries[2]["n_atoms"], Json(18446744073709551615ull));
  expect_json(entries[0]["energy_eV"], Json(-3.0));  // integers are written as floats
  // Spread is 1.5 - -3 = 4.5, and the log prints it with six decimals.
  expect_json(r.outputs["spread_eV"], Json(4.5));
  EXPECT_EQ(r.logs[0], "Compared 3 energies, spread=4.500000 eV");
  // One entry: spread 0; an overflowing difference is written as null.
  auto one = ok(run_energy_compare(kCtx, parse(R"({"__parent_outputs": {"p": {"energy": 7}}})")));
  expect_json(one.outputs["spread_eV"], Json(0.0));
  EXPECT_EQ(one.logs[0], "Compared 1 energies, spread=0.000000 eV");
  // 1e308 - -1e308 overflows to infinity: the JSON has null for spread and for p's relative value
  // (sorted second), while the log prints inf.
  auto huge = ok(run_energy_compare(kCtx, parse(R"({"__parent_outputs": {"p": {"energy": 1e308}, "q": {"energy": -1e308}}})")));
  EXPECT_TRUE(huge.outputs["spread_eV"].is_null());
  EXPECT_TRUE(huge.outputs["entries"][1]["relative_eV"].is_null());
  EXPECT_EQ(huge.logs[0], "Compared 2 energies, spread=inf eV");
}

// ---------------------------------------------------------------- convergence_check

TEST(ConvergenceCheck, NoParents) {
  // Any input without a non-empty __parent_outputs object, even a bare number, reports no_parents
  // with all_passed false.
  for (const char* inputs : {"{}", "7", R"({"__parent_outputs": []})", R"({"__parent_outputs": {}})"}) {
    auto r = ok(run_convergence_check(kCtx, parse(inputs)));
    expect_json(r.outputs, {{"all_passed", false},
                            {"analysis_type", "convergence_check"},
                            {"parent_checks", Json::array()},
                            {"status", "no_parents"}});
    EXPECT_EQ(r.logs, std::vector<std::string>{"No parent outputs to check"});
  }
}

TEST(ConvergenceCheck, OneParentOnlyConverged) {
  // converged alone suffices: without max_force the force check counts as passed, and missing
  // energy and n_steps appear as null, has_energy false and 0.
  auto r = ok(run_convergence_check(kCtx, parse(R"({"__parent_outputs": {"p": {"converged": true}}})")));
  expect_json(r.outputs, parse(R"({"all_passed": true, "analysis_type": "convergence_check", "status": "passed",
      "parent_checks": [{"energy": null, "force_below_threshold": true, "has_energy": false,
                         "ionic_converged": true, "max_force": null, "n_steps": 0, "parent_step": "p",
                         "passed": true}]})"));
  EXPECT_EQ(r.logs, std::vector<std::string>{"Checked 1 parents: all passed"});
}

TEST(ConvergenceCheck, Verdicts) {
  struct Case {
    const char* params;
    const char* view;
    bool force_ok, passed;
  };
  // passing needs a boolean true converged and a passing force check. The default threshold admits
  // 0.02 but not 0.03; a text threshold is ignored, so the default rejects 0.03; a text max_force
  // counts as absent. A summary object overrides the top-level converged, while a non-object
  // summary or view fails.
  const Case cases[] = {
      {"{}", R"({"converged": true, "max_force": 0.02})", true, true},  // inclusive threshold
      {"{}", R"({"converged": true, "max_force": 0.03})", false, false},
      {R"({"force_threshold": 0.05})", R"({"converged": true, "max_force": 0.03})", true, true},
      {R"({"force_threshold": 1})", R"({"converged": true, "max_force": 0.5})", true, true},
      {R"({"force_threshold": "0.05"})", R"({"converged": true, "max_force": 0.03})", false, false},
      {"{}", R"({"max_force": 0.0})", true, false},  // no "converged": never passes
      {"{}", R"({"converged": "true"})", true, false},
      {"{}", R"({"converged": true, "max_force": "big"})", true, true},  // a text force is no force
      {R"({"energy_threshold": 0})", R"({"converged": true, "energy": -1})", true, true},
      {"{}", R"({"summary": {"converged": true}, "converged": false})", true, true},
      {"{}", R"({"summary": [true], "converged": true})", true, false},
      {"{}", R"(5)", true, false},
  };
  // Each case puts one view under parent p, so all_passed, status and the log must all match that
  // single verdict.
  for (const auto& c : cases) {
    Json inputs = {{"params", parse(c.params)}, {"__parent_outputs", {{"p", parse(c.view)}}}};
    auto r = ok(run_convergence_check(kCtx, inputs));
    const Json& check = r.outputs["parent_checks"][0];
    EXPECT_EQ(check["force_below_threshold"], c.force_ok) << c.params << " " << c.view;
    EXPECT_EQ(check["passed"], c.passed) << c.params << " " << c.view;
    EXPECT_EQ(r.outputs["all_passed"], c.passed);
    EXPECT_EQ(r.outputs["status"], c.passed ? "passed" : "needs_attention");
    EXPECT_EQ(r.logs[0], std::string("Checked 1 parents: ") + (c.passed ? "all passed" : "some need attention"));
  }
}

TEST(ConvergenceCheck, ReportsEveryParentInStepIdOrder) {
  // Checks are listed by step id, relax1 before relax2, not in input order; a negative n_steps
  // becomes 0 and the integer energy -7 comes out as a float.
  auto r = ok(run_convergence_check(kCtx, parse(R"({"__parent_outputs": {
      "relax2": {"converged": true, "energy": -7, "max_force": 0.01, "n_steps": 12},
      "relax1": {"converged": false, "energy": -6.5, "n_steps": -1}}})")));
  expect_json(r.outputs["parent_checks"], parse(R"([
      {"energy": -6.5, "force_below_threshold": true, "has_energy": true, "ionic_converged": false,
       "max_force": null, "n_steps": 0, "parent_step": "relax1", "passed": false},
      {"energy": -7.0, "force_below_threshold": true, "has_energy": true, "ionic_converged": true,
       "max_force": 0.01, "n_steps": 12, "parent_step": "relax2", "passed": true}])"));
  EXPECT_EQ(r.outputs["status"], "needs_attention");
  EXPECT_EQ(r.logs[0], "Checked 2 parents: some need attention");
}

}  // namespace
}  // namespace vemro
