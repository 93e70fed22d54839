// The memory a run takes while its nodes refer to one large output: a root node's 50 MiB output
// (a text, as a structure given as JSON text is) read by ten children through a whole reference
// ${nodes.root.outputs.structure_json} (and, as every child of a node, among its parents'
// outputs), run by the executor on a four-thread pool with at most four calls in flight (the
// application's setting). The run store keeps nothing, so the figure is the run's own: its
// records, the calls' inputs and the tools' work. The children are energy_compare nodes, which
// read their parents' outputs and finish at once.
//
// Printed: the process's peak resident memory above what it held before the run, against the
// value's own size, for 1 and 10 children (--value-mib N and --children N,N,... change them). A
// run whose children each held the value of their own would grow by the value for every call
// in flight; one whose children read it in place stays near the value's size.
//
// Each case runs in a child process of its own, so that each peak is that case's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"
#include "tools/native/native_tools.hpp"
#include "workflow_bench_support.hpp"

namespace {

using namespace vemro;

size_t g_value_bytes = 50u << 20;

// Keeps nothing: the figure is the run's, not a store's.
class DiscardingStore : public StateStore {
 public:
  EngineResult<Unit> save_graph_run(const GraphRun&) override { return Unit{}; }
  EngineResult<GraphRun> load_graph_run(const std::string& id) override {
    return Err(EngineError::storage("no run " + id));
  }
  EngineResult<Unit> update_node_run(const std::string&, const NodeRun&) override { return Unit{}; }
  EngineResult<std::vector<GraphRun>> list_graph_runs() override { return std::vector<GraphRun>{}; }
  EngineResult<Unit> delete_graph_run(const std::string&) override { return Unit{}; }
};

ToolOutcome large_output(const ToolExecutionContext&, const Json&) {
  return ToolExecutionResult{Json{{"structure_json", std::string(g_value_bytes, 's')}}, {}, {}, {}};
}

// The run with `children` children; prints its figures. The exit status tells success.
int run_case(int children) {
  ToolRegistry tools;
  register_native_tools(tools);
  tools.register_tool(std::make_shared<NativeTool>("large_output", &large_output));
  GraphTemplate t;
  t.id = "wf";
  t.version = "1.0.0";
  NodeTemplate root;
  root.id = "root";
  root.tool = "large_output";
  t.nodes.push_back(root);
  for (int i = 0; i < children; ++i) {
    NodeTemplate c;
    c.id = "c" + std::to_string(i);
    c.tool = "energy_compare";
    c.depends_on = {"root"};
    c.config = Json{{"structure_json", "${nodes.root.outputs.structure_json}"}};
    t.nodes.push_back(c);
  }
  GraphRun run;
  run.id = "run";
  run.template_id = t.id;
  run.template_version = t.version;
  run.run_dir = "/tmp/vemro-bench-run";
  for (const auto& n : t.nodes) run.node_runs.push_back(NodeRun::fresh(n.id));

  DiscardingStore store;
  testing::NullArtifactStore artifacts;
  RepairRegistry repairs;
  ValueBounds bounds;
  bounds.max_bytes = 4 * g_value_bytes;
  asio::thread_pool pool(4);
  const long before = bench::status_kib("VmRSS");
  std::promise<EngineResult<Unit>> ended;
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        ended.set_value(co_await execute_run(run, t, tools, repairs, store, artifacts, nullptr, 4, std::nullopt,
                                             std::nullopt, ExecutorTiming{}, bounds));
      },
      asio::detached);
  EngineResult<Unit> result = ended.get_future().get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pool.join();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const bool ok = result.ok() && run.status == GraphRunStatus::Succeeded;
  const double value_mib = g_value_bytes / 1048576.0;
  const double peak_mib = (ru.ru_maxrss - before) / 1024.0;
  std::printf("%8d %10.1f %12.1f %10.2f %9.3f  %s\n", children, value_mib, peak_mib, peak_mib / value_mib, seconds,
              ok ? "succeeded" : "did not succeed");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> children = {1, 10};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--value-mib" && i + 1 < argc) {
      g_value_bytes = std::stoul(argv[++i]) << 20;
    } else if (a == "--children" && i + 1 < argc) {
      children.clear();
      std::stringstream s(argv[++i]);
      for (std::string n; std::getline(s, n, ',');) children.push_back(std::stoi(n));
    } else {
      std::fprintf(stderr, "usage: workflow_shared_value_bench [--value-mib N] [--children N,N,...]\n");
      return 2;
    }
  }
  std::printf("load before: %s\n", bench::load_average().c_str());
  std::printf("%8s %10s %12s %10s %9s\n", "children", "value MiB", "run peak MiB", "peak/value", "seconds");
  int failed = 0;
  for (int n : children) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_case(n));
    int status = 0;
    waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::printf("(run peak: the process's peak resident memory above what it held before the run)\n");
  std::printf("load after: %s\n", bench::load_average().c_str());
  return failed == 0 ? 0 : 1;
}
