// Structure rows we write must read in ASE (library and command line); rows ASE writes must load
// through our commands; pymatgen must take the structure we rebuild.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/results.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

class DbAseStructures : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets HOME to the temporary folder before the database is made; the Python children started
    // later by this process inherit it.
    setenv("HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(db_new(state, dir.file("s")).ok());
    // The name given to db_new is "s", but the file that ASE and the command line open is "s.db"
    // in the same folder.
    file = dir.file("s.db");
  }
  // The database path is always put first, so it is sys.argv[1] and the caller's arguments start
  // at sys.argv[2]. A non-zero exit is recorded as a failure, but the result is still returned, so
  // parsing its output may fail as well.
  dbtest::ProcResult py(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), file);
    auto r = dbtest::run_python(script, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  dbtest::TempDir dir;
  DbState state;
  std::string file;
};

TEST_F(DbAseStructures, AseReadsWhatWeSave) {
  // Positions are Cartesian ("xyz"). The second lattice row (1.5, 2.598…, 0) has length 3 and lies
  // at 60° to the first. The lattice matrix is lower triangular, so the cell volume is 3.0 ×
  // 2.598… × 5.0 ≈ 38.97.
  Json structure = Json::parse(R"({"lattice":{"matrix":[[3.0,0.0,0.0],[1.5,2.598076211353316,0.0],[0.0,0.0,5.0]]},
    "sites":[{"species":[{"element":"Ga","occu":1}],"xyz":[0.0,0.0,0.0]},
             {"species":[{"element":"N","occu":1}],"xyz":[1.5,0.8660254037844386,1.9]},
             {"species":[{"element":"N","occu":1}],"xyz":[0.1,0.2,3.7]}]})");
  // The row is filed under workflow "proj-1", which the script below selects on.
  auto saved = db_save_structure(state, structure, "GaN cell", std::string("proj-1"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The row fetched by id and the only row selected by workflow_id must be the same row.
  auto r = py(R"(
import sys, json
from ase.db import connect
db = connect(sys.argv[1])
row = db.get(id=int(sys.argv[2]))
rows = list(db.select(workflow_id="proj-1"))
assert len(rows) == 1 and rows[0].id == row.id
a = row.toatoms()
print(json.dumps({"numbers": a.numbers.tolist(), "positions": a.positions.tolist(), "cell": a.cell.tolist(),
                  "pbc": a.pbc.tolist(), "label": row.label, "node_type": row.node_type, "natoms": row.natoms,
                  "formula": row.formula, "volume": row.volume}))
)",
              {std::to_string(saved->row_id)});
  Json got = Json::parse(r.out);
  // 31 and 7 are the atomic numbers of Ga and N, in site order.
  EXPECT_EQ(to_json_text(got["numbers"]), "[31,7,7]");
  EXPECT_EQ(to_json_text(got["positions"][1]), "[1.5,0.8660254037844386,1.9]");
  EXPECT_EQ(to_json_text(got["cell"][1]), "[1.5,2.598076211353316,0.0]");
  // The structure dictionary names no periodicity, yet ASE reads the row as periodic in all three
  // directions.
  EXPECT_EQ(to_json_text(got["pbc"]), "[true,true,true]");
  EXPECT_EQ(got["label"], "GaN cell");
  EXPECT_EQ(got["node_type"], "user_save");
  EXPECT_EQ(got["natoms"], 3);
  EXPECT_NEAR(got["volume"].get<double>(), 3.0 * 2.598076211353316 * 5.0, 1e-9);

  // The command-line listing reads the whole file.
  auto cli = dbtest::run_process({"/usr/bin/python3", "-m", "ase", "db", file});
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_NE(cli.out.find("GaN2"), std::string::npos) << cli.out;

  // After the relabel and the move, ASE must see the new label and the new workflow_id on the same
  // row id, and exactly one row carrying the new label.
  ASSERT_TRUE(db_update_result_label(state, saved->row_id, "relabelled").ok());
  auto moved = db_move_or_copy_result(state, saved->row_id, "proj-2");
  ASSERT_TRUE(moved.ok());
  auto after = py(R"(
import sys
from ase.db import connect
row = connect(sys.argv[1]).get(id=int(sys.argv[2]))
print(row.label, row.workflow_id, len(list(connect(sys.argv[1]).select(label="relabelled"))))
)",
                  {std::to_string(saved->row_id)});
  EXPECT_EQ(after.out, "relabelled proj-2 1\n");
}

TEST_F(DbAseStructures, AseRowsLoadAndPymatgenTakesThem) {
  // The fcc primitive cell doubled along its third vector holds 2 atoms. Atom 1 is pushed off its
  // lattice site so that positions are not trivial, and the energy is attached through a
  // single-point calculator.
  auto written = py(R"(
import sys, json
from ase.build import bulk
from ase.calculators.singlepoint import SinglePointCalculator
from ase.db import connect
db = connect(sys.argv[1])
a = bulk("Cu", "fcc", a=3.6) * (1, 1, 2)
a.positions[1] += [0.05, -0.02, 0.01]
a.calc = SinglePointCalculator(a, energy=-7.25)
i = db.write(a, workflow_id="wf", step_id="s", node_type="relax", label="copper")
print(json.dumps({"id": i, "positions": a.positions.tolist(), "cell": a.cell.tolist(),
                  "scaled": a.get_scaled_positions(wrap=False).tolist()}))
)");
  Json ase = Json::parse(written.out);
  int64_t id = ase["id"].get<int64_t>();
  auto loaded = db_get_result_structure(state, id);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Json s = Json::parse(loaded.value());
  EXPECT_EQ(s["energy"].get<double>(), -7.25);
  // Only the first two sites and the first two lattice rows are checked, each in all three
  // components.
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      // Cartesian positions and lattice rows are compared exactly. Fractional coordinates are
      // computed, so they get a 1e-12 tolerance.
      EXPECT_EQ(s["sites"][i]["xyz"][k].get<double>(), ase["positions"][i][k].get<double>());
      EXPECT_NEAR(s["sites"][i]["abc"][k].get<double>(), ase["scaled"][i][k].get<double>(), 1e-12);
      EXPECT_EQ(s["lattice"]["matrix"][i][k].get<double>(), ase["cell"][i][k].get<double>());
    }
  EXPECT_EQ(s["sites"][0]["label"], "Cu");

  auto listed = db_query_results(state, "wf").value();
  ASSERT_EQ(listed.results.size(), 1u);
  EXPECT_EQ(listed.results[0].formula, "Cu2");
  EXPECT_EQ(listed.results[0].label, "copper");

  // Expected: fcc primitive volume = 3.6³/4 = 11.664, doubled to 23.328. Lattice a = 3.6/√2 ≈
  // 2.545584.
  auto pmg = dbtest::run_python(R"(
import sys, json
from pymatgen.core import Structure
s = Structure.from_dict(json.loads(sys.argv[1]))
print(s.composition.reduced_formula, len(s), round(s.volume, 6), round(s.lattice.a, 6))
)",
                                {loaded.value()});
  ASSERT_EQ(pmg.exit_code, 0) << pmg.err;
  EXPECT_EQ(pmg.out, "Cu 2 23.328 2.545584\n");
}

}  // namespace
}  // namespace vemro::db
