#include "storage/vemro_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "db/mod.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

namespace sql = db::sqlite;
using dbtest::TempDir;

// 2025-03-01T08:15:30Z
constexpr int64_t kT0 = 1740816930;

// A project database made by the application's own schema, with one workflow and its steps.
struct ProjectDb {
  TempDir dir;
  std::string path = dir.file("project.db");

  ProjectDb() {
    auto conn = connect();
    // Creating the schema statement by statement would wait for the disk at every step.
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;").ok());
    EXPECT_TRUE(db::ensure_tables(conn).ok());
    add_workflow(conn, "wf-1", {"a", "b", "c"});
  }
  sql::Connection connect() const {
    auto conn = sql::Connection::open(path).value();
    EXPECT_TRUE(conn.exec("PRAGMA busy_timeout=10000;").ok());
    return conn;
  }
  static void add_workflow(sql::Connection& conn, const std::string& id, const std::vector<std::string>& steps) {
    ASSERT_TRUE(conn.execute("INSERT INTO workflows (id, name, graph_json, created_at, updated_at) "
                             "VALUES (?1, 'w', '{}', 't', 't')",
                             id)
                    .ok());
    for (const auto& s : steps)
      ASSERT_TRUE(conn.execute("INSERT INTO workflow_steps (id, workflow_id, node_type) VALUES (?1, ?2, 'relax')",
                               s, id)
                      .ok());
  }
  // The listed columns of one row, NULLs kept apart from texts.
  std::vector<sql::Value> row(const std::string& select, const std::string& key) const {
    auto conn = connect();
    auto st = conn.prepare(select).value();
    if (!key.empty()) {
      EXPECT_TRUE(st.bind(1, key).ok());
    }
    EXPECT_TRUE(st.step().value()) << select << " " << key;
    std::vector<sql::Value> out;
    for (int i = 0; i < st.column_count(); ++i) out.push_back(st.get<sql::Value>(i).value());
    return out;
  }
  std::vector<sql::Value> step_row(const std::string& id) const {
    return row("SELECT status, nexo_status, retry_count, repair_count, last_error_json, attempts_json, started_at, "
               "finished_at, outputs_json, artifacts_json FROM workflow_steps WHERE id = ?1",
               id);
  }
  std::vector<sql::Value> workflow_row(const std::string& id) const {
    return row("SELECT status, nexo_run_id, nexo_run_json FROM workflows WHERE id = ?1", id);
  }
};

GraphRun sample_run(std::string id = "run-1", std::string workflow = "wf-1") {
  GraphRun run;
  run.id = std::move(id);
  run.template_id = std::move(workflow);
  run.template_version = "1";
  run.status = GraphRunStatus::Running;
  run.created_at = Timestamp{kT0, 0};
  run.updated_at = Timestamp{kT0 + 5, 250000000};
  run.run_dir = "/tmp/vemro_runs/wf-1/x";

  NodeRun a = NodeRun::fresh("a");
  a.status = NodeStatus::Running;
  a.current_attempt = 1;
  a.started_at = Timestamp{kT0 + 1, 500000000};
  NodeAttempt att;
  att.attempt_index = 1;
  att.status = AttemptStatus::Running;
  att.started_at = Timestamp{kT0 + 1, 500000000};
  att.tool_request = Json{{"params", {{"n", 2}}}};
  a.attempts.push_back(att);
  run.node_runs.push_back(a);

  NodeRun b = NodeRun::fresh("b");
  b.status = NodeStatus::Blocked;
  b.last_error = StructuredError{ErrorCategory::Scheduler, "UPSTREAM_FAILED", "upstream failed", false, nullptr};
  run.node_runs.push_back(b);
  return run;
}

std::shared_ptr<VemroStateStore> open_store(const std::string& path) {
  auto store = VemroStateStore::open(path);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return store.value();
}

std::string error_text(const EngineResult<Unit>& r) { return r.ok() ? "ok" : r.error().to_string(); }

std::set<std::string> column_names(const ProjectDb& pdb, const std::string& table) {
  auto conn = pdb.connect();
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1)").value();
  EXPECT_TRUE(st.bind(1, table).ok());
  std::set<std::string> names;
  while (st.step().value()) names.insert(st.get<std::string>(0).value());
  return names;
}

TEST(VemroStateStore, OpeningAddsTheColumnsAndCanBeRepeated) {
  ProjectDb pdb;
  auto steps_before = column_names(pdb, "workflow_steps");
  auto workflows_before = column_names(pdb, "workflows");
  open_store(pdb.path);
  auto steps = column_names(pdb, "workflow_steps");
  auto workflows = column_names(pdb, "workflows");
  EXPECT_EQ(steps.size(), steps_before.size() + 8);  // started_at exists already
  EXPECT_EQ(workflows.size(), workflows_before.size() + 4);
  for (const char* c : {"nexo_status", "retry_count", "repair_count", "last_error_json", "attempts_json",
                        "started_at", "finished_at", "outputs_json", "artifacts_json"})
    EXPECT_TRUE(steps.count(c)) << c;
  for (const char* c : {"nexo_run_id", "nexo_run_json", "nexo_engine_pid", "engine_type"})
    EXPECT_TRUE(workflows.count(c)) << c;
  open_store(pdb.path);
  EXPECT_EQ(column_names(pdb, "workflow_steps"), steps);
  EXPECT_EQ(column_names(pdb, "workflows"), workflows);
  EXPECT_EQ(pdb.row("PRAGMA journal_mode", "")[0], sql::Value(std::string("wal")));
}

TEST(VemroStateStore, OpenFailuresAndAnEmptyFile) {
  TempDir dir;
  auto missing = VemroStateStore::open(dir.file("no/such/folder/x.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Storage error: Failed to open database: unable to open database file");

  // A new file opens (every column statement failing silently), but there is nowhere to save.
  auto store = open_store(dir.file("empty.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty.db")));
  EXPECT_EQ(error_text(store->save_graph_run(sample_run())),
            "Storage error: Failed to update workflow status: no such table: workflows");
}

TEST(VemroStateStore, SaveMirrorsEveryNodeIntoItsStepRow) {
  ProjectDb pdb;
  auto store = open_store(pdb.path);
  GraphRun run = sample_run();
  ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");

  using V = sql::Value;
  const V null = sql::Null{};
  std::vector<V> a = {
      V(std::string("running")),
      V(std::string("\"running\"")),
      V(int64_t{1}),
      V(int64_t{0}),
      null,
      V(std::string(R"([{"attempt_index":1,"status":"running","started_at":"2025-03-01T08:15:31.500Z",)"
                    R"("finished_at":null,"tool_request":{"params":{"n":2}},"tool_result":null,"logs_path":null,)"
                    R"("error":null}])")),
      V(std::string("2025-03-01T08:15:31.500+00:00")),
      null,
      null,
      V(std::string("[]")),
  };
  std::vector<V> b = {
      V(std::string("failed")),
      V(std::string("\"blocked\"")),
      V(int64_t{0}),
      V(int64_t{0}),
      V(std::string(R"({"category":"scheduler","code":"UPSTREAM_FAILED","message":"upstream failed",)"
                    R"("retryable":false,"details":null})")),
      V(std::string("[]")),
      null,
      null,
      null,
      V(std::string("[]")),
  };
  EXPECT_EQ(pdb.step_row("a"), a);
  EXPECT_EQ(pdb.step_row("b"), b);
  EXPECT_EQ(pdb.workflow_row("wf-1"), (std::vector<V>{V(std::string("running")), V(std::string("run-1")), V(run.to_json())}));

  // Outputs, artifacts and finish times, and the run word of a partial success.
  run.status = GraphRunStatus::PartiallySucceeded;
  NodeRun& n = run.node_runs[0];
  n.status = NodeStatus::Succeeded;
  n.outputs = Json{{"energy", -1.0}};
  n.finished_at = Timestamp{kT0 + 2, 0};
  ArtifactRef art;
  art.id = "x";
  art.kind = ArtifactKind::Plot;
  n.artifacts.push_back(art);
  ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");
  auto row = pdb.step_row("a");
  EXPECT_EQ(row[0], V(std::string("completed")));
  EXPECT_EQ(row[7], V(std::string("2025-03-01T08:15:32+00:00")));
  EXPECT_EQ(row[8], V(std::string(R"({"energy":-1.0})")));
  EXPECT_EQ(row[9], V(std::string(R"([{"id":"x","kind":"plot","path":null,"uri":null,"metadata":{}}])")));
  EXPECT_EQ(pdb.workflow_row("wf-1")[0], V(std::string("completed")));

  auto back = store->load_graph_run("run-1");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->to_json(), run.to_json());
}

TEST(VemroStateStore, StatusWords) {
  const std::pair<NodeStatus, const char*> steps[] = {
      {NodeStatus::Pending, "pending"},    {NodeStatus::Ready, "pending"},     {NodeStatus::Running, "running"},
      {NodeStatus::Repairing, "running"},  {NodeStatus::Succeeded, "completed"}, {NodeStatus::Failed, "failed"},
      {NodeStatus::Blocked, "failed"},     {NodeStatus::Skipped, "skipped"},   {NodeStatus::Cancelled, "failed"},
  };
  for (auto [s, w] : steps) EXPECT_EQ(step_status_word(s), w);
  const std::pair<GraphRunStatus, const char*> runs[] = {
      {GraphRunStatus::Created, "draft"},        {GraphRunStatus::Validated, "draft"},
      {GraphRunStatus::Running, "running"},      {GraphRunStatus::Paused, "paused"},
      {GraphRunStatus::Succeeded, "completed"},  {GraphRunStatus::Failed, "failed"},
      {GraphRunStatus::Cancelled, "failed"},     {GraphRunStatus::PartiallySucceeded, "completed"},
  };
  for (auto [s, w] : runs) EXPECT_EQ(workflow_status_word(s), w);
}

TEST(VemroStateStore, AFailedSaveRollsEverythingBack) {
  ProjectDb pdb;
  auto store = open_store(pdb.path);
  auto before_a = pdb.step_row("a");
  auto before_wf = pdb.workflow_row("wf-1");
  {
    auto conn = pdb.connect();
    ASSERT_TRUE(conn.exec("CREATE TRIGGER lock_b BEFORE UPDATE ON workflow_steps WHEN NEW.id = 'b' "
                          "BEGIN SELECT RAISE(ABORT, 'step b is locked'); END;")
                    .ok());
  }
  EXPECT_EQ(error_text(store->save_graph_run(sample_run())),
            "Storage error: Failed to update workflow_steps: step b is locked");
  EXPECT_EQ(pdb.step_row("a"), before_a);
  EXPECT_EQ(pdb.workflow_row("wf-1"), before_wf);

  // The transaction is closed: once the cause is gone, the next save goes through.
  ASSERT_TRUE(pdb.connect().exec("DROP TRIGGER lock_b").ok());
  EXPECT_EQ(error_text(store->save_graph_run(sample_run())), "ok");
  EXPECT_EQ(pdb.step_row("b")[0], sql::Value(std::string("failed")));
}

TEST(VemroStateStore, UpdateNodeRun) {
  ProjectDb pdb;
  auto store = open_store(pdb.path);
  GraphRun run = sample_run();
  ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");

  NodeRun a = run.node_runs[0];
  a.status = NodeStatus::Succeeded;
  a.outputs = Json{{"e", 2}};

  // A run that no workflow holds: an error, and nothing written.
  auto before = pdb.step_row("a");
  EXPECT_EQ(error_text(store->update_node_run("nope", a)), "Storage error: No workflow found for run 'nope'");
  EXPECT_EQ(pdb.step_row("a"), before);

  // The node is replaced in the stored run; updated_at and everything else stays. The record
  // in the workflow row stays as saved until the run is saved whole again; the store (here one
  // opened anew, as another process would) reads the record with its node rows applied.
  ASSERT_EQ(error_text(store->update_node_run("run-1", a)), "ok");
  EXPECT_EQ(pdb.step_row("a")[0], sql::Value(std::string("completed")));
  GraphRun expected = run;
  expected.node_runs[0] = a;
  auto stored = [&] {
    auto r = open_store(pdb.path)->load_graph_run("run-1");
    return r.ok() ? r->to_json() : r.error().to_string();
  };
  EXPECT_EQ(stored(), expected.to_json());
  EXPECT_EQ(std::get<std::string>(pdb.workflow_row("wf-1")[2]), run.to_json());

  // A node the run does not hold: its step row is written, the run is left unchanged.
  NodeRun c = NodeRun::fresh("c");
  c.status = NodeStatus::Skipped;
  ASSERT_EQ(error_text(store->update_node_run("run-1", c)), "ok");
  EXPECT_EQ(pdb.step_row("c")[0], sql::Value(std::string("skipped")));
  EXPECT_EQ(stored(), expected.to_json());

  // A store that has not written the run itself reads it first, node rows and all.
  a.current_attempt = 7;
  expected.node_runs[0] = a;
  ASSERT_EQ(error_text(open_store(pdb.path)->update_node_run("run-1", a)), "ok");
  EXPECT_EQ(stored(), expected.to_json());
  // Saving the whole run writes every node into the workflow row and drops the node rows.
  ASSERT_EQ(error_text(store->save_graph_run(expected)), "ok");
  EXPECT_EQ(std::get<std::string>(pdb.workflow_row("wf-1")[2]), expected.to_json());
  EXPECT_EQ(pdb.row("SELECT COUNT(*) FROM workflow_run_nodes", "")[0], sql::Value(int64_t{0}));

  // Damaged run JSON: the step row is still written, the text is left alone, and the run
  // cannot be loaded: the load says so with the reader's error, not that the run is missing.
  ASSERT_TRUE(pdb.connect().exec("UPDATE workflows SET nexo_run_json = '{\"id\": ' WHERE id = 'wf-1'").ok());
  a.status = NodeStatus::Failed;
  ASSERT_EQ(error_text(store->update_node_run("run-1", a)), "ok");
  EXPECT_EQ(pdb.step_row("a")[0], sql::Value(std::string("failed")));
  EXPECT_EQ(pdb.workflow_row("wf-1")[2], sql::Value(std::string("{\"id\": ")));
  auto load = store->load_graph_run("run-1");
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().kind(), EngineError::Kind::Json);
  EXPECT_EQ(load.error().to_string(),
            "JSON error: Graph run 'run-1' cannot be read: EOF while parsing a value at line 1 column 7");
}

// A run whose workflow row is deleted, or taken by another run, while the run goes on: every
// call that would write the run fails with the run store's not-found error and writes nothing,
// also when the store has the run in hand or a batch noted the change before the row went.
TEST(VemroStateStore, ARunWhoseWorkflowRowIsGoneEnds) {
  struct Change {
    const char* name;
    const char* sql;
  } changes[] = {
      {"workflow deleted", "DELETE FROM workflows WHERE id = 'wf-1'"},
      {"row given another run", "UPDATE workflows SET nexo_run_id = 'run-2' WHERE id = 'wf-1'"},
  };
  using Call = std::function<EngineResult<Unit>(VemroStateStore&, const GraphRun&)>;
  struct Write {
    const char* name;
    Call before;  // made while the row still holds the run
    Call after;
  } writes[] = {
      {"update_node_run", nullptr,
       [](VemroStateStore& s, const GraphRun& r) { return s.update_node_run(r.id, r.node_runs[0]); }},
      {"a batch's commit",
       [](VemroStateStore& s, const GraphRun& r) {
         s.begin_batch();
         return s.update_node_run(r.id, r.node_runs[0]);
       },
       [](VemroStateStore& s, const GraphRun&) { return s.commit_batch(); }},
      {"save_run_state", nullptr, [](VemroStateStore& s, const GraphRun& r) { return s.save_run_state(r); }},
      {"save_graph_run", nullptr, [](VemroStateStore& s, const GraphRun& r) { return s.save_graph_run(r); }},
  };
  for (const auto& change : changes) {
    for (const auto& w : writes) {
      SCOPED_TRACE(std::string(change.name) + ", " + w.name);
      ProjectDb pdb;
      auto store = open_store(pdb.path);
      GraphRun run = sample_run();
      ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");
      run.node_runs[0].status = NodeStatus::Succeeded;
      run.node_runs[0].outputs = Json{{"e", 1}};
      if (w.before) {
        ASSERT_EQ(error_text(w.before(*store, run)), "ok");
      }
      const auto steps_before = pdb.step_row("a");
      ASSERT_TRUE(pdb.connect().exec(change.sql).ok());
      EXPECT_EQ(error_text(w.after(*store, run)), "Storage error: No workflow found for run 'run-1'");
      EXPECT_EQ(pdb.step_row("a"), steps_before);
      EXPECT_EQ(pdb.row("SELECT COUNT(*) FROM workflow_run_nodes", "")[0], sql::Value(int64_t{0}));
      if (std::string(change.name) == "row given another run") {
        EXPECT_EQ(pdb.workflow_row("wf-1")[1], sql::Value(std::string("run-2")));
      }
    }
  }
  // A run that the store has not seen in a row keeps the plain save: stored nowhere, no error.
  ProjectDb pdb;
  EXPECT_EQ(error_text(open_store(pdb.path)->save_graph_run(sample_run("run-9", "wf-none"))), "ok");
}

TEST(VemroStateStore, ListAndDelete) {
  ProjectDb pdb;
  {
    auto conn = pdb.connect();
    ProjectDb::add_workflow(conn, "wf-2", {"x"});
    ProjectDb::add_workflow(conn, "wf-3", {});
  }
  auto store = open_store(pdb.path);
  ASSERT_EQ(error_text(store->save_graph_run(sample_run("run-1", "wf-1"))), "ok");
  ASSERT_EQ(error_text(store->save_graph_run(sample_run("run-2", "wf-2"))), "ok");
  ASSERT_TRUE(pdb.connect().exec("UPDATE workflows SET nexo_run_id = 'run-3', nexo_run_json = 'junk' WHERE id = 'wf-3'").ok());

  auto ids = [&] {
    auto runs = store->list_graph_runs();
    EXPECT_TRUE(runs.ok());
    std::set<std::string> out;
    for (const auto& r : runs.value()) out.insert(r.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::set<std::string>{"run-1", "run-2"}));  // the unreadable run is skipped

  ASSERT_EQ(error_text(store->delete_graph_run("run-1")), "ok");
  ASSERT_EQ(error_text(store->delete_graph_run("never-stored")), "ok");
  EXPECT_EQ(ids(), (std::set<std::string>{"run-2"}));
  auto wf = pdb.workflow_row("wf-1");
  EXPECT_EQ(wf[1], sql::Value(sql::Null{}));
  EXPECT_EQ(wf[2], sql::Value(sql::Null{}));
  auto gone = store->load_graph_run("run-1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Storage error: Graph run 'run-1' not found");
  EXPECT_EQ(pdb.step_row("a")[0], sql::Value(std::string("running")));  // step rows stay
}

TEST(VemroStateStore, SharedBetweenThreadsBesideAnotherWriter) {
  ProjectDb pdb;
  auto store = open_store(pdb.path);
  GraphRun run = sample_run();
  ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 1; i <= 20; ++i) {
        NodeRun n = run.node_runs[t % 2];
        n.current_attempt = i;
        n.repair_count = static_cast<uint32_t>(t);
        if (t < 2 && !store->update_node_run("run-1", n).ok()) ++failures;
        if (t == 2 && !store->save_graph_run(run).ok()) ++failures;
      }
    });
  // The project database's own commands write through connections of their own meanwhile.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pdb.connect().execute("UPDATE workflows SET updated_at = ?1 WHERE id = 'wf-1'", std::to_string(i)).ok());
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store->load_graph_run("run-1").ok());
}

Json nested(size_t depth) {
  Json v = 1;
  for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// The store writes only records that its reader takes back: a run nested as deep as node values
// may be is written and read back; a node, or the run's own fields, nested deeper than a record
// may be is refused with an error that says so, and nothing of the call is written.
TEST(VemroStateStore, WritesOnlyRecordsItReadsBack) {
  ProjectDb pdb;
  auto store = open_store(pdb.path);
  GraphRun run = sample_run();
  run.node_runs[0].outputs = nested(kValueDepthLimit);
  run.node_runs[0].resolved_inputs = Json{{"$literal", nested(kValueDepthLimit)}};
  ASSERT_EQ(error_text(store->save_graph_run(run)), "ok");
  auto back = open_store(pdb.path)->load_graph_run("run-1");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->to_json(), run.to_json());
  NodeRun b = run.node_runs[1];
  b.outputs = nested(kValueDepthLimit);
  ASSERT_EQ(error_text(store->update_node_run("run-1", b)), "ok");
  back = open_store(pdb.path)->load_graph_run("run-1");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back->node_runs[1].outputs, *b.outputs);

  const auto before = pdb.workflow_row("wf-1");
  const auto steps_before = pdb.step_row("a");
  const auto node_rows_before = pdb.row("SELECT COUNT(*), group_concat(node_json) FROM workflow_run_nodes", "");
  NodeRun deep = run.node_runs[0];
  deep.outputs = nested(kRecordDepthLimit - 2);  // inside the run, its node list and the node
  EXPECT_EQ(error_text(store->update_node_run("run-1", deep)),
            "Storage error: The record of node 'a' would nest 1025 levels deep in the stored run, deeper than the "
            "1024 levels a run record may have; it was not written");
  GraphRun too_deep = run;
  too_deep.node_runs[0] = deep;
  EXPECT_EQ(error_text(store->save_graph_run(too_deep)),
            "Storage error: The record of node 'a' would nest 1025 levels deep in the stored run, deeper than the "
            "1024 levels a run record may have; it was not written");
  too_deep = run;
  too_deep.inputs = nested(kRecordDepthLimit);
  EXPECT_EQ(error_text(store->save_graph_run(too_deep)),
            "Storage error: The record of run 'run-1' would nest 1025 levels deep in the stored run, deeper than the "
            "1024 levels a run record may have; it was not written");
  EXPECT_EQ(pdb.workflow_row("wf-1"), before);
  EXPECT_EQ(pdb.step_row("a"), steps_before);
  EXPECT_EQ(pdb.row("SELECT COUNT(*), group_concat(node_json) FROM workflow_run_nodes", ""), node_rows_before);
  // What is stored still reads back, and the store goes on writing.
  EXPECT_TRUE(open_store(pdb.path)->load_graph_run("run-1").ok());
  EXPECT_EQ(error_text(store->update_node_run("run-1", run.node_runs[0])), "ok");
}

}  // namespace
}  // namespace vemro
