// Fuzz target: the run-record reader. Any input must fail cleanly or read; a record read once
// must write, read and write again to the same text. Besides the raw input, the input's tail is
// spliced into a complete record at a place its first two bytes choose, so that the fuzzer
// reaches the nested records without a seed corpus.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/run_records.hpp"

namespace {

constexpr std::string_view kBase =
    R"({"id":"r","template_id":"t","template_version":"1.0.0","status":"running","inputs":{"k":[1,2.5]},)"
    R"("node_runs":[{"node_id":"a","status":"succeeded","resolved_inputs":{"x":null},"outputs":{"e":-1.5},)"
    R"("artifacts":[{"id":"f","kind":"file","path":"/p","uri":null,"metadata":{}}],"attempts":[{"attempt_index":1,)"
    R"("status":"succeeded","started_at":"2025-03-01T08:15:30.120Z","finished_at":"2025-03-01T08:15:31Z",)"
    R"("tool_request":{},"tool_result":{"outputs":{"e":-1.5},"artifacts":[],"logs":["l"],"metadata":{}},)"
    R"("logs_path":null,"error":{"category":"timeout","code":"c","message":"m","retryable":false,"details":null}}],)"
    R"("current_attempt":1,"repair_count":0,"started_at":"2025-03-01T08:15:30Z","finished_at":null,)"
    R"("last_error":null}],"created_at":"2025-03-01T08:15:30Z","updated_at":"2025-03-01T08:15:30Z",)"
    R"("run_dir":"/d","metadata":{},"rewrite_events":[{"event_id":"e","rule_id":"r","source_node":"a",)"
    R"("trigger_outputs":null,"injected_template_id":"t","injected_node_ids":["x"],"applied_at":"now"}]})";

void check(std::string_view text) {
  using namespace vemro;
  auto run = GraphRun::from_json(text);
  if (!run.ok()) {
    (void)run.error().to_string();
    return;
  }
  std::string once = run->to_json();
  auto again = GraphRun::from_json(once);
  if (!again.ok() || again->to_json() != once) std::abort();
  for (const auto& n : run->node_runs)
    if (run->node_run(n.node_id) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool base_reads = vemro::GraphRun::from_json(kBase).ok();
  if (!base_reads) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (size >= 2) {
    size_t at = (size_t(data[0]) << 8 | data[1]) % (kBase.size() + 1);
    std::string spliced(kBase.substr(0, at));
    spliced.append(text.substr(2));
    spliced.append(kBase.substr(at));
    check(spliced);
  }
  return 0;
}
