#include "graph/composer.hpp"

#include <gtest/gtest.h>

#include "graph/test_templates.hpp"

namespace vemro {
namespace {

using namespace vemro::testing;
using Ids = std::vector<std::string>;

std::string error_text(const EngineResult<GraphTemplate>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(TemplateLibrary, VersionsAndCopies) {
  InMemoryTemplateLibrary lib;
  EXPECT_FALSE(lib.get("t"));
  lib.add(make_template("t", {tool_node("a")}, "1.0.0"));
  lib.add(make_template("t", {tool_node("b")}, "2.0.0"));
  lib.add(make_template("u", {}, "1.0.0"));
  EXPECT_EQ(node_ids(*lib.get("t")), Ids{"b"});  // the latest added
  EXPECT_EQ(node_ids(*lib.get_version("t", "1.0.0")), Ids{"a"});
  EXPECT_FALSE(lib.get_version("t", "3.0.0"));
  EXPECT_FALSE(lib.get_version("T", "1.0.0"));

  // Adding a version again replaces it and makes it the latest.
  lib.add(make_template("t", {tool_node("c")}, "1.0.0"));
  EXPECT_EQ(node_ids(*lib.get("t")), Ids{"c"});
  EXPECT_EQ(node_ids(*lib.get_version("t", "1.0.0")), Ids{"c"});

  // What comes back is a copy.
  auto copy = lib.get("t");
  copy->nodes.clear();
  EXPECT_EQ(node_ids(*lib.get("t")), Ids{"c"});
}

// S depends on a and stands for template "pq" (p, then q after p); d depends on S.
TEST(Composer, SplicesASubgraphInPlace) {
  InMemoryTemplateLibrary lib;
  GraphTemplate pq = make_template("pq", {tool_node("p", {}, {{"n", "${inputs.n}"}}, "tp"),
                                          tool_node("q", {"p"}, {{"s", "${nodes.p.outputs.s}"}}, "tq")});
  pq.nodes[1].metadata["note"] = "kept";
  pq.nodes[1].skip_condition = SkipCondition{"${nodes.p.outputs.skip}", true};
  pq.nodes[1].retry_policy = RetryPolicy{BackoffKind::Fixed, 2, 5, {}, 3};
  lib.add(pq);

  NodeTemplate s = subgraph_node("S", "pq", {"a"}, {{"n", 4}});
  s.tool = "dropped";
  s.config = {{"dropped", true}};
  s.metadata["dropped"] = true;
  GraphTemplate outer =
      make_template("outer", {tool_node("a", {}, {{"k", "${inputs.k}"}}), s,
                              tool_node("d", {"S", "a"}, {{"e", "${nodes.S.outputs.e}"}, {"k", "${inputs.k}"}})});
  outer.outputs = {{"final", "${nodes.S.outputs.e}"}};
  outer.metadata["m"] = 1;

  auto r = expand_subgraphs(outer, lib);
  ASSERT_TRUE(r.ok()) << error_text(r);
  const GraphTemplate& t = *r;
  EXPECT_EQ(t.id, "outer");
  EXPECT_EQ(t.version, "1.0.0");
  EXPECT_EQ(t.metadata.at("m"), 1);
  EXPECT_EQ(node_ids(t), (Ids{"a", "S/p", "S/q", "d"}));

  const auto& p = node_of(t, "S/p");
  const auto& q = node_of(t, "S/q");
  const auto& d = node_of(t, "d");
  EXPECT_EQ(p.depends_on, Ids{"a"});
  EXPECT_EQ(q.depends_on, Ids{"S/p"});
  EXPECT_EQ(d.depends_on, (Ids{"S/q", "a"}));
  EXPECT_EQ(p.tool, "tp");
  EXPECT_FALSE(p.subgraph);
  EXPECT_EQ(p.config, (Json{{"n", 4}}));
  EXPECT_EQ(q.config, (Json{{"s", "${nodes.S/p.outputs.s}"}}));
  // The single exit node answers for the subgraph node's outputs; input references of the
  // caller's own nodes are left for the run.
  EXPECT_EQ(d.config, (Json{{"e", "${nodes.S/q.outputs.e}"}, {"k", "${inputs.k}"}}));
  EXPECT_EQ(node_of(t, "a").config, (Json{{"k", "${inputs.k}"}}));
  ASSERT_EQ(t.outputs.size(), 1u);
  EXPECT_EQ(t.outputs[0].source, "${nodes.S/q.outputs.e}");

  EXPECT_EQ(q.metadata.at("subgraph_origin"),
            (Json{{"parent_node_id", "S"}, {"subgraph_template_id", "pq"}, {"original_node_id", "q"}}));
  EXPECT_EQ(q.metadata.at("note"), "kept");
  // Skip conditions are copied as written, retry policies as they were.
  EXPECT_EQ(q.skip_condition->expression, "${nodes.p.outputs.skip}");
  EXPECT_EQ(q.retry_policy->max_attempts, 3u);
  // Nothing of the subgraph node itself survives but its id, dependencies and reference.
  for (const auto& n : t.nodes) {
    EXPECT_FALSE(n.metadata.count("dropped"));
    EXPECT_NE(n.tool, "dropped");
  }
}

TEST(Composer, Dependencies) {
  InMemoryTemplateLibrary lib;
  // x and y are both exits; m waits for x and an outside node; r is an entry node with an
  // outside dependency.
  lib.add(make_template("xy", {tool_node("x"), tool_node("y")}));
  lib.add(make_template("inner", {tool_node("p"), tool_node("r", {"ext"}), tool_node("m", {"p", "ext2", "p"})}));
  lib.add(make_template("empty", {}));

  GraphTemplate outer = make_template(
      "outer", {tool_node("a"), subgraph_node("A", "xy"), subgraph_node("S", "inner", {"A", "a"}),
                subgraph_node("E", "empty", {"a"}), tool_node("z", {"E", "S", "A"}, {{"e", "${nodes.E.outputs.k}"}})});
  auto r = expand_subgraphs(outer, lib);
  ASSERT_TRUE(r.ok()) << error_text(r);
  const GraphTemplate& t = *r;
  EXPECT_EQ(node_ids(t), (Ids{"a", "A/x", "A/y", "S/p", "S/r", "S/m", "z"}));
  // An entry node takes the subgraph node's dependencies (a sibling subgraph node's replaced
  // by its exits), then its own outside ones.
  EXPECT_EQ(node_of(t, "S/p").depends_on, (Ids{"A/x", "A/y", "a"}));
  EXPECT_EQ(node_of(t, "S/r").depends_on, (Ids{"A/x", "A/y", "a", "ext"}));
  EXPECT_EQ(node_of(t, "S/m").depends_on, (Ids{"S/p", "ext2", "S/p"}));
  // An empty expansion disappears from its dependents; references to it stay as written.
  EXPECT_EQ(node_of(t, "z").depends_on, (Ids{"S/r", "S/m", "A/x", "A/y"}));
  EXPECT_EQ(node_of(t, "z").config, (Json{{"e", "${nodes.E.outputs.k}"}}));
}

TEST(Composer, OutputReferences) {
  SubgraphOutputsByNode outputs = {
      {"One", {}},
      {"Many", {}},
      {"Named", {{"k", "${nodes.z.outputs.energy}"}, {"k", "${nodes.w.outputs.second}"}, {"lit", "plain"}}},
      {"Mixed", {{"sum", "${nodes.a.outputs.x}+${nodes.b.outputs.y} eV"}}},
  };
  SubgraphExitsByNode exits = {
      {"One", {"One/z"}},
      {"Many", {"Many/a", "Many/b"}},
      {"Named", {"Named/only"}},
      {"Mixed", {"Mixed/a", "Mixed/b"}},
  };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${nodes.One.outputs.k}", "${nodes.One/z.outputs.k}"},
      {"${nodes.One.outputs.a.b}", "${nodes.One/z.outputs.a.b}"},
      {"${nodes.Many.outputs.k}", "${nodes.Many.outputs.k}"},
      // A declared graph output wins over the single exit; the first of that name counts.
      {"${nodes.Named.outputs.k}", "${nodes.Named/z.outputs.energy}"},
      {"${nodes.Named.outputs.lit}", "plain"},
      {"${nodes.Named.outputs.other}", "${nodes.Named/only.outputs.other}"},
      {"${nodes.Mixed.outputs.sum}", "${nodes.Mixed/a.outputs.x}+${nodes.Mixed/b.outputs.y} eV"},
      {"${nodes.Elsewhere.outputs.k}", "${nodes.Elsewhere.outputs.k}"},
      {"x=${nodes.One.outputs.k}, y=${nodes.Many.outputs.k}", "x=${nodes.One/z.outputs.k}, y=${nodes.Many.outputs.k}"},
      {"${nodes.One.outputs.k", "${nodes.One.outputs.k"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_subgraph_output_ref_str(c.in, outputs, exits), c.out) << c.in;

  Json value = {{"${nodes.One.outputs.k}", Json::array({"${nodes.One.outputs.k}", 1, nullptr, 2.5, true})}};
  EXPECT_EQ(rewrite_subgraph_output_refs(value, outputs, exits),
            (Json{{"${nodes.One.outputs.k}", Json::array({"${nodes.One/z.outputs.k}", 1, nullptr, 2.5, true})}}));
}

TEST(Composer, InputSubstitution) {
  Json inputs = {{"cutoff", 520},
                 {"name", "Fe"},
                 {"obj", {{"b", 1}, {"a", 2}}},
                 {"a.b", "dotted"},
                 {"none", nullptr},
                 {"ref", "${nodes.p.outputs.s}"}};
  IdSet inner = {"p"};
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {"${inputs.cutoff}", 520},
      {"cutoff=${inputs.cutoff} eV", "cutoff=520 eV"},
      {"${inputs.name}", "Fe"},
      {"x-${inputs.name}", "x-Fe"},
      {"${inputs.obj}", {{"a", 2}, {"b", 1}}},
      {"o=${inputs.obj}", R"(o={"a":2,"b":1})"},
      {"${inputs.none}", nullptr},
      {"is ${inputs.none}", "is null"},
      {"${inputs.a.b}", "dotted"},
      {"${inputs.missing}", "${inputs.missing}"},
      {"${inputs.missing} and ${inputs.name}", "${inputs.missing} and Fe"},
      {" ${inputs.cutoff}", " 520"},
      // Node references into the subgraph are prefixed, also inside substituted input texts.
      {"${nodes.p.outputs.s}", "${nodes.S/p.outputs.s}"},
      {"${nodes.outside.outputs.s}", "${nodes.outside.outputs.s}"},
      {"${inputs.ref}", "${nodes.p.outputs.s}"},  // a whole reference takes the value as it is
      {"<${inputs.ref}>", "<${nodes.S/p.outputs.s}>"},
      {Json{{"${inputs.name}", "${inputs.name}"}}, Json{{"${inputs.name}", "Fe"}}},
      {Json::array({1, true, nullptr, "${inputs.cutoff}"}), Json::array({1, true, nullptr, 520})},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_inputs(c.in, inputs, "S", inner), c.out) << c.in.dump();

  // Inputs that are no object supply nothing.
  EXPECT_EQ(rewrite_inputs("${inputs.cutoff} ${nodes.p.outputs.s}", Json::array(), "S", inner),
            "${inputs.cutoff} ${nodes.S/p.outputs.s}");
  // A whole reference to a missing key is left entirely alone.
  EXPECT_EQ(rewrite_inputs("${inputs.${nodes.p.outputs.s}", Json::object(), "S", inner),
            "${inputs.${nodes.p.outputs.s}");
}

// A chain of templates L1 -> L2 -> ... where level k holds one tool node "x" and one subgraph
// node "s" referring to level k + 1; the last level holds only "x".
void add_chain(InMemoryTemplateLibrary& lib, int levels) {
  for (int k = 1; k <= levels; ++k) {
    std::vector<NodeTemplate> nodes = {tool_node("x")};
    if (k < levels) nodes.push_back(subgraph_node("s", "L" + std::to_string(k + 1)));
    lib.add(make_template("L" + std::to_string(k), nodes));
  }
}

TEST(Composer, Nesting) {
  // Ten levels below the caller's template expand; an eleventh fails.
  GraphTemplate caller = make_template("top", {subgraph_node("s", "L1")});
  InMemoryTemplateLibrary ten, eleven;
  add_chain(ten, 10);
  add_chain(eleven, 11);
  auto r = expand_subgraphs(caller, ten);
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r->nodes.size(), 10u);
  EXPECT_EQ(r->nodes.back().id, "s/s/s/s/s/s/s/s/s/s/x");
  EXPECT_EQ(error_text(expand_subgraphs(caller, eleven)),
            "Validation failed: Subgraph expansion exceeded maximum nesting depth of 10");

  // Ids compound over levels, and the outer level's origin record replaces the inner one.
  InMemoryTemplateLibrary lib;
  lib.add(make_template("T2", {tool_node("x", {}, {{"v", "${inputs.v}"}, {"w", "${inputs.w}"}})}));
  lib.add(make_template("T1", {subgraph_node("B", "T2", {}, {{"v", "inner"}})}));
  auto nested = expand_subgraphs(make_template("top", {subgraph_node("A", "T1", {}, {{"w", 7}, {"v", "outer"}})}), lib);
  ASSERT_TRUE(nested.ok()) << error_text(nested);
  ASSERT_EQ(node_ids(*nested), Ids{"A/B/x"});
  const auto& x = nested->nodes[0];
  EXPECT_EQ(x.metadata.at("subgraph_origin"),
            (Json{{"parent_node_id", "A"}, {"subgraph_template_id", "T1"}, {"original_node_id", "B/x"}}));
  // The nearest level fills a reference first; one it cannot fill is left for the next.
  EXPECT_EQ(x.config, (Json{{"v", "inner"}, {"w", 7}}));
}

TEST(Composer, Failures) {
  InMemoryTemplateLibrary lib;
  lib.add(make_template("X", {subgraph_node("again", "X")}));
  lib.add(make_template("Y", {subgraph_node("toZ", "Z")}));
  lib.add(make_template("Z", {subgraph_node("toY", "Y")}));
  lib.add(make_template("leaf", {tool_node("l")}, "2.0.0"));
  lib.add(make_template("deep", {tool_node("d"), subgraph_node("lost", "nowhere")}));

  struct Case {
    GraphTemplate t;
    std::string expected;
  } cases[] = {
      {make_template("X", {subgraph_node("self", "X")}),
       R"(Validation failed: Cycle detected in subgraph expansion: template 'X' references itself (chain: {"X"}))"},
      {make_template("top", {subgraph_node("s", "Y")}),
       R"(Validation failed: Cycle detected in subgraph expansion: template 'Y' references itself (chain: {"Y", "Z"}))"},
      {make_template("top", {subgraph_node("n", "missing")}),
       "Validation failed: Subgraph node 'n': referenced template 'missing' not found"},
      {make_template("top", {subgraph_node("n", "leaf", {}, Json::object(), "1.0.0")}),
       "Validation failed: Subgraph node 'n': referenced template 'leaf' version '1.0.0' not found"},
      {make_template("top", {subgraph_node("n", "leaf", {}, Json::object(), "2.0.0")}), "ok"},
      // A failure deep down comes back unchanged, naming where it arose.
      {make_template("top", {tool_node("a"), subgraph_node("n", "deep")}),
       "Validation failed: Subgraph node 'lost': referenced template 'nowhere' not found"},
      // The same template under two siblings is no cycle.
      {make_template("top", {subgraph_node("one", "leaf"), subgraph_node("two", "leaf", {"one"})}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(expand_subgraphs(c.t, lib)), c.expected) << c.t.nodes[0].id;

  // The cycle is found before the library is asked again.
  CountingLibrary counting(lib);
  EXPECT_FALSE(expand_subgraphs(make_template("X", {subgraph_node("self", "X")}), counting).ok());
  EXPECT_EQ(counting.calls, 1);

  // Siblings get distinct prefixes.
  auto twice = expand_subgraphs(cases[6].t, lib);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(node_ids(*twice), (Ids{"one/l", "two/l"}));
  EXPECT_EQ(twice->nodes[1].depends_on, Ids{"one/l"});
}

}  // namespace
}  // namespace vemro
