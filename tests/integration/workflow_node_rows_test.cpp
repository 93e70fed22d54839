// The run store's node rows against the whole-record writes they replaced: a run with a retry,
// a failure, a pause and a resume, driven by the real executor, is written both ways, and at
// every commit a store opened anew on the file (as a new process would) reads back exactly the
// record that rewriting the whole record at every call gives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <stop_token>

#include "db/mod.hpp"
#include "db_test_support.hpp"
#include "runtime/engine.hpp"
#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"
#include "storage/vemro_store.hpp"

namespace vemro {
namespace {

namespace sql = db::sqlite;
using testing::Gate;
using testing::node;
using testing::Step;
using S = NodeStatus;

struct ProjectDb {
  dbtest::TempDir dir;
  std::string path = dir.file("project.db");

  explicit ProjectDb(const std::vector<std::string>& steps) {
    auto conn = connect();
    EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL;").ok());
    EXPECT_TRUE(db::ensure_tables(conn).ok());
    EXPECT_TRUE(conn.execute("INSERT INTO workflows (id, name, graph_json, created_at, updated_at) "
                             "VALUES ('wf-1', 'w', '{}', 't', 't')")
                    .ok());
    for (const auto& s : steps)
      EXPECT_TRUE(
          conn.execute("INSERT INTO workflow_steps (id, workflow_id, node_type) VALUES (?1, 'wf-1', 'x')", s).ok());
  }
  sql::Connection connect() const {
    auto conn = sql::Connection::open(path).value();
    EXPECT_TRUE(conn.exec("PRAGMA busy_timeout=10000;").ok());
    return conn;
  }
  std::optional<std::string> text(const std::string& sql_text) const {
    auto conn = connect();
    auto v = conn.query_row<std::optional<std::string>>(
        sql_text, [](sql::Statement& st) { return st.get<std::optional<std::string>>(0); });
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? v.value() : std::nullopt;
  }
};

// The run store as it was: every save writes the whole record, every node update reads the
// record, replaces the node's record in it and writes the whole record back.
class WholeRecordStore : public StateStore {
 public:
  EngineResult<Unit> save_graph_run(const GraphRun& run) override {
    texts[run.id] = run.to_json();
    return Unit{};
  }
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override {
    return GraphRun::from_json(texts.at(run_id)).value();
  }
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override {
    GraphRun run = GraphRun::from_json(texts.at(run_id)).value();
    if (NodeRun* slot = run.node_run_mut(node.node_id)) *slot = node.clone();
    texts[run_id] = run.to_json();
    return Unit{};
  }
  EngineResult<std::vector<GraphRun>> list_graph_runs() override { return std::vector<GraphRun>{}; }
  EngineResult<Unit> delete_graph_run(const std::string&) override { return Unit{}; }

  std::map<std::string, std::string> texts;
};

// Every call goes to the store under test and to the whole-record store; every commit is
// checked. Unbatched, the store commits every call at once.
class CheckedStore : public StateStore {
 public:
  CheckedStore(std::shared_ptr<VemroStateStore> store, std::string path, WholeRecordStore& whole, bool batched)
      : store_(std::move(store)), path_(std::move(path)), whole_(whole), allow_batches_(batched) {}

  EngineResult<Unit> save_graph_run(const GraphRun& run) override {
    (void)whole_.save_graph_run(run);
    return checked(store_->save_graph_run(run));
  }
  // The whole-record store saves the executor's run whole: a node change that was not handed
  // to the store before would show here.
  EngineResult<Unit> save_run_state(const GraphRun& run) override {
    (void)whole_.save_graph_run(run);
    return checked(store_->save_run_state(run));
  }
  EngineResult<GraphRun> load_graph_run(const std::string& run_id) override { return store_->load_graph_run(run_id); }
  EngineResult<Unit> update_node_run(const std::string& run_id, const NodeRun& node) override {
    (void)whole_.update_node_run(run_id, node);
    return checked(store_->update_node_run(run_id, node));
  }
  EngineResult<std::vector<GraphRun>> list_graph_runs() override { return store_->list_graph_runs(); }
  EngineResult<Unit> delete_graph_run(const std::string& run_id) override { return store_->delete_graph_run(run_id); }
  void begin_batch() override {
    if (!allow_batches_) return;
    batching_ = true;
    store_->begin_batch();
  }
  EngineResult<Unit> commit_batch() override { return compare(store_->commit_batch()); }
  EngineResult<Unit> end_batch() override {
    batching_ = false;
    return compare(store_->end_batch());
  }

  int compared = 0;

 private:
  // Outside a batch each call commits at once.
  EngineResult<Unit> checked(EngineResult<Unit> r) { return batching_ ? r : compare(std::move(r)); }
  EngineResult<Unit> compare(EngineResult<Unit> r) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    auto reader = VemroStateStore::open(path_);
    EXPECT_TRUE(reader.ok());
    for (const auto& [id, text] : whole_.texts) {
      auto got = reader.value()->load_graph_run(id);
      EXPECT_TRUE(got.ok()) << "commit " << compared;
      if (got.ok()) {
        EXPECT_EQ(got->to_json(), text) << "commit " << compared;
      }
    }
    ++compared;
    return r;
  }

  std::shared_ptr<VemroStateStore> store_;
  std::string path_;
  WholeRecordStore& whole_;
  bool allow_batches_;
  bool batching_ = false;
};

struct Executed {
  std::optional<EngineResult<Unit>> result;
};

asio::awaitable<void> drive(GraphRun* run, const GraphTemplate* t, const ToolRegistry* tools, StateStore* store,
                            std::optional<std::stop_token> cancel, Executed* out) {
  RepairRegistry repairs;
  testing::NullArtifactStore artifacts;
  ExecutorTiming timing;
  timing.sleep = [](uint64_t) -> asio::awaitable<void> { co_return; };
  timing.pause_grace = std::chrono::milliseconds(1);
  out->result.emplace(co_await execute_run(*run, *t, *tools, repairs, *store, artifacts, nullptr, 4, std::nullopt,
                                           std::move(cancel), std::move(timing)));
}

TEST(RunNodeRows, ReadBackAsTheWholeRecordAtEveryCommit) {
  // Writes grouped as the executor asks, and every call committed by itself.
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "every call committed");
    ProjectDb pdb({"a", "b", "c", "d", "e", "f"});
    // a feeds b (which fails once and is retried) and c (which fails for good and blocks d);
    // e and f follow b. The pause is asked for while both are in flight: f then finishes, e is
    // abandoned and runs again on resume.
    ToolRegistry tools;
    Json structure = {{"sites", Json::array()}, {"lattice", {{"matrix", {{4.0, 0, 0}, {0, 4.0, 0}, {0, 0, 4.0}}}}}};
    for (int i = 0; i < 50; ++i) structure["sites"].push_back({{"abc", {0.02 * i, 0.5, 0.25}}, {"label", "Cu"}});
    tools.register_tool(std::make_shared<testing::ScriptedTool>("ok", std::vector<Step>{Step::ok({{"structure", structure}})}));
    tools.register_tool(std::make_shared<testing::ScriptedTool>(
        "flaky", std::vector<Step>{Step::fail(true, "try again"), Step::ok({{"energy", -2.5}})}));
    tools.register_tool(std::make_shared<testing::ScriptedTool>("bad", std::vector<Step>{Step::fail(false, "broken")}));
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<testing::ScriptedTool>("held", std::vector<Step>{Step::ok({{"done", true}}).held(gate)});
    tools.register_tool(held);
    auto late_gate = std::make_shared<Gate>();
    auto late = std::make_shared<testing::ScriptedTool>("late", std::vector<Step>{Step::ok({{"f", 1}}).held(late_gate)});
    tools.register_tool(late);
    NodeTemplate b = node("b", "flaky", {"a"}, {{"factor", 2}});
    b.retry_policy = RetryPolicy{BackoffKind::None, 0, 0, {}, 2};
    GraphTemplate t = testing::graph(
        {node("a", "ok"), b, node("c", "bad", {"a"}), node("d", "ok", {"c"}), node("e", "held", {"b"}),
         node("f", "late", {"b"})});
    GraphRun run = testing::fresh_run(t);

    WholeRecordStore whole;
    // Outlives the gate's opening below: the abandoned call still waits on it there.
    asio::io_context io;
    {
      auto store = VemroStateStore::open(pdb.path).value();
      CheckedStore checked(store, pdb.path, whole, batched);
      ASSERT_TRUE(checked.save_graph_run(run).ok());  // as the engine creates the run

      std::stop_source stop;
      Executed ex;
      asio::co_spawn(io, drive(&run, &t, &tools, &checked, stop.get_token(), &ex), asio::detached);
      // Run until e's and f's calls are in flight, then pause: f answers, e never does and goes
      // back to pending.
      while ((held->calls().empty() || late->calls().empty()) && io.run_one() > 0) {
      }
      ASSERT_EQ(held->calls().size(), 1u);
      ASSERT_EQ(late->calls().size(), 1u);
      stop.request_stop();
      late_gate->open();
      io.run();
      ASSERT_TRUE(ex.result && ex.result->ok());
      EXPECT_EQ(run.status, GraphRunStatus::Paused);
      EXPECT_GT(checked.compared, 3);
    }
    // The paused run, as its workflow row holds it, is the whole record.
    EXPECT_EQ(pdb.text("SELECT nexo_run_json FROM workflows WHERE id = 'wf-1'"), whole.texts.at("run-1"));

    // A resume in a new store, as a new process makes it.
    gate->open();
    {
      auto store = VemroStateStore::open(pdb.path).value();
      CheckedStore checked(store, pdb.path, whole, batched);
      GraphRun resumed = checked.load_graph_run("run-1").value();
      EXPECT_EQ(resumed.to_json(), whole.texts.at("run-1"));
      reset_interrupted_nodes(resumed);
      asio::io_context io2;
      Executed ex;
      asio::co_spawn(io2, drive(&resumed, &t, &tools, &checked, std::nullopt, &ex), asio::detached);
      io2.run();
      ASSERT_TRUE(ex.result && ex.result->ok());
      EXPECT_EQ(resumed.status, GraphRunStatus::PartiallySucceeded);
      EXPECT_EQ(resumed.to_json(), whole.texts.at("run-1"));
      run = resumed;
    }

    // Once the run has ended, a reader of the workflow row alone sees the complete record, and
    // every step row shows its node's final state.
    EXPECT_EQ(pdb.text("SELECT nexo_run_json FROM workflows WHERE id = 'wf-1'"), run.to_json());
    EXPECT_EQ(pdb.text("SELECT COUNT(*) || '' FROM workflow_run_nodes"), "0");
    for (const auto& n : run.node_runs)
      EXPECT_EQ(pdb.text("SELECT status FROM workflow_steps WHERE id = '" + n.node_id + "'"),
                std::string(step_status_word(n.status)))
          << n.node_id;
    std::map<std::string, S> statuses;
    for (const auto& n : run.node_runs) statuses[n.node_id] = n.status;
    EXPECT_EQ(statuses, (std::map<std::string, S>{{"a", S::Succeeded},
                                                  {"b", S::Succeeded},
                                                  {"c", S::Failed},
                                                  {"d", S::Blocked},
                                                  {"e", S::Succeeded},
                                                  {"f", S::Succeeded}}));
    EXPECT_EQ(late->calls().size(), 1u);
    const NodeRun& e = *run.node_run("e");
    ASSERT_EQ(e.attempts.size(), 2u);
    EXPECT_EQ(e.attempts[0].status, AttemptStatus::Cancelled);  // the call the pause abandoned
    EXPECT_EQ(run.node_run("b")->attempts.size(), 2u);

    // Parents' outputs are kept once, in the parent; the child refers to them, and its attempts
    // (called with the same inputs) to the child's recorded inputs.
    const Json ref_a = {{"$outputs_of", "a"}};
    const NodeRun& nb = *run.node_run("b");
    EXPECT_EQ((*nb.resolved_inputs)["__parent_outputs"], (Json{{"a", ref_a}}));
    EXPECT_EQ(nb.attempts[0].tool_request, inputs_reference("b"));
    EXPECT_EQ(nb.attempts[1].tool_request, inputs_reference("b"));
    EXPECT_EQ(nb.attempts[1].tool_result->outputs, (Json{{"$outputs_of", "b"}}));
    EXPECT_EQ((*nb.resolved_inputs)["params"], (Json{{"factor", 2}}));
    EXPECT_EQ(*run.node_run("a")->outputs, (Json{{"structure", structure}}));
  }
}

}  // namespace
}  // namespace vemro
