// Saving 2,000 structures of 64 atoms one command at a time, the way the page saves them: each
// request's JSON text is parsed and handed to the command router, whose answer is written as
// JSON text. Against ASE's db.write on the same atoms, once with a commit per row (ASE's own
// default) and once with all rows in one transaction. Then listing them with db_query_results
// against ASE's select. The same saves through a vemro-cli child (pipes, process boundary) are
// printed too. All files on disk. Beside the times: the largest size the write-ahead log reached
// during each run of saves, how soon after the last save it was empty again, and the machine's
// load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "db/connections.hpp"
#include "db/mod.hpp"
#include "cli_runner.hpp"
#include "db_bench_support.hpp"
#include "db_test_support.hpp"

using namespace vemro;

namespace {

int64_t count_rows(const std::string& path, const std::string& sql) {
  auto c = db::sqlite::Connection::open(path, db::sqlite::OpenMode::ReadOnly);
  if (!c.ok()) return -1;
  auto n = c->query_row<int64_t>(sql, [](db::sqlite::Statement& s) { return s.get<int64_t>(0); });
  return n.ok() ? n.value() : -1;
}

}  // namespace

int main() {
  const int n = std::getenv("VEMRO_BENCH_STRUCTURES") ? std::atoi(std::getenv("VEMRO_BENCH_STRUCTURES")) : 2000;
  std::string dir = bench::make_temp_dir();
  setenv("HOME", dir.c_str(), 1);
  const std::string ours_path = dir + "/ours.db", cli_path = dir + "/cli.db";

  // 64 atoms of silicon and oxygen on a jittered grid in a 9.6 A cube.
  Json sites = Json::array();
  for (int i = 0; i < 64; ++i) {
    double x = (i % 4) * 2.4 + 0.01 * (i % 7), y = (i / 4 % 4) * 2.4, z = (i / 16) * 2.4 + 0.003 * i;
    sites.push_back({{"species", Json::array({{{"element", i % 3 ? "O" : "Si"}, {"occu", 1}}})}, {"xyz", {x, y, z}}});
  }
  Json structure = {{"lattice", {{"matrix", {{9.6, 0, 0}, {0, 9.6, 0}, {0, 0, 9.6}}}}}, {"sites", sites}};
  std::string save_request =
      to_json_text(Json{{"id", 1}, {"cmd", "db_save_structure"}, {"args", {{"structure", structure}, {"name", "s"}, {"projectId", "P"}}}});
  std::string list_request = R"({"id":2,"cmd":"db_query_results","args":{"workflowId":"P"}})";

  const std::string load_before = bench::load_average();
  bench::Router router;
  if (!db::db_new(router.states().db(), ours_path).ok()) return 1;

  std::string answer;
  bool failed = false;
  std::vector<double> each;
  each.reserve(n);
  off_t router_log = 0;
  double save = 0;
  {
    bench::FileSizeWatch log(ours_path + "-wal");
    save = bench::seconds_per_call(n, [&] {
      auto t0 = std::chrono::steady_clock::now();
      failed |= !router.call(save_request, answer);
      each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    });
    router_log = log.largest();
  }
  const double router_emptied = bench::seconds_until_empty(ours_path + "-wal", std::chrono::seconds(5));
  std::sort(each.begin(), each.end());
  if (failed || answer.find("\"formula\":\"O42Si22\"") == std::string::npos) {
    std::fprintf(stderr, "save failed: %.200s\n", answer.c_str());
    return 1;
  }
  size_t listed = 0;
  double list = bench::seconds_per_call(5, [&] {
    failed |= !router.call(list_request, answer);
    listed = static_cast<size_t>(Json::parse(answer)["count"].get<int64_t>());
  });
  if (failed || listed != static_cast<size_t>(n) ||
      count_rows(ours_path, "SELECT COUNT(*) FROM systems WHERE natoms = 64") != n) {
    std::fprintf(stderr, "listing failed: %zu rows\n", listed);
    return 1;
  }
  db::kept_connections().close_all();

  // The same saves through a vemro-cli child, one request at a time.
  double cli_save = 0, cli_emptied = 0;
  off_t cli_log = 0;
  {
    test::CliSession cli({{"VEMRO_DB_PATH", cli_path}});
    bench::FileSizeWatch log(cli_path + "-wal");
    cli_save = bench::seconds_per_call(n, [&] { failed |= cli.call(save_request).find("\"ok\":true") == std::string::npos; });
    cli_log = log.largest();
    cli_emptied = bench::seconds_until_empty(cli_path + "-wal", std::chrono::seconds(5));
  }
  if (failed || count_rows(cli_path, "SELECT COUNT(*) FROM systems") != n) {
    std::fprintf(stderr, "vemro-cli saves failed\n");
    return 1;
  }

  // With VEMRO_BENCH_OTHER_CLI naming another build's vemro-cli (an earlier version, say): the
  // same saves through it and through ours, taking turns, each into a file of its own; the median
  // of three turns each, so that both meet the same machine.
  std::vector<double> other_turns, our_turns;
  if (const char* other = std::getenv("VEMRO_BENCH_OTHER_CLI")) {
    auto turn = [&](const std::string& exe, int k) {
      const std::string file = dir + "/turn-" + std::to_string(k) + ".db";
      test::CliSession cli({{"VEMRO_DB_PATH", file}}, exe);
      double s = bench::seconds_per_call(n, [&] { failed |= cli.call(save_request).find("\"ok\":true") == std::string::npos; });
      return s;
    };
    for (int k = 0; k < 3; ++k) {
      other_turns.push_back(turn(other, 2 * k));
      our_turns.push_back(turn(test::cli_path(), 2 * k + 1));
    }
    std::sort(other_turns.begin(), other_turns.end());
    std::sort(our_turns.begin(), our_turns.end());
    if (failed) {
      std::fprintf(stderr, "saves through the other vemro-cli failed\n");
      return 1;
    }
  }

  // The same saves through vemro-cli while another program holds a read transaction from before
  // the first of them (a reader that keeps the log from being emptied or started again): how
  // large the log grows, how soon after the last save vemro-cli lets go of the file all the same,
  // and how soon the log is gone once the reader ends.
  const std::string pinned_path = dir + "/pinned.db";
  double pinned_let_go = -1, pinned_emptied = -1;
  off_t pinned_log = 0;
  {
    test::CliSession cli({{"VEMRO_DB_PATH", pinned_path}});
    failed |= cli.call(save_request).find("\"ok\":true") == std::string::npos;
    const std::string ready = dir + "/reader-ready";
    const std::string cmd = "/usr/bin/python3 -c 'import sqlite3, sys\n"
                            "c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
                            "c.execute(\"BEGIN\"); c.execute(\"SELECT COUNT(*) FROM systems\").fetchone()\n"
                            "open(sys.argv[2], \"w\").close(); sys.stdin.read()\n"
                            "c.execute(\"COMMIT\"); c.close()' " +
                            pinned_path + " " + ready;
    FILE* reader = popen(cmd.c_str(), "w");
    if (!reader) return 1;
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      bench::FileSizeWatch log(pinned_path + "-wal");
      for (int i = 0; i < n; ++i) failed |= cli.call(save_request).find("\"ok\":true") == std::string::npos;
      auto t0 = std::chrono::steady_clock::now();
      while (dbtest::holds_descriptor(cli.pid(), pinned_path) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!dbtest::holds_descriptor(cli.pid(), pinned_path))
        pinned_let_go = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      pinned_log = log.largest();
    }
    pclose(reader);
    pinned_emptied = bench::seconds_until_empty(pinned_path + "-wal", std::chrono::seconds(30));
  }
  if (failed || count_rows(pinned_path, "SELECT COUNT(*) FROM systems") != n + 1) {
    std::fprintf(stderr, "vemro-cli saves beside a reader failed\n");
    return 1;
  }

  const char* peer = R"(
import sys, time
from ase import Atoms
from ase.db import connect
dir, n = sys.argv[1], int(sys.argv[2])
pos = [[(i % 4) * 2.4 + 0.01 * (i % 7), (i // 4 % 4) * 2.4, (i // 16) * 2.4 + 0.003 * i] for i in range(64)]
atoms = Atoms(["O" if i % 3 else "Si" for i in range(64)], positions=pos, cell=[9.6, 9.6, 9.6], pbc=True)
kv = dict(workflow_id="P", step_id="__saved__", node_type="user_save", label="s")
db = connect(dir + "/ase_rows.db")
db.write(atoms, **kv)  # the file and its tables exist before timing, as ours do
t0 = time.perf_counter()
for i in range(n):
    db.write(atoms, **kv)
per_row = (time.perf_counter() - t0) / n
db = connect(dir + "/ase_tx.db")
db.write(atoms, **kv)
t0 = time.perf_counter()
with db:
    for i in range(n):
        db.write(atoms, **kv)
one_tx = (time.perf_counter() - t0) / n
path = dir + "/ase_rows.db"
t0 = time.perf_counter()
for _ in range(5):
    out = [dict(id=r.id, formula=r.formula, label=r.get("label", ""), energy=r.get("energy"),
                workflow_id=r.get("workflow_id", ""), step_id=r.get("step_id", ""),
                node_type=r.get("node_type", ""), natoms=r.natoms) for r in connect(path).select(workflow_id="P")]
    assert len(out) == n + 1
listing = (time.perf_counter() - t0) / 5
print(per_row, one_tx, listing, len(connect(path)), len(connect(dir + "/ase_tx.db")))
)";
  std::string out = bench::run_python(peer, {dir, std::to_string(n)});
  double peer_rows = 0, peer_tx = 0, peer_list = 0;
  int rows_a = 0, rows_b = 0;
  if (std::sscanf(out.c_str(), "%lf %lf %lf %d %d", &peer_rows, &peer_tx, &peer_list, &rows_a, &rows_b) != 5 ||
      rows_a != n + 1 || rows_b != n + 1) {
    std::fprintf(stderr, "peer failed: %s\n", out.c_str());
    return 1;
  }
  char name[96];
  std::snprintf(name, sizeof name, "save 64 atoms, router (of %d; goal 5x)", n);
  bench::print_ratio(name, save, peer_rows);
  std::snprintf(name, sizeof name, "save 64 atoms, router vs one tx (goal 0.5x)");
  bench::print_ratio(name, save, peer_tx);
  std::printf("  router saves: median %.3f ms, 90%% %.3f ms, 99%% %.3f ms, slowest %.3f ms\n", each[n / 2] * 1e3,
              each[n * 9 / 10] * 1e3, each[n * 99 / 100] * 1e3, each.back() * 1e3);
  std::snprintf(name, sizeof name, "save 64 atoms, vemro-cli (of %d)", n);
  bench::print_ratio(name, cli_save, peer_rows);
  std::snprintf(name, sizeof name, "save 64 atoms, vemro-cli vs one tx");
  bench::print_ratio(name, cli_save, peer_tx);
  if (!our_turns.empty()) {
    std::printf("  vemro-cli saves, turns taken with %s: ours %.3f ms, the other %.3f ms (ours takes %.0f%% of its "
                "time)\n",
                std::getenv("VEMRO_BENCH_OTHER_CLI"), our_turns[1] * 1e3, other_turns[1] * 1e3,
                100.0 * our_turns[1] / other_turns[1]);
  }
  std::snprintf(name, sizeof name, "list %d structures (goal 10x)", n);
  bench::print_ratio(name, list, peer_list);
  auto emptied = [](double s) {
    return s < 0 ? std::string("not within 5 s") : std::to_string(static_cast<int>(s * 1e3)) + " ms after the last save";
  };
  std::printf("  largest -wal: router saves %.2f MB, vemro-cli saves %.2f MB; database %.2f MB\n", router_log / 1e6,
              cli_log / 1e6, bench::FileSizeWatch::size_of(ours_path) / 1e6);
  std::printf("  -wal empty: router %s, vemro-cli %s\n", emptied(router_emptied).c_str(), emptied(cli_emptied).c_str());
  std::printf("  beside a reader holding a read transaction: largest -wal %.2f MB after %d saves; vemro-cli let go "
              "of the file %s; the log gone %s after the reader ended\n",
              pinned_log / 1e6, n,
              pinned_let_go < 0 ? "not within 60 s" : (std::to_string(static_cast<int>(pinned_let_go * 1e3)) +
                                                        " ms after the last save").c_str(),
              pinned_emptied < 0 ? "not within 30 s" : (std::to_string(static_cast<int>(pinned_emptied * 1e3)) + " ms").c_str());
  std::printf("  load average: before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
