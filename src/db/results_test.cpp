/*
 * Checks the structure-row functions of the project database against a fresh SQLite file for each
 * test: the formula, key and blob helpers, saving a structure from a parsed value or from its
 * text, reading a row back as JSON text or as a reply written in pieces, the bound on that reply,
 * symbol lookup, and the list, relabel, move or copy and delete commands. The ResultsTest fixture
 * points a DbState at a file in a temporary directory, and every db_ call and every conn() then
 * works on that one file. Rows are made either through db_save_structure or by raw inserts into
 * systems and text_key_values, which stand for rows written by another program. Most checks
 * compare exact JSON text, blob hex or SQL counts, so a change in key order, number formatting or
 * error wording shows up here.
 */
#include "db/results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "db/mod.hpp"
#include "db/util_elements.hpp"
#include "db/util_structure.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;
using sqlite::Blob;

class ResultsTest : public ::testing::Test {
 protected:
  // Sets the state's current path, under its lock, to r.db inside the temporary directory before
  // any test body runs, so connections taken from the state land on that file.
  void SetUp() override { state.current_path.lock().value().get() = dir.file("r.db"); }
  // Each call takes a new connection from the state; value() assumes the open succeeds.
  sqlite::Connection conn() { return get_conn(state).value(); }
  // Runs a one-row query and returns its first column as an integer, for the COUNT(*) checks;
  // value() assumes the query yields such a row.
  int64_t count(const std::string& sql) {
    auto c = conn();
    return c.query_row<int64_t>(sql, [](sqlite::Statement& s) { return s.get<int64_t>(0); }).value();
  }
  // Loads a row's structure under the default reply bound and parses the text; on error it records
  // a non-fatal failure with the message and returns an empty Json instead of parsing.
  Json load(int64_t id) {
    auto r = db_get_result_structure(state, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? Json::parse(r.value()) : Json();
  }
  // A row as the calculation back end might leave it.
  int64_t raw_row(const std::string& values_sql) {
    // values_sql is pasted after VALUES, so it must be one parenthesised tuple in the column order
    // numbers, positions, cell, pbc, energy, natoms; every other column takes its table default.
    auto c = conn();
    EXPECT_TRUE(c.exec("INSERT INTO systems (numbers, positions, cell, pbc, energy, natoms) VALUES " + values_sql).ok());
    // last_insert_rowid belongs to a connection, so it is read from the same c that ran the
    // insert.
    return c.last_insert_rowid();
  }
  void props(int64_t id, const std::vector<std::pair<std::string, std::string>>& kv) {
    auto c = conn();
    // Each pair becomes its own text_key_values row for id, with no check for duplicates, so a key
    // may be given twice.
    for (const auto& [k, v] : kv) ASSERT_TRUE(c.execute("INSERT INTO text_key_values VALUES (?1, ?2, ?3)", k, v, id).ok());
  }
  // dir is declared before state, so state is destroyed first and the temporary directory last.
  TempDir dir;
  DbState state;
};

// A pymatgen-style dict with `side` on the cell diagonal and three sites: one Si with both abc and
// xyz, one shared half and half by O and N, and one Si with no occupancy. The lattice's extra
// "a":99 does not survive a save (the loaded a is 4.0), and the mixed site is stored as its first
// species, which gives the formula OSi2.
Json cubic_si(double side = 4.0) {
  return Json::parse(R"({"@module":"pymatgen.core.structure","@class":"Structure","charge":0,
    "lattice":{"matrix":[[)" + std::to_string(side) + R"(,0,0],[0,)" + std::to_string(side) + R"(,0],[0,0,)" +
                     std::to_string(side) + R"(]],"a":99},
    "sites":[{"species":[{"element":"Si","occu":1}],"abc":[0,0,0],"xyz":[0,0,0],"label":"Si"},
             {"species":[{"element":"O","occu":0.5},{"element":"N","occu":0.5}],"xyz":[1,2,3.5]},
             {"species":[{"element":"Si"}],"xyz":[2,2,2]}]})");
}

// The formula is built from a row's species rows. The cases agree with symbols in ascending text
// order, a count written only when above 1 (HHfN takes counts 0 and -2 bare), the empty symbol of
// Z 0 sorting first (3O), and an unknown Z written as X followed by the number (X1192 is X119 with
// count 2).
TEST(DbHelpers, FormulasBlobsAndSymbols) {
  auto conn = sqlite::Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE species (Z INTEGER, n INTEGER, id INTEGER);"
                        "CREATE TABLE text_key_values (key TEXT, value TEXT, id INTEGER)").ok());
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> species;
    const char* formula;
  } cases[] = {
      {{{1, 2}, {8, 1}}, "H2O"},  {{{6, 2}, {1, 6}, {8, 1}}, "C2H6O"}, {{{26, 2}, {8, 3}}, "Fe2O3"},
      {{{1, 1}, {17, 1}}, "HCl"}, {{{11, 1}, {17, 1}}, "ClNa"},        {{{6, 1}, {20, 1}}, "CCa"},
      {{{6, 1}, {17, 4}}, "CCl4"}, {{{0, 3}, {8, 1}}, "3O"},          {{{119, 2}}, "X1192"},
      {{{-1, 1}}, "X-1"},         {{{72, 1}, {1, 0}, {7, -2}}, "HHfN"}, {{}, ""},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    for (auto [z, n] : c.species) ASSERT_TRUE(conn.execute("INSERT INTO species VALUES (?1, ?2, ?3)", z, n, id).ok());
    EXPECT_EQ(formula_from_species(conn, id), c.formula);
  }
  // Row 99 holds 'x' as Z and 2.5 as n, plus one good (8, 1) row; only that last row counts.
  ASSERT_TRUE(conn.exec("INSERT INTO species VALUES ('x', 1, 99), (1, 2.5, 99), (8, 1, 99)").ok());
  EXPECT_EQ(formula_from_species(conn, 99), "O");  // unreadable rows are skipped

  // get_text_kv returns the empty text for a missing key, a NULL value and a blob value alike, so
  // a caller cannot tell these apart from a stored empty label.
  ASSERT_TRUE(conn.exec("INSERT INTO text_key_values VALUES ('label', 'a', 1), ('label', NULL, 2), ('n', X'35', 3)").ok());
  EXPECT_EQ(get_text_kv(conn, 1, "label"), "a");
  EXPECT_EQ(get_text_kv(conn, 1, "absent"), "");
  EXPECT_EQ(get_text_kv(conn, 2, "label"), "");
  EXPECT_EQ(get_text_kv(conn, 3, "n"), "");

  // Both packers put the least significant byte first: 26 becomes 0x1A followed by three zero
  // bytes, and -1 becomes four 0xFF bytes.
  EXPECT_EQ(pack_f64_blob({1.0}), (Blob{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(pack_i32_blob({26, -1}), (Blob{0x1A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Only whole values are read: 20 bytes give two doubles and the last 4 bytes are dropped, and 3
  // bytes hold no 4-byte number at all.
  EXPECT_EQ(parse_f64_blob(Blob(20, 0)).size(), 2u);
  EXPECT_TRUE(parse_numbers_blob(Blob(3, 1)).empty());
  // The round trip is compared byte by byte because == would fail on NaN and could not tell -0.0
  // from 0.0.
  std::vector<double> v{-0.0, 1e-300, 3.25, NAN};
  auto back = parse_f64_blob(pack_f64_blob(v));
  EXPECT_EQ(std::memcmp(back.data(), v.data(), sizeof(double) * 4), 0);
  // The int32 extremes and zero survive packing and parsing unchanged.
  EXPECT_EQ(parse_numbers_blob(pack_i32_blob({INT32_MIN, 0, 118})), (std::vector<int32_t>{INT32_MIN, 0, 118}));
}

// Row times in ASE's unit; rows of the earlier Unix-seconds form keep their times.
TEST_F(ResultsTest, RowTimesInAsesUnitAndOldRowsInUnixSeconds) {
  // The two conversions are inverses: 24 in the new unit converts to a Unix time and back to 24.
  EXPECT_DOUBLE_EQ(row_time_from_unix(946681200.0 + 31557600.0 * 24), 24.0);
  EXPECT_DOUBLE_EQ(row_time_to_unix(24.0), 946681200.0 + 31557600.0 * 24);
  // A bare row whose ctime and mtime are then set in Unix seconds, the older form;
  // row_time_to_unix returns such values unchanged, so both forms can be read through it.
  int64_t old = raw_row("(NULL, NULL, NULL, 0, NULL, 0)");
  auto c = conn();
  ASSERT_TRUE(c.execute("UPDATE systems SET ctime = 1700000000.0, mtime = 1700000123.0 WHERE id = ?1", old).ok());
  auto times = c.query_row<std::pair<double, double>>(
      "SELECT ctime, mtime FROM systems WHERE id = ?1",
      [](sqlite::Statement& s) -> sqlite::SqlResult<std::pair<double, double>> {
        return std::pair{s.get<double>(0).value(), s.get<double>(1).value()};
      },
      old);
  EXPECT_EQ(row_time_to_unix(times->first), 1700000000.0);
  EXPECT_EQ(row_time_to_unix(times->second), 1700000123.0);

  // A relabel stamps mtime in ASE's unit and leaves ctime alone.
  ASSERT_TRUE(db_update_result_label(state, old, "touched").ok());
  auto after = c.query_row<std::pair<double, double>>(
      "SELECT ctime, mtime FROM systems WHERE id = ?1",
      [](sqlite::Statement& s) -> sqlite::SqlResult<std::pair<double, double>> {
        return std::pair{s.get<double>(0).value(), s.get<double>(1).value()};
      },
      old);
  // After the relabel, ctime keeps its old Unix-seconds value while mtime is rewritten below 1e6,
  // in the new unit, and converts back to about now.
  EXPECT_EQ(after->first, 1700000000.0);
  EXPECT_LT(after->second, 1e6);
  EXPECT_NEAR(row_time_to_unix(after->second), static_cast<double>(unix_seconds_now()), 60.0);
}

// Tables that refer to systems rows beyond the standard ones (ASE's external tables) lose the
// row's entries with it, whatever their names.
TEST_F(ResultsTest, DeleteTakesTheRowsOfReferringTables) {
  // Two bare rows; each gets an entry in three extra tables, so that deleting a can be checked
  // against what b keeps.
  int64_t a = raw_row("(NULL, NULL, NULL, 0, NULL, 0)");
  int64_t b = raw_row("(NULL, NULL, NULL, 0, NULL, 0)");
  auto c = conn();
  // extras refers to systems through a table-level foreign key; the table whose name holds a space
  // and a doubled quote refers to "Systems" in another case, which SQLite matches without regard
  // to case; unrelated has an id column but no reference.
  ASSERT_TRUE(c.exec("CREATE TABLE extras (key TEXT, value REAL, id INTEGER, FOREIGN KEY (id) REFERENCES systems(id));"
                     "CREATE TABLE \"odd \"\"name\" (sys INTEGER REFERENCES Systems(id));"
                     "CREATE TABLE unrelated (id INTEGER)").ok());
  for (int64_t id : {a, b})
    ASSERT_TRUE(c.exec("INSERT INTO extras VALUES ('x', 1.5, " + std::to_string(id) + "); INSERT INTO \"odd \"\"name\" "
                       "VALUES (" + std::to_string(id) + "); INSERT INTO unrelated VALUES (" + std::to_string(id) + ")")
                    .ok());
  // Deleting a removes a's rows from both referring tables, leaves b's, and leaves both rows of
  // unrelated, whose id column alone does not tie it to systems.
  ASSERT_TRUE(db_delete_result(state, a).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM systems WHERE id = " + std::to_string(a)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extras"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"odd \"\"name\""), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extras WHERE id = " + std::to_string(b)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unrelated"), 2);
}

TEST_F(ResultsTest, SaveWritesAnAseReadableRow) {
  auto saved = db_save_structure(state, cubic_si(), "my Si", std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Key order in the JSON follows the JsonCodec for SaveStructureResult: row_id, then formula.
  EXPECT_EQ(to_json_string(saved.value()), R"({"row_id":)" + std::to_string(saved->row_id) + R"(,"formula":"OSi2"})");
  auto c = conn();
  auto st = c.prepare("SELECT unique_id, ctime, mtime, pbc, natoms, volume, energy, key_value_pairs, hex(data), "
                      "hex(numbers), length(positions), length(cell) FROM systems").value();
  ASSERT_TRUE(st.step().value());
  // unique_id is a 32-character text.
  EXPECT_EQ(st.get<std::string>(0).value().size(), 32u);
  // ctime and mtime in ASE's unit (years since 2000), read back as the time of the save.
  double ctime = st.get<double>(1).value();
  EXPECT_GT(ctime, 20.0);
  EXPECT_LT(ctime, 200.0);
  EXPECT_NEAR(row_time_to_unix(ctime), static_cast<double>(unix_seconds_now()), 60.0);
  // At save, mtime is exactly ctime.
  EXPECT_EQ(st.get<double>(2).value(), ctime);
  // pbc is 7 for a structure with a lattice; a hand-written row with pbc 3 loads as
  // [true,true,false], so each axis takes one bit, the first axis the lowest.
  EXPECT_EQ(st.get<int64_t>(3).value(), 7);
  EXPECT_EQ(st.get<int64_t>(4).value(), 3);
  // The volume of 64 is 4 x 4 x 4 from the cubic cell; energy stays NULL because the structure
  // gives none.
  EXPECT_EQ(st.get<double>(5).value(), 64.0);
  EXPECT_FALSE(st.get<std::optional<double>>(6).value().has_value());
  // key_value_pairs holds the label and three fixed keys, in ascending key order; workflow_id is
  // __user__ because no project was given.
  EXPECT_EQ(st.get<std::string>(7).value(),
            R"({"label":"my Si","node_type":"user_save","step_id":"__saved__","workflow_id":"__user__"})");
  EXPECT_EQ(st.get<std::string>(8).value(), "08000000000000007B7D");
  EXPECT_EQ(st.get<std::string>(9).value(), "0E000000080000000E000000");
  // Positions take 3 sites x 3 coordinates x 8 bytes = 72, and the cell takes 9 values x 8 bytes =
  // 72.
  EXPECT_EQ(st.get<int64_t>(10).value(), 72);
  EXPECT_EQ(st.get<int64_t>(11).value(), 72);
  // One keys row for each of the four keys in key_value_pairs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys"), 4);
  // Species counts O once and Si twice; the N share of the mixed site gets no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM species WHERE (Z = 8 AND n = 1) OR (Z = 14 AND n = 2)"), 2);

  auto loaded = load(saved->row_id);
  // The loaded lattice is rebuilt from the matrix alone, with lengths, angles, pbc and volume
  // derived and keys sorted; the input's a:99 is gone.
  EXPECT_EQ(to_json_text(loaded["lattice"]),
            R"({"a":4.0,"alpha":90.0,"b":4.0,"beta":90.0,"c":4.0,"gamma":90.0,"matrix":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,4.0]],"pbc":[true,true,true],"volume":64.0})");
  // Site 1 comes back as a single O with occupancy 1.0 and label "O", and abc = xyz / 4: 1/4 =
  // 0.25, 2/4 = 0.5, 3.5/4 = 0.875.
  EXPECT_EQ(to_json_text(loaded["sites"][1]),
            R"({"abc":[0.25,0.5,0.875],"label":"O","species":[{"element":"O","occu":1.0}],"xyz":[1.0,2.0,3.5]})");
  // A NULL energy leaves the key out rather than writing null.
  EXPECT_FALSE(loaded.contains("energy"));

  // Without a lattice, into a project whose id is the empty text.
  Json molecule = Json::parse(R"({"lattice":null,"sites":[{"species":[{"element":""}],"xyz":[1,2,3]}]})");
  // An empty project id is kept as the empty workflow_id, not replaced by __user__.
  auto m = db_save_structure(state, molecule, "m", std::string("")).value();
  auto ml = load(m.row_id);
  // With no lattice the loaded site carries abc equal to xyz, and the empty element comes back as
  // the empty label with occupancy 1.0.
  EXPECT_FALSE(ml.contains("lattice"));
  EXPECT_EQ(to_json_text(ml["sites"][0]), R"({"abc":[1.0,2.0,3.0],"label":"","species":[{"element":"","occu":1.0}],"xyz":[1.0,2.0,3.0]})");
  EXPECT_EQ(get_text_kv(c, m.row_id, "workflow_id"), "");
  // No sites and a matrix whose three rows have 2, 4 and 3 entries: this is accepted, and it gives
  // the empty formula.
  auto empty = db_save_structure(state, Json::parse(R"({"sites":[],"lattice":{"matrix":[[1,0],[0,1,0,0],[0,0,1]]}})"),
                                 "e", std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->formula, "");
}

// Each case pairs one structure with the exact error text expected from it.
TEST_F(ResultsTest, SaveValidationTexts) {
  struct Case {
    const char* structure;
    const char* error;
  } cases[] = {
      {R"({"lattice":{},"sites":[]})", "missing lattice.matrix"},
      {R"({"lattice":[1],"sites":[]})", "missing lattice.matrix"},
      {R"({"lattice":{"matrix":[[1,0,0],5]},"sites":[]})", "lattice.matrix row not array"},
      {R"({"lattice":{"matrix":[[1,0,"0"]]},"sites":[]})", "lattice value not f64"},
      {R"({"lattice":{"matrix":[[1,0,0],[0,1,0]]},"sites":[]})", "lattice.matrix must be 3x3"},
      {R"({"sites":{}})", "missing sites array"},
      {R"([])", "missing sites array"},
      {R"({"sites":[{"xyz":[0,0,0]}]})", "site missing species"},
      {R"({"sites":[{"species":[],"xyz":[0,0,0]}]})", "species missing element"},
      {R"({"sites":[{"species":[{"element":7}],"xyz":[0,0,0]}]})", "species missing element"},
      {R"({"sites":[{"species":[{"element":"fe"}],"xyz":[0,0,0]}]})", "unknown element: fe"},
      {R"({"sites":[{"species":[{"element":"Fe"}]}]})", "site missing xyz"},
      {R"({"sites":[{"species":[{"element":"Fe"}],"xyz":[0,"0",0]}]})", "xyz value not f64"},
      {R"({"sites":[{"species":[{"element":"Fe"}],"xyz":[0,0]},{"species":[{"element":"Fe"}],"xyz":[0,0,0]}]})",
       "site xyz must have 3 values"},
      // The checks keep their order whatever the order of the text: the lattice before the
      // sites, a site's species before its coordinates, the first failing site.
      {R"({"sites":[{"species":[]}],"lattice":{"matrix":5}})", "missing lattice.matrix"},
      {R"({"sites":[{"xyz":[0,"x",0],"species":[{"element":"Q"}]}]})", "unknown element: Q"},
      {R"({"sites":[{"xyz":"x","species":[{"element":"H"}]},{"xyz":[0,0,0]}]})", "site missing xyz"},
      {R"({"sites":[1,{"species":[]}]})", "site missing species"},
      {R"({"sites":[{"species":[5,{"element":"H"}],"xyz":[0,0,0]}]})", "species missing element"},
      // A key given twice counts with its last value.
      {R"({"lattice":{"matrix":[[1,0,0],[0,1,0],[0,0,1]]},"lattice":7,"sites":[]})", "missing lattice.matrix"},
      {R"({"sites":[],"sites":{}})", "missing sites array"},
      {R"({"sites":[{"species":[{"element":"H","element":1}],"xyz":[0,0,0]}]})", "species missing element"},
      {R"({"sites":[{"species":[{"element":"H"}],"xyz":[0,0,0],"xyz":[0]}]})", "site xyz must have 3 values"},
      // A cell so large that its volume is no number cannot be stored and read back.
      {R"({"lattice":{"matrix":[[1e200,0,0],[0,1e200,0],[0,0,1]]},"sites":[]})",
       "lattice.matrix too large: the volume of the cell is not a finite number"},
  };
  // Both the value path and the text path run on every case, so their checks must keep the same
  // order and the same wording.
  for (const auto& c : cases) {
    auto r = db_save_structure(state, Json::parse(c.structure), "n", std::nullopt);
    ASSERT_FALSE(r.ok()) << c.structure;
    EXPECT_EQ(r.error(), c.error) << c.structure;
    // The same structure read from its text, as vemro-cli hands it over, fails the same way.
    auto t = db_save_structure_text(state, c.structure, "n", std::nullopt);
    ASSERT_FALSE(t.ok()) << c.structure;
    EXPECT_EQ(t.error(), c.error) << c.structure;
  }
  // No row is left in systems or text_key_values after all these failures.
  EXPECT_EQ(count("SELECT COUNT(*) FROM systems") + count("SELECT COUNT(*) FROM text_key_values"), 0);
}

// A structure read from its text gives the row its value gives: the same blobs, counts and volume.
TEST_F(ResultsTest, SaveFromTextAndFromValueWriteTheSameRow) {
  // The first text mixes key orders, a second species, extra site fields and extreme numbers; the
  // second has a null lattice, no sites and extra top-level fields; the third gives "sites" twice,
  // so the He site, the last value, is saved, and its matrix rows have uneven lengths.
  const char* structures[] = {
      R"({"lattice":{"matrix":[[4,0,0],[0,4,0],[0,0,4]]},"sites":[{"species":[{"element":"Si","occu":1},{"element":"Ge"}],
         "abc":[0,0,0],"xyz":[0,0,0],"label":"x","properties":{"a":[1,{"b":null}]}},
         {"xyz":[1.5e-7,-2,1e300],"species":[{"occu":0.5,"element":"O"}]},{"species":[{"element":""}],"xyz":[1,2,3]}]})",
      R"({"lattice":null,"sites":[],"charge":5,"properties":"x"})",
      R"({"lattice":{"matrix":[[1,0],[0,1,0,0],[0,0,1]],"a":"ignored"},"sites":[{"species":[{"element":"H"}],"xyz":[0,0,0]}],
         "sites":[{"species":[{"element":"He"}],"xyz":[1,1,1]}]})",
  };
  for (const char* text : structures) {
    SCOPED_TRACE(text);
    auto a = db_save_structure(state, Json::parse(text), "v", std::nullopt);
    auto b = db_save_structure_text(state, text, "v", std::nullopt);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->formula, b->formula);
    // One string per row joins the hex of the three blobs with pbc, natoms and volume, so a single
    // comparison covers all of them.
    const std::string row = "SELECT hex(numbers) || hex(positions) || hex(cell) || pbc || natoms || volume FROM systems WHERE id = ";
    auto c = conn();
    auto text_of = [&](int64_t id) {
      return c.query_row<std::string>(row + std::to_string(id), [](sqlite::Statement& st) { return st.get<std::string>(0); })
          .value();
    };
    EXPECT_EQ(text_of(a->row_id), text_of(b->row_id));
    // The loaded texts are compared as parsed Json values, not as text.
    EXPECT_EQ(load(a->row_id), load(b->row_id));
  }
}

TEST_F(ResultsTest, LoadOfHandWrittenRows) {
  std::string cube = "X'" + std::string("0000000000001040") + "0000000000000000" + "0000000000000000" +
                     "0000000000000000" + "0000000000001040" + "0000000000000000" + "0000000000000000" +
                     "0000000000000000" + "0000000000001040" + "'";  // 4 x identity
  // Z = 200 and -1, positions for one site only.
  std::string numbers = "X'C8000000FFFFFFFF'", positions = "X'000000000000F03F000000000000F03F000000000000F03F'";
  // Two numbers but positions for only one site, with pbc 3, energy -1.5 and natoms 2.
  int64_t unknown = raw_row("(" + numbers + ", " + positions + ", " + cube + ", 3, -1.5, 2)");
  auto u = load(unknown);
  EXPECT_EQ(to_json_text(u["lattice"]["pbc"]), "[true,true,false]");
  // Both atomic numbers lie outside the table, and both load with the label X.
  EXPECT_EQ(u["sites"][0]["label"], "X");
  EXPECT_EQ(u["sites"][1]["label"], "X");
  // abc is a quarter of xyz in the cube of side 4; the second site has no stored position and
  // loads at the origin.
  EXPECT_EQ(to_json_text(u["sites"][0]["abc"]), "[0.25,0.25,0.25]");
  EXPECT_EQ(to_json_text(u["sites"][1]["xyz"]), "[0.0,0.0,0.0]");
  EXPECT_EQ(to_json_text(u["energy"]), "-1.5");

  // 64 bytes is one double short of a 3 x 3 cell, so the row loads without a lattice and abc falls
  // back to xyz.
  std::string short_cell = "X'" + std::string(128, '0') + "'";  // 64 bytes
  int64_t no_cell = raw_row("(X'0E000000', X'000000000000F03F000000000000F03F000000000000F03F', " + short_cell + ", 7, NULL, 1)");
  EXPECT_FALSE(load(no_cell).contains("lattice"));
  EXPECT_EQ(to_json_text(load(no_cell)["sites"][0]["abc"]), "[1.0,1.0,1.0]");
  // A cell of volume exactly 0.01 (rows 0.01, 1, 1 on the diagonal) has no lattice; pbc 0 neither.
  Blob tiny = pack_f64_blob({0.01, 0, 0, 0, 1, 0, 0, 0, 1});
  auto c = conn();
  // NULL positions and an empty numbers blob, with natoms 0.
  ASSERT_TRUE(c.execute("INSERT INTO systems (numbers, cell, pbc, natoms) VALUES (X'', ?1, 7, 0)", tiny).ok());
  EXPECT_FALSE(load(c.last_insert_rowid()).contains("lattice"));
  // A full cell but pbc 0 gives no lattice either, and NULL numbers and positions give an empty
  // site list, so the whole text is just {"sites":[]}.
  int64_t flat = raw_row("(NULL, NULL, " + cube + ", 0, NULL, 0)");
  EXPECT_EQ(to_json_text(load(flat)), R"({"sites":[]})");

  // Hexagonal cell: fractional coordinates from the inverse.
  ASSERT_TRUE(c.execute("INSERT INTO systems (numbers, positions, cell, pbc, natoms) VALUES (?1, ?2, ?3, 7, 1)",
                        pack_i32_blob({6}), pack_f64_blob({0, 1.1547005383792515, 2.5}),
                        pack_f64_blob({2, 0, 0, -1, 1.7320508075688772, 0, 0, 0, 5}))
                  .ok());
  auto hex = load(c.last_insert_rowid());
  EXPECT_NEAR(hex["sites"][0]["abc"][0].get<double>(), 1.0 / 3, 1e-12);
  EXPECT_NEAR(hex["sites"][0]["abc"][1].get<double>(), 2.0 / 3, 1e-12);
  EXPECT_NEAR(hex["sites"][0]["abc"][2].get<double>(), 0.5, 1e-12);
  // Between the first two rows cos = -2 / (2 x 2) = -1/2, which is 120 degrees.
  EXPECT_NEAR(hex["lattice"]["gamma"].get<double>(), 120.0, 1e-9);

  // A cell whose lengths and volume pass the range of a 64-bit float (written by another program)
  // loads with finite lengths, angles and fractional coordinates; the volume is no number (null).
  ASSERT_TRUE(c.execute("INSERT INTO systems (numbers, positions, cell, pbc, natoms) VALUES (?1, ?2, ?3, 7, 1)",
                        pack_i32_blob({6}), pack_f64_blob({5e299, 2.5e299, 1.0}),
                        pack_f64_blob({1e300, 0, 0, 0, 1e300, 0, 0, 0, 2}))
                  .ok());
  auto huge = load(c.last_insert_rowid());
  const double abc[3] = {0.5, 0.25, 0.5};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(huge["sites"][0]["abc"][k].get<double>(), abc[k], 1e-15);
  EXPECT_NEAR(huge["lattice"]["a"].get<double>() / 1e300, 1.0, 1e-15);
  EXPECT_NEAR(huge["lattice"]["gamma"].get<double>(), 90.0, 1e-12);
  EXPECT_TRUE(huge["lattice"]["volume"].is_null());

  int64_t null_pbc = raw_row("(NULL, NULL, NULL, NULL, NULL, 0)");
  // A NULL pbc fails the read with the SQLite wrapper's type error prefixed "query: ", and an
  // unknown id fails with no rows.
  EXPECT_EQ(db_get_result_structure(state, null_pbc).error(), "query: Invalid column type Null at index: 3, name: pbc");
  EXPECT_EQ(db_get_result_structure(state, 12345).error(), "query: Query returned no rows");
}

// A row is refused before its text is written when that text could pass the bound on one loaded
// structure, counted with every number at its longest; the text written never takes more.
TEST_F(ResultsTest, ARowWhoseTextCouldPassTheBoundIsRefused) {
  auto c = conn();
  // Numbers of the longest forms, in a cell whose inverse makes long fractions too.
  std::vector<double> positions;
  // 30 sites hold the long values below, and together with Z 118 and a cell of long fractions the
  // written text comes within half of the bound.
  for (int i = 0; i < 30; ++i)
    for (double v : {-1.2345678901234567e-308, -0.000012345678901234567, -1.7976931348623157e+308})
      positions.push_back(v);
  ASSERT_TRUE(c.execute("INSERT INTO systems (numbers, positions, cell, pbc, energy, natoms) VALUES (?1, ?2, ?3, 7, "
                        "-1.2345678901234567e-300, 30)",
                        pack_i32_blob(std::vector<int32_t>(30, 118)), pack_f64_blob(positions),
                        pack_f64_blob({3.3333333333333335, 0.1111111111111111, 0, -1.2222222222222223,
                                       4.444444444444445, 0, 0.7777777777777778, 0.3333333333333333, 5.555555555555555}))
                  .ok());
  const int64_t id = c.last_insert_rowid();
  // structure_reply_bound(30) is the byte count at which this row is just admitted; the text fits
  // under it and takes more than half of it.
  const size_t most = structure_reply_bound(30);
  auto whole = db_get_result_structure(state, id, most);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_LE(whole->size(), most);
  EXPECT_GT(whole->size(), most / 2);
  // One byte less and the row is refused before anything is written; the message names the id, the
  // atom count and both byte counts.
  auto refused = db_get_result_structure(state, id, most - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Structure row " + std::to_string(id) + " is too large to load: its 30 atoms could take up to " +
                                 std::to_string(most) + " bytes of text, more than " + std::to_string(most - 1) +
                                 " bytes, the most one loaded structure may take");
  // The default bound admits a few million atoms, never a count past what a text can hold.
  EXPECT_LT(structure_reply_bound(4'000'000), kMaxStructureReplyBytes);
  EXPECT_GT(structure_reply_bound(5'000'000), kMaxStructureReplyBytes);
  // A count whose bound would overflow gives SIZE_MAX rather than wrapping.
  EXPECT_EQ(structure_reply_bound(SIZE_MAX / 8), SIZE_MAX);
}

// The reply written in pieces is the text db_get_result_structure gives, a piece at a time, and
// it is the row as it was read, though another connection deletes the row before it is written.
TEST_F(ResultsTest, AReplyWrittenInPiecesIsTheRowAsItWasRead) {
  constexpr int kSites = 5000;  // about half a megabyte of text: several pieces
  std::vector<int32_t> numbers;
  std::vector<double> positions;
  for (int i = 0; i < kSites; ++i) {
    // Z cycles through 1 to 118, and each site's three coordinates differ slightly from one
    // another.
    numbers.push_back(1 + i % 118);
    for (int k = 0; k < 3; ++k) positions.push_back(0.1 * i + 1e-7 * k - 3.3);
  }
  auto c = conn();
  ASSERT_TRUE(c.execute("INSERT INTO systems (numbers, positions, cell, pbc, energy, natoms) VALUES (?1, ?2, ?3, 7, "
                        "-2.5, ?4)",
                        pack_i32_blob(numbers), pack_f64_blob(positions),
                        pack_f64_blob({9.5, 0, 0, -1.25, 8.75, 0, 0.5, 0.25, 11}), kSites)
                  .ok());
  const int64_t id = c.last_insert_rowid();
  auto whole = db_get_result_structure(state, id);
  ASSERT_TRUE(whole.ok()) << whole.error();

  // The reply is opened after the whole text has been read once, to have something to compare
  // against.
  auto reply = open_result_structure(state, id);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // For this row estimate() comes within a factor of two of the real size.
  EXPECT_GT(reply->estimate(), whole->size() / 2);
  // The row is deleted through conn() while the reply is open; the plain load now fails, yet the
  // reply still writes the row as it read it, through the statement it keeps.
  ASSERT_TRUE(c.execute("DELETE FROM systems WHERE id = ?1", id).ok());
  EXPECT_FALSE(db_get_result_structure(state, id).ok());
  std::string pieces;
  size_t count = 0, longest = 0;
  // The sink receives each piece as a string_view, and the pieces are appended in order and
  // counted.
  reply->write([&](std::string_view piece) {
    ++count;
    longest = std::max(longest, piece.size());
    pieces.append(piece);
  });
  EXPECT_EQ(pieces, whole.value());
  EXPECT_GT(count, 2u);
  // No piece exceeds 128 KiB, so the half megabyte of text takes several calls.
  EXPECT_LE(longest, size_t(128) << 10);
  // A new open now finds no row.
  EXPECT_EQ(open_result_structure(state, id).error(), "query: Query returned no rows");
}

// Symbols are looked up by their letters: every text of up to two bytes gives the number the list
// of symbols gives, or -1.
TEST(DbHelpers, AtomicNumbersOfEveryShortText) {
  // Reference lookup: a linear scan of kElementSymbols from 0 to kMaxAtomicNumber, giving -1 when
  // nothing matches.
  auto listed = [](std::string_view s) {
    for (int z = 0; z <= kMaxAtomicNumber; ++z)
      if (kElementSymbols[z] == s) return z;
    return -1;
  };
  int found = 0;
  // Every one-byte and every two-byte text, 256 + 65536 in all, including bytes outside ASCII,
  // must agree with the scan.
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, char(a));
    EXPECT_EQ(atomic_number(one), listed(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + char(b);
      const int z = atomic_number(two);
      EXPECT_EQ(z, listed(two)) << a << " " << b;
      // found counts only the two-byte texts that name an element.
      found += z > 0;
    }
  }
  // Of 118 elements, 14 have one-letter symbols and the rest have two letters.
  EXPECT_EQ(found, 118 - 14);  // the two-letter symbols
  // The empty text matches entry 0, so it gives 0 and not -1; a text of three bytes gives -1.
  EXPECT_EQ(atomic_number(""), 0);
  EXPECT_EQ(atomic_number("Fe2"), -1);
  EXPECT_EQ(atomic_number("Og"), 118);
}

TEST_F(ResultsTest, ListLabelMoveCopyDelete) {
  // a has one packed Z and energy -3, b has no energy, and the third row has NULL natoms.
  int64_t a = raw_row("(X'01000000', NULL, NULL, 0, -3.0, 1)");
  int64_t b = raw_row("(NULL, NULL, NULL, 0, NULL, 2)");
  int64_t null_natoms = raw_row("(NULL, NULL, NULL, 0, NULL, NULL)");
  // a gets workflow_id twice and is still listed only once.
  props(a, {{"workflow_id", "W"}, {"workflow_id", "W"}, {"label", "first"}, {"step_id", "s"}, {"node_type", "relax"}});
  props(b, {{"workflow_id", "W"}});
  props(null_natoms, {{"workflow_id", "W"}});
  ASSERT_TRUE(conn().exec("INSERT INTO species VALUES (1, 1, " + std::to_string(a) + ")").ok());
  // Three rows carry workflow W, but only two are listed: the row with NULL natoms is left out.
  auto list = db_query_results(state, "W").value();
  ASSERT_EQ(list.results.size(), 2u);
  std::string json = to_json_string(list);
  EXPECT_NE(json.find(R"({"id":)" + std::to_string(a) +
                      R"(,"formula":"H","label":"first","energy":-3.0,"workflow_id":"W","step_id":"s","node_type":"relax","natoms":1})"),
            std::string::npos)
      << json;
  // b has no label, step or node type, so it gets empty texts, and its NULL energy is written as
  // null.
  EXPECT_NE(json.find(R"("label":"","energy":null,"workflow_id":"W","step_id":"","node_type":"","natoms":2})"),
            std::string::npos);
  // count follows the results array and equals its length.
  EXPECT_EQ(json.substr(json.size() - 12), R"(],"count":2})");
  EXPECT_EQ(to_json_string(db_query_results(state, "none").value()), R"({"results":[],"count":0})");

  // Relabelling: insert, then update, one keys row.
  EXPECT_EQ(to_json_string(db_update_result_label(state, b, "named").value()),
            R"({"label":"named","row_id":)" + std::to_string(b) + "}");
  ASSERT_TRUE(db_update_result_label(state, b, "renamed").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE key = 'label' AND id = " + std::to_string(b)), 1);
  // The connection is kept alive in a unique_ptr for the duration of the call.
  EXPECT_EQ(get_text_kv(*std::make_unique<sqlite::Connection>(conn()), b, "label"), "renamed");
  // An unknown row fails at the insert with a foreign key error, so a label row must refer to an
  // existing systems row.
  EXPECT_EQ(db_update_result_label(state, 999, "x").error(), "insert: FOREIGN KEY constraint failed");

  // A user save moves; its properties follow in key_value_pairs too.
  int64_t saved = db_save_structure(state, cubic_si(), "mine", std::nullopt).value().row_id;
  ASSERT_TRUE(db_update_result_label(state, saved, "relabelled").ok());
  EXPECT_EQ(to_json_string(db_move_or_copy_result(state, saved, "P").value()),
            R"({"row_id":)" + std::to_string(saved) + R"(,"project_id":"P","action":"moved"})");
  auto c = conn();
  auto kvp = c.query_row<std::string>("SELECT key_value_pairs FROM systems WHERE id = ?1",
                                      [](sqlite::Statement& s) { return s.get<std::string>(0); }, saved);
  EXPECT_EQ(kvp.value(), R"({"label":"relabelled","node_type":"user_save","step_id":"__saved__","workflow_id":"P"})");
  EXPECT_EQ(db_query_results(state, "P").value().results.size(), 1u);

  // Any other row is copied with its stored values and types.
  ASSERT_TRUE(c.exec("UPDATE systems SET data = 'old text data', calculator = 'emt' WHERE id = " + std::to_string(a)).ok());
  // A copy gets a new row id and a new unique_id but the same numbers, energy, natoms, pbc, data
  // and calculator.
  auto copied = db_move_or_copy_result(state, a, "P").value();
  EXPECT_EQ(copied.action, "copied");
  EXPECT_NE(copied.row_id, a);
  std::string same = "SELECT COUNT(*) FROM systems s, systems t WHERE s.id = " + std::to_string(a) + " AND t.id = " +
                     std::to_string(copied.row_id) +
                     " AND s.numbers IS t.numbers AND s.energy IS t.energy AND s.natoms IS t.natoms AND s.pbc IS t.pbc"
                     " AND t.data = 'old text data' AND typeof(t.data) = 'text' AND t.calculator = 'emt'"
                     " AND s.unique_id IS NOT t.unique_id";
  EXPECT_EQ(count(same), 1);
  // The copy keeps a's label but its node_type becomes user_save, while a itself still belongs to
  // W.
  EXPECT_EQ(get_text_kv(c, copied.row_id, "label"), "first");
  EXPECT_EQ(get_text_kv(c, copied.row_id, "node_type"), "user_save");
  EXPECT_EQ(get_text_kv(c, a, "workflow_id"), "W");
  // The species rows are copied too, so the copy's formula is H.
  EXPECT_EQ(formula_from_species(c, copied.row_id), "H");
  // A missing source and a NULL natoms both fail while the source row is read; the second error
  // names natoms at column index 6.
  EXPECT_EQ(db_move_or_copy_result(state, 777, "P").error(), "read src: Query returned no rows");
  EXPECT_EQ(db_move_or_copy_result(state, null_natoms, "P").error(),
            "read src: Invalid column type Null at index: 6, name: natoms");

  // Delete removes the row from its owner's list; an unknown id is fine.
  ASSERT_TRUE(db_delete_result(state, a).ok());
  // Deleting an unknown id succeeds.
  ASSERT_TRUE(db_delete_result(state, 4242).ok());
  // W's list loses a, which leaves only b because the NULL-natoms row is still not listed, and a's
  // key-value rows are gone.
  EXPECT_EQ(db_query_results(state, "W").value().results.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM text_key_values WHERE id = " + std::to_string(a)), 0);
}

}  // namespace
}  // namespace vemro::db
