// A back end that sends what it likes: an answer beyond the bridge's limit fails its node at once
// with an error naming the limit, the run ends failed and is stored, and vemro-cli carries on;
// an answer of exactly the limit is read and stored.
#include <gtest/gtest.h>

#include "workflow_test_support.hpp"

namespace vemro::wftest {
namespace {

constexpr size_t kLimit = 1 << 20;
// The answer of exactly the limit: these around a text that fills it.
constexpr std::string_view kHead = R"({"status":"ok","outputs":{"blob":")", kTail = "\"}}";

// Answers by step id: "endless" sends 1 MiB pieces of a chunked body for as long as they are
// read; "announced" announces 20 GB and sends a byte; "inside" sends a valid answer of exactly
// the limit.
class SendingBackend {
 public:
  SendingBackend() {
    server_.Post("/api/tool/execute", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = parse_json(req.body);
      const std::string step = body.ok() ? body->value("step_id", "") : "";
      if (step.starts_with("endless")) {
        res.set_chunked_content_provider(
            "application/json",
            [](size_t offset, httplib::DataSink& sink) {
              static const std::string piece(1 << 20, ' ');
              if (offset == 0) sink.write("{\"status\":\"ok\",\"outputs\":\"", 26);
              return sink.write(piece.data(), piece.size());
            },
            [this](bool) { ended(); });
      } else if (step.starts_with("announced")) {
        res.set_content_provider(
            uint64_t(20'000'000'000), "application/json",
            [](size_t, size_t, httplib::DataSink& sink) {
              sink.write("{", 1);
              return false;
            },
            [this](bool) { ended(); });
      } else {
        res.set_content(std::string(kHead) + std::string(kLimit - kHead.size() - kTail.size(), 'x') + std::string(kTail),
                        "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~SendingBackend() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until `n` answers that would never end by themselves have ended.
  bool wait_ended(int n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kWait, [&] { return ended_ >= n; });
  }

 private:
  void ended() {
    std::lock_guard<std::mutex> lk(m_);
    ++ended_;
    cv_.notify_all();
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int ended_ = 0;
};

TEST(WorkflowBridgeLimits, AnswersBeyondTheLimitFailTheirNodeAndTheRunIsStored) {
  Workspace ws;
  SendingBackend backend;
  auto env = ws.env();
  env["VEMRO_BRIDGE_MAX_ANSWER_BYTES"] = std::to_string(kLimit);
  CliSession cli(env);
  const std::string limit = "the limit of 1048576 bytes for a tool bridge answer (VEMRO_BRIDGE_MAX_ANSWER_BYTES)";
  struct Case {
    const char* step;
    const char* ends;     // the run's end as logged
    std::string error;    // the node's error message; empty: it succeeds
  } cases[] = {
      {"endless", "Failed",
       "Failed to parse tool bridge response: error decoding response body: the answer passed " + limit +
           " while it arrived"},
      {"announced", "Failed",
       "Failed to parse tool bridge response: error decoding response body: the answer announces 20000000000 bytes, "
       "more than " + limit},
      {"inside", "Succeeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::string wf = create_workflow(cli, c.step, graph_json({{c.step, "vasp_relax"}}, {}));
    cli.ok("db_run_workflow", {{"workflowId", wf}, {"configJson", config_for(backend.base())}});
    ASSERT_TRUE(cli.wait_log("[WorkflowEngine] Workflow " + wf + " finished: " + c.ends)) << cli.stderr_text();

    Json run = stored_run(ws.db(), wf);
    const Json* node = node_run(run, c.step);
    ASSERT_TRUE(node) << to_json_text(run);
    if (c.error.empty()) {
      EXPECT_EQ(workflow_status(ws.db(), wf), "completed");
      EXPECT_EQ(node->value("status", ""), "succeeded");
      EXPECT_EQ((*node)["outputs"]["blob"].get_ref<const std::string&>().size(), kLimit - kHead.size() - kTail.size());
      continue;
    }
    EXPECT_EQ(workflow_status(ws.db(), wf), "failed");
    EXPECT_EQ(run.value("status", ""), "failed");
    EXPECT_EQ(node->value("status", ""), "failed");
    EXPECT_EQ((*node)["last_error"].value("code", ""), "HTTP_BRIDGE_PARSE_FAILED");
    EXPECT_EQ((*node)["last_error"].value("message", ""), c.error);
    EXPECT_EQ(step_statuses(cli, wf), (std::map<std::string, std::string>{{c.step, "failed"}}));
  }
  // The endless answers were cut off, not read until a time-out.
  EXPECT_TRUE(backend.wait_ended(2));
  // The process is alive and answers; it ends normally.
  EXPECT_EQ(cli.ok("db_list_workflows").size(), 3u);
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace vemro::wftest
