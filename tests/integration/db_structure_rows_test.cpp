// Structure rows through vemro-cli: the structure of a save is read from the request's text
// (never a tree of values per site) and gives the row the command gives for the same value; the
// refusals answer without reading the structure; a missing structure is named. A load is answered
// in pieces as it is written, the line whole; the command may come before its arguments or after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "db/mod.hpp"
#include "db/results.hpp"
#include "db/util_structure.hpp"
#include "db_test_support.hpp"

namespace vemro::test {
namespace {

Json structure_of(int sites) {
  Json s{{"lattice", {{"matrix", {{4.1, 0, 0}, {0.5, 4.2, 0}, {0, 0.25, 4.3}}}}}, {"sites", Json::array()}};
  const char* elements[] = {"Sr", "Ti", "O", "O", "O"};
  for (int i = 0; i < sites; ++i)
    s["sites"].push_back(Json{{"species", {{{"element", elements[i % 5]}, {"occu", 1}}}},
                              {"xyz", {0.1 * i, 1.0 / (i + 3), -2.5e-7 * i}},
                              {"label", "ignored"}});
  return s;
}

TEST(DbStructureRows, SavedFromTheRequestTextAsFromTheValue) {
  dbtest::TempDir dir;
  const std::string db = dir.file("rows.db");
  CliSession cli({{"HOME", dir.path()}, {"VEMRO_DB_PATH", db}});
  // Some 600 KB of answer: it leaves vemro-cli in several pieces.
  const Json structure = structure_of(5000);
  auto saved = parse_json(cli.call(to_json_text(
      request(1, "db_save_structure", {{"structure", structure}, {"name", "cell"}, {"projectId", "p"}}))));
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE((*saved)["ok"].get<bool>()) << to_json_text(*saved);
  EXPECT_EQ((*saved)["value"]["formula"], "O3000Sr1000Ti1000");
  const int64_t row = (*saved)["value"]["row_id"].get<int64_t>();
  auto loaded = parse_json(cli.call(to_json_text(request(2, "db_get_result_structure", {{"rowId", row}}))));
  ASSERT_TRUE(loaded.ok());

  // The same structure saved from its value in this process: the same row and the same answer.
  db::DbState state;
  state.current_path.lock().value().get() = db;
  auto direct = db::db_save_structure(state, structure, "cell", std::string("p"));
  ASSERT_TRUE(direct.ok()) << direct.error();
  auto again = db::db_get_result_structure(state, direct->row_id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(to_json_text((*loaded)["value"]), again.value());
  EXPECT_EQ((*loaded)["value"]["sites"].size(), 5000u);

  // The command named before its arguments or after them, the structure given twice (the last
  // counts) among other arguments: the same row either way.
  const std::string first = to_json_text(structure_of(3)), last = to_json_text(structure_of(50));
  const std::string members = R"({"structure":)" + first + R"(,"name":"twice","structure":)" + last + "}";
  std::vector<std::string> loads;
  for (const std::string& line : {R"({"id":7,"cmd":"db_save_structure","args":)" + members + "}",
                                  R"({"id":7,"args":)" + members + R"(,"cmd":"db_save_structure"})"}) {
    auto r = parse_json(cli.call(line));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)["ok"].get<bool>()) << to_json_text(*r);
    EXPECT_EQ((*r)["value"]["formula"], "O30Sr10Ti10");
    const int64_t id = (*r)["value"]["row_id"].get<int64_t>();
    auto c = db::get_conn(state);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(db::get_text_kv(c.value(), id, "label"), "twice");
    auto l = parse_json(cli.call(to_json_text(request(8, "db_get_result_structure", {{"rowId", id}}))));
    ASSERT_TRUE(l.ok());
    loads.push_back(to_json_text((*l)["value"]));
  }
  EXPECT_EQ(loads[0], loads[1]);

  // Refusals and a missing structure.
  const Json big = structure_of(100000);
  for (const char* cmd : {"db_serialize_structure", "db_export_structure"}) {
    auto r = parse_json(cli.call(to_json_text(request(3, cmd, {{"structure", big}, {"path", "/tmp/x"}}))));
    ASSERT_TRUE(r.ok());
    EXPECT_NE((*r)["error"].get<std::string>().find("requires Python backend"), std::string::npos);
  }
  auto missing = parse_json(cli.call(to_json_text(request(4, "db_save_structure", {{"name", "n"}}))));
  EXPECT_EQ((*missing)["error"],
            "invalid args `structure` for command `db_save_structure`: command db_save_structure missing required key "
            "structure");
  auto invalid = parse_json(cli.call(to_json_text(request(5, "db_save_structure", {{"structure", 5}, {"name", "n"}}))));
  EXPECT_EQ((*invalid)["error"], "missing sites array");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::test
