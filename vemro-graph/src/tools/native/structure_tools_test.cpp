/*
 * Tests for the five native structure tools, each run directly with a shared context whose node is
 * 'node' and whose bound is 128 MB. with_parent supplies the structure as one parent's "structure"
 * output, so each test controls only the tool's parameters. The tests pin each tool's output keys,
 * labels and logs, how parameters of the wrong kind or range fall back to defaults, and the error
 * codes, messages and details. Plans are checked against the built outputs: the estimate is at
 * least what json_extent and the written text measure, a bound equal to it succeeds, and one byte
 * less fails with VALUE_TOO_LARGE before anything is built.
 */
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <cmath>

#include "core/json_escape.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/test_structures.hpp"
#include "tools/native/tool_support.hpp"
#include "tools/native/tool_test_support.hpp"

namespace vemro {
namespace {

using test::cubic_json;
using test::perovskite_json;

const ToolExecutionContext& kCtx = test::kToolCtx;
using test::ok;
// The NO_STRUCTURE message for inputs with no parent structure and no params.structure_json.
const std::string kNoStructure = "No structure found in inputs (checked __parent_outputs and params.structure_json)";

// Makes one parent named "parent" whose outputs hold the structure under "structure". params
// defaults to an empty object.
Json with_parent(const Json& structure, Json params = Json::object()) {
  return Json{{"params", std::move(params)}, {"__parent_outputs", {{"parent", {{"structure", structure}}}}}};
}

// Checks that the call failed with the given code, in the Validation category, and not retryable.
// It returns the error for further checks, or a default error when the call unexpectedly
// succeeded.
StructuredError fails(ToolOutcome r, const std::string& code) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return {};
  StructuredError e = std::move(r).error();
  EXPECT_EQ(e.code, code) << e.message;
  EXPECT_EQ(e.category, ErrorCategory::Validation);
  EXPECT_FALSE(e.retryable);
  return e;
}

// The expected key lists are in ascending order, so comparing them also checks the order in which
// the outputs iterate.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (const auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

PymatgenStructure structure_of(const Json& v) {
  auto r = PymatgenStructure::from_value(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : PymatgenStructure{};
}

// Each site's element as element_at gives it: the first species, or "" for a site without species.
std::vector<std::string> elements(const PymatgenStructure& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.sites.size(); ++i) out.push_back(s.element_at(i));
  return out;
}

// A six-site cubic cell of side 4: two Ti and then four O, so Ti is the default doping host while
// O is the most frequent element.
Json ti2o4() {
  return cubic_json(4, {{"Ti", {0, 0, 0}}, {"Ti", {0.5, 0.5, 0.5}}, {"O", {0.3, 0.3, 0}},
                        {"O", {0.7, 0.7, 0}}, {"O", {0.8, 0.2, 0.5}}, {"O", {0.2, 0.8, 0.5}}});
}

// ---------------------------------------------------------------- registration and contract

TEST(NativeTools, RegisteredUnderTheirNamesAndRunOnlyWhenAwaited) {
  ToolRegistry registry;
  register_native_tools(registry);
  for (const char* name : {"structure_input", "supercell_gen", "defect_gen", "doping_gen", "strain_deform"}) {
    auto tool = registry.get(name);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
  }
  asio::io_context io;
  auto tool = registry.get("structure_input");
  {
    // Creating the awaitable without awaiting it must run nothing and leave nothing pending.
    auto dropped = tool->execute(kCtx, Json::object());  // never awaited: nothing happens
  }
  std::optional<ToolOutcome> out;
  const Json inputs = {{"params", {{"structure_json", 5}}}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { out.emplace(co_await tool->execute(kCtx, inputs)); },
      asio::detached);
  // co_spawn only queues the coroutine, so no outcome exists until io.run() drives it.
  EXPECT_FALSE(out.has_value());
  io.run();
  ASSERT_TRUE(out.has_value());
  ToolOutcome& r = *out;
  ASSERT_TRUE(r.ok());
  // The value 5 is passed through as given, although it is not a structure.
  EXPECT_TRUE(json_equal(r->outputs, Json{{"structure_json", 5}}));
  EXPECT_EQ(r->logs, std::vector<std::string>{"Structure input passthrough"});
  EXPECT_TRUE(r->artifacts.empty());
  EXPECT_TRUE(r->metadata.empty());
}

TEST(NativeTools, EmptyOrNonObjectInputsUseDefaultsAndFindNoStructure) {
  // Non-object inputs, and params that are not an object, act as empty. structure_input yields
  // null, and every other tool fails with NO_STRUCTURE and empty details.
  for (const Json& inputs : {Json::object(), Json::array(), Json("x"), Json{{"params", 5}}}) {
    EXPECT_TRUE(json_equal(ok(run_structure_input(kCtx, inputs)).outputs, Json{{"structure_json", nullptr}}));
    for (auto fn : {run_supercell_gen, run_defect_gen, run_doping_gen, run_strain_deform}) {
      StructuredError e = fails(fn(kCtx, inputs), "NO_STRUCTURE");
      EXPECT_EQ(e.message, kNoStructure);
      EXPECT_TRUE(json_equal(e.details, Json::object()));
    }
  }
}

// ---------------------------------------------------------------- structure_input

TEST(StructureInput, PassesTheParameterThroughUnchecked) {
  // Unreadable text and null are passed on unchanged as well, since this tool checks nothing.
  for (const Json& v : {Json(3), Json("{not json"), perovskite_json(), Json(nullptr)}) {
    auto r = ok(run_structure_input(kCtx, {{"params", {{"structure_json", v}}}}));
    EXPECT_TRUE(json_equal(r.outputs, Json{{"structure_json", v}}));
  }
}

// ---------------------------------------------------------------- supercell_gen

TEST(SupercellGen, FactorsFromParameters) {
  struct Case {
    Json params;
    uint64_t na, nb, nc;
  };
  // A text is split on commas and Unicode white space. Pieces that are whole numbers (at most one
  // leading '+', within 64 bits) are kept, and the first three are used, with 0 becoming 1. Fewer
  // than three numbers drop the whole text, and na, nb, nc from params or the defaults 2, 2, 1
  // apply. In an array, an entry that is not a non-negative integer counts as 1. An na that is not
  // a non-negative integer keeps its default.
  const Case cases[] = {
      {Json::object(), 2, 2, 1},
      {{{"scaling", "3 3 1"}}, 3, 3, 1},
      {{{"scaling", "3,3,1"}}, 3, 3, 1},
      {{{"scaling", "3, 3, 1"}}, 3, 3, 1},
      {{{"scaling", "+3 3 1"}}, 3, 3, 1},
      {{{"scaling", "3 3 1 7"}}, 3, 3, 1},
      {{{"scaling", "0 0 2"}}, 1, 1, 2},
      {{{"scaling", "\u00a02\u20033\t\n1\u3000"}}, 2, 3, 1},  // Unicode white space
      {{{"scaling", " 2 ,\u00a03 , 1 "}}, 2, 3, 1},
      {{{"scaling", "a 2 -1 3 b 1"}}, 2, 3, 1},              // pieces that are not whole numbers drop out
      {{{"scaling", "3 3"}, {"na", 1}, {"nb", 3}, {"nc", 2}}, 1, 3, 2},
      {{{"scaling", "3x3x1"}}, 2, 2, 1},
      {{{"scaling", ""}}, 2, 2, 1},
      {{{"scaling", "2.0 2 2"}}, 2, 2, 1},
      {{{"scaling", "++3 3 3"}}, 2, 2, 1},
      {{{"scaling", "99999999999999999999 1 1"}}, 2, 2, 1},  // beyond 64 bits: not a number
      {{{"scaling", {2, 0, 3}}}, 2, 1, 3},
      {{{"scaling", {2.0, 2, 2}}}, 1, 2, 2},
      {{{"scaling", {2, -1, "3", 4}}}, 2, 1, 1},
      {{{"scaling", {2, 2}}, {"nc", 3}}, 2, 2, 3},
      {{{"scaling", 5}}, 2, 2, 1},
      {{{"na", 0}}, 1, 2, 1},
      {{{"na", -2}}, 2, 2, 1},
      {{{"na", 2.5}}, 2, 2, 1},
      {{{"na", "3"}}, 2, 2, 1},
      {{{"na", 1}, {"nb", 1}, {"nc", 3}}, 1, 1, 3},
  };
  const Json parent = cubic_json(2, {{"Na", {0, 0, 0}}});
  for (const auto& c : cases) {
    auto r = ok(run_supercell_gen(kCtx, with_parent(parent, c.params)));
    std::string label = "Supercell " + std::to_string(c.na) + "\u00d7" + std::to_string(c.nb) + "\u00d7" +
                        std::to_string(c.nc);
    EXPECT_EQ(r.outputs["label"], label) << c.params.dump();
    // The parent has one site, so supercell_atoms equals na*nb*nc.
    EXPECT_TRUE(json_equal(r.outputs["supercell_atoms"], Json(c.na * c.nb * c.nc))) << c.params.dump();
    auto s = structure_of(r.outputs["structure"]);
    // The cube of side 2 scaled along each axis by its own factor.
    EXPECT_EQ(s.lattice.matrix, (Mat3{{{2.0 * c.na, 0, 0}, {0, 2.0 * c.nb, 0}, {0, 0, 2.0 * c.nc}}}));
  }
}

TEST(SupercellGen, OutputsAndLog) {
  const Json parent = cubic_json(4, {{"Ti", {0, 0, 0}}, {"O", {0.5, 0, 0}}, {"O", {0, 0.5, 0}}, {"O", {0, 0, 0.5}}});
  auto r = ok(run_supercell_gen(kCtx, with_parent(parent)));
  EXPECT_EQ(keys(r.outputs),
            (std::vector<std::string>{"label", "original_atoms", "structure", "structure_json", "supercell_atoms"}));
  EXPECT_EQ(r.outputs["label"], "Supercell 2\u00d72\u00d71");
  EXPECT_TRUE(json_equal(r.outputs["original_atoms"], Json(4u)));
  EXPECT_TRUE(json_equal(r.outputs["supercell_atoms"], Json(16u)));
  EXPECT_EQ(r.logs, std::vector<std::string>{"Supercell 2\u00d72\u00d71: 4 \u2192 16 atoms"});
  ASSERT_TRUE(r.outputs["structure_json"].is_string());
  // structure_json is the compact text of the structure object in the same outputs.
  EXPECT_EQ(r.outputs["structure_json"].get<std::string>(), to_json_text(r.outputs["structure"]));
  EXPECT_EQ(r.outputs["structure"]["sites"].size(), 16u);
  // The structure also comes from params and from a parent's structure_json text.
  auto from_params = ok(run_supercell_gen(kCtx, {{"params", {{"structure_json", parent.dump()}}}}));
  EXPECT_EQ(from_params.outputs["structure_json"], r.outputs["structure_json"]);
}

// Outputs are sized before they are built: a supercell whose outputs would pass the node's bound
// fails at once with the bound's error, and the bound is what decides, not a count of sites.
TEST(SupercellGen, OutputsPastTheBoundFailBeforeTheyAreBuilt) {
  const Json parent = cubic_json(2, {{"A", {0, 0, 0}}, {"B", {0.5, 0.5, 0.5}}});
  const std::string bound = "more than 128 MB of memory, the bound on one node's values (VEMRO_NODE_VALUE_LIMIT_MB)";
  struct Case {
    Json scaling;
    std::string message;
    Json sites_each;  // null: beyond 64 bits
  } cases[] = {
      {"1000 1000 1", "The outputs of node 'node' would hold a structure of 2000000 sites and take " + bound,
       2000000u},
      {Json::array({500000, 1, 1}), "The outputs of node 'node' would hold a structure of 1000000 sites and take " + bound,
       1000000u},
      {Json::array({1ull << 40, 1ull << 40, 2}),
       "The outputs of node 'node' would hold a structure of more than 18446744073709551615 sites and take " + bound,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    auto e = fails(run_supercell_gen(kCtx, with_parent(parent, {{"scaling", c.scaling}})), "VALUE_TOO_LARGE");
    EXPECT_EQ(e.message, c.message);
    EXPECT_TRUE(json_equal(e.details["sites_each"], c.sites_each)) << e.details.dump();
    EXPECT_TRUE(json_equal(e.details["bound_bytes"], Json(size_t(128'000'000))));
    EXPECT_TRUE(json_equal(e.details["original_atoms"], Json(2u)));
  }
  // A missing structure is reported first.
  fails(run_supercell_gen(kCtx, {{"params", {{"scaling", "100000 100000 100000"}}}}), "NO_STRUCTURE");

  // The estimate holds what the built outputs take: at a bound just above it the supercell is made
  // and measures no more; one byte below the estimate it is refused.
  auto small = ok(run_supercell_gen(kCtx, with_parent(parent, {{"scaling", "3 2 2"}})));
  ToolExecutionContext tight = kCtx;
  // A 1000-byte bound refuses the 3 x 2 x 2 supercell, and the refusal reports the estimate used
  // below.
  auto refused = run_supercell_gen(ToolExecutionContext{"run", "node", "", 1, 1000}, with_parent(parent, {{"scaling", "3 2 2"}}));
  ASSERT_FALSE(refused.ok());
  const size_t estimate = refused.error().details["estimated_bytes"].get<size_t>();
  EXPECT_GE(estimate, json_extent(small.outputs).bytes);
  // The estimate may exceed the built outputs by at most half.
  EXPECT_LE(estimate, json_extent(small.outputs).bytes * 3 / 2);
  tight.max_value_bytes = estimate;
  EXPECT_TRUE(run_supercell_gen(tight, with_parent(parent, {{"scaling", "3 2 2"}})).ok());
  tight.max_value_bytes = estimate - 1;
  fails(run_supercell_gen(tight, with_parent(parent, {{"scaling", "3 2 2"}})), "VALUE_TOO_LARGE");
}

// A structure given as text is read within the bound, measured as what it becomes: a short text
// of many small members fails the node instead of being built.
TEST(SupercellGen, AStructureTextIsReadWithinTheBound) {
  // One site whose properties hold 100,000 empty maps: 300 kB of text, 8 MB once read.
  std::string text = R"({"lattice":{"matrix":[[2,0,0],[0,2,0],[0,0,2]]},"sites":[{"species":[{"element":"A"}],)"
                     R"("abc":[0,0,0],"properties":[)";
  // 100,000 empty objects separated by commas make the 300 kB text.
  for (int i = 0; i < 100000; ++i) text += i ? ",{}" : "{}";
  text += "]}]}";
  // The fifth field is the bound on values, here 2,000,000 bytes, and the node is named 'sc'.
  ToolExecutionContext ctx{"run", "sc", "", 1, 2'000'000};
  for (const Json& inputs : {Json{{"params", {{"structure_json", text}}}},
                             Json{{"__parent_outputs", {{"p", {{"structure_json", text}}}}}}}) {
    // Both the params text and a parent's structure_json text are read within the bound, and the
    // message names the read rather than the outputs.
    auto e = fails(run_supercell_gen(ctx, inputs), "VALUE_TOO_LARGE");
    EXPECT_EQ(e.message, "The structure that node 'sc' reads would take more than 2 MB of memory, the bound on one "
                         "node's values (VEMRO_NODE_VALUE_LIMIT_MB)");
  }
  // Within the bound it is read.
  ctx.max_value_bytes = 128'000'000;
  // With 128 MB the text reads, and the default 2 x 2 x 1 supercell of its one site fits too.
  EXPECT_TRUE(run_supercell_gen(ctx, {{"params", {{"structure_json", text}}}}).ok());
}

TEST(SupercellGen, UnreadableParentStructureIsNoStructure) {
  // A parent text that cannot be parsed keeps the NO_STRUCTURE code but carries the parser's
  // message.
  auto e = fails(run_supercell_gen(kCtx, {{"__parent_outputs", {{"p", {{"structure_json", "{"}}}}}}), "NO_STRUCTURE");
  EXPECT_EQ(e.message, "Failed to parse structure JSON: EOF while parsing an object at line 1 column 1");
}

// ---------------------------------------------------------------- defect_gen

TEST(DefectGen, SingleStructureOutputs) {
  // The defaults make one vacancy at site 0. With exactly one structure, the outputs also hold
  // label, structure and structure_json.
  auto r = ok(run_defect_gen(kCtx, with_parent(ti2o4())));
  EXPECT_EQ(keys(r.outputs),
            (std::vector<std::string>{"count", "label", "labels", "structure", "structure_json", "structures"}));
  EXPECT_TRUE(json_equal(r.outputs["count"], Json(1u)));
  EXPECT_EQ(r.outputs["label"], "Vacancy: Ti site 0");
  EXPECT_EQ(r.outputs["labels"], Json::array({"Vacancy: Ti site 0"}));
  EXPECT_EQ(r.logs, std::vector<std::string>{"Vacancy: Ti site 0"});
  EXPECT_TRUE(json_equal(r.outputs["structures"], Json::array({r.outputs["structure"]})));
  EXPECT_EQ(r.outputs["structure_json"].get<std::string>(), to_json_text(r.outputs["structure"]));
  EXPECT_EQ(elements(structure_of(r.outputs["structure"])), (std::vector<std::string>{"Ti", "O", "O", "O", "O"}));
}

TEST(DefectGen, Cases) {
  struct Case {
    const char* name;
    Json params;
    std::vector<std::string> labels;
    std::vector<std::vector<std::string>> elements;  // per structure
  };
  // site_index -1 removes the first site of each distinct element, in order of first appearance.
  // An index beyond 64 bits or a float counts as 0. For substitution and interstitial a negative
  // index acts on site 0. The interstitial element defaults to the site's own, and an empty
  // substitute counts as absent. A supercell of other than three numbers, or one given as an
  // array, is ignored.
  const Case cases[] = {
      {"one vacancy per element",
       {{"site_index", -1}},
       {"Vacancy: Sr site 0", "Vacancy: Ti site 1", "Vacancy: O site 2"},
       {{"Ti", "O", "O", "O"}, {"Sr", "O", "O", "O"}, {"Sr", "Ti", "O", "O"}}},
      {"vacancy at an index", {{"site_index", 3}}, {"Vacancy: O site 3"}, {{"Sr", "Ti", "O", "O"}}},
      {"site index beyond 64 bits counts as 0", {{"site_index", 18446744073709551615ull}}, {"Vacancy: Sr site 0"},
       {{"Ti", "O", "O", "O"}}},
      {"float site index counts as 0", {{"site_index", 2.0}}, {"Vacancy: Sr site 0"}, {{"Ti", "O", "O", "O"}}},
      {"substitution", {{"defect_type", "substitution"}, {"site_index", 1}, {"substitute_element", "Zr"}},
       {"Substitution: Ti\u2192Zr at site 1"}, {{"Sr", "Zr", "O", "O", "O"}}},
      {"substitution at a negative index acts on site 0",
       {{"defect_type", "substitution"}, {"site_index", -5}, {"substitute_element", "Ba"}},
       {"Substitution: Sr\u2192Ba at site 0"}, {{"Ba", "Ti", "O", "O", "O"}}},
      {"interstitial of the site's element", {{"defect_type", "interstitial"}, {"site_index", -5}},
       {"Interstitial: Sr near site 0"}, {{"Sr", "Ti", "O", "O", "O", "Sr"}}},
      {"interstitial of another element", {{"defect_type", "interstitial"}, {"site_index", 2}, {"substitute_element", "Li"}},
       {"Interstitial: Li near site 2"}, {{"Sr", "Ti", "O", "O", "O", "Li"}}},
      {"empty substitute counts as absent", {{"defect_type", "interstitial"}, {"substitute_element", ""}},
       {"Interstitial: Sr near site 0"}, {{"Sr", "Ti", "O", "O", "O", "Sr"}}},
      {"supercell 1 1 1 leaves the structure", {{"supercell", "1 1 1"}, {"site_index", 4}}, {"Vacancy: O site 4"},
       {{"Sr", "Ti", "O", "O"}}},
      {"supercell of two numbers is ignored", {{"supercell", "2 2"}, {"site_index", 4}}, {"Vacancy: O site 4"},
       {{"Sr", "Ti", "O", "O"}}},
      {"supercell given as an array is ignored", {{"supercell", {2, 2, 2}}, {"site_index", 4}}, {"Vacancy: O site 4"},
       {{"Sr", "Ti", "O", "O"}}},
  };
  for (const auto& c : cases) {
    auto r = ok(run_defect_gen(kCtx, with_parent(perovskite_json(), c.params)));
    EXPECT_EQ(r.outputs["labels"], Json(c.labels)) << c.name;
    EXPECT_EQ(r.logs, c.labels) << c.name;
    EXPECT_TRUE(json_equal(r.outputs["count"], Json(static_cast<uint64_t>(c.labels.size())))) << c.name;
    // The single-structure keys appear only when exactly one structure is made.
    EXPECT_EQ(r.outputs.contains("structure"), c.labels.size() == 1) << c.name;
    ASSERT_EQ(r.outputs["structures"].size(), c.elements.size()) << c.name;
    for (size_t i = 0; i < c.elements.size(); ++i)
      EXPECT_EQ(elements(structure_of(r.outputs["structures"][i])), c.elements[i]) << c.name;
  }
}

TEST(DefectGen, MultiStructureOutputsHaveNoSingleKeys) {
  auto r = ok(run_defect_gen(kCtx, with_parent(perovskite_json(), {{"site_index", -1}})));
  EXPECT_EQ(keys(r.outputs), (std::vector<std::string>{"count", "labels", "structures"}));
  // An empty structure with site_index -1 gives zero structures and no logs.
  auto empty = ok(run_defect_gen(kCtx, with_parent(cubic_json(2, {}), {{"site_index", -1}})));
  EXPECT_TRUE(json_equal(empty.outputs, Json{{"count", 0u}, {"labels", Json::array()}, {"structures", Json::array()}}));
  EXPECT_TRUE(empty.logs.empty());
}

TEST(DefectGen, InterstitialPosition) {
  const Json parent = cubic_json(4, {{"Ti", {0.25, 0.5, 0.75}}, {"O", {-0.75, 1.5, 0}}});
  auto at0 = structure_of(ok(run_defect_gen(kCtx, with_parent(parent, {{"defect_type", "interstitial"}}))).outputs["structure"]);
  // The interstitial adds 0.5 to each coordinate and keeps the truncated remainder. (0.25, 0.5,
  // 0.75) becomes (0.75, 1.0, 1.25), which gives (0.75, 0.0, 0.25), and xyz = 4 * abc = (3, 0, 1).
  EXPECT_EQ(at0.sites.back().abc, (Vec3{0.75, 0.0, 0.25}));
  EXPECT_EQ(at0.sites.back().xyz, (Vec3{3, 0, 1}));
  EXPECT_EQ(at0.sites.back().label, "Ti");
  EXPECT_TRUE(json_equal(at0.sites.back().properties, Json::object()));
  // A truncated remainder: below -0.5 stays negative, above 1 wraps.
  auto at1 = structure_of(
      ok(run_defect_gen(kCtx, with_parent(parent, {{"defect_type", "interstitial"}, {"site_index", 1}}))).outputs["structure"]);
  // (-0.75, 1.5, 0) plus 0.5 gives (-0.25, 2.0, 0.5). The truncated remainder keeps -0.25 negative
  // and turns 2.0 into 0.0.
  EXPECT_EQ(at1.sites.back().abc, (Vec3{-0.25, 0.0, 0.5}));
}

TEST(DefectGen, SupercellExpansionBeforeDefects) {
  auto r = ok(run_defect_gen(kCtx, with_parent(perovskite_json(), {{"supercell", "2 2 2"}, {"site_index", 7}})));
  // 2 x 2 x 2 of five sites gives 40, so index 7 counts in the supercell, and 39 sites remain.
  EXPECT_EQ(r.outputs["label"], "Vacancy: O site 7");  // index in the 40-site supercell
  auto s = structure_of(r.outputs["structure"]);
  EXPECT_EQ(s.sites.size(), 39u);
  EXPECT_EQ(s.lattice.a, 2 * 3.905);
  // "1 1 1 2": a number above 1 anywhere expands, with the first three (1 x 1 x 1).
  Json parent = perovskite_json();
  parent["sites"][0]["properties"] = Json::object();
  // The expansion runs through make_supercell, so the empty properties gain orig_unit_cell_idx.
  auto one = ok(run_defect_gen(kCtx, with_parent(parent, {{"supercell", "1 1 1 2"}, {"site_index", 4}})));
  EXPECT_TRUE(json_equal(one.outputs["structure"]["sites"][0]["properties"], Json{{"orig_unit_cell_idx", 0u}}));
  // "1 1 1" does not expand, so the properties stay an empty object.
  auto plain = ok(run_defect_gen(kCtx, with_parent(parent, {{"supercell", "1 1 1"}, {"site_index", 4}})));
  EXPECT_TRUE(json_equal(plain.outputs["structure"]["sites"][0]["properties"], Json::object()));
  // "0 2 1" expands 1 x 2 x 1.
  auto zero = ok(run_defect_gen(kCtx, with_parent(parent, {{"supercell", "0\u20032 1"}, {"site_index", 0}})));
  // The zero counts as 1, giving 1 x 2 x 1 = 10 sites; the vacancy leaves 9.
  EXPECT_EQ(structure_of(zero.outputs["structure"]).sites.size(), 9u);
}

TEST(DefectGen, Errors) {
  struct Case {
    Json params;
    std::string code, message;
    Json details;
  };
  // Vacancy range errors name the range and carry n_sites and site_index, and -2 is refused rather
  // than taken as -1. Substitution checks the substitute before the index, so site 9 fails with
  // MISSING_SUBSTITUTE. Substitution and interstitial range errors have empty details. Defect
  // types are matched by case, and a long one is cut to 64 bytes plus an ellipsis and its length.
  const Case cases[] = {
      {{{"site_index", 5}}, "INVALID_SITE_INDEX", "site_index 5 out of range (0..5)", {{"n_sites", 5}, {"site_index", 5}}},
      {{{"site_index", -2}}, "INVALID_SITE_INDEX", "site_index -2 out of range (0..5)", {{"n_sites", 5}, {"site_index", -2}}},
      {{{"defect_type", "substitution"}, {"site_index", 9}}, "MISSING_SUBSTITUTE",
       "substitute_element required for substitution defect", Json::object()},
      {{{"defect_type", "substitution"}, {"substitute_element", ""}}, "MISSING_SUBSTITUTE",
       "substitute_element required for substitution defect", Json::object()},
      {{{"defect_type", "substitution"}, {"substitute_element", "Zr"}, {"site_index", 5}}, "INVALID_SITE_INDEX",
       "site_index 5 out of range", Json::object()},
      {{{"defect_type", "interstitial"}, {"site_index", 7}}, "INVALID_SITE_INDEX", "site_index 7 out of range",
       Json::object()},
      {{{"defect_type", "Vacancy"}}, "UNKNOWN_DEFECT_TYPE", "Unknown defect type: Vacancy", {{"defect_type", "Vacancy"}}},
      {{{"defect_type", ""}}, "UNKNOWN_DEFECT_TYPE", "Unknown defect type: ", {{"defect_type", ""}}},
      {{{"defect_type", std::string(1000, 'v')}}, "UNKNOWN_DEFECT_TYPE",
       "Unknown defect type: " + std::string(64, 'v') + "\u2026 (1000 bytes)",
       {{"defect_type", std::string(64, 'v') + "\u2026 (1000 bytes)"}}},
  };
  for (const auto& c : cases) {
    auto e = fails(run_defect_gen(kCtx, with_parent(perovskite_json(), c.params)), c.code);
    EXPECT_EQ(e.message, c.message) << c.params.dump();
    EXPECT_TRUE(json_equal(e.details, c.details)) << e.details.dump();
  }
  // No structure comes before every parameter check.
  fails(run_defect_gen(kCtx, {{"params", {{"defect_type", "nonsense"}}}}), "NO_STRUCTURE");
  // Outputs past the bound fail before the expansion is built, and one vacancy per element counts
  // all the structures it makes.
  struct Big {
    Json params;
    std::string held;
  } bigs[] = {
      {{{"supercell", "500000 1 1"}}, "a structure of 2500000 sites"},
      {{{"supercell", "100 100 101"}}, "a structure of 5050000 sites"},
      {{{"supercell", "30 30 30"}, {"site_index", -1}}, "3 structures of 135000 sites each"},
      {{{"supercell", "4294967296 4294967296 2"}}, "a structure of more than 18446744073709551615 sites"},
  };
  for (const auto& b : bigs) {
    auto e = fails(run_defect_gen(kCtx, with_parent(perovskite_json(), b.params)), "VALUE_TOO_LARGE");
    EXPECT_EQ(e.message, "The outputs of node 'node' would hold " + b.held +
                             " and take more than 128 MB of memory, the bound on one node's values "
                             "(VEMRO_NODE_VALUE_LIMIT_MB)");
  }
}

// ---------------------------------------------------------------- doping_gen

TEST(DopingGen, Cases) {
  struct Case {
    const char* name;
    Json structure;
    Json params;
    std::string label;
    std::vector<std::string> elements;
  };
  // H and O only: O is chosen as the more frequent (3 against 2).
  const Json oh = cubic_json(3, {{"H", {0, 0, 0}}, {"O", {0.1, 0, 0}}, {"O", {0.2, 0, 0}}, {"H", {0.3, 0, 0}},
                                 {"O", {0.4, 0, 0}}});
  // Zn and Cd tie at two sites each and O is passed over; Zn's first site (1) comes before Cd's
  // (2).
  const Json tie = cubic_json(3, {{"O", {0, 0, 0}}, {"Zn", {0.1, 0, 0}}, {"Cd", {0.2, 0, 0}}, {"Cd", {0.3, 0, 0}},
                                  {"Zn", {0.4, 0, 0}}});
  // The first count host sites are replaced in order, and the count is capped at the number of
  // hosts. A count that is not a non-negative integer is 1. A dopant that is not a string is Fe,
  // while an empty one is used as it is. An empty target means the host is chosen automatically.
  const Case cases[] = {
      {"defaults", ti2o4(), Json::object(), "Doped: 1x Ti->Fe", {"Fe", "Ti", "O", "O", "O", "O"}},
      {"count beyond the hosts", ti2o4(), {{"count", 5}}, "Doped: 2x Ti->Fe", {"Fe", "Fe", "O", "O", "O", "O"}},
      {"count 0", ti2o4(), {{"count", 0}}, "Doped: 0x Ti->Fe", {"Ti", "Ti", "O", "O", "O", "O"}},
      {"count of another kind is 1", ti2o4(), {{"count", 2.0}}, "Doped: 1x Ti->Fe", {"Fe", "Ti", "O", "O", "O", "O"}},
      {"negative count is 1", ti2o4(), {{"count", -3}}, "Doped: 1x Ti->Fe", {"Fe", "Ti", "O", "O", "O", "O"}},
      {"given target and dopant", ti2o4(), {{"target_element", "O"}, {"dopant", "N"}, {"count", 3}},
       "Doped: 3x O->N", {"Ti", "Ti", "N", "N", "N", "O"}},
      {"empty dopant used unchanged", ti2o4(), {{"dopant", ""}}, "Doped: 1x Ti->", {"", "Ti", "O", "O", "O", "O"}},
      {"dopant of another kind is Fe", ti2o4(), {{"dopant", 26}}, "Doped: 1x Ti->Fe", {"Fe", "Ti", "O", "O", "O", "O"}},
      {"empty target chooses the host", ti2o4(), {{"target_element", ""}}, "Doped: 1x Ti->Fe",
       {"Fe", "Ti", "O", "O", "O", "O"}},
      {"only excluded elements: the most frequent", oh, Json::object(), "Doped: 1x O->Fe", {"H", "Fe", "O", "H", "O"}},
      {"tie: the element whose first site comes first", tie, Json::object(), "Doped: 1x Zn->Fe",
       {"O", "Fe", "Cd", "Cd", "Zn"}},
  };
  for (const auto& c : cases) {
    auto r = ok(run_doping_gen(kCtx, with_parent(c.structure, c.params)));
    EXPECT_EQ(keys(r.outputs), (std::vector<std::string>{"note", "structure", "structure_json"})) << c.name;
    EXPECT_EQ(r.outputs["note"], c.label) << c.name;
    EXPECT_EQ(r.logs, std::vector<std::string>{c.label}) << c.name;
    EXPECT_EQ(elements(structure_of(r.outputs["structure"])), c.elements) << c.name;
    EXPECT_EQ(r.outputs["structure_json"].get<std::string>(), to_json_text(r.outputs["structure"])) << c.name;
  }
}

TEST(DopingGen, NoTargetAtoms) {
  auto e = fails(run_doping_gen(kCtx, with_parent(ti2o4(), {{"target_element", "Zr"}})), "NO_TARGET_ATOMS");
  EXPECT_EQ(e.message, "No Zr atoms found in structure for doping");
  // The details list the available elements with their counts, and the target.
  EXPECT_TRUE(json_equal(e.details, Json{{"available", {{"O", 4u}, {"Ti", 2u}}}, {"target", "Zr"}}));
  auto empty = fails(run_doping_gen(kCtx, with_parent(cubic_json(2, {}))), "NO_TARGET_ATOMS");
  // In an empty structure no host is chosen, so the target is "" and the message holds two spaces.
  EXPECT_EQ(empty.message, "No  atoms found in structure for doping");
  EXPECT_TRUE(json_equal(empty.details, Json{{"available", Json::object()}, {"target", ""}}));
}

// ---------------------------------------------------------------- strain_deform

TEST(StrainDeform, DefaultsAndSingleStructureOutputs) {
  const Json parent = cubic_json(4, {{"Ti", {0.5, 0.5, 0.5}}});
  auto r = ok(run_strain_deform(kCtx, with_parent(parent)));
  EXPECT_EQ(keys(r.outputs),
            (std::vector<std::string>{"count", "labels", "structure", "structure_json", "structures"}));
  EXPECT_EQ(r.outputs["labels"], Json::array({"uniaxial c +5.0%"}));
  EXPECT_TRUE(json_equal(r.outputs["count"], Json(1u)));
  // Unlike the other tools, structure_json here is the structure object itself, not its text.
  EXPECT_TRUE(json_equal(r.outputs["structure_json"], r.outputs["structure"]));
  EXPECT_TRUE(json_equal(r.outputs["structures"], Json::array({r.outputs["structure"]})));
  EXPECT_EQ(r.logs, std::vector<std::string>{"Applied uniaxial strain: 1 structures generated"});
  auto s = structure_of(r.outputs["structure"]);
  EXPECT_EQ(s.lattice.matrix, (Mat3{{{4, 0, 0}, {0, 4, 0}, {0, 0, 4 * 1.05}}}));
  EXPECT_EQ(s.sites[0].abc, (Vec3{0.5, 0.5, 0.5}));
  // 0.5 * (4 * 1.05) follows the order of the Cartesian computation, so equality is exact.
  EXPECT_EQ(s.sites[0].xyz, (Vec3{2, 2, 0.5 * (4 * 1.05)}));
}

TEST(StrainDeform, SeriesAndLabels) {
  struct Case {
    Json params;
    std::vector<double> strains;
    std::vector<std::string> labels;
  };
  // With n steps the strains run evenly from -|magnitude| to +|magnitude|, so for n = 5, step 1 is
  // 0.25*(2m) - m = -0.025. A single step keeps the magnitude's sign. An n_steps below 2, or not
  // an integer, gives one step. A magnitude that is not a number falls back to 0.05, and an axis
  // that is not a string falls back to "c".
  const double m = 0.05;
  const Case cases[] = {
      {{{"n_steps", 5}},
       {-m, 0.25 * (2 * m) - m, 0.0, 0.75 * (2 * m) - m, m},
       {"uniaxial c -5.0%", "uniaxial c -2.5%", "uniaxial c +0.0%", "uniaxial c +2.5%", "uniaxial c +5.0%"}},
      {{{"n_steps", 2}, {"magnitude", -0.02}}, {-0.02, 0.02}, {"uniaxial c -2.0%", "uniaxial c +2.0%"}},
      {{{"n_steps", 1}, {"magnitude", -0.02}}, {-0.02}, {"uniaxial c -2.0%"}},
      {{{"n_steps", 0}, {"magnitude", -0.02}}, {-0.02}, {"uniaxial c -2.0%"}},
      {{{"n_steps", 2.0}}, {0.05}, {"uniaxial c +5.0%"}},
      {{{"n_steps", -3}, {"magnitude", 1}}, {1.0}, {"uniaxial c +100.0%"}},
      {{{"magnitude", "0.1"}, {"axis", 5}}, {0.05}, {"uniaxial c +5.0%"}},
  };
  const Json parent = cubic_json(4, {{"Ti", {0.5, 0.5, 0.5}}});
  for (const auto& c : cases) {
    auto r = ok(run_strain_deform(kCtx, with_parent(parent, c.params)));
    EXPECT_EQ(r.outputs["labels"], Json(c.labels)) << c.params.dump();
    ASSERT_EQ(r.outputs["structures"].size(), c.strains.size());
    EXPECT_EQ(r.outputs.contains("structure"), c.strains.size() == 1);
    for (size_t i = 0; i < c.strains.size(); ++i) {
      auto s = structure_of(r.outputs["structures"][i]);
      // The strained c row is 4 * (1 + s) exactly.
      EXPECT_EQ(s.lattice.matrix[2][2], 4 * (1 + c.strains[i])) << c.params.dump() << " " << i;
      EXPECT_EQ(s.sites[0].abc, (Vec3{0.5, 0.5, 0.5}));
    }
  }
}

TEST(StrainDeform, TypesAndAxes) {
  const Json parent = test::structure_json({{4, 0, 0}, {1, 4, 0}, {0.5, 0.5, 4}}, {test::site_json("Ti", {0.1, 0.2, 0.3})});
  struct Case {
    Json params;
    Mat3 f;
    std::string label;
  };
  // Axis "a" strains F[0][0] and "b" strains F[1][1]; any other text, case included, strains c,
  // while the label keeps the text given. Biaxial strains a and b, hydrostatic all three, and
  // shear puts the magnitude in F[0][1]. Labels of these types still show the default axis c.
  const Case cases[] = {
      {{{"axis", "a"}, {"magnitude", 0.01}}, {{{1.01, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, "uniaxial a +1.0%"},
      {{{"axis", "b"}, {"magnitude", 0.01}}, {{{1, 0, 0}, {0, 1.01, 0}, {0, 0, 1}}}, "uniaxial b +1.0%"},
      {{{"axis", "A"}, {"magnitude", 0.01}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.01}}}, "uniaxial A +1.0%"},
      {{{"axis", "x"}, {"magnitude", 0.01}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.01}}}, "uniaxial x +1.0%"},
      {{{"axis", "ab"}, {"magnitude", 0.01}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.01}}}, "uniaxial ab +1.0%"},
      {{{"axis", ""}, {"magnitude", 0.01}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.01}}}, "uniaxial  +1.0%"},
      {{{"strain_type", "biaxial"}, {"magnitude", 0.01}}, {{{1.01, 0, 0}, {0, 1.01, 0}, {0, 0, 1}}}, "biaxial c +1.0%"},
      {{{"strain_type", "hydrostatic"}, {"magnitude", 0.01}}, {{{1.01, 0, 0}, {0, 1.01, 0}, {0, 0, 1.01}}},
       "hydrostatic c +1.0%"},
      {{{"strain_type", "shear"}, {"magnitude", -0.025}}, {{{1, -0.025, 0}, {0, 1, 0}, {0, 0, 1}}}, "shear c -2.5%"},
  };
  for (const auto& c : cases) {
    auto r = ok(run_strain_deform(kCtx, with_parent(parent, c.params)));
    EXPECT_EQ(r.outputs["labels"], Json::array({c.label}));
    PymatgenStructure expected = structure_of(parent);
    expected.apply_deformation(c.f);
    // The tool's output must equal apply_deformation with the same F, text for text.
    EXPECT_EQ(to_json_text(r.outputs["structure"]), expected.to_json()) << c.params.dump();
  }
  auto shear = ok(run_strain_deform(kCtx, with_parent(cubic_json(4, {}), {{"strain_type", "shear"}, {"magnitude", 0.1}})));
  EXPECT_EQ(structure_of(shear.outputs["structure"]).lattice.matrix, (Mat3{{{4, 0.4, 0}, {0, 4, 0}, {0, 0, 4}}}));
  auto hydro = ok(run_strain_deform(kCtx, with_parent(cubic_json(4, {}), {{"strain_type", "hydrostatic"}, {"magnitude", 0.01}})));
  // A cube of side 4 strained by 1% on all axes has volume 64 * 1.01^3.
  EXPECT_NEAR(hydro.outputs["structure"]["lattice"]["volume"].get<double>(), 64 * std::pow(1.01, 3), 1e-12);
}

TEST(StrainDeform, Errors) {
  const Json parent = cubic_json(4, {{"Ti", {0, 0, 0}}});
  // The strain type is matched by case.
  auto e = fails(run_strain_deform(kCtx, with_parent(parent, {{"strain_type", "Uniaxial"}})), "UNKNOWN_STRAIN_TYPE");
  EXPECT_EQ(e.message, "Unknown strain type: Uniaxial");
  EXPECT_TRUE(json_equal(e.details, Json{{"strain_type", "Uniaxial"}}));
  fails(run_strain_deform(kCtx, {{"params", {{"strain_type", "Uniaxial"}}}}), "NO_STRUCTURE");

  // 2^20 control bytes are cut to 64 bytes plus an ellipsis and the length 1048576.
  auto long_type = fails(run_strain_deform(kCtx, with_parent(parent, {{"strain_type", std::string(1 << 20, '\x01')}})),
                        "UNKNOWN_STRAIN_TYPE");
  EXPECT_EQ(long_type.message, "Unknown strain type: " + std::string(64, '\x01') + "\u2026 (1048576 bytes)");

  // The series is sized before it is made: the bound decides how many steps fit.
  auto steps = fails(run_strain_deform(kCtx, with_parent(parent, {{"n_steps", 1'000'000'000'000ull}})), "VALUE_TOO_LARGE");
  EXPECT_EQ(steps.message, "The outputs of node 'node' would hold 1000000000000 structures of 1 site each and take "
                           "more than 128 MB of memory, the bound on one node's values (VEMRO_NODE_VALUE_LIMIT_MB)");
  EXPECT_TRUE(json_equal(steps.details["n_steps"], Json(1'000'000'000'000ull)));
  EXPECT_EQ(ok(run_strain_deform(kCtx, with_parent(parent, {{"n_steps", 5000}}))).outputs["structures"].size(), 5000u);
  Json big = cubic_json(4, {});
  for (int i = 0; i < 2000; ++i) big["sites"].push_back(test::site_json("Ti", {0, 0, 0}));
  // 2000 sites at each of 1000 steps pass the bound, while 5000 steps of one site fit.
  fails(run_strain_deform(kCtx, with_parent(big, {{"n_steps", 1000}})), "VALUE_TOO_LARGE");
}

// A magnitude whose strains, labels or strained lattices are not finite numbers is refused
// instead of answered with "nan"/"inf" labels and null lattices; a large finite one is not.
TEST(StrainDeform, MagnitudesThatGiveNumbersThatAreNotFinite) {
  const Json parent = cubic_json(4, {{"Ti", {0.5, 0.5, 0.5}}});
  struct Case {
    Json params;
    const char* message;  // empty: accepted
  };
  // 1e308 over two steps overflows the span 2m. For 1e307, 100 times the strain overflows when the
  // label's percentage is formed. For hydrostatic 1e300, the strained volume overflows. 1e100 over
  // two steps stays finite, as does -100%, which flattens the lattice.
  const Case cases[] = {
      {{{"magnitude", 1e308}, {"n_steps", 2}}, "A magnitude of 1e+308 gives a strain that is not finite"},
      {{{"magnitude", -1e308}, {"n_steps", 3}}, "A magnitude of -1e+308 gives a strain that is not finite"},
      {{{"magnitude", 1e307}}, "A magnitude of 1e+307 gives a strain that is not finite"},  // 100 x s overflows
      {{{"magnitude", 1e300}, {"strain_type", "hydrostatic"}},
       "A magnitude of 1e+300 gives a strained structure (strain 1e+300) that is not finite"},  // the volume
      {{{"magnitude", 1e100}, {"n_steps", 2}}, ""},
      {{{"magnitude", 1}, {"n_steps", 2}}, ""},  // -100%: a flat lattice, but a finite strain
  };
  for (const auto& c : cases) {
    auto r = run_strain_deform(kCtx, with_parent(parent, c.params));
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << c.params.dump();
      continue;
    }
    auto e = fails(std::move(r), "INVALID_MAGNITUDE");
    EXPECT_EQ(e.message, c.message) << c.params.dump();
    // The details echo the magnitude as given.
    EXPECT_TRUE(json_equal(e.details["magnitude"], c.params["magnitude"])) << e.details.dump();
  }
}

}  // namespace
}  // namespace vemro

namespace vemro {
namespace {

// What outputs and logs take in memory and as the record writes them.
struct Taken {
  size_t memory = 0;
  size_t text = 0;
};
// memory adds json_extent of the outputs and each log line as a stored string. text adds the
// compact outputs text and each log line as a quoted and escaped JSON literal.
Taken taken(const ToolExecutionResult& r) {
  Taken t{json_extent(r.outputs).bytes, to_json_text(r.outputs).size()};
  for (const auto& line : r.logs) {
    t.memory += json_string_bytes(line.size());
    t.text += json_literal_bytes(line);
  }
  return t;
}

// Each tool's plan holds what its outputs and logs take where they are largest, texts of control
// characters (six bytes each as written) and every copy of a parameter included: at the planned
// size the call succeeds, one byte below it fails before it builds anything.
TEST(StructureTools, PlansHoldWhatTheOutputsTakeInMemoryAndAsWritten) {
  // 3000 control bytes are written as 18,000 bytes (six each), and 3000 quotes as 6000 (two each).
  const std::string controls(3000, '\x01');
  const std::string quotes(3000, '"');
  const Json parent = cubic_json(4, {{"Ti", {0, 0, 0}}, {"O", {0.5, 0.5, 0.5}}, {"O", {0.5, 0, 0}}});
  using Run = ToolOutcome (*)(const ToolExecutionContext&, const Json&);
  struct Case {
    const char* name;
    Run run;
    Json params;
  };
  const Case cases[] = {
      {"strain axis of controls", run_strain_deform, {{"axis", controls}, {"n_steps", 7}}},
      {"strain axis, one step", run_strain_deform, {{"axis", quotes}, {"magnitude", 1e100}}},
      {"substitution of controls", run_defect_gen, {{"defect_type", "substitution"}, {"substitute_element", controls}}},
      {"substitution in a supercell", run_defect_gen,
       {{"defect_type", "substitution"}, {"substitute_element", quotes}, {"supercell", "2 2 1"}}},
      {"interstitial of controls", run_defect_gen, {{"defect_type", "interstitial"}, {"substitute_element", controls}}},
      {"vacancies", run_defect_gen, {{"site_index", -1}}},
      {"doping with controls", run_doping_gen, {{"dopant", controls}, {"target_element", "O"}, {"count", 2}}},
      {"doping with quotes", run_doping_gen, {{"dopant", quotes}, {"count", 5}}},
      {"supercell", run_supercell_gen, {{"scaling", "3 2 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json inputs = with_parent(parent, c.params);
    const Taken t = taken(ok(c.run(kCtx, inputs)));
    // A bound above what reading the parent takes, below every plan.
    auto refused = c.run(ToolExecutionContext{"run", "node", "", 1, 8000}, inputs);
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(refused.error().details.contains("estimated_bytes")) << refused.error().message;
    const size_t estimate = refused.error().details["estimated_bytes"].get<size_t>();
    // The estimate must cover both the memory and the written text, and exceed the larger of them
    // by at most half.
    EXPECT_GE(estimate, t.memory);
    EXPECT_GE(estimate, t.text);
    EXPECT_LE(estimate, std::max(t.memory, t.text) * 3 / 2);
    // A bound equal to the estimate succeeds, and one byte less is refused before anything is
    // built.
    EXPECT_TRUE(c.run(ToolExecutionContext{"run", "node", "", 1, estimate}, inputs).ok());
    fails(c.run(ToolExecutionContext{"run", "node", "", 1, estimate - 1}, inputs), "VALUE_TOO_LARGE");
  }
}

// A parameter a user can type that would make outputs past the bound fails at once: a label that
// repeats a text of control characters at each step, an element copied into every structure, text
// and label, a dopant at each doped site.
TEST(StructureTools, LongParametersFailBeforeAnythingIsBuilt) {
  const Json parent = cubic_json(4, {{"Ti", {0, 0, 0}}, {"O", {0.5, 0.5, 0.5}}, {"O", {0.5, 0, 0}}});
  const std::string axis(2'000'000, '\x01');     // 12 MB as written, at each of 30 steps
  const std::string element(5'000'000, '\x01');  // 30 MB as written, 9 copies
  const std::string dopant(3'000'000, '\x01');   // 18 MB as written, 4 per doped site
  // 12 MB of label at each of 30 steps passes 128 MB.
  fails(run_strain_deform(kCtx, with_parent(parent, {{"axis", axis}, {"n_steps", 30}})), "VALUE_TOO_LARGE");
  fails(run_defect_gen(kCtx, with_parent(parent, {{"defect_type", "substitution"}, {"substitute_element", element}})),
        "VALUE_TOO_LARGE");
  fails(run_doping_gen(kCtx, with_parent(parent, {{"dopant", dopant}, {"target_element", "O"}, {"count", 2}})),
        "VALUE_TOO_LARGE");
  // The same texts of letters are within the bound.
  EXPECT_TRUE(run_strain_deform(kCtx, with_parent(parent, {{"axis", std::string(2'000'000, 'x')}, {"n_steps", 3}})).ok());
}

// A cell whose volume already passed the largest number is strained as the other tools carry it,
// with a null volume; a strain that makes a finite number infinite is still refused.
TEST(StrainDeform, ACellWhoseVolumeOverflowedIsStrainedLikeTheOtherToolsCarryIt) {
  // A side of 1e200 gives a volume of 1e600, which is already beyond the largest double.
  const Json huge = cubic_json(1e200, {{"Ti", {0.5, 0.5, 0.5}}});
  // A small strain is still accepted, and the volume stays null as before.
  auto r = ok(run_strain_deform(kCtx, with_parent(huge, {{"magnitude", 0.05}})));
  EXPECT_TRUE(r.outputs["structure"]["lattice"]["volume"].is_null()) << r.outputs["structure"]["lattice"].dump();
  // supercell_gen carries the same null volume.
  EXPECT_TRUE(ok(run_supercell_gen(kCtx, with_parent(huge, {{"scaling", "1 1 1"}}))).outputs["structure"]["lattice"]["volume"].is_null());
  // A magnitude of 1e200 makes the finite side 1e200 * (1 + 1e200) overflow, so it is refused.
  fails(run_strain_deform(kCtx, with_parent(huge, {{"magnitude", 1e200}})), "INVALID_MAGNITUDE");
}

}  // namespace
}  // namespace vemro
