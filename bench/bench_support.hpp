// Shared pieces of the benchmark programs: a reporter that prints, after the usual table,
// each "ours" benchmark beside its "peer" benchmark and their ratio.
//
// Name the benchmarks "<case>/ours" and "<case>/peer"; the ratio printed is peer time divided
// by our time (above 1: we are faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace vemro::bench {

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = r.GetAdjustedRealTime();
      unit_ = benchmark::GetTimeUnitString(r.time_unit);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
    for (const auto& [name, t] : times_) {
      auto o = t.find("ours"), p = t.find("peer");
      if (o == t.end() || p == t.end()) continue;
      std::printf("%-40s %12.3f%s %12.3f%s %7.2fx\n", name.c_str(), o->second, unit_.c_str(), p->second,
                  unit_.c_str(), p->second / o->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::string unit_;
};

// For peers timed outside Google Benchmark and reported with manual time and one iteration
// (or ours with real time), which adds "/iterations:1", "/manual_time" or "/real_time" to the
// names: pairs the cases by the name without those parts.
class PeerNameReporter : public RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> renamed = runs;
    for (auto& r : renamed) {
      r.run_name.iterations.clear();
      r.run_name.time_type.clear();
    }
    RatioReporter::ReportRuns(renamed);
  }
};

inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

inline int run_with_peer_names(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PeerNameReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vemro::bench
