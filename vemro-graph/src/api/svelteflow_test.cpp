/*
 * Checks through the public entry points how the editor's text becomes a GraphTemplate. The tests
 * cover edges as dependencies and recorded edges, conditional edges as skip conditions, node
 * config, tool and metadata, and the exact display of reader errors. Table-driven cases splice
 * small fragments into a fixed document and compare results as to_json_text output.
 */
#include "api/svelteflow.hpp"

#include <gtest/gtest.h>

namespace vemro {
namespace {

// On failure the helper records the input and the error display, then returns an empty template so
// the caller's own assertions fail instead of reading a missing value.
GraphTemplate convert(const std::string& text, std::string_view id = "wf") {
  auto t = svelteflow_to_template(text, id);
  EXPECT_TRUE(t.ok()) << text << ": " << (t.ok() ? "" : t.error().to_string());
  return t.ok() ? std::move(t).value() : GraphTemplate{};
}

// Here at() throws when sf_edges is absent, so any test using this helper also checks that the key
// exists.
std::string edges_text(const GraphTemplate& t) { return to_json_text(t.metadata.at("sf_edges")); }

TEST(SvelteFlow, EmptyGraph) {
  GraphTemplate t = convert(R"({"nodes": [], "edges": []})", "wf-42");
  EXPECT_EQ(t.id, "wf-42");
  EXPECT_EQ(t.version, "1.0.0");
  EXPECT_TRUE(t.nodes.empty());
  EXPECT_TRUE(t.outputs.empty());
  EXPECT_TRUE(t.rewrite_rules.empty());
  // Only sf_edges is added, and the other template collections stay empty.
  EXPECT_EQ(t.metadata.size(), 1u);
  EXPECT_EQ(edges_text(t), "[]");
}

TEST(SvelteFlow, EdgesBecomeDependenciesAndRecordedEdges) {
  GraphTemplate t = convert(R"({
    "nodes": [{"id": "a", "type": "t"}, {"id": "b", "type": "t"}, {"id": "c", "type": "t"}],
    "edges": [
      {"id": "e1", "source": "a", "target": "b", "sourceHandle": "out", "targetHandle": "in"},
      {"id": "e2", "from": "a", "to": "b", "label": "again", "extra": {"x": [1]}},
      {"id": "e3", "from": "a"},
      {"id": "e4", "from": "a", "to": null},
      {"id": "e5", "from": "", "to": "c"},
      {"id": "e6", "to": "c"},
      {"id": "e7", "from": "ghost", "to": "c"},
      {"id": "e8", "from": "c", "to": "nowhere"}
    ]})");
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_TRUE(t.nodes[0].depends_on.empty());
  // Both e1, which uses the source and target aliases, and e2 add "a", so duplicate dependencies
  // survive. The unknown "extra" field on e2 is ignored.
  EXPECT_EQ(t.nodes[1].depends_on, (std::vector<std::string>{"a", "a"}));
  // e3 and e4 have no usable target, e5 has an empty source and e6 none, so all four are dropped.
  // e7 keeps its unknown source "ghost".
  EXPECT_EQ(t.nodes[2].depends_on, (std::vector<std::string>{"ghost"}));
  // Only the four kept edges are recorded, in input order, each with all eight keys and absent
  // ones as null. e8 stays even though "nowhere" is not a node.
  EXPECT_EQ(edges_text(t),
            R"([{"condition":null,"from":"a","fromH":"out","id":"e1","label":null,"to":"b","toH":"in","type":null},)"
            R"({"condition":null,"from":"a","fromH":null,"id":"e2","label":"again","to":"b","toH":null,"type":null},)"
            R"({"condition":null,"from":"ghost","fromH":null,"id":"e7","label":null,"to":"c","toH":null,"type":null},)"
            R"({"condition":null,"from":"c","fromH":null,"id":"e8","label":null,"to":"nowhere","toH":null,"type":null}])");
}

TEST(SvelteFlow, ConditionalEdgesGiveSkipConditions) {
  struct Case {
    const char* edge;  // an edge into "b"
    const char* expression;
    const char* equals;  // JSON text; nullptr: no skip condition
  } cases[] = {
      {R"("type": "conditional", "condition": {"expression": "${nodes.a.outputs.ok}", "equals": false})",
       "${nodes.a.outputs.ok}", "false"},
      {R"("type": "conditional", "condition": {"expression": "e", "equals": null})", "e", "null"},
      {R"("type": "conditional", "condition": {"expression": "e", "equals": {"b": 1, "a": [1.0]}})", "e",
       R"({"a":[1.0],"b":1})"},
      {R"("type": "sequential", "condition": {"expression": "e", "equals": 1})", nullptr, nullptr},
      {R"("condition": {"expression": "e", "equals": 1})", nullptr, nullptr},
      {R"("type": "Conditional", "condition": {"expression": "e", "equals": 1})", nullptr, nullptr},
      {R"("type": "conditional", "condition": {"expression": "e"})", nullptr, nullptr},
      {R"("type": "conditional", "condition": {"expression": 5, "equals": 1})", nullptr, nullptr},
      {R"("type": "conditional", "condition": [1])", nullptr, nullptr},
      {R"("type": "conditional", "condition": null)", nullptr, nullptr},
      {R"("type": "conditional")", nullptr, nullptr},
  };
  // Each case is one edge from a to b, so only node b can receive a condition.
  for (const auto& c : cases) {
    std::string text = std::string(R"({"nodes": [{"id": "a"}, {"id": "b"}], "edges": [{"id": "e", "from": "a", "to": "b", )") +
                       c.edge + "}]}";
    GraphTemplate t = convert(text);
    ASSERT_EQ(t.nodes.size(), 2u);
    // The source of a conditional edge never gets a condition of its own.
    EXPECT_FALSE(t.nodes[0].skip_condition.has_value());
    const auto& skip = t.nodes[1].skip_condition;
    if (!c.expression) {
      EXPECT_FALSE(skip.has_value()) << c.edge;
      continue;
    }
    ASSERT_TRUE(skip.has_value()) << c.edge;
    EXPECT_EQ(skip->expression, c.expression);
    // Equals values round-trip as JSON. Object keys come out sorted and 1.0 stays a float, as the
    // third case shows.
    EXPECT_EQ(to_json_text(skip->equals), c.equals);
  }

  // A later conditional edge into the same node replaces the earlier condition.
  GraphTemplate t = convert(R"({"nodes": [{"id": "b"}], "edges": [
      {"id": "1", "from": "a", "to": "b", "type": "conditional", "condition": {"expression": "x", "equals": 1}},
      {"id": "2", "from": "a", "to": "b", "type": "conditional", "condition": {"expression": "y", "equals": 2}}]})");
  // The condition reaches "b" even though the edge's source "a" is not a node in this document.
  ASSERT_TRUE(t.nodes[0].skip_condition.has_value());
  EXPECT_EQ(t.nodes[0].skip_condition->expression, "y");
}

TEST(SvelteFlow, NodeConfigToolAndMetadata) {
  struct Case {
    const char* node;
    const char* config;
    const char* metadata;
  } cases[] = {
      {R"({"id": "n", "params": {"n": 2}, "data": {"config": {"n": 3}}})", R"({"n":2})",
       R"({"sf_data":{"config":{"n":3}},"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n", "params": {}, "data": {"config": {"n": 3}, "label": "Relax"}, "x": 120, "y": -4.5})",
       R"({"n":3})", R"({"label":"Relax","sf_data":{"config":{"n":3},"label":"Relax"},"sf_x":120.0,"sf_y":-4.5})"},
      {R"({"id": "n", "params": null, "data": {"config": null}})", "null",
       R"({"sf_data":{"config":null},"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n"})", "{}", R"({"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n", "params": []})", "[]", R"({"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n", "params": 0, "data": {"config": 1}})", "0", R"({"sf_data":{"config":1},"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n", "data": {"label": 7}})", "{}", R"({"sf_data":{"label":7},"sf_x":0.0,"sf_y":0.0})"},
      {R"({"id": "n", "data": "text"})", "{}", R"({"sf_data":"text","sf_x":0.0,"sf_y":0.0})"},
  };
  // The cases cover params beating data.config, {} params falling through, a null config kept as
  // null, [] and 0 params kept, a non-string label left out of metadata, and non-object data kept
  // as sf_data without a config lookup.
  for (const auto& c : cases) {
    GraphTemplate t = convert(std::string(R"({"nodes": [)") + c.node + R"(], "edges": []})");
    ASSERT_EQ(t.nodes.size(), 1u);
    const NodeTemplate& n = t.nodes[0];
    EXPECT_EQ(n.id, "n");
    // None of these nodes has a "type", so the tool defaults to the empty string.
    EXPECT_EQ(n.tool, "");
    EXPECT_EQ(to_json_text(n.config), c.config) << c.node;
    EXPECT_EQ(to_json_text(Json(n.metadata)), c.metadata) << c.node;
    // The conversion never sets these fields, whatever the node holds.
    EXPECT_FALSE(n.subgraph || n.retry_policy || n.repair_policy || n.outputs || n.skip_condition);
  }
  GraphTemplate t = convert(R"({"nodes": [{"id": "z", "type": "supercell"}, {"id": "y", "type": ""}], "edges": []})");
  EXPECT_EQ(t.nodes[0].tool, "supercell");
  EXPECT_EQ(t.nodes[1].id, "y");  // editor order is kept
}

// Every reader failure surfaces as JsonParse with the reader's message and position. An alias
// paired with its main name counts as a duplicate of the main name.
TEST(SvelteFlow, ReadErrors) {
  struct Case {
    const char* text;
    const char* display;
  } cases[] = {
      {R"({"edges": []})", "JSON parse error: missing field `nodes` at line 1 column 13"},
      {R"({"nodes": []})", "JSON parse error: missing field `edges` at line 1 column 13"},
      {R"({"nodes": [{"type": "t"}], "edges": []})", "JSON parse error: missing field `id` at line 1 column 24"},
      {R"({"nodes": [], "edges": [{"id": "e", "source": "a", "from": "a"}]})",
       "JSON parse error: duplicate field `from` at line 1 column 57"},
      {R"({"nodes": [], "edges": [{"id": "e", "to": "a", "target": "a"}]})",
       "JSON parse error: duplicate field `to` at line 1 column 55"},
      {R"({"nodes": [], "edges": [{"id": "e", "sourceHandle": "a", "fromH": null}]})",
       "JSON parse error: duplicate field `fromH` at line 1 column 64"},
      {R"({"nodes": [], "edges": [{"id": "e", "targetHandle": "a", "toH": "b"}]})",
       "JSON parse error: duplicate field `toH` at line 1 column 62"},
      {R"({"nodes": [], "nodes": [], "edges": []})", "JSON parse error: duplicate field `nodes` at line 1 column 21"},
      {R"({"nodes": [{"id": 5}], "edges": []})",
       "JSON parse error: invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"nodes": [{"id": "a", "x": "1"}], "edges": []})",
       "JSON parse error: invalid type: string \"1\", expected f64 at line 1 column 31"},
      {R"({"nodes": {}, "edges": []})", "JSON parse error: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"nodes": [], "edges": [{"id": "e", "label": 3}]})",
       "JSON parse error: invalid type: integer `3`, expected a string at line 1 column 46"},
      {R"({"nodes": [], "edges": []} x)", "JSON parse error: trailing characters at line 1 column 28"},
      {R"({"nodes": [], "edges": [)", "JSON parse error: EOF while parsing a list at line 1 column 24"},
      {"[1]", "JSON parse error: invalid type: integer `1`, expected a sequence at line 1 column 2"},
      {"", "JSON parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto t = svelteflow_to_template(c.text, "wf");
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().kind(), ConversionError::Kind::JsonParse);
    EXPECT_EQ(t.error().to_string(), c.display) << c.text;
  }
}

TEST(SvelteFlow, DeepNestingFailsCleanly) {
  // Given 100000 nested arrays inside params, the reader must stop at its recursion limit and
  // report an error instead of exhausting the stack.
  std::string deep = R"({"nodes": [{"id": "a", "params": )" + std::string(100000, '[') + std::string(100000, ']') +
                     R"(}], "edges": []})";
  auto t = svelteflow_to_template(deep, "wf");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

// These kinds are only built through their factories here, so this test alone pins their display
// text.
TEST(SvelteFlow, OtherErrorKindsDisplay) {
  EXPECT_EQ(ConversionError::missing_field("type", "n1").to_string(), "Missing required field 'type' in node 'n1'");
  EXPECT_EQ(ConversionError::invalid_graph("bad").to_string(), "Invalid graph structure: bad");
}

}  // namespace
}  // namespace vemro
