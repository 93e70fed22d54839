// db_list_workflows on a database of 1,000 workflows (3 steps each) in 100 projects, one
// request at a time through the command router (request text to answer text, as the page's
// bridge calls it), against Python's sqlite3 opening a connection, running the same SELECT and
// closing it; then db_list_projects the same way. The same requests through a vemro-cli child
// (a process boundary and two pipes more) are printed too.
#include <cstdio>
#include <string>

#include "db/mod.hpp"
#include "cli_runner.hpp"
#include "db_bench_support.hpp"

using namespace vemro;

// Fills the database with plain SQL on one connection. It checks the router's answers and the
// CLI's replies once, then times both as medians of batches. The Python peer uses the same batch
// scheme, and four ratios are printed against its two figures.
int main() {
  std::string dir = bench::make_temp_dir();
  std::string path = dir + "/bench.db";
  setenv("HOME", dir.c_str(), 1);
  db::DbState state;
  if (!db::db_new(state, path).ok()) return 1;
  {
    // All 1,000 workflows, 3,000 steps and 100 projects are inserted between a single BEGIN and
    // COMMIT.
    auto conn = db::get_conn(state).value();
    (void)conn.exec("BEGIN");
    for (int p = 0; p < 100; ++p) {
      // The fraction carries p, so every project gets a distinct updated_at. For example, p = 7
      // gives "...00:00:17.7+00:00" and p = 57 gives "...00:00:17.57+00:00". ORDER BY updated_at
      // compares these as text.
      std::string t = "2025-01-02T00:00:" + std::to_string(10 + p % 50) + "." + std::to_string(p) + "+00:00";
      (void)conn.execute(
          "INSERT INTO projects (id, name, description, created_at, updated_at) VALUES (?1, ?2, 'about it', ?3, ?3)",
          "proj-" + std::to_string(p), "Project " + std::to_string(p), t);
    }
    // Workflow i goes to proj-(i % 100), so each project gets exactly ten: proj-0 holds wf-0,
    // wf-100, ..., wf-900.
    for (int i = 0; i < 1000; ++i) {
      std::string id = "wf-" + std::to_string(i);
      std::string t = "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "." + std::to_string(i) + "+00:00";
      (void)conn.execute(
          "INSERT INTO workflows (id, name, description, graph_json, status, created_at, updated_at, metadata, "
          "project_id) VALUES (?1, ?2, '', '{\"nodes\":[],\"edges\":[]}', 'draft', ?3, ?3, '{}', ?4)",
          id, "Workflow " + std::to_string(i), t, "proj-" + std::to_string(i % 100));
      // Step ids are "wf-<i>-s0" to "-s2", and ?1 is bound to both id and node_id. Only s0 is
      // 'completed', so each workflow should report step_count 3 and completed_steps 1.
      for (int s = 0; s < 3; ++s)
        (void)conn.execute(
            "INSERT INTO workflow_steps (id, workflow_id, node_id, node_type, status) VALUES (?1, ?2, ?1, 't', ?3)",
            id + "-s" + std::to_string(s), id, s == 0 ? "completed" : "pending");
    }
    (void)conn.exec("COMMIT");
  }

  // With 21 batches, median_seconds_per_call takes element 10 of the sorted list, the true middle.
  // The peer receives the same two numbers.
  const int batches = 21, calls = 10;
  const std::string req = R"({"id":1,"cmd":"db_list_workflows","args":{}})";
  const std::string req_projects = R"({"id":2,"cmd":"db_list_projects","args":{}})";
  // The answers hold every workflow with its three steps, one of them completed, and every
  // project with its ten workflows.
  auto complete = [](const std::string& workflows, const std::string& projects) {
    // The check matches serialized text. It only counts if step_count is immediately followed by
    // completed_steps as the object's last key, and workflow_count comes last in a project.
    const std::string counts = "\"step_count\":3,\"completed_steps\":1}";
    size_t rows = 0, counted = 0;
    // Each search restarts one character past the previous match, so every occurrence is counted
    // once.
    for (size_t at = workflows.find(counts); at != std::string::npos; at = workflows.find(counts, at + 1))
      ++rows;
    for (size_t at = projects.find("\"workflow_count\":10}"); at != std::string::npos;
         at = projects.find("\"workflow_count\":10}", at + 1))
      ++counted;
    return rows == 1000 && counted == 100;
  };
  double ours = 0, ours_projects = 0;
  {
    bench::Router router;
    // The router has its own AppStates, so it is pointed at the seeded file by writing the locked
    // current path. The `state` used for seeding is not shared with it.
    router.states().db().current_path.lock().value().get() = path;
    std::string workflows, projects;
    // These first calls serve as both warm-up and correctness check. On failure, only the first
    // 200 characters of each answer are printed.
    if (!router.call(req, workflows) || !router.call(req_projects, projects) || !complete(workflows, projects)) {
      std::fprintf(stderr, "unexpected answers: %.200s / %.200s\n", workflows.c_str(), projects.c_str());
      return 1;
    }
    // The answer strings are reused across calls. Each timed call only moves new text into them.
    ours = bench::median_seconds_per_call(batches, calls, [&] { (void)router.call(req, workflows); });
    ours_projects = bench::median_seconds_per_call(batches, calls, [&] { (void)router.call(req_projects, projects); });
  }
  double cli_ours = 0, cli_projects = 0;
  {
    // Only VEMRO_DB_PATH is given, so this child opens the same seeded file. Its times include the
    // request and reply crossing the pipes.
    test::CliSession cli({{"VEMRO_DB_PATH", path}});
    std::string first = cli.call(req), first_projects = cli.call(req_projects);
    if (!complete(first, first_projects)) {
      std::fprintf(stderr, "unexpected replies: %.200s / %.200s\n", first.c_str(), first_projects.c_str());
      return 1;
    }
    cli_ours = bench::median_seconds_per_call(batches, calls, [&] { (void)cli.call(req); });
    cli_projects = bench::median_seconds_per_call(batches, calls, [&] { (void)cli.call(req_projects); });
  }
  const char* peer_script = R"(
import sqlite3, sys, time
path, batches, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
workflows = """SELECT w.*,
       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id) as step_count,
       (SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = w.id AND status = "completed") as completed_steps
FROM workflows w ORDER BY w.updated_at DESC"""
projects = """SELECT p.*,
       (SELECT COUNT(*) FROM workflows WHERE project_id = p.id) as workflow_count
FROM projects p ORDER BY p.updated_at DESC"""
def once(sql):
    c = sqlite3.connect(path)
    rows = c.execute(sql).fetchall()
    c.close()
    return rows
assert len(once(workflows)) == 1000 and len(once(projects)) == 100
out = []
for sql in (workflows, projects):
    per_call = []
    for _ in range(batches):
        t0 = time.perf_counter()
        for _ in range(calls):
            once(sql)
        per_call.append((time.perf_counter() - t0) / calls)
    out.append(sorted(per_call)[len(per_call) // 2])
print(*out)
)";
  double peer = 0, peer_projects = 0;
  // The script prints the workflows median and then the projects median on one line. Anything
  // other than two numbers is treated as a failed peer.
  std::string out = bench::run_python(peer_script, {path, std::to_string(batches), std::to_string(calls)});
  if (std::sscanf(out.c_str(), "%lf %lf", &peer, &peer_projects) != 2) {
    std::fprintf(stderr, "peer failed: %s\n", out.c_str());
    return 1;
  }
  bench::print_ratio("db_list_workflows 1000 workflows (goal 1x)", ours, peer);
  bench::print_ratio("db_list_projects 100 projects (goal 1x)", ours_projects, peer_projects);
  // The CLI figures are divided against the same in-process peer times, so the pipe and process
  // cost shows up in the ratio.
  bench::print_ratio("db_list_workflows through vemro-cli", cli_ours, peer);
  bench::print_ratio("db_list_projects through vemro-cli", cli_projects, peer_projects);
  std::filesystem::remove_all(dir);
  return 0;
}
