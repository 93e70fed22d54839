// Our JSON writer against nlohmann's dump() on a 10 MB document of records with numbers,
// texts and nested lists, the shape of a large run record.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/json.hpp"

namespace {

// Built once on the first call and shared by both benchmarks, so making the document stays out of
// the timed loops.
const vemro::Json& document() {
  static vemro::Json doc = [] {
    vemro::Json nodes = vemro::Json::array();
    size_t i = 0;
    std::string text;
    do {
      vemro::Json sites = vemro::Json::array();
      for (int s = 0; s < 20; ++s) {
        sites.push_back({{"abc", {0.1 * s, 0.25 + s * 1e-3, 1.0 / (s + 3)}},
                         {"label", "Si"},
                         {"species", {{{"element", "Si"}, {"occu", 1}}}}});
      }
      nodes.push_back({{"node_id", "node-" + std::to_string(i)},
                       {"status", "succeeded"},
                       {"outputs", {{"energy", -10.123456789 * (i + 1)}, {"sites", sites}}}});
      ++i;
      // The size is checked with our writer only after every 100th node, so the loop stops at the
      // first multiple of 100 nodes whose text reaches 10 MiB, overshooting by fewer than 100
      // nodes.
      if (i % 100 == 0) text = vemro::to_json_text(nodes);
    } while (text.size() < 10 * 1024 * 1024);
    return vemro::Json{{"node_runs", nodes}};
  }();
  return doc;
}

void Write10MB_ours(benchmark::State& state) {
  const auto& doc = document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = vemro::to_json_text(doc);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // Each iteration writes the same document, so the last length times the iteration count gives
  // the total bytes.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void Write10MB_peer(benchmark::State& state) {
  const auto& doc = document();
  size_t bytes = 0;
  for (auto _ : state) {
    // Indent -1 writes compact text, ensure_ascii false leaves non-ASCII characters unescaped, and
    // replace substitutes invalid UTF-8 rather than throwing.
    std::string s = doc.dump(-1, ' ', false, vemro::Json::error_handler_t::replace);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

BENCHMARK(Write10MB_ours)->Name("json_write_10MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Write10MB_peer)->Name("json_write_10MB/peer")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vemro::bench::run_with_ratios(argc, argv); }
