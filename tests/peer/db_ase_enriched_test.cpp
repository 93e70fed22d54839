// Result rows written by ASE's database library are listed among a project's enriched results.
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/projects.hpp"
#include "db/workflow.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

// The command is expected to list only the rows that name this project's workflow and to take each
// one's numbers from the data ASE wrote.
TEST(DbAseEnriched, AseRowsWithTheRightNumbers) {
  dbtest::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  DbState state;
  // The database is made under the name "project", and the script below writes to project.db in
  // the same directory, the file this state opens.
  ASSERT_TRUE(db_new(state, dir.file("project")).ok());
  std::string p = db_create_project(state, "P", std::nullopt, std::nullopt).value().project.id;
  std::string w = db_create_workflow(state, "W", R"({"nodes":[],"edges":[]})", std::nullopt, std::nullopt)
                      .value()
                      .summary.id;
  ASSERT_TRUE(db_assign_workflow_to_project(state, w, p).ok());

  // The script prints each written row's id with the energy per atom and volume the command should
  // report. For salt that is -6.5 over its 2 atoms, -3.25, with the cell volume. For methane it is
  // -24.0 over 5 atoms, -4.8, with no volume, because the molecule has no cell. The water row
  // names another workflow and must not be listed.
  auto r = dbtest::run_python(R"(
import sys, json
from ase.build import bulk, molecule
from ase.calculators.singlepoint import SinglePointCalculator
from ase.db import connect
db = connect(sys.argv[1])
out = {}
salt = bulk('NaCl', 'rocksalt', a=5.64)
salt.calc = SinglePointCalculator(salt, energy=-6.5)
i = db.write(salt, workflow_id=sys.argv[2], step_id='s1', node_type='relax', label='rock salt')
out[i] = [-6.5 / len(salt), salt.get_volume()]
methane = molecule('CH4')
methane.calc = SinglePointCalculator(methane, energy=-24.0)
i = db.write(methane, workflow_id=sys.argv[2], step_id='s2', node_type='scf', label='gas')
out[i] = [-24.0 / 5, None]
db.write(molecule('H2O'), workflow_id='another-workflow')
print(json.dumps(out))
)",
                              {dir.file("project.db"), w});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json expected = Json::parse(r.out);

  auto results = db_get_enriched_results(state, p);
  ASSERT_TRUE(results.ok()) << results.error();
  // Only the salt and methane rows belong to workflow w.
  ASSERT_EQ(results->size(), 2u);
  std::map<std::string, std::string> formula_of_label;
  for (const auto& e : results.value()) {
    // The script's JSON keys are text, so each row id is looked up as its decimal string.
    const Json& want = expected.at(std::to_string(e.id));
    ASSERT_TRUE(e.energy_per_atom.has_value());
    EXPECT_DOUBLE_EQ(*e.energy_per_atom, want[0].get<double>());
    if (want[1].is_null())
      EXPECT_FALSE(e.volume.has_value());
    else
      EXPECT_NEAR(e.volume.value_or(0), want[1].get<double>(), 1e-9);
    EXPECT_EQ(e.workflow_id, w);
    formula_of_label[e.step_label] = e.formula;
  }
  EXPECT_EQ(formula_of_label["rock salt"], "NaCl");
  EXPECT_EQ(formula_of_label["gas"], "H4C");
}

}  // namespace
}  // namespace vemro::db
