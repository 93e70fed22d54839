// Peak memory of vemro-cli while a workflow node receives one large answer from the calculation
// back end: a run of one back-end node through db_run_workflow, the back end a small HTTP server
// in this process, the figure vemro-cli's own high-water mark of resident memory (VmHWM, as
// /usr/bin/time -v reports it), from its start to the run's end (stored).
//
// Cases: an answer of 200 MB of numbers as a back end writes them ("-0.123456789012345",
// sent with its length, and chunked without one), a 50 MB array of zeros (the most values per
// byte), and a tiny answer for the process's own base. Printed: the answer's size, the peak,
// the peak less the base, that over the answer's size, and the run's end. Then the same
// answers received by the bridge tool alone (one call in a child process of this program, which
// reports its own VmHWM), which is what receiving and parsing cost before the run stores the
// outputs.
// The whole run is measured twice: with the default bound on one node's value, where a 200 MB
// answer of numbers (16 bytes a parsed number) fails its node at that bound, and with the bound
// raised above the parsed answer, where the run also writes the outputs out and stores them.
// There is no peer: the figure before and after a change is the comparison.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "db_bench_support.hpp"
#include "sshd_fixture.hpp"
#include "workflow_bench_support.hpp"
#include "tools/http_bridge.hpp"

using namespace vemro;

namespace {

std::string numbers_answer(size_t size) {
  std::string out = R"({"status":"ok","outputs":{"forces":[)";
  out.reserve(size + 64);
  char buf[32];
  for (uint64_t i = 0; out.size() < size; ++i) {
    int n = std::snprintf(buf, sizeof buf, "%s-0.%015llu", i ? "," : "", static_cast<unsigned long long>(i * 7919 % 999999999999999ull));
    out.append(buf, static_cast<size_t>(n));
  }
  out += "]}}";
  return out;
}

std::string zeros_answer(size_t size) {
  std::string out = R"({"status":"ok","outputs":{"zeros":[0)";
  out.reserve(size + 16);
  while (out.size() < size) out += ",0";
  out += "]}}";
  return out;
}

// Serves the answer of the step that asks, from this process's memory, with its length or
// chunked.
class Backend {
 public:
  Backend() {
    server_.Post("/api/tool/execute", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = parse_json(req.body);
      std::string step = body.ok() ? body->value("step_id", "") : "";
      const std::string* answer = answer_;
      if (step.ends_with("-chunked")) {
        res.set_chunked_content_provider("application/json", [answer](size_t offset, httplib::DataSink& sink) {
          if (offset >= answer->size()) {
            sink.done();
            return true;
          }
          return sink.write(answer->data() + offset, std::min<size_t>(answer->size() - offset, 1 << 20));
        });
      } else {
        res.set_content_provider(answer->size(), "application/json",
                                 [answer](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(answer->data() + offset, std::min<size_t>(length, 1 << 20));
                                 });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  void set_answer(const std::string* a) { answer_ = a; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  const std::string* answer_ = nullptr;
};

struct Figure {
  double peak_mb = 0, seconds = 0;
  std::string status;
};

// `value_limit_mb` empty: the default bound on one node's value.
Figure run_case(Backend& backend, const std::string& step, const std::string& value_limit_mb = "") {
  const std::string dir = bench::make_temp_dir();
  Figure f;
  {
    std::vector<std::pair<std::string, std::string>> env{
        {"HOME", dir}, {"XDG_DATA_HOME", dir + "/data"}, {"VEMRO_DB_PATH", dir + "/project.db"}};
    if (!value_limit_mb.empty()) env.emplace_back("VEMRO_NODE_VALUE_LIMIT_MB", value_limit_mb);
    test::LiveCli cli(env);
    Json graph{{"nodes", Json::array({Json{{"id", step}, {"type", "vasp_relax"}, {"params", Json::object()},
                                           {"data", {{"label", step}}}}})},
               {"edges", Json::array()}};
    auto created = parse_json(std::string(cli.call(
        to_json_text(Json{{"id", 1}, {"cmd", "db_create_workflow"}, {"args", {{"name", step}, {"graphJson", to_json_text(graph)}}}}),
        "1")));
    const std::string wf = created.ok() ? (*created)["value"].value("id", "") : "";
    const auto start = std::chrono::steady_clock::now();
    (void)cli.call(to_json_text(Json{{"id", 2},
                                     {"cmd", "db_run_workflow"},
                                     {"args", {{"workflowId", wf}, {"configJson", to_json_text(Json{{"python_url", backend.base()}})}}}}),
                   "2");
    // Polled: the benchmark waits for the stored end of the run, whichever it is.
    for (int id = 3;; ++id) {
      auto detail = parse_json(std::string(cli.call(
          to_json_text(Json{{"id", id}, {"cmd", "db_get_workflow_detail"}, {"args", {{"id", wf}}}}),
          std::to_string(id))));
      f.status = detail.ok() ? (*detail)["value"].value("status", "?") : "?";
      if (f.status != "running" && f.status != "draft") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peak_mb = cli.peak_memory_mb();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

// The child of a bridge-alone case: one call to the back end at `base`; prints its peak resident
// memory (KiB) and whether the answer was received.
int call_alone(const std::string& base, const std::string& step) {
  HttpBridgeTool tool(base, "vasp_relax");
  ToolExecutionContext ctx;
  ctx.node_id = step;
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        ToolOutcome out = co_await tool.execute(std::move(ctx), Json::object());
        // Read while the outcome lives: destroying a large array makes the JSON library move
        // its elements aside once more, which is not part of receiving it.
        std::printf("%ld %s\n", bench::status_kib("VmHWM"), out.ok() ? "received" : "failed");
        std::fflush(stdout);
      },
      asio::detached);
  ioc.run();
  return 0;
}

// Runs `self --call BASE STEP`: its own peak resident memory (MiB; a spawned child's ru_maxrss
// would also count the pages of this process it shared before its exec) and its outcome.
Figure bridge_alone(const std::string& self, Backend& backend, const std::string& step) {
  Figure f;
  const auto start = std::chrono::steady_clock::now();
  FILE* child = ::popen((self + " --call " + backend.base() + " " + step).c_str(), "r");
  if (!child) return f;
  long kib = 0;
  char word[32] = {0};
  if (std::fscanf(child, "%ld %31s", &kib, word) == 2) {
    f.peak_mb = static_cast<double>(kib) / 1024.0;
    f.status = word;
  }
  ::pclose(child);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--call") return call_alone(argv[2], argv[3]);
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 2;
  self[len] = '\0';
  Backend backend;
  const std::string tiny = R"({"status":"ok","outputs":{"energy":-1.5}})";
  backend.set_answer(&tiny);
  Figure base = run_case(backend, "tiny");
  std::printf("the whole run with the default bound on one node's value\n");
  std::printf("%-34s %10s %10s %10s %9s %8s  %s\n", "case", "answer MB", "peak MiB", "added MiB", "added/ans", "seconds",
              "run");
  std::printf("%-34s %10.3f %10.1f %10s %9s %8.2f  %s\n", "tiny answer (base)", tiny.size() / 1e6, base.peak_mb, "-", "-",
              base.seconds, base.status.c_str());
  const std::string numbers = numbers_answer(200'000'000);
  const std::string zeros = zeros_answer(50'000'000);
  const std::pair<const char*, const std::string*> answers[] = {{"numbers", &numbers}, {"zeros", &zeros}};
  // The raised bound: far above what any case here parses to.
  const std::string raised = "100000";
  enum class Pass { run_default_bound, run_raised_bound, alone };
  for (Pass pass : {Pass::run_default_bound, Pass::run_raised_bound, Pass::alone}) {
    const bool alone = pass == Pass::alone;
    Figure zero = base;
    if (pass == Pass::run_raised_bound)
      std::printf("\nthe whole run with VEMRO_NODE_VALUE_LIMIT_MB=%s\n", raised.c_str());
    if (alone) {
      backend.set_answer(&tiny);
      zero = bridge_alone(self, backend, "tiny");
      std::printf("\nthe bridge tool alone (one call in a child process)\n");
      std::printf("%-34s %10.3f %10.1f %10s %9s %8.2f  %s\n", "tiny answer (base)", tiny.size() / 1e6, zero.peak_mb, "-",
                  "-", zero.seconds, zero.status.c_str());
    }
    for (const auto& [kind, answer] : answers) {
      backend.set_answer(answer);
      for (const char* how : {"length", "chunked"}) {
        const std::string step = std::string(kind) + "-" + how;
        Figure f = alone ? bridge_alone(self, backend, step)
                         : run_case(backend, step, pass == Pass::run_raised_bound ? raised : "");
        const double mib = static_cast<double>(answer->size()) / (1 << 20);  // as the peak is counted
        std::printf("%-34s %10.1f %10.1f %10.1f %8.2fx %8.2f  %s\n",
                    (std::string(kind) + " answer, " + (how == std::string("length") ? "with its length" : "chunked")).c_str(),
                    answer->size() / 1e6, f.peak_mb, f.peak_mb - zero.peak_mb, (f.peak_mb - zero.peak_mb) / mib,
                    f.seconds, f.status.c_str());
      }
    }
  }
  return 0;
}
