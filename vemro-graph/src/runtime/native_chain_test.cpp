// A structure workflow made of native tools only, run by the executor: the executor's own input
// assembly is what hands each tool its parameters and its parents' results.
#include <gtest/gtest.h>

#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/test_structures.hpp"

namespace vemro {
namespace {

using testing::fresh_run;
using testing::graph;
using testing::Harness;
using testing::node;

TEST(NativeChain, StructureThroughSupercellDefectStrainAndMergeRunsToCompletion) {
  Harness h;
  register_native_tools(h.tools);
  // The graph splits at "super" and rejoins at "merge". The assertions below expect merge's
  // entries in the order its depends_on lists them: strain, then vacancy.
  GraphTemplate t = graph({
      node("input", "structure_input", {}, {{"structure_json", "${inputs.cell}"}}),
      node("super", "supercell_gen", {"input"}, {{"scaling", "2 1 1"}}),
      node("vacancy", "defect_gen", {"super"}, {{"defect_type", "vacancy"}, {"site_index", 2}}),
      node("strain", "strain_deform", {"super"}, {{"n_steps", 3}, {"magnitude", 0.02}}),
      node("merge", "merge", {"strain", "vacancy"}, {{"merge_type", "all"}}),
  });
  // The structure goes in as JSON text, through "${inputs.cell}", to the structure_input node.
  GraphRun run = fresh_run(t, {{"cell", test::perovskite_json().dump()}});
  auto result = h.run(run, t);
  ASSERT_TRUE(result.ok()) << result.error().to_string();

  EXPECT_EQ(run.status, GraphRunStatus::Succeeded);
  for (const auto& n : run.node_runs) {
    SCOPED_TRACE(n.node_id);
    EXPECT_EQ(n.status, NodeStatus::Succeeded);
  }
  auto outputs = [&](const char* id) -> const Json& { return *run.node_run(id)->outputs; };
  EXPECT_EQ(outputs("super")["label"], "Supercell 2\u00d71\u00d71");
  EXPECT_EQ(outputs("vacancy")["label"], "Vacancy: O site 2");
  // The count is 9 because the 2×1×1 supercell holds 10 sites and the vacancy removes one.
  EXPECT_EQ(outputs("vacancy")["structure"]["sites"].size(), 9u);
  // With three steps and magnitude 0.02, the strains are spread evenly from -2% to +2%.
  EXPECT_EQ(outputs("strain")["labels"], Json::array({"uniaxial c -2.0%", "uniaxial c +0.0%", "uniaxial c +2.0%"}));

  const Json& merged = outputs("merge");
  EXPECT_TRUE(json_equal(merged["num_parents"], Json(2u)));
  ASSERT_EQ(merged["merged"].size(), 2u);
  EXPECT_EQ(merged["merged"][0]["step_id"], "strain");
  EXPECT_TRUE(json_equal(merged["merged"][0]["output"], outputs("strain")));
  EXPECT_EQ(merged["merged"][1]["step_id"], "vacancy");
  EXPECT_TRUE(json_equal(merged["merged"][1]["output"], outputs("vacancy")));
}

}  // namespace
}  // namespace vemro
