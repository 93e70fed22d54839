/*
 * Exercises the workflow store against a fresh SQLite file per test: creating and updating
 * workflows, turning the editor graph into step and edge rows, listing, run status and delete. The
 * fixture points the shared DbState at a file in a temporary directory, and every store call then
 * opens that file through get_conn. Most checks compare exact JSON text from to_json_string or
 * exact error strings, so changes to field order, number formatting or message wording show up
 * here. Some tests write rows with raw SQL to reach states the store functions cannot produce,
 * such as NULL required columns.
 */
#include "db/workflow.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/mod.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

using dbtest::TempDir;

class WorkflowTest : public ::testing::Test {
 protected:
  // The path must be set before any store call, since each call opens the database from this path;
  // the tests that insert raw rows rely on the tables existing once get_conn has opened the file.
  void SetUp() override { state.current_path.lock().value().get() = dir.file("w.db"); }
  // Each call opens its own connection, so rows written here are seen by the store functions only
  // after the statement has committed.
  sqlite::Connection conn() { return get_conn(state).value(); }
  // Reads the first column of the first row as an integer; it is only used with COUNT(*) queries,
  // which always return exactly one row.
  int64_t count(const std::string& sql) {
    auto c = conn();
    return c.query_row<int64_t>(sql, [](sqlite::Statement& s) { return s.get<int64_t>(0); }).value();
  }
  // A failed create is recorded as a test failure but does not stop the test; the empty id it
  // returns then makes the later checks fail visibly.
  std::string create(const std::string& graph, const std::string& name = "wf") {
    auto r = db_create_workflow(state, name, graph, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->summary.id : "";
  }
  TempDir dir;
  DbState state;
};

// Each node covers a different case: n1 has a label and nested params with keys out of order, n2
// has no label and no params, and n3 has a numeric label and null params. Edge e1 carries an extra
// "source" key that the sync ignores.
constexpr const char* kThreeNodes =
    R"({"nodes":[{"id":"n1","type":"structure_input","label":"Input","params":{"b":1,"a":{"d":null,"c":[2,1]}}},
                 {"id":"n2","type":"supercell"},{"id":"n3","type":"relax","label":7,"params":null}],
        "edges":[{"id":"e1","from":"n1","to":"n2","source":"x"},{"id":"e2","from":"n2","to":"n3"}]})";

TEST_F(WorkflowTest, CreateReturnsWhatWasWrittenAndStepsFollowTheGraph) {
  auto r = db_create_workflow(state, "Relax", kThreeNodes, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& d = r.value();
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(d.summary.id.size(), 36u);
  EXPECT_EQ(d.summary.created_at, d.summary.updated_at);
  // Timestamps are written in UTC with an explicit "+00:00" offset, so comparing them as strings
  // also orders them by time.
  EXPECT_EQ(d.summary.created_at.substr(d.summary.created_at.size() - 6), "+00:00");
  std::string json = to_json_string(d);
  EXPECT_NE(json.find(R"("name":"Relax","description":"","status":"draft","template_id":null,"project_id":null,)"),
            std::string::npos)
      << json;
  // The record returned by create reports zero counts even though the graph has three nodes; the
  // real counts only appear when the workflow is read again (see the step_count check below).
  EXPECT_NE(json.find(R"("step_count":0,"completed_steps":0,"graph_json":)"), std::string::npos);
  // The last 16 characters are `"metadata":"{}"}`. Metadata defaults to the text "{}" and is
  // written after every summary field.
  EXPECT_EQ(json.substr(json.size() - 16), R"("metadata":"{}"})");

  auto detail = db_get_workflow_detail(state, d.summary.id).value();
  EXPECT_EQ(detail.summary.step_count, 3);
  // The graph text is stored exactly as given, not parsed and written out again.
  EXPECT_EQ(detail.graph_json, kThreeNodes);

  auto steps = db_list_steps(state, d.summary.id).value();
  ASSERT_EQ(steps.size(), 3u);
  // The step id is the node id. config_json is the params object written again with object keys
  // sorted at every level (a before b, c before d), while array order is kept ([2,1]).
  EXPECT_EQ(to_json_string(steps[0]),
            R"({"id":"n1","node_id":"n1","node_type":"structure_input","label":"Input","status":"pending","config_json":"{\"a\":{\"c\":[2,1],\"d\":null},\"b\":1}"})");
  EXPECT_EQ(to_json_string(steps[1]),
            R"({"id":"n2","node_id":"n2","node_type":"supercell","label":"","status":"pending","config_json":"{}"})");
  // A label that is not a string becomes empty. Missing params give "{}" (n2), but explicit null
  // params are kept as the text "null".
  EXPECT_EQ(steps[2].label, "");
  EXPECT_EQ(steps[2].config_json, "null");
  // Each edge row stores both the step id and the node id for each end; since step ids equal node
  // ids, both pairs are n1 and n2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_edges WHERE source_step_id = 'n1' AND source_node_id = 'n1' AND "
                  "target_step_id = 'n2' AND target_node_id = 'n2'"),
            1);

  // The optional description and template id are stored as given when they are present.
  auto d2 = db_create_workflow(state, "T", R"({"nodes":[],"edges":[]})", "desc", "tmpl-1").value();
  EXPECT_EQ(d2.summary.description, "desc");
  EXPECT_EQ(d2.summary.template_id, "tmpl-1");
}

// Each bad graph must fail with its exact message. A non-string type counts as missing,
// source/target are not accepted in place of from/to, and parse errors carry the parser's line and
// column.
TEST_F(WorkflowTest, BadGraphsFailWithTheirTextsAndWriteNoSteps) {
  struct Case {
    const char* graph;
    const char* error;
  } cases[] = {
      {"{}", "nodes not an array"},
      {"[]", "nodes not an array"},
      {R"({"nodes":[]})", "edges not an array"},
      {R"({"nodes":[{"type":"t"}],"edges":[]})", "node.id missing"},
      {R"({"nodes":[{"id":"a","type":3}],"edges":[]})", "node.type missing"},
      {R"({"nodes":[{"id":"a","type":"t"}],"edges":[{"id":"e","source":"a","target":"a"}]})", "edge.from missing"},
      {R"({"nodes":[{"id":"a","type":"t"}],"edges":[{"from":"a","to":"a"}]})", "edge.id missing"},
      {R"({"nodes":[{"id":"a","type":"t"}],"edges":[{"id":"e","from":"a"}]})", "edge.to missing"},
      {"{", "parse graph_json: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = db_create_workflow(state, "bad", c.graph, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.graph;
    EXPECT_EQ(r.error(), c.error) << c.graph;
  }
  // The workflow rows stay (each statement commits by itself); no step was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps"), 0);
}

// Step ids are node ids and must be unique across all workflows, so a node id reused in another
// workflow fails on insert.
TEST_F(WorkflowTest, TheSameNodeIdInTwoWorkflowsAndAFailedUpdateKeepOldSteps) {
  std::string first = create(R"({"nodes":[{"id":"shared","type":"t"}],"edges":[]})");
  auto second = db_create_workflow(state, "two", R"({"nodes":[{"id":"x","type":"t"},{"id":"shared","type":"t"}],"edges":[]})",
                                   std::nullopt, std::nullopt);
  EXPECT_EQ(second.error(), "insert step: UNIQUE constraint failed: workflow_steps.id");
  // The second workflow row still exists after its steps failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 2);
  // The step for x comes before the clashing node in the graph but is absent too, because all step
  // inserts run in one savepoint.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps WHERE id = 'x'"), 0);  // all or nothing

  // An update whose graph cannot be written keeps the old step rows.
  std::string other = create(R"({"nodes":[{"id":"o1","type":"t"}],"edges":[]})", "other");
  // Aggregate order: id, name, description, graph_json, status, metadata.
  WorkflowUpdate u{other, std::nullopt, std::nullopt,
                   std::string(R"({"nodes":[{"id":"o2","type":"t"},{"id":"shared","type":"t"}],"edges":[]})"),
                   std::nullopt, std::nullopt};
  EXPECT_EQ(db_update_workflow(state, u).error(), "insert step: UNIQUE constraint failed: workflow_steps.id");
  auto steps = db_list_steps(state, other).value();
  ASSERT_EQ(steps.size(), 1u);
  // The old graph's single step survives, even though the failing update deletes old rows before
  // inserting new ones.
  EXPECT_EQ(steps[0].id, "o1");
  (void)first;
}

// An update whose graph cannot be written (two nodes of one id) changes nothing: the row keeps
// its graph, name, status and update time, and the steps and edges are the old graph's.
TEST_F(WorkflowTest, AnUpdateToAGraphWithDuplicateIdsLeavesTheWorkflowAsItWas) {
  std::string id = create(kThreeNodes, "before");
  {
    auto c = conn();
    // Marking one step completed makes the step rows differ from a fresh sync, which resets every
    // status to pending, so any rewrite of the steps would show up in the comparisons below.
    ASSERT_TRUE(c.exec("UPDATE workflow_steps SET status = 'completed' WHERE id = 'n1'").ok());
  }
  auto before = db_get_workflow_detail(state, id).value();
  auto steps_before = db_list_steps(state, id).value();
  const int64_t edges_before = count("SELECT COUNT(*) FROM workflow_edges");
  struct Case {
    const char* name;
    const char* graph;
    const char* error;
  } cases[] = {
      {"a node id twice",
       R"({"nodes":[{"id":"d1","type":"t"},{"id":"d1","type":"t"}],"edges":[]})",
       "insert step: UNIQUE constraint failed: workflow_steps.id"},
      {"an edge id twice",
       R"({"nodes":[{"id":"d1","type":"t"}],"edges":[{"id":"x","from":"d1","to":"d1"},{"id":"x","from":"d1","to":"d1"}]})",
       "insert edge: UNIQUE constraint failed: workflow_edges.id"},
      {"not a graph", R"({"nodes":{}})", "nodes not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field is set, so a partial write of any one of them would show up in the detail JSON.
    WorkflowUpdate u{id, std::string("after"), std::string("new description"), std::string(c.graph),
                     std::string("running"), std::string("{\"m\":1}")};
    auto r = db_update_workflow(state, u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    auto after = db_get_workflow_detail(state, id).value();
    // The whole serialized detail is compared, so updated_at must also be unchanged.
    EXPECT_EQ(to_json_string(after), to_json_string(before));
    EXPECT_EQ(after.graph_json, kThreeNodes);
    auto steps = db_list_steps(state, id).value();
    ASSERT_EQ(steps.size(), steps_before.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(to_json_string(steps[i]), to_json_string(steps_before[i]));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_edges"), edges_before);
    // The first d1 insert succeeds before the duplicate fails, so this checks that the savepoint
    // rolled it back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps WHERE id = 'd1'"), 0);
  }
  // The connection the failed update used is clean: the next update goes through whole.
  WorkflowUpdate ok{id, std::string("after"), std::nullopt,
                    std::string(R"({"nodes":[{"id":"d1","type":"t"}],"edges":[]})"), std::nullopt, std::nullopt};
  auto done = db_update_workflow(state, ok);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->summary.name, "after");
  EXPECT_EQ(done->summary.step_count, 1);
  // The id is a UUID made by create, so building the SQL by concatenation here is only test
  // convenience.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = '" + id + "'"), 1);
}

TEST_F(WorkflowTest, UpdateBindsTheGivenFieldsInOrder) {
  std::string id = create(R"({"nodes":[{"id":"a","type":"t"}],"edges":[]})");
  auto before = db_get_workflow_detail(state, id).value();

  // With only the id set, no field changes except updated_at. The check is GE because two calls
  // within the same clock tick can give equal timestamps.
  WorkflowUpdate only_id{id};
  auto same = db_update_workflow(state, only_id).value();
  EXPECT_EQ(same.summary.name, "wf");
  EXPECT_GE(same.summary.updated_at, before.summary.updated_at);
  EXPECT_EQ(same.summary.created_at, before.summary.created_at);

  WorkflowUpdate two{id, std::string("renamed"), std::nullopt, std::nullopt, std::string("running"), std::nullopt};
  auto r2 = db_update_workflow(state, two).value();
  EXPECT_EQ(r2.summary.name, "renamed");
  EXPECT_EQ(r2.summary.status, "running");
  // Metadata that is not given keeps its earlier value, here the default "{}".
  EXPECT_EQ(r2.metadata, "{}");

  WorkflowUpdate all{id, std::string("n"), std::string("d"),
                     std::string(R"({"nodes":[{"id":"b","type":"t2"},{"id":"c","type":"t"}],"edges":[]})"),
                     std::string("Any Text"), std::string("{\"k\":1}")};
  auto r5 = db_update_workflow(state, all).value();
  EXPECT_EQ(r5.summary.name, "n");
  EXPECT_EQ(r5.summary.description, "d");
  // Status is stored as given; no value is rejected.
  EXPECT_EQ(r5.summary.status, "Any Text");
  EXPECT_EQ(r5.metadata, "{\"k\":1}");
  EXPECT_EQ(r5.summary.step_count, 2);
  EXPECT_EQ(db_list_steps(state, id).value()[0].node_type, "t2");

  WorkflowUpdate missing{"no-such-id", std::string("x")};
  // An update of an unknown id fails with this text rather than succeeding silently.
  EXPECT_EQ(db_update_workflow(state, missing).error(), "Workflow not found");
}

TEST_F(WorkflowTest, RowsWithNullColumnsAndUnknownIds) {
  auto c = conn();
  // Raw inserts put NULL into columns that create always fills, which the store functions cannot
  // produce themselves.
  ASSERT_TRUE(c.exec("INSERT INTO workflows (id, name, description, status, graph_json, created_at, updated_at) VALUES "
                     "('nullstatus', 'n', 'd', NULL, '{}', 't', 't'),"
                     "('nulldesc', 'n', NULL, 'draft', '{}', 't', 't');"
                     "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, label, status) VALUES "
                     "('s1', 'nullstatus', 's1', 't', NULL, NULL)")
                  .ok());
  std::string ok_id = create(R"({"nodes":[],"edges":[]})");
  auto list = db_list_workflows(state).value();
  // The list skips rows whose required columns cannot be read instead of failing, so only the
  // workflow made by create remains.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, ok_id);
  // Reading a single workflow fails instead, and the error names the column by index and name
  // (status is index 4, description index 2).
  EXPECT_EQ(db_get_workflow_detail(state, "nullstatus").error(),
            "get row: Invalid column type Null at index: 4, name: status");
  EXPECT_EQ(db_get_workflow_detail(state, "nulldesc").error(),
            "get row: Invalid column type Null at index: 2, name: description");
  auto rs = db_get_run_status(state, "nullstatus").value();
  // Run status reads a NULL workflow status as "draft" and a NULL step status as "pending". With
  // no completed steps, progress is written as 0.0.
  EXPECT_EQ(to_json_string(rs),
            R"({"workflow_id":"nullstatus","status":"draft","progress":0.0,"steps":[{"id":"s1","status":"pending"}]})");
  EXPECT_TRUE(db_list_steps(state, "nullstatus").value().empty());  // NULL status: left out

  EXPECT_EQ(db_get_workflow_detail(state, "nope").error(), "Workflow not found");
  // Deleting an unknown id is not an error.
  EXPECT_TRUE(db_delete_workflow(state, "nope").ok());
  EXPECT_TRUE(db_list_steps(state, "nope").value().empty());
  // Run status reports an unknown id with the query's own message.
  EXPECT_EQ(db_get_run_status(state, "nope").error(), "workflow status: Query returned no rows");
}

TEST_F(WorkflowTest, RunStatusProgressAndDelete) {
  std::string id = create(R"({"nodes":[{"id":"a","type":"t"},{"id":"b","type":"t","label":"B"},{"id":"c","type":"t"}],
                              "edges":[{"id":"e","from":"a","to":"b"}]})");
  auto c = conn();
  // Step a has the exact text "completed", and b uses a capital C to show that matching is
  // case-sensitive.
  ASSERT_TRUE(c.exec("UPDATE workflow_steps SET status = 'completed', hpc_job_id = '42', tool = 'vasp' WHERE id = 'a';"
                     "UPDATE workflow_steps SET status = 'Completed' WHERE id = 'b'")
                  .ok());
  auto rs = db_get_run_status(state, id).value();
  // Only the exact lowercase "completed" counts, so progress is 1 completed step of 3.
  EXPECT_DOUBLE_EQ(rs.progress, 1.0 / 3.0);
  // Optional fields appear only when set. The label is "" rather than absent, because sync stores
  // an empty label for nodes without one.
  EXPECT_EQ(to_json_string(rs.steps[0]), R"({"id":"a","status":"completed","hpc_job_id":"42","tool":"vasp","label":""})");
  EXPECT_EQ(to_json_string(rs.steps[1]), R"({"id":"b","status":"Completed","label":"B"})");
  // The double is written with its shortest text that reads back to the same value, here 16
  // digits.
  EXPECT_NE(to_json_string(rs).find("\"progress\":0.3333333333333333,"), std::string::npos);
  // The list's completed count uses the same exact-case match as progress.
  EXPECT_EQ(db_list_workflows(state).value()[0].completed_steps, 1);

  ASSERT_TRUE(db_delete_workflow(state, id).ok());
  // Deleting the workflow also removes its step and edge rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps") + count("SELECT COUNT(*) FROM workflow_edges") +
                count("SELECT COUNT(*) FROM workflows"),
            0);
}

// Run status reads a file as it is: a missing file is not created, and a file in rollback-journal
// mode keeps its mode and every byte.
TEST_F(WorkflowTest, RunStatusLeavesTheFileAsItIs) {
  state.current_path.lock().value().get() = dir.file("missing/none.db");
  EXPECT_EQ(db_get_run_status(state, "wf").error(), "sqlite: unable to open database file");
  // The parent directory exists now, but the file does not; run status must fail instead of
  // creating the file.
  state.current_path.lock().value().get() = dir.file("none.db");
  EXPECT_EQ(db_get_run_status(state, "wf").error(), "sqlite: unable to open database file");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const std::string path = dir.file("journal.db");
  {
    // The file is made with Connection::open and only the columns run status reads, so it keeps
    // SQLite's default rollback-journal mode.
    auto c = sqlite::Connection::open(path).value();
    ASSERT_TRUE(c.exec("CREATE TABLE workflows (id TEXT, status TEXT);"
                       "CREATE TABLE workflow_steps (id TEXT, workflow_id TEXT, status TEXT, hpc_job_id TEXT, tool TEXT,"
                       " label TEXT);"
                       "INSERT INTO workflows VALUES ('wf', 'running');"
                       "INSERT INTO workflow_steps VALUES ('a', 'wf', 'completed', NULL, NULL, NULL);")
                    .ok());
  }
  const std::string before = dbtest::read_file(path);
  state.current_path.lock().value().get() = path;
  auto rs = db_get_run_status(state, "wf");
  ASSERT_TRUE(rs.ok()) << rs.error();
  EXPECT_EQ(rs->status, "running");
  EXPECT_DOUBLE_EQ(rs->progress, 1.0);
  // The file must be byte-for-byte the same, so run status may not change the journal mode or
  // write to the file.
  EXPECT_TRUE(dbtest::read_file(path) == before) << "the file changed";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
  // No -wal, -shm or -journal file may be left beside the database.
  EXPECT_EQ(files, std::vector<std::string>{"journal.db"});
}

// The list statement as first written: every column of the workflow and one counting
// sub-select per count, each row read by column name.
std::string list_as_first_written(sqlite::Connection& c) {
  // The reference statement orders only by updated_at, so rows with equal timestamps come back in
  // whatever order SQLite returns them; the list functions must match that order exactly.
  auto st = c.prepare(
                 "SELECT w.*,\n"
                 "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,\n"
                 "       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = 'completed') as "
                 "completed_steps\n"
                 "FROM workflows w ORDER BY w.updated_at DESC")
                .value();
  std::vector<WorkflowSummary> rows;
  while (st.step().value()) {
    auto id = st.get<std::string>("id"), name = st.get<std::string>("name");
    auto description = st.get<std::string>("description"), status = st.get<std::string>("status");
    auto template_id = st.get<std::optional<std::string>>("template_id");
    auto project_id = st.get<std::optional<std::string>>("project_id");
    auto created_at = st.get<std::string>("created_at"), updated_at = st.get<std::string>("updated_at");
    auto steps = st.get<int64_t>("step_count"), completed = st.get<int64_t>("completed_steps");
    // A row with any column that is NULL or of the wrong type is skipped rather than treated as an
    // error, which is the rule the list functions must reproduce.
    if (!id.ok() || !name.ok() || !description.ok() || !status.ok() || !template_id.ok() || !project_id.ok() ||
        !created_at.ok() || !updated_at.ok() || !steps.ok() || !completed.ok())
      continue;
    rows.push_back({*id, *name, *description, *status, *template_id, *project_id, *created_at, *updated_at, *steps,
                    *completed});
  }
  return to_json_string(rows);
}

TEST_F(WorkflowTest, ListGivesTheRowsAndOrderOfTheStatementAsFirstWritten) {
  struct Case {
    const char* name;
    const char* rows;  // SQL that fills the tables
    size_t listed;     // rows in the list
  } cases[] = {
      {"empty", "", 0},
      {"edges",
       // No steps; all steps completed; mixed step statuses (other case, NULL, failed); a NULL
       // project and template beside set ones; updated_at ties inserted against id order; texts
       // that need escaping or are not UTF-8; rows with a NULL or non-text required column,
       // which are left out.
       "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P', 't', 't');"
       "INSERT INTO workflows (id, name, description, status, template_id, project_id, graph_json, created_at, "
       "updated_at) VALUES "
       "('none', 'No steps', '', 'draft', NULL, NULL, '{}', '2025-01-01', '2025-03-01'),"
       "('done', 'All done', 'd', 'completed', 'tmpl', 'p1', '{}', '2025-01-01', '2025-03-02'),"
       "('tie-b', 'Tie b', '', 'running', NULL, 'p1', '{}', '2025-01-01', '2025-03-02'),"
       "('mixed', 'Mixed', '', 'running', NULL, NULL, '{}', '2025-01-02', '2025-03-02'),"
       "('tie-a', 'Tie a', '', 'draft', NULL, NULL, '{}', '2025-01-01', '2025-03-02'),"
       "('odd', 'quote \" back \\ line\n\u00e9', CAST(X'FF41' AS TEXT), 'draft', NULL, NULL, '{}', 'c', '2025-02'),"
       "('nullstatus', 'n', 'd', NULL, NULL, NULL, '{}', 't', '2025-04'),"
       "('nulldesc', 'n', NULL, 'draft', NULL, NULL, '{}', 't', '2025-04'),"
       "('blobname', X'3432', 'd', 'draft', NULL, NULL, '{}', 't', '2025-04');"
       "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, status) VALUES "
       "('d1', 'done', 'd1', 't', 'completed'), ('d2', 'done', 'd2', 't', 'completed'),"
       "('m1', 'mixed', 'm1', 't', 'completed'), ('m2', 'mixed', 'm2', 't', 'Completed'),"
       "('m3', 'mixed', 'm3', 't', NULL), ('m4', 'mixed', 'm4', 't', 'failed'), ('m5', 'mixed', 'm5', 't', 'pending'),"
       "('t1', 'tie-a', 't1', 't', 'pending'), ('n1', 'nullstatus', 'n1', 't', 'completed');",
       6},
      {"many ties",
       // Sixty workflows on three update times, inserted in a scrambled id order, with zero to
       // three steps of which some are completed.
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
       "INSERT INTO workflows (id, name, description, status, project_id, graph_json, created_at, updated_at) "
       "SELECT printf('w%02d', (i * 37) % 60), 'W' || i, '', 'draft', NULL, '{}', 't', '2025-0' || (i % 3 + 1) "
       "FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59), s(k) AS (VALUES (0), (1), (2)) "
       "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, status) "
       "SELECT printf('w%02d-%d', i, k), printf('w%02d', i), 'x', 't', CASE WHEN (i + k) % 2 = 0 THEN 'completed' "
       "ELSE 'pending' END FROM n, s WHERE k < i % 4;",
       60},
  };
  // Each case gets its own DbState and file, so rows from earlier cases cannot leak in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbState s;
    s.current_path.lock().value().get() = dir.file(std::string(c.name) + ".db");
    auto conn = get_conn(s).value();
    ASSERT_TRUE(conn.exec(c.rows).ok()) << conn.last_error();
    // The expected text comes from the same connection and data, so any difference lies only in
    // which rows are kept, their order or how they are written.
    std::string expected = list_as_first_written(conn);
    auto json = db_list_workflows_json(s);
    ASSERT_TRUE(json.ok()) << json.error();
    // The JSON writer that reads rows in place must produce the same text as building the structs
    // and then serializing them.
    EXPECT_EQ(json.value(), expected);
    auto list = db_list_workflows(s).value();
    // In the edges case, nine rows are inserted and six are listed: the NULL status, the NULL
    // description and the blob name are dropped.
    EXPECT_EQ(list.size(), c.listed);
    EXPECT_EQ(to_json_string(list), expected);
  }
}

TEST_F(WorkflowTest, ListIsMostRecentlyUpdatedFirst) {
  std::string a = create(R"({"nodes":[],"edges":[]})", "a");
  std::string b = create(R"({"nodes":[],"edges":[]})", "b");
  // An update with only the id refreshes updated_at, which moves a, created first, ahead of b.
  ASSERT_TRUE(db_update_workflow(state, WorkflowUpdate{a}).ok());
  auto list = db_list_workflows(state).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].id, b);
}

}  // namespace
}  // namespace vemro::db
