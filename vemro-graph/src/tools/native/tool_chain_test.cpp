// The native tools chained the way a run feeds them: each node receives
// {"params": its config, "__parent_outputs": {dependency id: outputs}, "__node_type", "__config"}.
// structure_input -> supercell_gen -> (defect_gen, strain_deform) -> merge.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>

#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/test_structures.hpp"

namespace vemro {
namespace {

// One node of the chain: its id, its registered tool name, its config (sent as both "params" and
// "__config"), and the ids whose outputs it reads.
struct Node {
  std::string id, tool;
  Json config;
  std::vector<std::string> deps;
};

// Runs the nodes in the given (topological) order through the registry; returns each node's outputs.
std::map<std::string, Json> run_chain(const std::vector<Node>& nodes) {
  // Each chain gets a fresh registry filled with the native tools.
  ToolRegistry registry;
  register_native_tools(registry);
  std::map<std::string, Json> outputs;
  for (const Node& n : nodes) {
    Json parents = Json::object();
    // outputs.at throws for a dependency that has not run, so every node must be listed after its
    // dependencies.
    for (const auto& d : n.deps) parents[d] = outputs.at(d);
    Json inputs = {{"params", n.config}, {"__parent_outputs", parents}, {"__node_type", n.tool}, {"__config", n.config}};
    auto tool = registry.get(n.tool);
    EXPECT_TRUE(tool) << n.tool;
    // Any failure returns early with the later nodes missing from the map, and the test's size
    // assertion then fails.
    if (!tool) return outputs;
    std::optional<ToolOutcome> result;
    // Each call gets its own io_context. io.run() returns only when the coroutine has finished, so
    // result is settled before it is checked.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Attempt 1; the work dir is only a path here.
          ToolExecutionContext ctx{"run", n.id, "/tmp/run/" + n.id, 1};
          ToolOutcome r = co_await tool->execute(std::move(ctx), inputs);
          result.emplace(std::move(r));
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(result.has_value());
    if (!result) return outputs;
    ToolOutcome& r = *result;
    EXPECT_TRUE(r.ok()) << n.id << ": " << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return outputs;
    // Only a successful node's outputs are stored, keyed by its id for its dependents to read.
    outputs[n.id] = r->outputs;
  }
  return outputs;
}

TEST(ToolChain, StructureThroughSupercellDefectStrainAndMerge) {
  const Json cell = test::perovskite_json();
  // The 5-site perovskite cell, scaled "2 1 1", gives 10 sites. The vacancy leaves 9, and the
  // strain node makes three 10-site structures.
  auto out = run_chain({
      {"input", "structure_input", {{"structure_json", cell.dump()}}, {}},
      {"super", "supercell_gen", {{"scaling", "2 1 1"}}, {"input"}},
      {"vacancy", "defect_gen", {{"defect_type", "vacancy"}, {"site_index", 2}}, {"super"}},
      {"strain", "strain_deform", {{"n_steps", 3}, {"magnitude", 0.02}}, {"super"}},
      {"merge", "merge", {{"merge_type", "all"}}, {"strain", "vacancy"}},
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out["super"]["label"], "Supercell 2\u00d71\u00d71");
  EXPECT_TRUE(json_equal(out["super"]["supercell_atoms"], Json(10u)));
  EXPECT_EQ(out["vacancy"]["label"], "Vacancy: O site 2");
  EXPECT_EQ(out["vacancy"]["structure"]["sites"].size(), 9u);
  // n_steps 3 at magnitude 0.02 is expected to give strains of −2%, 0% and +2% along c.
  EXPECT_EQ(out["strain"]["labels"], Json::array({"uniaxial c -2.0%", "uniaxial c +0.0%", "uniaxial c +2.0%"}));
  EXPECT_EQ(out["strain"]["structures"][0]["sites"].size(), 10u);

  const Json& merged = out["merge"];
  EXPECT_TRUE(json_equal(merged["num_parents"], Json(2u)));
  EXPECT_EQ(merged["merge_type"], "all");
  // The merged entries are expected in ascending order of parent id, so "strain" precedes
  // "vacancy".
  ASSERT_EQ(merged["merged"].size(), 2u);
  EXPECT_EQ(merged["merged"][0]["step_id"], "strain");
  EXPECT_TRUE(json_equal(merged["merged"][0]["output"], out["strain"]));
  EXPECT_EQ(merged["merged"][1]["step_id"], "vacancy");
  EXPECT_TRUE(json_equal(merged["merged"][1]["output"], out["vacancy"]));
}

}  // namespace
}  // namespace vemro
