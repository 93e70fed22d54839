// A row of a million atoms written by ASE loads through our command and, saved back from the text
// it loaded as, gives a row whose numbers, positions and cell are ASE's, bit for bit, and which
// ASE reads as the atoms it wrote.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/results.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

TEST(DbAseLargeRows, AMillionAtomRowLoadsAndSavesBackExactly) {
  dbtest::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  DbState state;
  ASSERT_TRUE(db_new(state, dir.file("big")).ok());
  const std::string file = dir.file("big.db");
  auto written = dbtest::run_python(R"(
import sys
import numpy as np
from ase import Atoms
from ase.db import connect
rng = np.random.default_rng(7)
n = 1_000_000
cell = [[31.4, 0.0, 0.0], [-15.7, 27.19, 0.0], [0.3, -0.2, 40.05]]
numbers = rng.integers(1, 84, n)
positions = rng.random((n, 3)) @ np.array(cell) + rng.normal(0, 1e-3, (n, 3))
a = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)
print(connect(sys.argv[1]).write(a, label="million"))
)",
                                    {file});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  const int64_t id = std::stoll(written.out);

  auto loaded = db_get_result_structure(state, id);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->compare(0, 12, "{\"lattice\":{"), 0);
  auto saved = db_save_structure_text(state, loaded.value(), "again", std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  std::string().swap(loaded.value());

  auto same = dbtest::run_python(R"(
import sys, sqlite3
import numpy as np
from ase.db import connect
ours, theirs = int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(sys.argv[1])
cols = "numbers, positions, cell, pbc, natoms"
a = con.execute(f"SELECT {cols} FROM systems WHERE id = ?", (ours,)).fetchone()
b = con.execute(f"SELECT {cols} FROM systems WHERE id = ?", (theirs,)).fetchone()
assert a == b, [x == y for x, y in zip(a, b)]
db = connect(sys.argv[1])
x, y = db.get(id=ours).toatoms(), db.get(id=theirs).toatoms()
assert np.array_equal(x.numbers, y.numbers) and np.array_equal(x.positions, y.positions)
assert np.array_equal(x.cell.array, y.cell.array) and len(x) == 1_000_000
print("same")
)",
                                 {file, std::to_string(saved->row_id), std::to_string(id)});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "same\n");
}

}  // namespace
}  // namespace vemro::db
