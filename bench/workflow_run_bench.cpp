// Workflow runs of many cheap native nodes (structure_input, each passing a five-atom structure
// on) through the application's run command: db_run_workflow through the router with a
// headless host, the real run store on a project database in a file on disk, timed from the
// command to the run's final event.
//
// Cases: a 10,000-node chain and a 2,000-node fan-out (1,999 nodes after the first), with the
// time per node of the whole run and of its first and last tenth (by the steps' "completed"
// events); and a 2,000-node chain beside the peer: bench/runtime_peer.py --store, the Python
// asyncio scheduler driving the run store's earlier protocol (sqlite3 + json, the whole record
// read, parsed, encoded and rewritten at every node update, WAL with synchronous=NORMAL as
// ours). The peer's cost grows with the square of the run: its 2,000 nodes take over an hour
// on an 8-core machine (2.5 s per node on average), which makes this the longest benchmark.
//
// Goals: at most 1 ms per node; the last tenth within 1.5x of the first; at least 20x the peer
// at 2,000 nodes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db_bench_support.hpp"
#include "tools/native/test_structures.hpp"
#include "workflow_bench_support.hpp"

using namespace vemro;

namespace {

Json graph(bool chain, int n) {
  std::vector<std::pair<std::string, std::pair<std::string, Json>>> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  const Json params = {{"structure_json", test::perovskite_json()}};
  auto id = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "n%05d", i);
    return std::string(b);
  };
  for (int i = 0; i < n; ++i) {
    nodes.push_back({id(i), {"structure_input", params}});
    if (i > 0) edges.emplace_back(chain ? id(i - 1) : id(0), id(i));
  }
  return bench::editor_graph(nodes, edges);
}

struct Ours {
  double per_node = 0, first_tenth = 0, last_tenth = 0;
  bool ok = false;
};

Ours run_ours(bool chain, int n) {
  std::string dir = bench::make_temp_dir();
  // Never torn down: the run's threads may still be winding down when the case's process
  // leaves (see main).
  auto* host = new bench::WorkflowHost(dir + "/project.db");
  std::string wf = host->create(graph(chain, n));
  auto t = host->run(wf);
  Ours out;
  out.ok = t.final_status == "completed" && t.completed.size() == static_cast<size_t>(n);
  if (out.ok) {
    out.per_node = t.seconds() / n;
    out.first_tenth = t.per_step(0, n / 10);
    out.last_tenth = t.per_step(n - n / 10, n);
  }
  // The run's threads may still close the database (and its log) while the folder goes: a
  // failed clean-up of a temporary folder is no failure of the run.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return out;
}

struct Peer {
  double per_node = 0;
  bool ok = false;
};

Peer run_peer(bool chain, int n) {
  std::string dir = bench::make_temp_dir();
  std::string cmd = "/usr/bin/python3 " VEMRO_SOURCE_DIR "/bench/runtime_peer.py --store " + dir + "/peer.db " +
                    (chain ? "chain " : "fanout ") + std::to_string(n);
  FILE* f = popen(cmd.c_str(), "r");
  Peer p;
  long succeeded = 0, bytes = 0;
  if (f && std::fscanf(f, "%lf %ld %ld", &p.per_node, &succeeded, &bytes) == 3 && pclose(f) == 0)
    p.ok = succeeded == n && bytes > 0;
  std::filesystem::remove_all(dir);
  return p;
}

void report_alone(const char* name, const Ours& o) {
  if (!o.ok) {
    std::printf("%-44s FAILED\n", name);
    std::fflush(stdout);
    _exit(1);
  }
  std::printf("%-44s ours %8.3f ms/node  first tenth %8.3f  last tenth %8.3f ms/node  last/first %5.2fx%s\n", name,
              o.per_node * 1e3, o.first_tenth * 1e3, o.last_tenth * 1e3, o.last_tenth / o.first_tenth,
              o.per_node <= 1e-3 && o.last_tenth <= 1.5 * o.first_tenth ? "" : "  (goal not met)");
}

}  // namespace

int main() {
  int status = 0;
  auto in_child = [&](auto&& f) {
    if (!bench::in_child(f)) status = 1;
  };
  in_child([] { report_alone("run chain of 10,000 native nodes", run_ours(true, 10000)); });
  in_child([] { report_alone("run fan-out of 2,000 native nodes", run_ours(false, 2000)); });
  in_child([] {
    Ours o = run_ours(true, 2000);
    Peer p = run_peer(true, 2000);
    const char* name = "run chain of 2,000 (per node)";
    if (!o.ok || !p.ok) {
      std::printf("%-44s FAILED (ours %s, peer %s)\n", name, o.ok ? "ok" : "failed", p.ok ? "ok" : "failed");
      _exit(1);
    }
    bench::print_ratio(name, o.per_node, p.per_node);
    if (p.per_node < 20 * o.per_node) std::printf("%-44s (goal of 20x not met)\n", "");
  });
  return status;
}
