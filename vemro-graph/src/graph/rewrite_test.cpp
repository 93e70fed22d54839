/*
 * Tests which rules check_rewrite_rules picks, how evaluate_condition compares values, what
 * apply_rewrite adds to a run and its working template, and how rewrite_rewrite_inputs fills an
 * injected node's config. Fixture gives each test a template "wf" (gen, then after), a run whose
 * "gen" succeeded with {"ok": true}, an empty in-memory library and limits of 10 events and 50
 * nodes; tests add templates to the library and apply rules through Fixture::apply.
 */
#include "graph/rewrite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ids.hpp"
#include "graph/test_templates.hpp"

namespace vemro {
namespace {

using namespace vemro::testing;
using Ids = std::vector<std::string>;

// The default condition, "ok" equal to true, holds on the fixture's outputs; the rule's inputs are
// an empty object, so nothing is substituted.
RewriteRule rule(std::string id, std::string trigger, std::string template_id, uint32_t max_applications = 5,
                 RewriteCondition condition = {"ok", true, ConditionOp::Eq}) {
  RewriteRule r;
  r.id = std::move(id);
  r.trigger_node = std::move(trigger);
  r.condition = std::move(condition);
  r.template_id = std::move(template_id);
  r.inputs = Json::object();
  r.max_applications = max_applications;
  return r;
}

// Only the rule id and source node are set: check_rewrite_rules counts events by these two alone.
RewriteEvent event_of(std::string rule_id, std::string source) {
  RewriteEvent e;
  e.rule_id = std::move(rule_id);
  e.source_node = std::move(source);
  return e;
}

// A run of the working template "wf" whose node "gen" has succeeded.
struct Fixture {
  GraphTemplate working = make_template("wf", {tool_node("gen"), tool_node("after", {"gen"})});
  GraphRun run;
  InMemoryTemplateLibrary lib;
  RewriteLimits limits{10, 50};

  Fixture() {
    run.id = "run-1";
    // Node runs follow the template's order, so index 0 below is "gen".
    for (const auto& n : working.nodes) run.node_runs.push_back(NodeRun::fresh(n.id));
    run.node_runs[0].status = NodeStatus::Succeeded;
    run.node_runs[0].outputs = Json{{"ok", true}};
  }
  // Each application passes its own {"ok": true} as trigger outputs rather than reading them from
  // the run.
  EngineResult<RewriteEvent> apply(const RewriteRule& r) { return apply_rewrite(r, Json{{"ok", true}}, run, working, lib, limits); }
};

// Eq and Ne compare strictly, so 3 differs from 3.0 and {"a":1} from {"a":1.0}; the ordered
// operators read both sides as doubles, so 3 Le 3.0 holds, and are false when either side is a
// string or NaN.
TEST(Rewrite, Conditions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json outputs = {{"n", 3}, {"f", 2.5}, {"s", "3"}, {"o", {{"a", 1}}}, {"nan", nan}};
  struct Case {
    const char* key;
    ConditionOp op;
    Json value;
    bool expected;
  } cases[] = {
      {"n", ConditionOp::Eq, 3, true},
      {"n", ConditionOp::Eq, 3.0, false},  // an integer never equals a float
      {"n", ConditionOp::Ne, 3.0, true},
      {"n", ConditionOp::Le, 3.0, true},
      {"n", ConditionOp::Ge, 3.0, true},
      {"n", ConditionOp::Lt, 3.0, false},
      {"n", ConditionOp::Gt, 2.5, true},
      {"f", ConditionOp::Lt, 3, true},
      {"s", ConditionOp::Lt, 4, false},  // ordered comparisons need two numbers
      {"s", ConditionOp::Eq, "3", true},
      {"n", ConditionOp::Gt, "1", false},
      {"o", ConditionOp::Eq, {{"a", 1}}, true},
      {"o", ConditionOp::Eq, {{"a", 1.0}}, false},
      {"nan", ConditionOp::Lt, 1, false},
      {"nan", ConditionOp::Ge, 1, false},
      {"n", ConditionOp::Lt, nan, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_condition({c.key, c.value, c.op}, outputs), c.expected) << c.key << " " << int(c.op) << " " << c.value;

  // A missing key, or outputs that are no object, make every operator false, Ne included.
  for (auto op : {ConditionOp::Eq, ConditionOp::Ne, ConditionOp::Lt, ConditionOp::Le, ConditionOp::Gt, ConditionOp::Ge}) {
    // evaluate_condition returns false before it looks at the operator, so Ne is false too; Json()
    // is null, not an object.
    EXPECT_FALSE(evaluate_condition({"missing", 1, op}, outputs));
    EXPECT_FALSE(evaluate_condition({"n", 1, op}, Json::array({1})));
    EXPECT_FALSE(evaluate_condition({"n", 1, op}, Json()));
  }
}

TEST(Rewrite, WhichRulesFire) {
  // With no events only r1 and r2 can fire: r0 allows no application, "Gen" differs from "gen" in
  // case, and "cond" wants ok false.
  std::vector<RewriteRule> rules = {
      rule("r0", "gen", "t", 0),                               // never
      rule("r1", "gen", "t", 2),                               // twice
      rule("case", "Gen", "t"),                                // another node
      rule("cond", "gen", "t", 5, {"ok", false, ConditionOp::Eq}),  // condition false
      rule("r2", "gen", "t", 1),
  };
  Json outputs = {{"ok", true}};
  auto fired_ids = [&](const std::vector<RewriteEvent>& events) {
    Ids out;
    for (const RewriteRule& r : check_rewrite_rules(rules, "gen", outputs, events)) {
      // The result holds references, so each must point into rules, not at a copy.
      EXPECT_GE(&r, rules.data());  // references into the given list
      EXPECT_LT(&r, rules.data() + rules.size());
      out.push_back(r.id);
    }
    return out;
  };
  EXPECT_EQ(fired_ids({}), (Ids{"r1", "r2"}));
  // One earlier r1 event is under its limit of 2, so r1 fires again; the next line reaches 2 for
  // r1 and 1 for r2, so neither fires.
  EXPECT_EQ(fired_ids({event_of("r1", "gen")}), (Ids{"r1", "r2"}));
  EXPECT_EQ(fired_ids({event_of("r1", "gen"), event_of("r1", "gen"), event_of("r2", "gen")}), Ids{});
  // Only events of the same rule from the same trigger node count.
  EXPECT_EQ(fired_ids({event_of("r1", "other"), event_of("r1", "other"), event_of("r2", "Gen")}),
            (Ids{"r1", "r2"}));
  // Trigger ids match exactly, so a trailing space matches no rule.
  EXPECT_TRUE(check_rewrite_rules(rules, "gen ", outputs, {}).empty());
}

TEST(Rewrite, InjectsABranchAfterTheTrigger) {
  Fixture f;
  // Node "a" has no dependency, so it is an entry and gains the trigger "gen"; "b" depends on
  // injected "a", renamed "r/a"; "c" depends on "x", not injected, so it keeps "x" and gains no
  // trigger. In the configs a whole reference to a present rule input takes the value, texts get
  // it spliced, a missing input stays as text, and only references to injected nodes get the
  // prefix.
  GraphTemplate inject = make_template(
      "ab", {tool_node("a", {}, {{"n", "${inputs.n}"}, {"t", "n=${inputs.n}"}, {"m", "${inputs.missing}"},
                                 {"g", "${nodes.gen.outputs.structure}"}}),
             tool_node("b", {"a"}, {{"s", "${nodes.a.outputs.s}"}, {"o", "${nodes.other.outputs.s}"}}),
             tool_node("c", {"x"})});
  // This stale entry must give way to the applying rule's id, while "mine" and the repair policy
  // pass through.
  inject.nodes[1].metadata["rewrite_rule_id"] = "stale";
  inject.nodes[1].metadata["mine"] = 1;
  inject.nodes[1].repair_policy = RepairPolicyRef{"fixer", Json(), 2};
  f.lib.add(inject);
  RewriteRule r = rule("r", "gen", "ab");
  r.inputs = {{"n", 4}};
  f.working.rewrite_rules.push_back(r);

  auto e = f.apply(f.working.rewrite_rules[0]);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_TRUE(is_uuid_text(e->event_id));
  EXPECT_EQ(e->rule_id, "r");
  EXPECT_EQ(e->source_node, "gen");
  EXPECT_EQ(e->trigger_outputs, (Json{{"ok", true}}));
  EXPECT_EQ(e->injected_template_id, "ab");
  EXPECT_EQ(e->injected_node_ids, (Ids{"r/a", "r/b", "r/c"}));
  // TzStyle::PlusZero gives the "+00:00" suffix, and the text must parse back.
  EXPECT_TRUE(e->applied_at.ends_with("+00:00")) << e->applied_at;
  EXPECT_TRUE(parse_rfc3339(e->applied_at).ok());
  ASSERT_EQ(f.run.rewrite_events.size(), 1u);
  EXPECT_EQ(to_json_string(f.run.rewrite_events.back()), to_json_string(*e));

  // Existing nodes are untouched; the new ones follow, pending with nothing recorded.
  EXPECT_EQ(node_ids(f.working), (Ids{"gen", "after", "r/a", "r/b", "r/c"}));
  EXPECT_EQ(node_of(f.working, "after").depends_on, Ids{"gen"});
  ASSERT_EQ(f.run.node_runs.size(), 5u);
  // New node runs and new template nodes line up index for index, each run equal to a fresh one.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(f.run.node_runs[i].node_id, f.working.nodes[i].id);
    EXPECT_EQ(to_json_string(f.run.node_runs[i]), to_json_string(NodeRun::fresh(f.working.nodes[i].id)));
  }

  const auto& a = node_of(f.working, "r/a");
  const auto& b = node_of(f.working, "r/b");
  const auto& c = node_of(f.working, "r/c");
  EXPECT_EQ(a.depends_on, Ids{"gen"});
  EXPECT_EQ(b.depends_on, Ids{"r/a"});
  EXPECT_EQ(c.depends_on, Ids{"x"});  // has a dependency, so no trigger
  EXPECT_EQ(a.config, (Json{{"n", 4}, {"t", "n=4"}, {"m", "${inputs.missing}"}, {"g", "${nodes.gen.outputs.structure}"}}));
  EXPECT_EQ(b.config, (Json{{"s", "${nodes.r/a.outputs.s}"}, {"o", "${nodes.other.outputs.s}"}}));
  EXPECT_EQ(b.metadata.at("rewrite_event_id"), e->event_id);
  EXPECT_EQ(b.metadata.at("rewrite_rule_id"), "r");
  EXPECT_EQ(b.metadata.at("rewrite_source_node"), "gen");
  EXPECT_EQ(b.metadata.at("mine"), 1);
  EXPECT_EQ(b.repair_policy->handler, "fixer");

  // A second application of the same rule gets the next prefix.
  auto again = f.apply(f.working.rewrite_rules[0]);
  ASSERT_TRUE(again.ok());
  // The prefix counts earlier events of this rule: one earlier gives "r_2", two give "r_3", and
  // each application gets a new event id.
  EXPECT_EQ(again->injected_node_ids, (Ids{"r_2/a", "r_2/b", "r_2/c"}));
  EXPECT_EQ(node_of(f.working, "r_2/b").depends_on, Ids{"r_2/a"});
  EXPECT_NE(again->event_id, e->event_id);
  auto third = f.apply(f.working.rewrite_rules[0]);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->injected_node_ids.front(), "r_3/a");
}

TEST(Rewrite, SubgraphsInTheInjectedTemplateAreExpanded) {
  Fixture f;
  f.lib.add(make_template("pq", {tool_node("p"), tool_node("q", {"p"})}, "1.0.0"));
  f.lib.add(make_template("pq", {tool_node("only")}, "2.0.0"));
  f.lib.add(make_template("outer", {subgraph_node("S", "pq", {}, Json::object(), "1.0.0"),
                                    tool_node("use", {"S"}, {{"v", "${nodes.S.outputs.v}"}})}));
  // The subgraph node "S" asks for pq 1.0.0, so expansion yields "S/p" and "S/q" before the "r/"
  // prefix. "S/p" has no dependency and gains the trigger; "use" named "S" and now depends on and
  // reads from "r/S/q".
  auto e = f.apply(rule("r", "gen", "outer"));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(e->injected_node_ids, (Ids{"r/S/p", "r/S/q", "r/use"}));
  EXPECT_EQ(node_of(f.working, "r/S/p").depends_on, Ids{"gen"});
  EXPECT_EQ(node_of(f.working, "r/use").depends_on, Ids{"r/S/q"});
  EXPECT_EQ(node_of(f.working, "r/use").config, (Json{{"v", "${nodes.r/S/q.outputs.v}"}}));
  EXPECT_EQ(node_of(f.working, "r/S/q").metadata.at("subgraph_origin").at("parent_node_id"), "S");

  // A rule with a version asks for exactly that version.
  RewriteRule versioned = rule("v", "gen", "pq");
  // A versioned rule asks the library for exactly that version, here the one-node 2.0.0.
  versioned.version = "2.0.0";
  auto v = f.apply(versioned);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->injected_node_ids, Ids{"v/only"});
}

TEST(Rewrite, FailuresChangeNothing) {
  Fixture f;
  f.lib.add(make_template("one", {tool_node("n")}));
  std::vector<NodeTemplate> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(tool_node("n" + std::to_string(i)));
  f.lib.add(make_template("fifty", fifty));
  fifty.push_back(tool_node("extra"));
  f.lib.add(make_template("fifty-one", fifty));
  f.lib.add(make_template("broken", {subgraph_node("s", "absent")}));

  RewriteRule versioned = rule("v", "gen", "one");
  versioned.version = "9.9.9";
  struct Case {
    RewriteRule rule;
    std::string expected;
  } cases[] = {
      {rule("r", "gen", "nowhere"), "Validation failed: Rewrite rule 'r': subgraph template 'nowhere' not found"},
      {versioned, "Validation failed: Rewrite rule 'v': subgraph template 'one' not found"},
      {rule("big", "gen", "fifty-one"),
       "Validation failed: Rewrite rule 'big': expanded template has 51 nodes, exceeds max_nodes_per_rewrite=50"},
      {rule("b", "gen", "broken"), "Validation failed: Subgraph node 's': referenced template 'absent' not found"},
  };
  // Each case fails before any change: an unknown template, an unknown version (with the same
  // message as a missing template), 51 nodes against 50, and a subgraph naming an absent template,
  // whose expansion error comes back as it is.
  const std::string run_before = f.run.to_json();
  const size_t nodes_before = f.working.nodes.size();
  for (const auto& c : cases) {
    auto e = f.apply(c.rule);
    ASSERT_FALSE(e.ok()) << c.rule.id;
    EXPECT_EQ(e.error().to_string(), c.expected);
    EXPECT_EQ(f.run.to_json(), run_before);
    EXPECT_EQ(f.working.nodes.size(), nodes_before);
  }

  // Exactly the node limit is allowed.
  auto e = f.apply(rule("ok", "gen", "fifty"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->injected_node_ids.size(), 50u);

  // With the events at the limit, nothing more is injected.
  for (int i = 0; f.run.rewrite_events.size() < 10; ++i) ASSERT_TRUE(f.apply(rule("x" + std::to_string(i), "gen", "one")).ok());
  // The "ok" application and the loop leave exactly 10 events, the limit.
  const std::string at_limit = f.run.to_json();
  // The eleventh fails on the event count, the first check in apply_rewrite, and the run stays as
  // it was.
  auto over = f.apply(rule("x", "gen", "one"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Validation failed: Rewrite limit exceeded: max_events_per_run=10 already reached");
  EXPECT_EQ(f.run.to_json(), at_limit);
}

TEST(Rewrite, SecondRuleOfOneSuccessMeetsTheLimit) {
  Fixture f;
  f.limits.max_events_per_run = 1;
  f.lib.add(make_template("one", {tool_node("n")}));
  f.working.rewrite_rules = {rule("first", "gen", "one"), rule("second", "gen", "one")};
  // check_rewrite_rules does not look at the run's event limit, so both rules fire from one
  // success; apply_rewrite does, so with a limit of 1 the second fails and only "first/n" is
  // added.
  auto fired = check_rewrite_rules(f.working.rewrite_rules, "gen", Json{{"ok", true}}, f.run.rewrite_events);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_TRUE(f.apply(fired[0]).ok());
  auto second = f.apply(fired[1]);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Validation failed: Rewrite limit exceeded: max_events_per_run=1 already reached");
  EXPECT_EQ(node_ids(f.working), (Ids{"gen", "after", "first/n"}));
}

TEST(Rewrite, InputSubstitution) {
  // A whole reference to a present input returns that value as is, so "${inputs.ref}" keeps its
  // node reference unrenamed, while "(${inputs.ref})" is spliced and then prefixed to "r/a". Only
  // injected ids ("a", not "gen") are renamed, the key after "outputs." may hold dots, and object
  // keys are left as they are.
  Json inputs = {{"n", 4}, {"s", "text"}, {"ref", "${nodes.a.outputs.s}"}};
  IdSet injected = {"a"};
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {"${inputs.n}", 4},
      {"${inputs.n} atoms", "4 atoms"},
      {"${inputs.s}", "text"},
      {"${inputs.absent}", "${inputs.absent}"},
      {"${inputs.ref}", "${nodes.a.outputs.s}"},
      {"(${inputs.ref})", "(${nodes.r/a.outputs.s})"},
      {"${nodes.a.outputs.s.t}", "${nodes.r/a.outputs.s.t}"},
      {"${nodes.gen.outputs.s}", "${nodes.gen.outputs.s}"},
      {Json::array({1.5, false, nullptr, Json{{"${inputs.n}", "${inputs.n}"}}}),
       Json::array({1.5, false, nullptr, Json{{"${inputs.n}", 4}}})},
      // A whole reference to a missing key goes on through the text rules, unlike composition.
      {"${inputs.${nodes.a.outputs.s}", "${inputs.${nodes.r/a.outputs.s}"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_rewrite_inputs(c.in, inputs, "r", injected), c.out) << c.in.dump();
  // Given the same text, rewrite_inputs returns it unchanged, whereas rewrite_rewrite_inputs above
  // renamed the node reference inside it.
  EXPECT_EQ(rewrite_inputs("${inputs.${nodes.a.outputs.s}", inputs, "r", injected), "${inputs.${nodes.a.outputs.s}");
  // Inputs that are no object supply nothing.
  EXPECT_EQ(rewrite_rewrite_inputs("${inputs.n}", Json::array({4}), "r", injected), "${inputs.n}");
}

}  // namespace
}  // namespace vemro
