// db_list_workflows through vemro-cli on a database of 1,000 workflows (3 steps each), one
// request at a time, against Python's sqlite3 opening a connection and running the same SELECT.
#include <cstdio>
#include <string>

#include "db/mod.hpp"
#include "db_bench_support.hpp"

using namespace vemro;

int main() {
  std::string dir = bench::make_temp_dir();
  std::string path = dir + "/bench.db";
  setenv("HOME", dir.c_str(), 1);
  db::DbState state;
  if (!db::db_new(state, path).ok()) return 1;
  {
    auto conn = db::get_conn(state).value();
    (void)conn.exec("BEGIN");
    for (int i = 0; i < 1000; ++i) {
      std::string id = "wf-" + std::to_string(i);
      std::string t = "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "." + std::to_string(i) + "+00:00";
      (void)conn.execute(
          "INSERT INTO workflows (id, name, description, graph_json, status, created_at, updated_at, metadata) "
          "VALUES (?1, ?2, '', '{\"nodes\":[],\"edges\":[]}', 'draft', ?3, ?3, '{}')",
          id, "Workflow " + std::to_string(i), t);
      for (int s = 0; s < 3; ++s)
        (void)conn.execute(
            "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, status) VALUES (?1, ?2, ?1, 't', ?3)",
            id + "-s" + std::to_string(s), id, s == 0 ? "completed" : "pending");
    }
    (void)conn.exec("COMMIT");
  }

  const int calls = 200;
  double ours = 0;
  {
    bench::CliProcess cli(std::string(VEMRO_BINARY_DIR) + "/tools/vemro-cli", {{"VEMRO_DB_PATH", path}});
    const std::string req = R"({"id":1,"cmd":"db_list_workflows","args":{}})";
    std::string first = cli.call(req);
    if (first.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %.200s\n", first.c_str());
      return 1;
    }
    ours = bench::seconds_per_call(calls, [&] { (void)cli.call(req); });
  }
  const char* peer_script = R"(
import sqlite3, sys, time
path, calls = sys.argv[1], int(sys.argv[2])
sql = """SELECT w.*,
       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,
       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = "completed") as completed_steps
FROM workflows w ORDER BY w.updated_at DESC"""
def once():
    c = sqlite3.connect(path)
    rows = c.execute(sql).fetchall()
    c.close()
    return rows
assert len(once()) == 1000
t0 = time.perf_counter()
for _ in range(calls):
    once()
print((time.perf_counter() - t0) / calls)
)";
  double peer = std::stod(bench::run_python(peer_script, {path, std::to_string(calls)}));
  bench::print_ratio("db_list_workflows 1000 workflows (per call)", ours, peer);
  std::filesystem::remove_all(dir);
  return 0;
}
