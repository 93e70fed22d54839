// A run of 1,000 no-op native nodes through the executor, with an in-memory run store and an
// event channel, on a four-thread pool with at most four calls in flight (the application's
// setting): a chain (each node waits for the one before) and a fan-out (999 nodes wait for the
// first). With 1,000 nodes, milliseconds per run are microseconds per node; the per_node
// counter shows ours directly, and cpu_us_per_node the CPU time of all threads per node. The peer is a minimal Python asyncio scheduler doing the
// same bookkeeping (bench/runtime_peer.py), timed in its own process (best of three) and set
// beside ours through manual timing.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <time.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "runtime/executor.hpp"
#include "runtime/test_fixtures.hpp"

namespace {

using namespace vemro;

constexpr int kNodes = 1000;
#ifndef RUNTIME_BENCH_THREADS
#define RUNTIME_BENCH_THREADS 4
#endif
constexpr int kThreads = RUNTIME_BENCH_THREADS;

ToolOutcome noop(const ToolExecutionContext&, const Json&) { return ToolExecutionResult{Json::object(), {}, {}, {}}; }

GraphTemplate make_graph(bool chain) {
  std::vector<NodeTemplate> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<std::string> deps;
    if (i > 0) deps.push_back(chain ? "n" + std::to_string(i - 1) : "n0");
    nodes.push_back(testing::node("n" + std::to_string(i), "noop", std::move(deps)));
  }
  return testing::graph(std::move(nodes));
}

struct Peer {
  double chain_us = 0, fanout_us = 0;
};

const Peer& peer() {
  static const Peer p = [] {
    Peer r;
    std::string cmd = "/usr/bin/python3 " VEMRO_SOURCE_DIR "/bench/runtime_peer.py " + std::to_string(kNodes) + " 3";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f || std::fscanf(f, "%lf %lf", &r.chain_us, &r.fanout_us) != 2) {
      if (f) pclose(f);
      throw std::runtime_error("python peer failed");
    }
    pclose(f);
    return r;
  }();
  return p;
}

asio::awaitable<void> drive(GraphRun* run, const GraphTemplate* t, const ToolRegistry* tools,
                            testing::MemoryStateStore* store, EventSender events, std::promise<bool>* done) {
  RepairRegistry repairs;
  testing::NullArtifactStore artifacts;
  auto r = co_await execute_run(*run, *t, *tools, repairs, *store, artifacts, nullptr, 4, std::move(events),
                                std::nullopt);
  done->set_value(r.ok() && run->status == GraphRunStatus::Succeeded);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void run_graph(benchmark::State& state, bool chain) {
  asio::thread_pool pool(kThreads);
  ToolRegistry tools;
  tools.register_tool(std::make_shared<NativeTool>("noop", &noop));
  const GraphTemplate t = make_graph(chain);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GraphRun run = testing::fresh_run(t);
    testing::MemoryStateStore store;
    auto [tx, rx] = make_event_channel();
    std::promise<bool> done;
    state.ResumeTiming();
    double cpu_before = process_cpu_seconds();
    asio::co_spawn(pool, drive(&run, &t, &tools, &store, std::move(tx), &done), asio::detached);
    if (!done.get_future().get()) state.SkipWithError("run did not succeed");
    cpu += process_cpu_seconds() - cpu_before;
    state.PauseTiming();
    if (rx.drain().size() != 2 * kNodes + 2) state.SkipWithError("events missing");
    state.ResumeTiming();
  }
  pool.join();
  state.counters["per_node"] =
      benchmark::Counter(kNodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // CPU time of all threads per node, in microseconds: what the run costs apart from waiting
  // for threads to be scheduled on a busy machine.
  state.counters["cpu_us_per_node"] = cpu / static_cast<double>(state.iterations()) / kNodes * 1e6;
}

void Chain_ours(benchmark::State& state) { run_graph(state, true); }
void Fanout_ours(benchmark::State& state) { run_graph(state, false); }
void Chain_peer(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(peer().chain_us * kNodes / 1e6);
}
void Fanout_peer(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(peer().fanout_us * kNodes / 1e6);
}

BENCHMARK(Chain_ours)->Name("runtime_chain_1000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Chain_peer)->Name("runtime_chain_1000/peer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Fanout_ours)->Name("runtime_fanout_1000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Fanout_peer)->Name("runtime_fanout_1000/peer")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vemro::bench::run_with_peer_names(argc, argv); }
