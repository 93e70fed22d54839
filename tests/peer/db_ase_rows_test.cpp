// Row changes as ASE sees them: times in ASE's unit, relabel/move/copy all or nothing, and a
// delete that takes the row's entries in ASE's external tables along.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/results.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

// Two sites, Na and Cl, in a cubic 4 Å cell, given as Cartesian positions; the tests save it
// through our command as a row ASE can then read.
const char* kStructure = R"({"lattice":{"matrix":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,4.0]]},
  "sites":[{"species":[{"element":"Na"}],"xyz":[0.0,0.0,0.0]},{"species":[{"element":"Cl"}],"xyz":[2.0,2.0,2.0]}]})";

// Each test gets its own temporary directory and a fresh database named "rows", which lives in the
// file rows.db.
class DbAseRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set before db_new, so anything a command keeps under HOME lands in the temporary
    // directory.
    setenv("HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(db_new(state, dir.file("rows")).ok());
    file = dir.file("rows.db");
  }
  // The helper runs a script against the same file. It puts the file first in the script's
  // arguments and prefixes imports of connect, now and YEAR. It parses what the script prints, and
  // gives a null Json when the script fails, so a failed check still lets the test go on.
  Json py(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), file);
    auto r = dbtest::run_python("import sys, json\nfrom ase.db import connect\nfrom ase.db.core import now, YEAR\n"
                                "db = connect(sys.argv[1])\n" + script,
                                args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  void sql(const std::string& text) { ASSERT_TRUE(get_conn(state).value().exec(text).ok()) << text; }
  dbtest::TempDir dir;
  DbState state;
  std::string file;
};

// What ASE shows of every row: its label and owner, and how long ago it was made and changed.
const char* kAseAges = R"(
print(json.dumps([{"id": r.id, "label": r.get("label"), "age": (now() - r.ctime) * YEAR,
                   "changed": (now() - r.mtime) * YEAR} for r in db.select()]))
)";
// Everything ASE reads of every row that a row change could touch.
const char* kAseRows = R"(
print(json.dumps([{"id": r.id, "label": r.get("label"), "workflow_id": r.get("workflow_id"), "ctime": r.ctime,
                   "mtime": r.mtime, "formula": r.formula, "natoms": r.natoms} for r in db.select()]))
)";

TEST_F(DbAseRows, AseShowsTheAgeOfOurRows) {
  auto saved = db_save_structure(state, Json::parse(kStructure), "salt", std::string("W")).value();
  auto ase_id = py(R"(
from ase.build import bulk
print(db.write(bulk("Cu"), workflow_id="W", node_type="relax", label="copper"))
)");
  // For this ASE-written row the command inserts a copy under P, so the database ends with three
  // rows.
  auto copied = db_move_or_copy_result(state, ase_id.get<int64_t>(), "P").value();
  ASSERT_TRUE(db_update_result_label(state, saved.row_id, "renamed").ok());
  Json rows = py(kAseAges);
  ASSERT_EQ(rows.size(), 3u) << rows;
  for (const Json& r : rows) {
    // now() minus a stamp, times YEAR, gives seconds in ASE's unit. A row stamped in any other
    // unit falls outside -1 to 60. The -1 allows for small clock differences between processes.
    EXPECT_GT(r["age"].get<double>(), -1.0) << r;
    EXPECT_LT(r["age"].get<double>(), 60.0) << r;
    EXPECT_GT(r["changed"].get<double>(), -1.0) << r;
    EXPECT_LT(r["changed"].get<double>(), 60.0) << r;
  }
  EXPECT_EQ(rows[2]["id"], copied.row_id);
  // Row 0 is our saved row, so its changed time after the relabel is checked too.
  EXPECT_EQ(rows[0]["label"], "renamed");
}

// The second write of each row change fails (a trigger raises): the command reports it and the
// row is exactly as it was, in our list and in ASE's.
TEST_F(DbAseRows, AFailedSecondWriteLeavesTheRowAsItWas) {
  struct Case {
    const char* name;
    const char* trigger;  // fires on the command's second write
    const char* error;
  } cases[] = {
      {"relabel", "BEFORE UPDATE ON systems", "update: injected failure"},
      {"move", "BEFORE UPDATE ON systems", "update: injected failure"},
      {"copy", "BEFORE INSERT ON species", "insert copy: injected failure"},
  };
  // All cases share one file; the cleanup at the end of each pass leaves it empty for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind = c.name;
    int64_t id = 0;
    // Copy starts from an ASE-written row, where the command inserts a copy. The others start from
    // our own row, where it moves the row in place.
    if (kind == "copy") {
      id = py(R"(
from ase.build import bulk
print(db.write(bulk("Cu"), workflow_id="W", node_type="relax", label="orig"))
)")
               .get<int64_t>();
    } else {
      id = db_save_structure(state, Json::parse(kStructure), "orig", std::string("W")).value().row_id;
    }
    Json before = py(kAseRows);
    // The trigger is created after the snapshot, so only the command's own writes meet it.
    sql(std::string("CREATE TRIGGER fail_second ") + c.trigger +
        " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    std::string error = kind == "relabel" ? db_update_result_label(state, id, "new").error()
                                          : db_move_or_copy_result(state, id, "P").error();
    EXPECT_EQ(error, c.error);

    auto ours = db_query_results(state, "W").value().results;
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].id, id);
    EXPECT_EQ(ours[0].label, "orig");
    EXPECT_EQ(ours[0].workflow_id, "W");
    EXPECT_EQ(db_query_results(state, "P").value().results.size(), 0u);
    // The whole row as ASE reads it must be unchanged, its changed time included.
    EXPECT_EQ(py(kAseRows), before);

    // Without the failure the same command goes through, and ASE sees it.
    sql("DROP TRIGGER fail_second");
    if (kind == "relabel") {
      ASSERT_TRUE(db_update_result_label(state, id, "new").ok());
      EXPECT_EQ(py(kAseRows)[0]["label"], "new");
    } else {
      ASSERT_TRUE(db_move_or_copy_result(state, id, "P").ok());
      Json after = py(kAseRows);
      // The last row is the moved row or the new copy, both now under P.
      EXPECT_EQ(after.back()["workflow_id"], "P");
      EXPECT_EQ(after.size(), kind == "copy" ? 2u : 1u);
    }
    // The rows that refer to systems rows are deleted first, then systems, so the next case again
    // starts with a single row.
    sql("DELETE FROM text_key_values; DELETE FROM keys; DELETE FROM species; DELETE FROM systems");
  }
}

TEST_F(DbAseRows, DeleteOfARowWithAseExternalTables) {
  Json ids = py(R"(
from ase.build import bulk
a = db.write(bulk("Cu"), workflow_id="W", label="one", external_tables={"extras": {"e1": 1.0, "e2": 2.0}})
b = db.write(bulk("Al"), workflow_id="W", label="two", external_tables={"extras": {"e1": 3.0}})
print(json.dumps([a, b]))
)");
  int64_t a = ids[0].get<int64_t>(), b = ids[1].get<int64_t>();
  // Row a has extras entries in ASE's external table; deleting it must remove them too.
  ASSERT_TRUE(db_delete_result(state, a).ok());
  EXPECT_EQ(db_query_results(state, "W").value().results.size(), 1u);
  Json seen = py(R"(
import sqlite3
try:
    db.get(id=int(sys.argv[2]))
    gone = False
except KeyError:
    gone = True
other = db.get(id=int(sys.argv[3]))
left = sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM extras WHERE id = ?", (int(sys.argv[2]),)).fetchone()[0]
print(json.dumps({"gone": gone, "count": db.count(), "other": other["extras"], "left": left}))
)",
                 {std::to_string(a), std::to_string(b)});
  EXPECT_EQ(seen["gone"], true);
  EXPECT_EQ(seen["count"], 1);
  // Row b's external values stay exactly as written.
  EXPECT_EQ(to_json_text(seen["other"]), R"({"e1":3.0})");
  EXPECT_EQ(seen["left"], 0);
}

}  // namespace
}  // namespace vemro::db
