/*
 * Tests validate_template three ways: a table of small templates with the exact text each must
 * produce, cycle reports on 2000 seeded random graphs compared against a plain recursive
 * depth-first search, and a 100000-node chain. tmpl builds templates from "id:dep,dep" strings,
 * and with_output and with_subgraph return changed copies. outcome reduces a result to "ok" or the
 * error's full text, so every case compares as a string.
 */
#include "graph/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

namespace vemro {
namespace {

// A template from a compact description: "id:dep,dep" per node; tool "t" unless told otherwise.
GraphTemplate tmpl(std::vector<std::string> nodes, std::string id = "wf") {
  GraphTemplate t;
  t.id = std::move(id);
  t.version = "1.0.0";
  for (const auto& entry : nodes) {
    NodeTemplate n;
    auto colon = entry.find(':');
    n.id = entry.substr(0, colon);
    n.tool = "t";
    if (colon != std::string::npos) {
      std::string deps = entry.substr(colon + 1);
      size_t start = 0;
      // An entry ending in a bare colon, such as "a:", gets no dependencies; otherwise each
      // comma-separated piece is kept as written, repeats included, so "b:a,a" yields {"a", "a"}.
      while (start <= deps.size() && !deps.empty()) {
        size_t comma = deps.find(',', start);
        // On the last piece comma is npos, and substr clamps the oversized length to the end of
        // the text.
        n.depends_on.push_back(deps.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    t.nodes.push_back(n);
  }
  return t;
}

std::string outcome(const GraphTemplate& t) {
  auto r = validate_template(t);
  return r.ok() ? "ok" : r.error().to_string();
}

GraphTemplate with_output(GraphTemplate t, std::string name, std::string source) {
  t.outputs.push_back({std::move(name), std::move(source)});
  return t;
}

GraphTemplate with_subgraph(GraphTemplate t, size_t node, std::string tool) {
  t.nodes[node].subgraph = SubgraphRef{"inner", std::nullopt, Json::object()};
  t.nodes[node].tool = std::move(tool);
  return t;
}

// Cases with several faults show which check is reported: a blank id before duplicates and unknown
// dependencies, duplicates before an unknown dependency, and a cycle before a bad graph output.
// Dependencies are checked in list order, so "a:x,a" reports 'x' and "a:a,x" the self-dependency.
TEST(Validate, ChecksInOrder) {
  GraphTemplate untooled = tmpl({"a", "n"});
  untooled.nodes[1].tool = "";
  GraphTemplate blank_tool = tmpl({"n"});
  // Paired with its "ok" case: a tool of one space still counts as set, while the empty tool on
  // untooled does not.
  blank_tool.nodes[0].tool = " ";

  // Cycle reports hold only the nodes on the loop. For a→b→c→b, the path a, b, c meets b again, so
  // the report is ["b", "c"] without a.
  struct Case {
    GraphTemplate t;
    std::string expected;
  } cases[] = {
      {tmpl({}), "ok"},
      {tmpl({"a", "b:a,a", "c:a,b"}), "ok"},
      {tmpl({"a", "a", "b:x"}, "   "), "Validation failed: Template ID must not be empty"},
      {tmpl({}, "\u00a0\u2003\t"), "Validation failed: Template ID must not be empty"},
      {tmpl({"a", "a", "b:x"}), "Validation failed: Duplicate node ID: 'a'"},
      {tmpl({"a", "A"}), "ok"},
      {tmpl({"a:x,a"}), "Validation failed: Node 'a' depends on 'x', which does not exist"},
      {tmpl({"a:a,x"}), "Validation failed: Node 'a' has a self-dependency"},
      {tmpl({"a:b ", "b"}), "Validation failed: Node 'a' depends on 'b ', which does not exist"},
      {with_subgraph(tmpl({"n"}), 0, "t"),
       "Validation failed: Node 'n' has both a tool ('t') and a subgraph reference \u2014 only one is allowed"},
      {with_subgraph(tmpl({"n"}), 0, ""), "ok"},
      {untooled, "Validation failed: Node 'n' has neither a tool nor a subgraph reference \u2014 one must be set"},
      {blank_tool, "ok"},
      {tmpl({"a:b", "b:a"}), R"(Cycle detected involving nodes: ["a", "b"])"},
      {tmpl({"a:b", "b:c", "c:b"}), R"(Cycle detected involving nodes: ["b", "c"])"},
      {tmpl({"a:b", "b:c", "c:a"}), R"(Cycle detected involving nodes: ["a", "b", "c"])"},
      {with_output(tmpl({"a:b", "b:a"}), "o", "${nodes.x.outputs.y}"), R"(Cycle detected involving nodes: ["a", "b"])"},
      {with_output(tmpl({}), "out", "${nodes.x.outputs.y}"),
       "Validation failed: Graph output 'out' references non-existent node 'x'"},
      {with_output(tmpl({}), "out", "  ${nodes.x.outputs.y}  "),
       "Validation failed: Graph output 'out' references non-existent node 'x'"},
      {with_output(tmpl({}), "out", "${nodes.x}"), "Validation failed: Graph output 'out' references non-existent node 'x'"},
      {with_output(tmpl({"x"}), "out", "${nodes.x.outputs.y}"), "ok"},
      {with_output(tmpl({}), "out", "nodes.x"), "ok"},
      {with_output(tmpl({}), "out", "${inputs.k}"), "ok"},
      {with_output(tmpl({}), "out", "${nodes}"), "ok"},
      {with_output(tmpl({}), "out", "${nodes.x"), "ok"},
      {with_output(tmpl({}), "out", "${"), "ok"},
      {with_output(tmpl({}), "out", "x${nodes.x}"), "ok"},
  };
  // The output cases show that only a value which, once trimmed, is a whole "${nodes.<id>...}"
  // reference is checked; "nodes.x", "${inputs.k}", "${nodes}", unclosed references and text
  // before "${" all pass.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.t), c.expected);
}

// The search order of the recursive definition, for comparison.
std::optional<std::vector<std::string>> recursive_cycle(const GraphTemplate& t) {
  std::map<std::string, int> state;  // 0 unvisited, 1 on path, 2 finished
  std::vector<std::string> path;
  std::map<std::string, const NodeTemplate*> by_id;
  for (const auto& n : t.nodes) by_id[n.id] = &n;
  std::function<std::optional<std::vector<std::string>>(const std::string&)> visit =
      [&](const std::string& id) -> std::optional<std::vector<std::string>> {
    state[id] = 1;
    path.push_back(id);
    for (const auto& d : by_id[id]->depends_on) {
      if (state[d] == 2) continue;
      if (state[d] == 1) {
        // The cycle is the path from d's place on it to the current node: with path n0, n3, n5 and
        // n5 depending on n3, it is {n3, n5}.
        auto it = std::find(path.begin(), path.end(), d);
        return std::vector<std::string>(it, path.end());
      }
      if (auto c = visit(d)) return c;
    }
    state[id] = 2;
    path.pop_back();
    return std::nullopt;
  };
  // Roots are tried in template order and dependencies in listed order, so the first cycle found
  // depends on both; the validator has to report exactly this list.
  for (const auto& n : t.nodes)
    if (state[n.id] == 0)
      if (auto c = visit(n.id)) return c;
  return std::nullopt;
}

TEST(Validate, CycleSearchMatchesTheRecursiveOrder) {
  std::mt19937 rng(12345);
  int cycles = 0;
  for (int round = 0; round < 2000; ++round) {
    size_t n = 1 + rng() % 9;
    GraphTemplate t = tmpl({});
    t.id = "wf";
    for (size_t i = 0; i < n; ++i) {
      NodeTemplate node;
      node.id = "n" + std::to_string(i);
      node.tool = "t";
      t.nodes.push_back(node);
    }
    for (auto& node : t.nodes) {
      // Zero to three dependencies per node, with repeats allowed. A node's own id is dropped
      // because a self-dependency is a validation error, not a cycle.
      size_t k = rng() % 4;
      for (size_t j = 0; j < k; ++j) {
        std::string d = "n" + std::to_string(rng() % n);
        if (d != node.id) node.depends_on.push_back(d);
      }
    }
    auto expected = recursive_cycle(t);
    auto r = validate_template(t);
    if (expected) {
      ++cycles;
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Cycle);
      EXPECT_EQ(r.error().node_ids(), *expected);
    } else {
      // The streamed message is evaluated only when the check fails, so a successful result's
      // error is never read.
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
  }
  EXPECT_GT(cycles, 100);  // the sample exercises both outcomes
}

TEST(Validate, LongChainsNeedNoDeepStack) {
  constexpr size_t kN = 100000;
  GraphTemplate t;
  t.id = "wf";
  t.nodes.resize(kN);
  for (size_t i = 0; i < kN; ++i) {
    t.nodes[i].id = "n" + std::to_string(i);
    t.nodes[i].tool = "t";
    if (i + 1 < kN) t.nodes[i].depends_on.push_back("n" + std::to_string(i + 1));
  }
  EXPECT_TRUE(validate_template(t).ok());
  // Closing the chain into a ring reports every node, starting at the first.
  t.nodes.back().depends_on.push_back("n0");
  auto r = validate_template(t);
  ASSERT_FALSE(r.ok());
  // The search starts at n0 and walks to n99999, whose new dependency n0 is still on the path, so
  // the whole path is the cycle.
  ASSERT_EQ(r.error().node_ids().size(), kN);
  EXPECT_EQ(r.error().node_ids().front(), "n0");
  EXPECT_EQ(r.error().node_ids().back(), "n99999");
}

}  // namespace
}  // namespace vemro
