// The workflow commands' own pieces: configuration, registry, status words, event payloads, the
// running map and the short-lived database operations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "db/sqlite.hpp"
#include "holding_host.hpp"
#include "patience.hpp"
#include "tools/http_bridge.hpp"
#include "workflow_engine/commands.hpp"
#include "workflow_engine/engine_state.hpp"
#include "workflow_engine/event_relay.hpp"

namespace vemro::workflow_engine {
namespace {

TEST(WorkflowConfig, PythonUrlFromConfigText) {
  struct Case {
    const char* config;
    const char* url;
  } cases[] = {
      {R"({"python_url":"http://10.1.2.3:9000"})", "http://10.1.2.3:9000"},
      {R"({"python_url":" http://x/ ","other":1})", " http://x/ "},  // unchanged, not trimmed
      {R"({"python_url":""})", ""},
      {"", kDefaultPythonUrl},
      {"not json", kDefaultPythonUrl},
      {R"(["python_url","http://x"])", kDefaultPythonUrl},
      {R"({"python_url":8000})", kDefaultPythonUrl},
      {R"({"python_url":null})", kDefaultPythonUrl},
      {R"({})", kDefaultPythonUrl},
      {R"("http://x")", kDefaultPythonUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_python_url(c.config), c.url) << c.config;
  EXPECT_EQ(std::string(kDefaultPythonUrl), "http://127.0.0.1:8000");
}

TEST(WorkflowConfig, PauseGraceFromEnvironmentText) {
  EXPECT_EQ(pause_grace_from_text(nullptr), kDefaultPauseGrace);
  EXPECT_EQ(pause_grace_from_text(""), kDefaultPauseGrace);
  EXPECT_EQ(pause_grace_from_text("abc"), kDefaultPauseGrace);
  EXPECT_EQ(pause_grace_from_text("-5"), kDefaultPauseGrace);
  EXPECT_EQ(pause_grace_from_text("20x"), kDefaultPauseGrace);
  EXPECT_EQ(pause_grace_from_text("250"), std::chrono::milliseconds(250));
  EXPECT_EQ(pause_grace_from_text("0"), std::chrono::milliseconds(0));
  EXPECT_EQ(kDefaultPauseGrace, std::chrono::seconds(30));
}

TEST(WorkflowRegistry, OneBridgeToolPerUnknownName) {
  GraphTemplate t;
  for (const char* tool : {"vasp_relax", "vasp_relax", "vasp_relax", "", "energy_compare", "phonons"}) {
    NodeTemplate n;
    n.id = std::string("n") + std::to_string(t.nodes.size());
    n.tool = tool;
    t.nodes.push_back(n);
  }
  ToolRegistry empty;
  register_native_tools(empty);
  ToolRegistry r = build_registry(t, "http://backend:1");
  EXPECT_EQ(r.size(), empty.size() + 2);
  for (const char* name : {"vasp_relax", "phonons"}) {
    auto bridge = std::dynamic_pointer_cast<HttpBridgeTool>(r.get(name));
    ASSERT_TRUE(bridge) << name;
    EXPECT_EQ(bridge->base_url(), "http://backend:1");
    EXPECT_EQ(bridge->timeout(), std::chrono::seconds(86400));
  }
  EXPECT_FALSE(r.get(""));
  EXPECT_FALSE(std::dynamic_pointer_cast<HttpBridgeTool>(r.get("energy_compare")));
}

TEST(WorkflowStatus, FinishedWordsAndEventPayloads) {
  using S = GraphRunStatus;
  struct RunCase {
    S status;
    const char* finished;  // written into the row when the run task ends
    const char* event;     // sent in the "workflow_status" event
  } runs[] = {
      {S::Created, "failed", "draft"},       {S::Validated, "failed", "draft"},
      {S::Running, "failed", "running"},     {S::Paused, "paused", "paused"},
      {S::Succeeded, "completed", "completed"}, {S::Failed, "failed", "failed"},
      {S::Cancelled, "failed", "failed"},    {S::PartiallySucceeded, "completed", "completed"},
  };
  for (const auto& c : runs) {
    EXPECT_EQ(finished_status_word(c.status), c.finished) << display_name(c.status);
    EXPECT_EQ(*workflow_event_payload(RunStatusChanged{"run-1", c.status}),
              std::string(R"({"type":"workflow_status","status":")") + c.event + "\"}");
  }

  using N = NodeStatus;
  struct NodeCase {
    N to;
    const char* word;
  } nodes[] = {{N::Pending, "pending"},  {N::Ready, "pending"},    {N::Running, "running"},
               {N::Repairing, "running"}, {N::Succeeded, "completed"}, {N::Failed, "failed"},
               {N::Blocked, "failed"},    {N::Skipped, "skipped"},  {N::Cancelled, "failed"}};
  for (const auto& c : nodes)
    EXPECT_EQ(*workflow_event_payload(NodeStatusChanged{"relax", N::Running, c.to}),
              std::string(R"({"type":"step_status","step_id":"relax","status":")") + c.word + "\"}");

  EXPECT_EQ(*workflow_event_payload(NodeLog{"n\"1", "line \u00e9\n"}),
            "{\"type\":\"step_log\",\"step_id\":\"n\\\"1\",\"message\":\"line \u00e9\\n\"}");
  EXPECT_FALSE(workflow_event_payload(RewriteApplied{"e", "r", "n", {"x"}}));
  EXPECT_FALSE(workflow_event_payload(RetryScheduled{"n", 5, 2}));
  EXPECT_FALSE(workflow_event_payload(RepairStarted{"n", "h", 1}));
  EXPECT_FALSE(workflow_event_payload(RepairFinished{"n", true}));
  EXPECT_EQ(workflow_event_name("wf-1"), "workflow-event-wf-1");
}

// A page that stops taking a run's events: the relay goes on taking them in (the run never
// waits on them), while what waits for the page is at most the newest status of each node and
// of the run, and the newest log lines; once the page reads again it gets each node's newest
// status, and the run's last word last.
TEST(WorkflowEventRelay, APageThatStopsReadingGetsTheNewestStatusOfEachNode) {
  constexpr size_t kLimit = 2048;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> got;
  vemro::testing::HoldingHost host([&](std::string_view event, const std::string& payload) {
    EXPECT_EQ(event, "workflow-event-wf-1");
    std::lock_guard g(m);
    got.push_back(Json::parse(payload));
    cv.notify_all();
  });
  host.hold();
  auto channel = make_event_channel();
  EventSender tx = std::move(channel.first);
  spawn_event_relay(host, "wf-1", std::move(channel.second), kLimit);

  // Ten nodes tried again and again, then log lines, then each node's success and the run's.
  const NodeStatus cycle[] = {NodeStatus::Ready, NodeStatus::Running, NodeStatus::Failed, NodeStatus::Pending};
  for (int i = 0; i < 200000; ++i)
    tx.send(NodeStatusChanged{"n" + std::to_string(i % 10), NodeStatus::Pending, cycle[(i / 10) % 4]});
  for (int i = 0; i < 20000; ++i) tx.send(NodeLog{"n0", "line " + std::to_string(i)});
  for (int n = 0; n < 10; ++n)
    tx.send(NodeStatusChanged{"n" + std::to_string(n), NodeStatus::Running, NodeStatus::Succeeded});
  tx.send(RunStatusChanged{"run-1", GraphRunStatus::Succeeded});
  { EventSender closed = std::move(tx); }

  // The page holds what the budget allows, and one event more at most.
  ASSERT_TRUE(test::eventually([&] { return host.held_bytes() >= kLimit; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(1)));
  EXPECT_LE(host.held_bytes(), kLimit + 64);
  host.release();
  std::unique_lock l(m);
  ASSERT_TRUE(
      cv.wait_for(l, test::patience(std::chrono::seconds(20)),
                  [&] { return !got.empty() && got.back()["type"] == "workflow_status"; }));
  EXPECT_EQ(got.back()["status"], "completed");
  // How many arrive depends on how much of the flood the relay had taken in before the page
  // read again: what it took in while the page held the budget waits as one status per node
  // (the bound above), what comes after passes as it was sent.
  EXPECT_LE(got.size(), 220011u);
  std::map<std::string, std::string> last;
  long last_line = -1;
  for (const Json& e : got) {
    if (e["type"] == "step_status") last[e["step_id"]] = e["status"];
    if (e["type"] == "step_log") {
      long line = std::stol(e["message"].get<std::string>().substr(5));
      EXPECT_GT(line, last_line);  // in order, the oldest dropped first
      last_line = line;
    }
  }
  EXPECT_EQ(last_line, 19999);
  ASSERT_EQ(last.size(), 10u);
  for (const auto& [node, status] : last) EXPECT_EQ(status, "completed") << node;
}

class CaptureLog {
 public:
  CaptureLog() : sink_(std::make_shared<log::CaptureSink>()) { log::add_sink(sink_); }
  ~CaptureLog() { log::remove_sink(sink_); }
  std::vector<std::string> messages() const { return sink_->messages(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
};

TEST(WorkflowRunning, ReservationRefusesASecondSetUpAndIsGivenBackUnlessCommitted) {
  WorkflowEngineState state(std::chrono::milliseconds(5));
  {
    auto first = RunningReservation::take(state.running(), "wf");
    ASSERT_TRUE(first.ok());
    auto second = RunningReservation::take(state.running(), "wf");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Workflow wf is already running");
    // A set-up that fails drops its reservation.
  }
  EXPECT_TRUE(state.running()->lock().value()->empty());

  auto taken = RunningReservation::take(state.running(), "wf");
  ASSERT_TRUE(taken.ok());
  std::stop_source token = taken->token();
  ASSERT_TRUE(taken->commit().ok());
  { auto gone = std::move(taken); }
  EXPECT_EQ(state.running()->lock().value()->count("wf"), 1u);

  // A pause cancels and keeps the entry; twice is fine.
  EXPECT_TRUE(db_pause_workflow(state, "wf").ok());
  EXPECT_TRUE(db_pause_workflow(state, "wf").ok());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(state.running()->lock().value()->count("wf"), 1u);
  auto again = RunningReservation::take(state.running(), "wf");
  EXPECT_EQ(again.error(), "Workflow wf is already running");

  // Only the task holding the entry's own token removes it.
  release_running(*state.running(), "wf", std::stop_source());
  EXPECT_EQ(state.running()->lock().value()->count("wf"), 1u);
  release_running(*state.running(), "wf", token);
  EXPECT_TRUE(state.running()->lock().value()->empty());
  auto not_running = db_pause_workflow(state, "wf");
  ASSERT_FALSE(not_running.ok());
  EXPECT_EQ(not_running.error(), "Workflow wf is not running");
}

TEST(WorkflowRunning, CancelAllLogsEachRunAndKeepsTheEntries) {
  CaptureLog capture;
  WorkflowEngineState state(std::chrono::milliseconds(5));
  std::vector<std::stop_source> tokens;
  for (const char* id : {"a", "b"}) {
    auto r = RunningReservation::take(state.running(), id);
    ASSERT_TRUE(r.ok());
    tokens.push_back(r->token());
    ASSERT_TRUE(r->commit().ok());
  }
  state.cancel_all();
  EXPECT_TRUE(tokens[0].stop_requested());
  EXPECT_TRUE(tokens[1].stop_requested());
  EXPECT_EQ(state.running()->lock().value()->size(), 2u);
  auto m = capture.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "[WorkflowEngine] Cancelling workflow a on shutdown"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "[WorkflowEngine] Cancelling workflow b on shutdown"), 1);
}

TEST(WorkflowRunning, PoisonedLockFailsTheCommandsAndSilencesCancelAll) {
  CaptureLog capture;
  WorkflowEngineState state(std::chrono::milliseconds(5));
  auto r = RunningReservation::take(state.running(), "wf");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->commit().ok());
  try {
    auto l = state.running()->lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.running()->is_poisoned());
  EXPECT_EQ(RunningReservation::take(state.running(), "other").error(), kPoisonedLockText);
  EXPECT_EQ(db_pause_workflow(state, "wf").error(), kPoisonedLockText);
  state.cancel_all();
  EXPECT_TRUE(capture.messages().empty());
}

class TempDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemro-wfe-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDb, GraphLoadAndStatusWrites) {
  // A file that does not exist yet is created empty; the query then finds no table.
  std::string missing = dir_ + "/new.db";
  auto none = load_graph_json(missing, "wf");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("load graph_json: no such table: workflows", 0), 0u) << none.error();
  EXPECT_TRUE(std::filesystem::exists(missing));
  // The finished mark swallows every failure.
  mark_workflow_finished(missing, "wf", "run-7", GraphRunStatus::Succeeded);
  mark_workflow_finished(dir_ + "/no/such/folder/x.db", "wf", "run-7", GraphRunStatus::Succeeded);
  EXPECT_EQ(mark_workflow_running(dir_ + "/no/such/folder/x.db", "wf", "r").error().rfind("sqlite open: ", 0), 0u);

  auto conn = db::sqlite::Connection::open(missing);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("CREATE TABLE workflows (id TEXT PRIMARY KEY, status TEXT, graph_json TEXT, "
                         "engine_type TEXT, nexo_run_id TEXT);"
                         "INSERT INTO workflows (id, status, graph_json) VALUES ('wf', 'draft', '{\"nodes\":[]}'),"
                         "('nograph', 'draft', NULL);")
                  .ok());
  EXPECT_EQ(load_graph_json(missing, "wf").value(), R"({"nodes":[]})");
  EXPECT_EQ(load_graph_json(missing, "ghost").error(), "load graph_json: Query returned no rows");
  EXPECT_EQ(load_graph_json(missing, "nograph").error().rfind("load graph_json: Invalid column type Null", 0), 0u);
  EXPECT_EQ(load_graph_json(std::string("a\0b", 3), "wf").error().rfind("sqlite open: ", 0), 0u);

  auto row = [&](const char* col) {
    return conn->query_row<std::optional<std::string>>(
                   std::string("SELECT ") + col + " FROM workflows WHERE id = 'wf'",
                   [](db::sqlite::Statement& st) { return st.get<std::optional<std::string>>(0); })
        .value()
        .value_or("NULL");
  };
  ASSERT_TRUE(mark_workflow_running(missing, "wf", "run-7").ok());
  EXPECT_EQ(row("status"), "running");
  EXPECT_EQ(row("engine_type"), "nexo");
  EXPECT_EQ(row("nexo_run_id"), "run-7");
  EXPECT_TRUE(mark_workflow_running(missing, "ghost", "run-8").ok());  // no row changed: no failure
  mark_workflow_finished(missing, "wf", "run-7", GraphRunStatus::PartiallySucceeded);
  EXPECT_EQ(row("status"), "completed");
  mark_workflow_finished(missing, "wf", "run-7", GraphRunStatus::Paused);
  EXPECT_EQ(row("status"), "paused");
  // A row that holds another run (or none) keeps its word: it is not the row this run started.
  mark_workflow_finished(missing, "wf", "run-6", GraphRunStatus::Failed);
  EXPECT_EQ(row("status"), "paused");
}

}  // namespace
}  // namespace vemro::workflow_engine
