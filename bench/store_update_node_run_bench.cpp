// VemroStateStore::update_node_run, each call committed by itself, as the stored run grows from
// 1 KB to 50 MB, against Python's sqlite3 and json modules doing the run store's earlier
// read-modify-write on the same schema: find the workflow, write the node's step row, read and
// parse the run JSON, replace the node, encode and write it back (autocommit, WAL, SQLite's
// default synchronous mode). Ours writes the node's step row and node row only.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/mod.hpp"
#include "db_bench_support.hpp"
#include "storage/vemro_store.hpp"

using namespace vemro;

namespace {

// A run of succeeded nodes (2 for the smallest size, up to 20) whose outputs carry coordinate
// lists, about `target` bytes of JSON in all.
GraphRun make_run(size_t target) {
  GraphRun run;
  run.id = "run-bench";
  run.template_id = "wf-bench";
  run.template_version = "1";
  run.status = GraphRunStatus::Running;
  run.created_at = now();
  run.updated_at = run.created_at;
  run.run_dir = "/tmp/vemro_runs/wf-bench/x";
  const size_t nodes = std::clamp<size_t>(target / 2000, 1, 20);
  for (size_t i = 0; i < nodes; ++i) {
    NodeRun n = NodeRun::fresh("n" + std::to_string(i));
    n.status = NodeStatus::Succeeded;
    n.current_attempt = 1;
    n.started_at = run.created_at;
    n.finished_at = run.created_at;
    n.outputs = Json{{"energy", -1.25 * static_cast<double>(i)}, {"positions", Json::array()}};
    run.node_runs.push_back(std::move(n));
  }
  const size_t base = run.to_json().size();
  auto fill = [&](size_t per_node) {
    for (auto& n : run.node_runs) {
      // Outputs are set whole, never changed in place.
      Json outputs = *n.outputs;
      Json& pos = outputs["positions"];
      pos = Json::array();
      for (size_t k = 0; k < per_node; ++k) pos.push_back(0.1234567890123 + static_cast<double>(k) * 1e-7);
      n.outputs = std::move(outputs);
    }
  };
  if (target <= base) return run;
  // Measure the text of one coordinate on a sample, then fill to the target.
  fill(1000);
  const double per_coord = static_cast<double>(run.to_json().size() - base) / (1000.0 * static_cast<double>(nodes));
  fill(static_cast<size_t>(static_cast<double>(target - base) / per_coord / static_cast<double>(nodes)));
  return run;
}

struct Database {
  std::string dir = bench::make_temp_dir();
  std::string path = dir + "/bench.db";
  ~Database() { std::filesystem::remove_all(dir); }
};

// A project database with the workflow's rows and the run saved by the store.
bool prepare(const Database& d, const GraphRun& run) {
  auto conn = db::sqlite::Connection::open(d.path);
  if (!conn.ok() || !conn->exec("PRAGMA journal_mode=WAL;").ok() || !db::ensure_tables(conn.value()).ok()) return false;
  if (!conn->execute("INSERT INTO workflows (id, name, graph_json, created_at, updated_at) "
                     "VALUES (?1, 'bench', '{}', 't', 't')",
                     run.template_id)
           .ok())
    return false;
  for (const auto& n : run.node_runs)
    if (!conn->execute("INSERT INTO workflow_steps (id, workflow_id, node_type) VALUES (?1, ?2, 'relax')", n.node_id,
                       run.template_id)
             .ok())
      return false;
  auto store = VemroStateStore::open(d.path);
  return store.ok() && store.value()->save_graph_run(run).ok();
}

const char* kPeer = R"(
import json, sqlite3, sys, time
sys.path.insert(0, sys.argv[5])
from runtime_peer import STEP_SQL as step_sql, STEP_WORDS as words
path, run_id, node_id, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
def opt(v):
    return None if v is None else dumps(v)
def ts(t):
    return None if t is None else (t[:-1] + "+00:00" if t.endswith("Z") else t)
c = sqlite3.connect(path, isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA busy_timeout=10000")
wf = c.execute("SELECT id FROM workflows WHERE nexo_run_id = ?1", (run_id,)).fetchone()[0]
run = json.loads(c.execute("SELECT nexo_run_json FROM workflows WHERE id = ?1", (wf,)).fetchone()[0])
node = [n for n in run["node_runs"] if n["node_id"] == node_id][0]
del run
t0 = time.perf_counter()
for i in range(calls):
    node["current_attempt"] = i + 2
    row = c.execute("SELECT id FROM workflows WHERE nexo_run_id = ?1", (run_id,)).fetchone()
    wf = row[0]
    c.execute(step_sql, (words[node["status"]], dumps(node["status"]), node["current_attempt"],
                         node["repair_count"], opt(node["last_error"]), dumps(node["attempts"]),
                         ts(node["started_at"]), ts(node["finished_at"]), opt(node["outputs"]),
                         dumps(node["artifacts"]), wf, node["node_id"]))
    text = c.execute("SELECT nexo_run_json FROM workflows WHERE id = ?1", (wf,)).fetchone()[0]
    run = json.loads(text)
    for k, n in enumerate(run["node_runs"]):
        if n["node_id"] == node["node_id"]:
            run["node_runs"][k] = dict(node)
            break
    c.execute("UPDATE workflows SET nexo_run_json = ?1 WHERE id = ?2", (dumps(run), wf))
print((time.perf_counter() - t0) / calls)
)";

}  // namespace

int main() {
  struct Size {
    const char* name;
    size_t bytes;
  } sizes[] = {{"1 KB", 1024},        {"100 KB", 100 << 10},     {"1 MB", 1 << 20},
               {"10 MB", 10 << 20},   {"50 MB", 50 << 20}};
  for (const auto& s : sizes) {
    GraphRun run = make_run(s.bytes);
    const size_t bytes = run.to_json().size();
    const int calls = static_cast<int>(std::clamp<size_t>(200000000 / std::max<size_t>(bytes, 1), 3, 200));
    NodeRun node = run.node_runs[run.node_runs.size() / 2];

    double ours = 0;
    {
      Database d;
      if (!prepare(d, run)) {
        std::fprintf(stderr, "could not prepare the database\n");
        return 1;
      }
      auto store = VemroStateStore::open(d.path).value();
      uint32_t attempt = 1;
      bool failed = false;
      ours = bench::seconds_per_call(calls, [&] {
        node.current_attempt = ++attempt;
        failed |= !store->update_node_run(run.id, node).ok();
      });
      if (failed) {
        std::fprintf(stderr, "update_node_run failed\n");
        return 1;
      }
    }
    double peer = 0;
    {
      Database d;
      if (!prepare(d, run)) return 1;
      std::string out =
          bench::run_python(kPeer, {d.path, run.id, node.node_id, std::to_string(calls), VEMRO_SOURCE_DIR "/bench"});
      peer = std::stod(out);
    }
    char name[96];
    std::snprintf(name, sizeof name, "update_node_run, run of %s (%zu bytes)", s.name, bytes);
    bench::print_ratio(name, ours, peer);
  }
  return 0;
}
