/*
 * Checks the project and workflow-folder functions against a real database file. Each test points
 * its DbState at a file in a temporary directory, and helpers create projects, folders and
 * workflows, recording a failure but letting the test go on. The tests cover the JSON shapes, the
 * update and error rules, membership counts and order, deletion down a tree and through cycles,
 * folder assignment, and leaving unreadable rows out of lists. EnrichedTest writes structure rows
 * straight into the systems, species and text_key_values tables, then checks what
 * db_get_enriched_results returns for them.
 */
#include "db/projects.hpp"

#include <gtest/gtest.h>

#include "db/mod.hpp"
#include "db/workflow.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

class ProjectsTest : public ::testing::Test {
 protected:
  // Sets the path through the state's lock guard, so every db_ call in a test works on a file in
  // that test's own temporary directory.
  void SetUp() override { state.current_path.lock().value().get() = dir.file("p.db"); }
  // A raw connection, for SQL the public functions don't offer, such as marking a step completed.
  sqlite::Connection conn() { return get_conn(state).value(); }
  // On failure, records a non-fatal failure and returns an empty id, so later checks fail instead
  // of the test stopping here.
  std::string project(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto r = db_create_project(state, name, std::nullopt, parent);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->project.id : "";
  }
  std::string folder(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto r = db_create_workflow_folder(state, name, std::nullopt, parent);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->id : "";
  }
  // Each graph node becomes a step: the two-node graph used below gives step_count 2, and its step
  // ids a1 and a2 can be updated directly.
  std::string workflow(const std::string& graph = R"({"nodes":[],"edges":[]})") {
    auto r = db_create_workflow(state, "wf", graph, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->summary.id : "";
  }
  // Reads the workflow's project_id, which folder assignment fills as well, so this one helper
  // checks both kinds of membership.
  std::optional<std::string> container_of(const std::string& wf) {
    return db_get_workflow_detail(state, wf).value().summary.project_id;
  }
  // Declared before state, so state is destroyed first and lets go of the database before the
  // directory goes.
  TempDir dir;
  DbState state;
};

TEST_F(ProjectsTest, CreateAndUpdateRules) {
  auto p = db_create_project(state, "P", std::nullopt, std::nullopt).value();
  std::string json = to_json_string(p);
  // At creation updated_at equals created_at, a missing description becomes "", and ase_db_path is
  // null.
  EXPECT_EQ(json, R"({"id":")" + p.project.id + R"(","name":"P","description":"","ase_db_path":null,"parent_id":null,"created_at":")" +
                      p.project.created_at + R"(","updated_at":")" + p.project.created_at + R"(","workflow_count":0})");
  std::string parent = project("parent");

  // Nothing given: nothing written, the stored record returned.
  auto same = db_update_project(state, ContainerUpdate{p.project.id}).value();
  EXPECT_EQ(same.project.updated_at, p.project.updated_at);
  // Only an empty description: stored, with a new time.
  ContainerUpdate desc{p.project.id, std::nullopt, std::string("")};
  auto d = db_update_project(state, desc).value();
  EXPECT_EQ(d.project.description, "");
  // GE rather than GT: a new time taken in the same clock tick as creation equals the old one.
  EXPECT_GE(d.project.updated_at, p.project.updated_at);
  // parentId sets; unsetParent wins over parentId.
  ContainerUpdate set_parent{p.project.id, std::nullopt, std::nullopt, parent, false};
  EXPECT_EQ(db_update_project(state, set_parent).value().project.parent_id, parent);
  ContainerUpdate unset{p.project.id, std::nullopt, std::nullopt, parent, true};
  EXPECT_FALSE(db_update_project(state, unset).value().project.parent_id.has_value());
  // A parent naming no row: refused, and no field of the call written.
  ContainerUpdate bad{p.project.id, std::string("renamed"), std::nullopt, std::string("ghost"), false};
  // The rename to "renamed" in the same update is not written, as the check of the name shows.
  EXPECT_EQ(db_update_project(state, bad).error(), "update: FOREIGN KEY constraint failed");
  EXPECT_EQ(db_get_project(state, p.project.id).value().project.name, "P");
  EXPECT_EQ(db_create_project(state, "x", std::nullopt, std::string("ghost")).error(),
            "insert: FOREIGN KEY constraint failed");
  // Each function puts its own prefix before the SQLite text: "query: " for updates, "Project not
  // found: " and "not found: " for reads.
  EXPECT_EQ(db_update_project(state, ContainerUpdate{"nope", std::string("n")}).error(), "query: Query returned no rows");
  EXPECT_EQ(db_get_project(state, "nope").error(), "Project not found: Query returned no rows");
  EXPECT_EQ(db_get_workflow_folder(state, "nope").error(), "not found: Query returned no rows");
  EXPECT_EQ(db_update_workflow_folder(state, ContainerUpdate{"nope"}).error(), "query: Query returned no rows");

  auto f = db_create_workflow_folder(state, "F", std::string("d"), std::nullopt).value();
  // A folder's JSON has no workflow_count.
  EXPECT_EQ(to_json_string(f), R"({"id":")" + f.id + R"(","name":"F","description":"d","parent_id":null,"created_at":")" +
                                   f.created_at + R"(","updated_at":")" + f.created_at + R"("})");
}

TEST_F(ProjectsTest, MembershipCountsAndOrder) {
  std::string p = project("P");
  std::string sub = project("sub", p);
  std::string a = workflow(R"({"nodes":[{"id":"a1","type":"t"},{"id":"a2","type":"t"}],"edges":[]})");
  std::string b = workflow();
  std::string c = workflow();
  // Marks one of a's two steps completed, giving step_count 2 and completed_steps 1 below.
  ASSERT_TRUE(conn().exec("UPDATE workflow_steps SET status = 'completed' WHERE id = 'a1'").ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, a, p).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, b, p).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, c, sub).ok());
  // A failed move leaves c in sub, as the next check shows.
  EXPECT_EQ(db_assign_workflow_to_project(state, c, "ghost").error(), "assign: FOREIGN KEY constraint failed");
  EXPECT_EQ(container_of(c), sub);
  // An unknown workflow id still succeeds; the count of 2 below shows nothing was added to p.
  ASSERT_TRUE(db_assign_workflow_to_project(state, "no-such-workflow", p).ok());

  auto detail = db_get_project(state, p).value();
  ASSERT_EQ(detail.workflows.size(), 2u);
  EXPECT_EQ(detail.workflows[0].id, b);  // the last one assigned comes first
  EXPECT_EQ(to_json_string(detail.workflows[1]), R"({"id":")" + a + R"(","name":"wf","status":"draft","step_count":2,"completed_steps":1,"created_at":")" +
                                                     detail.workflows[1].created_at + R"("})");
  auto list = db_list_projects(state).value();
  ASSERT_EQ(list.size(), 2u);
  // p counts 2 and sub 1: c, in sub, does not count for p, sub's parent.
  for (const auto& s : list) EXPECT_EQ(s.workflow_count, s.project.id == p ? 2 : 1);
}

TEST_F(ProjectsTest, DeleteWalksThreeGenerationsAndEndsOnCycles) {
  std::string p = project("P"), child = project("C", p), grand = project("G", child), other = project("O");
  std::string w1 = workflow(), w2 = workflow(), w3 = workflow(), w4 = workflow();
  ASSERT_TRUE(db_assign_workflow_to_project(state, w1, p).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, w2, child).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, w3, grand).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, w4, other).ok());
  auto before = db_get_workflow_detail(state, w3).value().summary.updated_at;
  // Removes p, child and grand, unassigning w1 to w3, while other and w4 stay.
  ASSERT_TRUE(db_delete_project(state, p).ok());
  auto left = db_list_projects(state).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].project.id, other);
  for (const auto& w : {w1, w2, w3}) EXPECT_FALSE(container_of(w).has_value());
  EXPECT_EQ(container_of(w4), other);
  // Being taken out of a deleted project leaves a workflow's updated_at as it was.
  EXPECT_EQ(db_get_workflow_detail(state, w3).value().summary.updated_at, before);
  EXPECT_TRUE(db_delete_project(state, "no-such-project").ok());

  // A parent cycle (a row may be given its own descendant as parent) still ends the walk.
  std::string a = project("A"), b = project("B", a);
  // a's parent becomes b, whose parent is a, so the two form a cycle.
  ASSERT_TRUE(db_update_project(state, ContainerUpdate{a, std::nullopt, std::nullopt, b}).ok());
  std::string f1 = folder("F1"), f2 = folder("F2", f1);
  // f1 becomes its own parent.
  ASSERT_TRUE(db_update_workflow_folder(state, ContainerUpdate{f1, std::nullopt, std::nullopt, f1}).ok());
  ASSERT_TRUE(db_delete_project(state, a).ok());
  ASSERT_TRUE(db_delete_workflow_folder(state, f1).ok());
  // Only other, from the first part, is left; deleting f1 took its child f2 too.
  EXPECT_EQ(db_list_projects(state).value().size(), 1u);
  EXPECT_TRUE(db_list_workflow_folders(state).value().empty());
  (void)f2;
}

TEST_F(ProjectsTest, FolderMembershipDespiteTheProjectReference) {
  std::string f = folder("F"), sub = folder("S", std::nullopt), outside = folder("O");
  // S is made without a parent and then nested under F by update, so deleting F must reach it.
  ASSERT_TRUE(db_update_workflow_folder(state, ContainerUpdate{sub, std::nullopt, std::nullopt, f}).ok());
  std::string w1 = workflow(), w2 = workflow(), w3 = workflow();
  ASSERT_TRUE(db_assign_workflow_to_folder(state, w1, f).ok());
  ASSERT_TRUE(db_assign_workflow_to_folder(state, w2, sub).ok());
  ASSERT_TRUE(db_assign_workflow_to_folder(state, w3, outside).ok());
  EXPECT_EQ(container_of(w1), f);
  // Folder assignment reports with "update: ", unlike project assignment's "assign: ".
  EXPECT_EQ(db_assign_workflow_to_folder(state, w1, "ghost").error(), "update: FOREIGN KEY constraint failed");
  EXPECT_EQ(container_of(w1), f);
  // Foreign-key enforcement still reads 1 after the folder assignments, and the rename below
  // writes a workflow whose container field holds a folder id.
  EXPECT_EQ(conn().query_row<int64_t>("PRAGMA foreign_keys", [](sqlite::Statement& s) { return s.get<int64_t>(0); }).value(), 1);
  // Later writes to the workflow row still work.
  ASSERT_TRUE(db_update_workflow(state, WorkflowUpdate{w1, std::string("renamed")}).ok());

  auto detail = db_get_workflow_folder(state, f).value();
  // Only w1: w2 sits in the subfolder, and the detail lists direct members only.
  ASSERT_EQ(detail.workflows.size(), 1u);
  EXPECT_EQ(to_json_string(detail.workflows[0]),
            R"({"id":")" + w1 + R"(","name":"renamed","status":"draft","step_count":0,"completed_steps":0})");
  ASSERT_TRUE(db_unassign_workflow_from_folder(state, w3).ok());
  EXPECT_FALSE(container_of(w3).has_value());

  // Deleting F removes S too and unassigns both w1 and w2.
  ASSERT_TRUE(db_delete_workflow_folder(state, f).ok());
  EXPECT_FALSE(container_of(w1).has_value());
  EXPECT_FALSE(container_of(w2).has_value());
  auto left = db_list_workflow_folders(state).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, outside);
}

TEST_F(ProjectsTest, UnreadableRowsAreLeftOutOfLists) {
  std::string ok = project("ok");
  // A row written past the API with a NULL description.
  ASSERT_TRUE(conn().exec("INSERT INTO projects (id, name, description, created_at, updated_at) VALUES "
                          "('nulldesc', 'n', NULL, 't', 't')").ok());
  auto list = db_list_projects(state).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].project.id, ok);
  // Reading that one row reports the column error the list skipped, behind the "Project not found:
  // " prefix.
  EXPECT_EQ(db_get_project(state, "nulldesc").error(),
            "Project not found: Invalid column type Null at index: 2, name: description");
  // Names need not be unique.
  project("ok");
  EXPECT_EQ(db_list_projects(state).value().size(), 2u);
}

// ---------------------------------------------------------------- enriched results

class EnrichedTest : public ProjectsTest {
 protected:
  // A structure row with its species and text properties, written as another program would.
  int64_t row(std::optional<int64_t> natoms, std::optional<double> energy, std::optional<double> volume,
              const std::vector<std::pair<int, int>>& species, const std::vector<std::pair<std::string, std::string>>& props) {
    // Writes only natoms, energy and volume to systems; species rows are (Z, n, id) and property
    // rows (key, value, id), in column order.
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT INTO systems (natoms, energy, volume) VALUES (?1, ?2, ?3)", natoms, energy, volume).ok());
    int64_t id = c.last_insert_rowid();
    for (auto [z, n] : species) EXPECT_TRUE(c.execute("INSERT INTO species VALUES (?1, ?2, ?3)", z, n, id).ok());
    for (const auto& [k, v] : props) EXPECT_TRUE(c.execute("INSERT INTO text_key_values VALUES (?1, ?2, ?3)", k, v, id).ok());
    return id;
  }
};

TEST_F(EnrichedTest, RowsOfTheProjectsWorkflows) {
  std::string p = project("P"), other = project("O");
  std::string w1 = workflow(), w2 = workflow(), w_other = workflow();
  ASSERT_TRUE(db_assign_workflow_to_project(state, w1, p).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, w2, p).ok());
  ASSERT_TRUE(db_assign_workflow_to_project(state, w_other, other).ok());
  // Species go in as O then H, yet the formula reads H2O: it orders by Z, as H6C2O for the next
  // row shows too.
  int64_t water = row(3, -14.5, 30.0, {{8, 1}, {1, 2}},
                      {{"workflow_id", w1}, {"step_id", "s1"}, {"label", "relaxed"}, {"node_type", "relax"}});
  int64_t organic = row(9, std::nullopt, std::nullopt, {{8, 1}, {6, 2}, {1, 6}}, {{"workflow_id", w2}});
  int64_t rare = row(0, 2.0, 1.0, {{39, 1}, {21, 2}, {0, 1}, {119, 3}},
                     {{"workflow_id", w1}, {"workflow_id", w2}});
  row(std::nullopt, 1.0, 1.0, {{1, 1}}, {{"workflow_id", w1}});  // natoms NULL: left out
  row(1, 1.0, 1.0, {{1, 1}}, {{"workflow_id", w_other}});         // another project's workflow
  row(1, 1.0, 1.0, {{1, 1}}, {{"workflow_id", p}, {"node_type", "user_save"}});  // saved into the project itself
  // A property naming no systems row, as a program without foreign-key checks may leave it: left out.
  ASSERT_TRUE(conn().exec("PRAGMA foreign_keys=OFF; INSERT INTO text_key_values VALUES ('workflow_id', '" + w1 + "', 999)").ok());

  // Three rows: water, organic, and rare once, though two of rare's properties name p's workflows;
  // the NULL-natoms row, the other project's row, the row saved under p's own id and the orphan
  // property give none.
  auto r = db_get_enriched_results(state, p).value();
  ASSERT_EQ(r.size(), 3u);
  std::map<int64_t, EnrichedResult> by_id;
  for (auto& e : r) by_id[e.id] = e;
  // energy_per_atom is -14.5 / 3, volume keeps its decimal point, and step_label comes from the
  // "label" property.
  EXPECT_EQ(to_json_string(by_id.at(water)),
            R"({"a":null,"alpha":null,"b":null,"beta":null,"c":null,"energy":-14.5,"energy_per_atom":-4.833333333333333,"formula":"H2O","gamma":null,"id":)" +
                std::to_string(water) +
                R"(,"natoms":3,"node_type":"relax","step_id":"s1","step_label":"relaxed","volume":30.0,"workflow_id":")" +
                w1 + R"(","workflow_name":""})");
  EXPECT_EQ(by_id.at(organic).formula, "H6C2O");
  EXPECT_FALSE(by_id.at(organic).energy.has_value());
  EXPECT_FALSE(by_id.at(organic).energy_per_atom.has_value());
  EXPECT_EQ(by_id.at(organic).step_label, "");
  // Z 0 and Z 119 both print as X, so Z 0, 21×2, 39 and 119×3 give XSc2YX3.
  EXPECT_EQ(by_id.at(rare).formula, "XSc2YX3");
  EXPECT_EQ(by_id.at(rare).energy_per_atom, 2.0);  // natoms 0: the energy itself

  // An unknown project gives an empty list, not an error.
  EXPECT_TRUE(db_get_enriched_results(state, "no-such-project").value().empty());
  // A folder id works the same way: folders share the column.
  std::string f = folder("F");
  ASSERT_TRUE(db_assign_workflow_to_folder(state, w2, f).ok());
  // w2 now sits in f, bringing organic and rare; rare still counts once.
  EXPECT_EQ(db_get_enriched_results(state, f).value().size(), 2u);
}

}  // namespace
}  // namespace vemro::db
