// Fuzz target: the run-record reader. Any input must fail cleanly or read; a record read once
// must write, read and write again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/run_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto run = GraphRun::from_json(text);
  if (!run.ok()) {
    (void)run.error().to_string();
    return 0;
  }
  std::string once = run->to_json();
  auto again = GraphRun::from_json(once);
  if (!again.ok() || again->to_json() != once) std::abort();
  for (const auto& n : run->node_runs)
    if (run->node_run(n.node_id) == nullptr) std::abort();
  return 0;
}
