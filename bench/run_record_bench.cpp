// Reading and writing a 40 MB run record (500 nodes whose inputs, outputs, attempt requests and
// tool results each hold a 100-atom structure): GraphRun::from_json / to_json against Python's
// json.loads / json.dumps on the same text. Python is timed in its own process (best of
// three) and reported through manual timing, so the ratio table sets the two side by side.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "graph/run_records.hpp"

namespace {

using vemro::Json;

// Builds one node's 100-site structure, whose numbers depend on `node`, so structure(i) and
// structure(i + 1) serialize to different text. Each site's xyz is its abc times 10.86, the
// lattice edge; for node 0, site 0, abc[2] is 1/3 and xyz[2] is 3.62.
Json structure(size_t node) {
  Json sites = Json::array();
  for (int s = 0; s < 100; ++s) {
    // f differs for each (node, s) pair, so the first coordinate of every site in the record is
    // distinct.
    double f = (node * 100 + s) * 0.000731;
    Json abc = Json::array({0.01 * s + f / 7, 0.25 + s * 1.000000001e-3, 1.0 / (s + 3)});
    Json xyz = Json::array({abc[0].get<double>() * 10.86, abc[1].get<double>() * 10.86, abc[2].get<double>() * 10.86});
    // Odd sites are Si and even sites are Ge, in both the label and the species entry.
    sites.push_back({{"abc", abc},
                     {"label", s % 2 ? "Si" : "Ge"},
                     {"properties", {{"magmom", 0.0}}},
                     {"species", {{{"element", s % 2 ? "Si" : "Ge"}, {"occu", 1}}}},
                     {"xyz", xyz}});
  }
  return {{"@class", "Structure"},
          {"@module", "pymatgen.core.structure"},
          {"charge", 0},
          {"lattice",
           {{"matrix", {{10.86, 0.0, 0.0}, {0.0, 10.86, 0.0}, {0.0, 0.0, 10.86}}},
            {"pbc", {true, true, true}},
            {"a", 10.86},
            {"b", 10.86},
            {"c", 10.86},
            {"alpha", 90.0},
            {"beta", 90.0},
            {"gamma", 90.0},
            {"volume", 1280.824056}}},
          {"properties", Json::object()},
          {"sites", sites}};
}

// Builds the record that is serialized once and then timed. Each of the 500 nodes holds four
// structures: the inputs and the attempt's request hold structure(i), and the outputs and the tool
// result hold structure(i + 1). These four copies account for most of the text's size.
vemro::GraphRun make_run() {
  vemro::GraphRun run;
  run.id = "4f8c2a8e-7a53-4b6f-9d1e-1f9f6d0c2b11";
  run.template_id = "wf";
  run.template_version = "1.0.0";
  run.status = vemro::GraphRunStatus::Succeeded;
  run.created_at = vemro::Timestamp{1740816930, 123456789};
  run.updated_at = vemro::Timestamp{1740817930, 0};
  run.run_dir = "/tmp/vemro_runs/wf/d";
  for (size_t i = 0; i < 500; ++i) {
    vemro::NodeRun n = vemro::NodeRun::fresh("node-" + std::to_string(i));
    n.status = vemro::NodeStatus::Succeeded;
    Json in = {{"params", {{"scale", 2}}}, {"structure", structure(i)}};
    // The energy grows with the node index, so no two nodes have the same outputs.
    Json out = {{"energy", -10.123456789 * (i + 1)}, {"structure", structure(i + 1)}};
    n.resolved_inputs = in;
    n.outputs = out;
    vemro::NodeAttempt a;
    a.attempt_index = 1;
    a.status = vemro::AttemptStatus::Succeeded;
    a.started_at = run.created_at;
    a.finished_at = run.updated_at;
    a.tool_request = in;
    a.tool_result = vemro::ToolExecutionResult{out, {}, {"done"}, {}};
    n.attempts.push_back(std::move(a));
    n.current_attempt = 1;
    n.started_at = run.created_at;
    n.finished_at = run.updated_at;
    run.node_runs.push_back(std::move(n));
  }
  return run;
}

// Shared by all four benchmarks; `text` is run.to_json(), the same text that GraphRun::from_json
// and Python's json.loads both parse.
struct Fixture {
  vemro::GraphRun run;
  std::string text;
  // The minimum of three Python runs each, filled in once by time_python.
  double py_loads = 0, py_dumps = 0;  // seconds
};

// Times json.loads and json.dumps in Python on the same text.
void time_python(Fixture& fx) {
  char path[] = "/tmp/vemro_run_record_benchXXXXXX";
  // The file is only created here; it is closed and refilled through ofstream so that Python can
  // open it by path.
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  std::ofstream(path, std::ios::binary) << fx.text;
  // The Python program reads the file, keeps the best of three loads and three compact,
  // non-ASCII-escaping dumps, and prints both figures on one line for fscanf.
  std::string cmd = std::string("/usr/bin/python3 -c '") +
                    "import json,sys,time\n"
                    "s=open(sys.argv[1],encoding=\"utf-8\").read()\n"
                    "L=D=1e9\n"
                    "for _ in range(3):\n"
                    " t=time.perf_counter();o=json.loads(s);L=min(L,time.perf_counter()-t)\n"
                    " t=time.perf_counter();json.dumps(o,separators=(\",\",\":\"),ensure_ascii=False);"
                    "D=min(D,time.perf_counter()-t)\n"
                    "print(L,D)' " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  // Anything other than two numbers, such as a missing python3 or a failing script, removes the
  // file and throws on the first fixture() call.
  if (!p || std::fscanf(p, "%lf %lf", &fx.py_loads, &fx.py_dumps) != 2) {
    if (p) pclose(p);
    unlink(path);
    throw std::runtime_error("python peer failed");
  }
  pclose(p);
  unlink(path);
}

// A function-local static, so building the run, serializing it and timing Python happen once,
// outside every timed loop.
Fixture& fixture() {
  static Fixture fx = [] {
    Fixture f;
    f.run = make_run();
    f.text = f.run.to_json();
    time_python(f);
    std::printf("run record: %.1f MB; python loads %.1f ms, dumps %.1f ms\n", f.text.size() / 1e6,
                f.py_loads * 1e3, f.py_dumps * 1e3);
    return f;
  }();
  return fx;
}

void Read_ours(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto run = vemro::GraphRun::from_json(fx.text);
    // A failed parse marks this benchmark as errored instead of ending the whole run.
    if (!run.ok()) state.SkipWithError(run.error().to_string().c_str());
    benchmark::DoNotOptimize(run);
  }
  // Both directions count the text's size per iteration, so their rates compare with each other.
  state.SetBytesProcessed(static_cast<int64_t>(fx.text.size() * state.iterations()));
}

void Write_ours(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    std::string s = fx.run.to_json();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(fx.text.size() * state.iterations()));
}

// The peer cases run one iteration whose manual time is Python's figure, so the table sets it
// beside ours.
void Read_peer(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) state.SetIterationTime(fx.py_loads);
}

void Write_peer(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) state.SetIterationTime(fx.py_dumps);
}

BENCHMARK(Read_ours)->Name("run_record_read_40MB/ours")->Unit(benchmark::kMillisecond);
// Manual time and a single iteration let the Python figure stand as the peer's result.
BENCHMARK(Read_peer)->Name("run_record_read_40MB/peer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_ours)->Name("run_record_write_40MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Write_peer)->Name("run_record_write_40MB/peer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vemro::bench::run_with_peer_names(argc, argv); }
