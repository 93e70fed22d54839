// Our project database and ASE's database library share the structure tables: each side must
// read and write the other's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/mod.hpp"
#include "db/workflow.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

// The structure tables of a file: every column and every row, as Python sees them.
constexpr const char* kSnapshot = R"(
import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1])
out = {}
for t in ['systems', 'species', 'keys', 'text_key_values', 'number_key_values', 'information']:
    out[t] = {'cols': [list(r) for r in c.execute('PRAGMA table_info(%s)' % t)],
              'rows': [repr(r) for r in c.execute('SELECT * FROM %s' % t)]}
print(json.dumps(out, sort_keys=True))
)";

TEST(DbAseSchema, AseReadsAndWritesADatabaseWeCreated) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  DbState state;
  ASSERT_TRUE(db_new(state, dir.file("ours")).ok());
  auto r = dbtest::run_python(R"(
import sys
from ase import Atoms
from ase.db import connect
db = connect(sys.argv[1])
assert db.count() == 0
i = db.write(Atoms('H2O', positions=[[0, 0, 0], [0, 0, 1], [0, 1, 0]]), workflow_id='w1', label='water')
row = db.get(id=i)
print(row.formula, row.workflow_id, db.count())
)",
                              {dir.file("ours.db")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "H2O w1 1\n");
  // Our next connection on the same file keeps ASE's row.
  auto c = get_conn(state).value();
  EXPECT_EQ(c.query_row<int64_t>("SELECT COUNT(*) FROM systems", [](sqlite::Statement& s) { return s.get<int64_t>(0); })
                .value(),
            1);
}

TEST(DbAseSchema, OurSchemaOverAnAseFileChangesNothingOfAse) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  std::string f = dir.file("ase.db");
  auto made = dbtest::run_python(R"(
import sys
from ase import Atoms
from ase.db import connect
db = connect(sys.argv[1])
db.write(Atoms('Cu2', positions=[[0, 0, 0], [1.8, 0, 0]], cell=[3.6, 3.6, 3.6], pbc=True), tag='fcc', n=3)
)",
                                 {f});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto before = dbtest::run_python(kSnapshot, {f});
  ASSERT_EQ(before.exit_code, 0) << before.err;

  DbState state;
  auto opened = db_open(state, f);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(get_conn(state).ok());

  auto after = dbtest::run_python(kSnapshot, {f});
  EXPECT_EQ(after.out, before.out);
  EXPECT_NE(after.out.find(R"x("rows": ["('version', '9')"])x"), std::string::npos) << after.out;
  auto again = dbtest::run_python(R"(
import sys
from ase.db import connect
db = connect(sys.argv[1])
print(db.get(tag='fcc').formula, db.count())
)",
                                  {f});
  EXPECT_EQ(again.out, "Cu2 1\n") << again.err;
}

// The run status of a file that ASE wrote (rollback journal) only reads it: the file keeps its
// journal mode and every byte, and no log appears beside it.
TEST(DbAseSchema, RunStatusLeavesAnAseFileAsItIs) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  std::string f = dir.file("ase.db");
  const char* mode = R"(
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute('PRAGMA journal_mode').fetchone()[0])
)";
  auto made = dbtest::run_python(R"(
import sys
from ase import Atoms
from ase.db import connect
connect(sys.argv[1]).write(Atoms('Cu2', positions=[[0, 0, 0], [1.8, 0, 0]]), workflow_id='wf')
)",
                                 {f});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(dbtest::run_python(mode, {f}).out, "delete\n");
  const std::string bytes = dbtest::read_file(f);

  DbState state;
  state.current_path.lock().value().get() = f;
  auto status = db_get_run_status(state, "wf");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("workflow status: no such table: workflows", 0), 0u) << status.error();

  EXPECT_TRUE(dbtest::read_file(f) == bytes) << "the file changed";
  EXPECT_EQ(dbtest::run_python(mode, {f}).out, "delete\n");
  EXPECT_FALSE(std::filesystem::exists(f + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(f + "-shm"));
}

}  // namespace
}  // namespace vemro::db
