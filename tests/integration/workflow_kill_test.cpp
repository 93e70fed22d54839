// A process killed in the middle of a run leaves a sound database, and a resume in a new process
// completes the run without running a completed node again: also when killed inside a pause's
// grace, or after a commit that failed on a full disk.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

std::string integrity(const std::string& db_path) {
  auto conn = db::sqlite::Connection::open(db_path);
  if (!conn.ok()) return conn.error();
  auto check = conn->query_row<std::string>("PRAGMA integrity_check",
                                            [](db::sqlite::Statement& st) { return st.get<std::string>(0); });
  return check.ok() ? check.value() : check.error();
}

// The ids of the steps whose "completed" event the session wrote.
std::set<std::string> completed_steps(CliSession& cli, const std::string& wf) {
  std::set<std::string> out;
  for (const auto& p : cli.event_payloads("workflow-event-" + wf)) {
    auto v = parse_json(p);
    if (v.ok() && v->value("type", "") == "step_status" && v->value("status", "") == "completed")
      out.insert(v->value("step_id", ""));
  }
  return out;
}

// A tmpfs of its own on `dir`, mounted in a mount namespace of the calling thread: the sessions
// it starts see it, the rest of the system does not. ok() is false where the system does not
// allow it.
class SmallDisk {
 public:
  SmallDisk(std::string dir, const char* size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = std::string("size=") + size;
    ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return ok_; }
  // Takes every free byte of the disk into a file of its own.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void make_room() { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return dir_ + "/filler"; }
  std::string dir_;
  bool ok_ = false;
};

std::string step_event(const std::string& id, const char* status) {
  return R"({"type":"step_status","step_id":")" + id + R"(","status":")" + status + R"("})";
}

// After the session that ran `wf` was killed: the database is sound, every step in `seen` (its
// "completed" event went out) is stored as succeeded with its outputs, and a resume in a new
// session completes the run without calling any of them again.
void expect_resume_repeats_no_reported_step(const std::map<std::string, std::string>& env, FakeBackend& backend,
                                            const std::vector<GraphNode>& nodes, const std::string& wf,
                                            const std::string& run_id, const std::set<std::string>& seen) {
  const std::string db_path = env.at("VEMRO_DB_PATH");
  EXPECT_EQ(integrity(db_path), "ok");
  Json killed = loaded_run(db_path, run_id);
  ASSERT_TRUE(killed.is_object());
  std::map<std::string, std::string> started;
  for (const auto& id : seen) {
    const Json* n = node_run(killed, id);
    ASSERT_TRUE(n) << id;
    EXPECT_EQ(n->value("status", ""), "succeeded") << id;
    EXPECT_TRUE(n->contains("outputs") && (*n)["outputs"].is_object()) << id;
    started[id] = n->value("started_at", "");
  }
  std::map<std::string, int> calls_before;
  for (const auto& n : nodes) calls_before[n.id] = backend.calls(n.id);

  CliSession cli(env);
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(cli.finish(), 0);

  EXPECT_EQ(workflow_status(db_path, wf), "completed");
  // The ended run's record is whole in its workflow row.
  Json after = stored_run(db_path, wf);
  EXPECT_EQ(after.value("status", ""), "succeeded");
  ASSERT_EQ(after["node_runs"].size(), nodes.size());
  for (const auto& n : after["node_runs"]) EXPECT_EQ(n.value("status", ""), "succeeded") << n.value("node_id", "");
  for (const auto& id : seen) {
    EXPECT_EQ(backend.calls(id), calls_before[id]) << id << " ran again";
    EXPECT_EQ(node_run(after, id)->value("started_at", ""), started[id]) << id;
  }
  EXPECT_EQ(integrity(db_path), "ok");
}

TEST(WorkflowKill, SigkillMidRunThenResumeCompletes) {
  Workspace ws;
  FakeBackend backend({{"relax", -5.0}, {"static", -5.5}});
  backend.hold("static");
  std::string wf, run_id;
  const std::string graph = graph_json({{"relax", "vasp_relax"}, {"static", "vasp_static"}, {"cmp", "energy_compare"}},
                                       {{"relax", "static"}, {"static", "cmp"}});
  {
    CliSession cli(ws.env());
    wf = create_workflow(cli, "killed", graph);
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                 .get<std::string>();
    // Killed while "static" runs: "relax" has succeeded and "static" has started, and both were
    // reported, so both are stored.
    ASSERT_TRUE(backend.wait_calls("static", 1)) << cli.stderr_text();
    const std::string name = "workflow-event-" + wf;
    ASSERT_TRUE(cli.wait_event(name, R"({"type":"step_status","step_id":"relax","status":"completed"})"));
    ASSERT_TRUE(cli.wait_event(name, R"({"type":"step_status","step_id":"static","status":"running"})"));
    cli.kill_now();
  }

  EXPECT_EQ(integrity(ws.db()), "ok");
  // The killed run is left as it was: running, with its call in flight.
  EXPECT_EQ(workflow_status(ws.db(), wf), "running");
  Json before = loaded_run(ws.db(), run_id);
  EXPECT_EQ(node_run(before, "relax")->value("status", ""), "succeeded");
  EXPECT_EQ(node_run(before, "static")->value("status", ""), "running");
  const std::string relax_started = node_run(before, "relax")->value("started_at", "");

  backend.let_go("static");
  CliSession cli(ws.env());
  EXPECT_EQ(cli.ok("db_resume_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}}), run_id);
  ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Resumed workflow " + wf + " finished: Succeeded")) << cli.stderr_text();
  EXPECT_EQ(backend.calls("relax"), 1);
  EXPECT_EQ(backend.calls("static"), 2);
  EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
  Json after = stored_run(ws.db(), wf);
  EXPECT_EQ(after.value("status", ""), "succeeded");
  const Json* relax = node_run(after, "relax");
  EXPECT_EQ((*relax)["attempts"].size(), 1u);
  EXPECT_EQ(relax->value("started_at", ""), relax_started);
  // The interrupted call's attempt ends cancelled; the resume's own call succeeded.
  const Json& static_attempts = (*node_run(after, "static"))["attempts"];
  ASSERT_EQ(static_attempts.size(), 2u);
  EXPECT_EQ(static_attempts[0].value("status", ""), "cancelled");
  EXPECT_EQ(static_attempts[1].value("status", ""), "succeeded");
  EXPECT_EQ((*node_run(after, "cmp"))["outputs"].value("lowest_step", ""), "static");
  EXPECT_EQ(cli.finish(), 0);
}

// A 200-node run (a structure, then four chains of back-end steps, up to four calls in flight)
// killed at points spread over its course. Whatever the moment, every step whose "completed"
// event went out is stored as succeeded with its outputs, and a resume in a new process runs
// only the rest.
TEST(WorkflowKill, KilledAtAnyPointTheResumeRepeatsNoCompletedStep) {
  std::vector<GraphNode> nodes{{"s", "structure_input", {{"structure_json", {{"sites", Json::array()}}}}}};
  std::vector<std::pair<std::string, std::string>> edges;
  for (int chain = 0; chain < 4; ++chain) {
    std::string prev = "s";
    for (int i = 0; i < (chain < 3 ? 50 : 49); ++i) {
      std::string id = "c" + std::to_string(chain) + "-" + std::to_string(i);
      nodes.push_back({id, "vasp_static"});
      edges.emplace_back(prev, id);
      prev = id;
    }
  }
  ASSERT_EQ(nodes.size(), 200u);
  const std::string graph = graph_json(nodes, edges);

  // Completed steps to see before the kill, and a further random delay of up to 3 ms, so that
  // the kill falls anywhere: between commits, inside one, or while the events go out.
  std::mt19937 rng(20261213);
  for (int kill_after : {0, 1, 20, 77, 150, 199}) {
    SCOPED_TRACE("kill after " + std::to_string(kill_after) + " completed steps");
    Workspace ws;
    FakeBackend backend({});
    std::string wf, run_id;
    std::set<std::string> seen;
    {
      CliSession cli(ws.env());
      wf = create_workflow(cli, "big", graph);
      run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                   .get<std::string>();
      ASSERT_TRUE(cli.wait_lines_with(R"("status":"completed")", size_t(kill_after))) << cli.stderr_text();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      cli.kill_now();
      cli.join_readers();
      seen = completed_steps(cli, wf);
    }
    ASSERT_GE(seen.size(), size_t(kill_after));
    expect_resume_repeats_no_reported_step(ws.env(), backend, nodes, wf, run_id, seen);
  }
}

// Two further kill points, with the promise of the table above.
// Inside the pause grace, after a node's call finished: the pause procedure keeps that result
// for the pause's save, which waits for the last call, and reports it to nobody before.
TEST(WorkflowKill, KilledInsideThePauseGraceAfterANodeFinished) {
  Workspace ws;
  auto env = ws.env();
  env["VEMRO_WORKFLOW_PAUSE_GRACE_MS"] = "30000";
  const std::vector<GraphNode> nodes{{"p1", "vasp_static"}, {"p2", "vasp_static"}, {"p3", "vasp_static"}};
  FakeBackend backend({});
  for (const auto& n : nodes) backend.hold(n.id);
  std::string wf, run_id;
  std::set<std::string> seen;
  {
    CliSession cli(env);
    wf = create_workflow(cli, "paused", graph_json(nodes, {}));
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                 .get<std::string>();
    const std::string name = "workflow-event-" + wf;
    for (const auto& n : nodes) ASSERT_TRUE(cli.wait_event(name, step_event(n.id, "running"))) << n.id;
    cli.ok("db_pause_workflow", {{"workflowId", wf}});
    // The pause is taken up once the next result has been handled as usual.
    backend.let_go("p1");
    ASSERT_TRUE(cli.wait_event(name, step_event("p1", "completed")));
    backend.let_go("p2");
    ASSERT_TRUE(backend.wait_answers("p2", 1));
    // p2 finished inside the grace: nothing may report it before the pause's save. There is
    // no sign to wait for, only time.
    EXPECT_FALSE(cli.wait_event(name, step_event("p2", "completed"), std::chrono::milliseconds(500)));
    cli.kill_now();
    cli.join_readers();
    seen = completed_steps(cli, wf);
  }
  EXPECT_EQ(seen, std::set<std::string>{"p1"});
  backend.let_go("p3");
  expect_resume_repeats_no_reported_step(env, backend, nodes, wf, run_id, seen);
}

// A commit that fails (the disk is full): the run ends failed with the store's error, and the
// events of that commit are dropped, since what they report was not stored.
TEST(WorkflowKill, KilledAfterACommitThatFailedOnAFullDisk) {
  Workspace ws;
  SmallDisk disk(ws.dir() + "/disk", "8m");
  if (!disk.ok()) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  auto env = ws.env();
  env["VEMRO_DB_PATH"] = ws.dir() + "/disk/project.db";
  std::vector<GraphNode> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back({"c" + std::to_string(i), "vasp_static"});
    if (i > 0) edges.emplace_back(nodes[i - 1].id, nodes[i].id);
  }
  FakeBackend backend({});
  backend.hold("c3");
  std::string wf, run_id;
  std::set<std::string> seen;
  {
    CliSession cli(env);
    wf = create_workflow(cli, "full disk", graph_json(nodes, edges));
    run_id = cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}})
                 .get<std::string>();
    ASSERT_TRUE(cli.wait_event("workflow-event-" + wf, step_event("c3", "running")));
    // c3's start is stored; its result and c4's start make the next commit, which fails.
    disk.fill();
    backend.let_go("c3");
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: Failed")) << cli.stderr_text();
    EXPECT_FALSE(cli.log_lines_with("disk is full").empty()) << cli.stderr_text();
    cli.kill_now();
    cli.join_readers();
    seen = completed_steps(cli, wf);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"c0", "c1", "c2"}));
  disk.make_room();
  expect_resume_repeats_no_reported_step(env, backend, nodes, wf, run_id, seen);
}

}  // namespace
}  // namespace vemro::wftest
