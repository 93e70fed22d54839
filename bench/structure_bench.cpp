// Structure tools against pymatgen doing the same in the same run:
//   supercell: a 20x20x20 supercell of a 5-atom perovskite cell (40,000 sites) written as JSON text;
//   strain:    a 101-step uniaxial strain series of a 1,000-site cell, each structure as a value
//              (ours runs the strain_deform tool, which also reads the parent structure).
// The peer runs in its own Python process (bench/structure_peer.py) and is printed by hand
// beside our figure with the ratio. Peak memory above the level after set-up is measured for both
// sides in processes of their own (ours by running this program again with --measure=CASE).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "tools/native/native_tools.hpp"
#include "tools/native/structure.hpp"
#include "tools/native/test_structures.hpp"

namespace {

using vemro::Json;
using vemro::PymatgenStructure;

PymatgenStructure perovskite() { return PymatgenStructure::from_value(vemro::test::perovskite_json()).value(); }

const Json& strain_inputs() {
  static const Json inputs = [] {
    PymatgenStructure cell = perovskite();
    cell.make_supercell(10, 10, 2);  // 1,000 sites
    return Json{{"params", {{"n_steps", 101}, {"magnitude", 0.05}}},
                {"__parent_outputs", {{"parent", {{"structure", cell.to_value()}}}}}};
  }();
  return inputs;
}

size_t run_supercell(const PymatgenStructure& cell) {
  PymatgenStructure s = cell.clone();
  s.make_supercell(20, 20, 20);
  std::string text = s.to_json();
  benchmark::DoNotOptimize(text.data());
  return text.size();
}

size_t run_strain(const Json& inputs) {
  auto r = vemro::run_strain_deform(vemro::ToolExecutionContext{}, inputs);
  if (!r) std::abort();
  return r->outputs["structures"].size();
}

void Supercell_ours(benchmark::State& state) {
  const PymatgenStructure cell = perovskite();
  for (auto _ : state) benchmark::DoNotOptimize(run_supercell(cell));
}

void Strain_ours(benchmark::State& state) {
  const Json& inputs = strain_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(run_strain(inputs));
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return 0;
}

// Runs the case once in this process and prints the peak memory above the level after set-up.
int measure(const std::string& which) {
  const PymatgenStructure cell = perovskite();
  if (which == "strain") (void)strain_inputs();
  const long base = status_kib("VmRSS");
  if (which == "supercell")
    run_supercell(cell);
  else
    run_strain(strain_inputs());
  std::printf("%ld\n", status_kib("VmHWM") - base);
  return 0;
}

std::string self_path() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

struct PeerFigures {
  double seconds = 0;
  long peak_kib = 0;
};

PeerFigures run_peer(const std::string& which, int repeats) {
  std::string cmd = "/usr/bin/python3 " VEMRO_SOURCE_DIR "/bench/structure_peer.py " + which + " " +
                    std::to_string(repeats);
  auto parsed = vemro::parse_json(vemro::bench::capture(cmd));
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "peer %s failed\n", which.c_str());
    return {};
  }
  return {(*parsed)["seconds"].get<double>(), (*parsed)["peak_kib"].get<long>()};
}

}  // namespace

// Keeps the mean time of each of our runs (ms) for the hand-printed table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ms[r.benchmark_name()] = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
  }
};

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--measure=", 10) == 0) return measure(argv[i] + 10);

  struct Case {
    const char* name;
    void (*fn)(benchmark::State&);
    const char* peer_case;
    int repeats;
  };
  const Case cases[] = {{"structure_supercell_40000_json/ours", Supercell_ours, "supercell", 5},
                        {"structure_strain_101x1000/ours", Strain_ours, "strain", 3}};
  for (const auto& c : cases) benchmark::RegisterBenchmark(c.name, c.fn)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-32s %10s %10s %7s %12s %12s %7s\n", "case", "ours ms", "peer ms", "ratio", "ours KiB",
              "peer KiB", "ratio");
  for (const auto& c : cases) {
    auto it = reporter.ms.find(c.name);
    if (it == reporter.ms.end()) continue;  // filtered out
    PeerFigures peer = run_peer(c.peer_case, c.repeats);
    long ours_kib = std::atol(vemro::bench::capture(self_path() + " --measure=" + c.peer_case).c_str());
    std::string name(c.name);
    name = name.substr(0, name.rfind('/'));
    std::printf("%-32s %10.1f %10.1f %6.1fx %12ld %12ld %6.2fx\n", name.c_str(), it->second, peer.seconds * 1e3,
                peer.seconds * 1e3 / it->second, ours_kib, peer.peak_kib,
                ours_kib > 0 ? static_cast<double>(peer.peak_kib) / static_cast<double>(ours_kib) : 0.0);
  }
  std::printf("(peer: pymatgen, median of its repeats; memory: peak above the level after set-up; "
              "ratio above 1: ours is faster / smaller)\n");
  return 0;
}
