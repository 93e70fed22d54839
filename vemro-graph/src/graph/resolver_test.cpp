/*
 * Checks reference resolution against one fixed run record: whole references that yield the value
 * itself, texts with values spliced in, the error each bad reference gives, splitting and matching
 * of expressions, very long texts, concurrent calls and bounded resolution. fixture_run builds the
 * record afresh for each test, so a test that edits its run leaves the others alone. Most tests
 * run tables of configuration text through resolve_inputs or resolve_value and compare compact
 * JSON text or the displayed error.
 */
#include "graph/resolver.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vemro {
namespace {

// Node "gen" succeeded, "later" is fresh with nothing recorded, and "odd" is Running with outputs
// that are an array, so any key lookup in it finds nothing.
GraphRun fixture_run() {
  GraphRun run;
  run.id = "run-1";
  run.inputs = Json{{"k", "v"}, {"n", 3}};
  NodeRun gen = NodeRun::fresh("gen");
  gen.status = NodeStatus::Succeeded;
  // The key "x.y" beside a nested "x" shows that the part after "outputs." is one key, dots
  // included; "" is reached by an expression ending in "outputs."; "refs" holds reference text
  // that must come out unresolved.
  gen.outputs = Json{{"structure", {{"sites", Json::array({1, 2})}, {"charge", 0}}},
                     {"energy", -1.5},
                     {"tiny", 1e-5},
                     {"el", "Fe"},
                     {"none", nullptr},
                     {"flag", true},
                     {"x.y", "dotted"},
                     {"x", {{"y", "nested"}}},
                     {"", "empty key"},
                     {"refs", "${inputs.k}"}};
  run.node_runs.push_back(gen);
  run.node_runs.push_back(NodeRun::fresh("later"));  // pending, nothing recorded
  NodeRun odd = NodeRun::fresh("odd");
  odd.status = NodeStatus::Running;
  odd.outputs = Json::array({1});
  run.node_runs.push_back(odd);
  return run;
}

// A whole reference keeps the value's own type; inside longer text the value's compact JSON text
// is spliced in, so 1e-5 reads "0.00001" and a string goes in without quotes. "${}" and "${a"
// match nothing and stay as written, "$${inputs.k}" keeps its first "$", and object keys are never
// resolved.
TEST(Resolver, ValuesAndTexts) {
  GraphRun run = fixture_run();
  struct Case {
    const char* config;    // JSON text
    const char* resolved;  // compact JSON text
  } cases[] = {
      {R"("${nodes.gen.outputs.structure}")", R"({"charge":0,"sites":[1,2]})"},
      {R"("${nodes.gen.outputs.energy}")", "-1.5"},
      {R"("${nodes.gen.outputs.el}")", R"("Fe")"},
      {R"("${nodes.gen.outputs.none}")", "null"},
      {R"("${nodes.gen.outputs.energy} eV")", R"("-1.5 eV")"},
      {R"("${nodes.gen.outputs.tiny} eV")", R"("0.00001 eV")"},
      {R"("x-${nodes.gen.outputs.el}")", R"("x-Fe")"},
      {R"("is ${nodes.gen.outputs.none}")", R"("is null")"},
      {R"("${nodes.gen.outputs.flag}!")", R"("true!")"},
      {R"("s=${nodes.gen.outputs.structure}")", R"("s={\"charge\":0,\"sites\":[1,2]}")"},
      {R"("${nodes.gen.outputs.el}${nodes.gen.outputs.el}")", R"("FeFe")"},
      {R"("${nodes.gen.outputs.x.y}")", R"("dotted")"},
      {R"("${nodes.gen.outputs.}")", R"("empty key")"},
      {R"("${nodes.gen.outputs.refs}")", R"("${inputs.k}")"},  // inserted values are not searched again
      {R"("<${nodes.gen.outputs.refs}>")", R"("<${inputs.k}>")"},
      {R"("${inputs.n}")", "3"},
      {R"("${inputs.k}/${inputs.n}")", R"("v/3")"},
      {R"("${}")", R"("${}")"},
      {R"("${a")", R"("${a")"},
      {R"("$ {inputs.k} {inputs.k}")", R"("$ {inputs.k} {inputs.k}")"},
      {R"("$${inputs.k}")", R"("$v")"},
      {R"({"${inputs.k}": "${inputs.k}", "b": [1, 2.0, null, true, "${inputs.n}"]})",
       R"({"${inputs.k}":"v","b":[1,2.0,null,true,3]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"-0", "-0.0"},
      {R"("plain text")", R"("plain text")"},
  };
  for (const auto& c : cases) {
    NodeTemplate node;
    node.config = parse_json(c.config).value();
    auto r = resolve_inputs(run, node);
    ASSERT_TRUE(r.ok()) << c.config << ": " << r.error().to_string();
    EXPECT_EQ(to_json_text(*r), c.resolved) << c.config;
  }
}

// Expressions match exactly: 'inputs.a.b' is malformed rather than a dotted key, a nodes
// expression needs its key after "outputs", spaces are not trimmed, and the prefix and node ids
// are case-sensitive. "${a}}" matches only up to its first "}". Of several failures, the one
// reported is the last in a text, the first array element, and member "a" ahead of "b" although
// "b" is written first.
TEST(Resolver, Failures) {
  GraphRun run = fixture_run();
  struct Case {
    const char* config;
    const char* display;
  } cases[] = {
      {R"("${inputs.k2}")", "Input resolution failed for '${inputs.k2}': Input key 'k2' not found in run inputs"},
      {R"("${inputs.a.b}")",
       "Input resolution failed for '${inputs.a.b}': Malformed expression 'inputs.a.b'. Expected 'inputs.KEY' or "
       "'nodes.NODE_ID.outputs.KEY'"},
      {R"("${nodes.a.outputs}")",
       "Input resolution failed for '${nodes.a.outputs}': Malformed expression 'nodes.a.outputs'. Expected "
       "'inputs.KEY' or 'nodes.NODE_ID.outputs.KEY'"},
      {R"("${ inputs.k }")",
       "Input resolution failed for '${ inputs.k }': Malformed expression ' inputs.k '. Expected 'inputs.KEY' or "
       "'nodes.NODE_ID.outputs.KEY'"},
      {R"("${Inputs.k}")",
       "Input resolution failed for '${Inputs.k}': Malformed expression 'Inputs.k'. Expected 'inputs.KEY' or "
       "'nodes.NODE_ID.outputs.KEY'"},
      {R"("${a}}")",
       "Input resolution failed for '${a}': Malformed expression 'a'. Expected 'inputs.KEY' or "
       "'nodes.NODE_ID.outputs.KEY'"},
      {R"("${nodes.later.outputs.x}")",
       "Input resolution failed for '${nodes.later.outputs.x}': Node 'later' has no outputs (status: Pending)"},
      {R"("${nodes.ghost.outputs.x}")",
       "Input resolution failed for '${nodes.ghost.outputs.x}': Node 'ghost' not found in run"},
      {R"("${nodes.GEN.outputs.el}")",
       "Input resolution failed for '${nodes.GEN.outputs.el}': Node 'GEN' not found in run"},
      {R"("${nodes.gen.outputs.missing}")",
       "Input resolution failed for '${nodes.gen.outputs.missing}': Output key 'missing' not found in node 'gen' "
       "outputs"},
      {R"("${nodes.odd.outputs.0}")",
       "Input resolution failed for '${nodes.odd.outputs.0}': Output key '0' not found in node 'odd' outputs"},
      // Several failures: the one nearest the end of a text, the first element, the first key.
      {R"("${inputs.x}${inputs.y}")", "Input resolution failed for '${inputs.y}': Input key 'y' not found in run inputs"},
      {R"(["${inputs.a}", "${inputs.b}"])",
       "Input resolution failed for '${inputs.a}': Input key 'a' not found in run inputs"},
      {R"({"b": "${inputs.b}", "a": "${inputs.a}"})",
       "Input resolution failed for '${inputs.a}': Input key 'a' not found in run inputs"},
      {R"({"ok": "${inputs.k}", "z": [[{"q": "pre ${inputs.deep} post"}]]})",
       "Input resolution failed for '${inputs.deep}': Input key 'deep' not found in run inputs"},
  };
  for (const auto& c : cases) {
    auto r = resolve_value(parse_json(c.config).value(), run);
    ASSERT_FALSE(r.ok()) << c.config;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InputResolution);
    EXPECT_EQ(r.error().to_string(), c.display) << c.config;
  }

  // Inputs that are not an object have no members.
  run.inputs = Json::array({"k"});
  // The expression is given without "${" and "}", yet the error quotes it wrapped; array inputs
  // fail as a missing key does.
  auto r = resolve_expression("inputs.k", run);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Input resolution failed for '${inputs.k}': Input key 'k' not found in run inputs");
}

// With four parts the key keeps its dots ("x.y.z"); an empty text gives one empty part, and empty
// parts between or after dots are kept.
TEST(Resolver, ExpressionSplitting) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_expression("nodes.a.outputs.x.y.z"), (V{"nodes", "a", "outputs", "x.y.z"}));
  EXPECT_EQ(split_expression("inputs"), (V{"inputs"}));
  EXPECT_EQ(split_expression(""), (V{""}));
  EXPECT_EQ(split_expression("a..b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_expression("a.b.", 4), (V{"a", "b", ""}));
}

TEST(Resolver, ReferencesSpanLinesAndLongTexts) {
  // The class [^}] takes a newline, so "${x\ny}" matches; "${q${r}" runs from the first "${" to
  // the first "}", giving "q${r"; "${}" matches nothing. That match starts at byte 9 and its "}"
  // is byte 15, so end, one past it, is 16.
  auto m = find_references("a ${x\ny} ${q${r} ${}");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].expression, "x\ny");
  EXPECT_EQ(m[1].expression, "q${r");
  EXPECT_EQ(m[1].begin, 9u);
  EXPECT_EQ(m[1].end, 16u);

  // A megabyte-long expression and ten thousand references: no stack growth, one pass each.
  GraphRun run = fixture_run();
  // One part of a million 'a's fits neither expression form, so resolution fails rather than
  // succeeds.
  std::string long_expr = "${" + std::string(1 << 20, 'a') + "}";
  auto r = resolve_value(Json(long_expr), run);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InputResolution);
  std::string many;
  // Each "${inputs.n}," becomes "3,", two bytes, so 10000 of them give 20000.
  for (int i = 0; i < 10000; ++i) many += "${inputs.n},";
  auto ok = resolve_value(Json(many), run);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get<std::string>().size(), 20000u);
}

// Eight threads resolve one text against the same run, 200 times each; only a result equal to
// "Fe-3" counts, so all 1600 calls must succeed.
TEST(Resolver, SharedPatternAcrossThreads) {
  GraphRun run = fixture_run();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = resolve_value(Json("${nodes.gen.outputs.el}-${inputs.n}"), run);
        if (r.ok() && *r == Json("Fe-3")) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 1600);
}

// With a bound, resolution measures the value it builds as json_extent would, each referenced
// value where the run keeps it, and stops at the first one that would pass the bound, before it
// is copied (a text, built piece by piece, stops with the piece that passes it).
TEST(Resolver, BoundedResolutionMeasuresAsItGoes) {
  // The default bound's limits are SIZE_MAX, so nothing is refused: the result must match
  // unbounded resolution and the running measure must equal json_extent of the finished value; "7"
  // has no reference at all.
  GraphRun run = fixture_run();
  NodeTemplate node;
  node.id = "n";
  for (const char* config : {R"({"a":"${nodes.gen.outputs.structure}","b":[1,"x-${inputs.k}",{}],"c":"${inputs.n}"})",
                             R"("${nodes.gen.outputs.structure}")", R"("s=${nodes.gen.outputs.energy} eV ${nodes.gen.outputs.flag}")",
                             R"([[["${nodes.gen.outputs.x}"]],"${nodes.gen.outputs.el}${inputs.k}"])", "7"}) {
    SCOPED_TRACE(config);
    node.config = parse_json(config).value();
    ResolutionBound bound;
    auto r = resolve_inputs(run, node, &bound);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value(), resolve_value(node.config, run).value());
    EXPECT_EQ(bound.measured.bytes, json_extent(r.value()).bytes);
    EXPECT_EQ(bound.measured.depth, json_extent(r.value()).depth);
    EXPECT_FALSE(bound.measured.passed);
  }

  // A value that doubles: a large output referred to twice, whole or inside a text, passes a
  // bound that holds it once. Resolution stops at the second reference.
  NodeRun big = NodeRun::fresh("big");
  big.status = NodeStatus::Succeeded;
  big.outputs = Json{{"v", std::string(1 << 20, 'x')}};
  run.node_runs.push_back(big);
  for (const char* config : {R"({"a":"${nodes.big.outputs.v}","b":"${nodes.big.outputs.v}"})",
                             R"(["${nodes.big.outputs.v}${nodes.big.outputs.v}"])"}) {
    SCOPED_TRACE(config);
    node.config = parse_json(config).value();
    // The limit is 1.5 MiB, 1,572,864 bytes: the first 1,048,576-byte copy fits, the second would
    // take the total past 2,097,152, so resolution stops there; at 3 MiB both fit.
    ResolutionBound bound{(3u << 20) / 2, SIZE_MAX, {}};
    auto r = resolve_inputs(run, node, &bound);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(bound.measured.passed);
    EXPECT_GT(bound.measured.bytes, bound.max_bytes);
    // The measure counts the refused second copy, which is how it passes the limit, with under
    // 1024 bytes for everything else.
    EXPECT_LT(bound.measured.bytes, (size_t(2) << 20) + 1024);
    ResolutionBound enough{size_t(3) << 20, SIZE_MAX, {}};
    EXPECT_TRUE(resolve_inputs(run, node, &enough).ok());
    EXPECT_FALSE(enough.measured.passed);
  }

  // Nesting: the configuration's own and the referenced value's add up.
  node.config = parse_json(R"({"a":[{"s":"${nodes.gen.outputs.structure}"}]})").value();
  ResolutionBound deep{SIZE_MAX, 4, {}};
  EXPECT_FALSE(resolve_inputs(run, node, &deep).ok());
  EXPECT_TRUE(deep.measured.passed);
  ResolutionBound deep_enough{SIZE_MAX, 5, {}};
  EXPECT_TRUE(resolve_inputs(run, node, &deep_enough).ok());
  EXPECT_EQ(deep_enough.measured.depth, 5u);

  // Resolution errors are what they are without a bound.
  node.config = Json("${inputs.missing}");
  // A failed lookup gives the plain resolution error, and passed stays false because no limit was
  // reached.
  ResolutionBound some;
  auto missing = resolve_inputs(run, node, &some);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Input resolution failed for '${inputs.missing}': Input key 'missing' not found in run inputs");
  EXPECT_FALSE(some.measured.passed);
}

}  // namespace
}  // namespace vemro
