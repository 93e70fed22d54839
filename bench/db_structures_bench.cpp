// Saving 10,000 structures of 100 atoms with db_save_structure and listing them with
// db_query_results, against ASE's db.write and select on the same data (each save its own
// transaction on both sides, as the interface saves one structure at a time).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/mod.hpp"
#include "db/results.hpp"
#include "db_bench_support.hpp"

using namespace vemro;

int main() {
  const int n = std::getenv("VEMRO_BENCH_STRUCTURES") ? std::atoi(std::getenv("VEMRO_BENCH_STRUCTURES")) : 10000;
  std::string dir = bench::make_temp_dir();
  setenv("HOME", dir.c_str(), 1);
  db::DbState state;
  if (!db::db_new(state, dir + "/ours.db").ok() || !db::db_new(state, dir + "/ase.db").ok()) return 1;
  state.current_path.lock().value().get() = dir + "/ours.db";

  // 100 atoms of silicon and oxygen on a jittered grid in a 12 A cube.
  Json sites = Json::array();
  for (int i = 0; i < 100; ++i) {
    double x = (i % 5) * 2.4 + 0.01 * (i % 7), y = (i / 5 % 5) * 2.4, z = (i / 25) * 3.0 + 0.003 * i;
    sites.push_back({{"species", Json::array({{{"element", i % 3 ? "O" : "Si"}, {"occu", 1}}})}, {"xyz", {x, y, z}}});
  }
  Json structure = {{"lattice", {{"matrix", {{12.0, 0, 0}, {0, 12.0, 0}, {0, 0, 12.0}}}}}, {"sites", sites}};

  double save = bench::seconds_per_call(n, [&] {
    if (!db::db_save_structure(state, structure, "s", std::string("P")).ok()) std::abort();
  });
  size_t listed = 0;
  double list = bench::seconds_per_call(3, [&] { listed = db::db_query_results(state, "P").value().results.size(); });
  if (listed != static_cast<size_t>(n)) return 1;

  const char* peer = R"(
import sys, time
import numpy as np
from ase import Atoms
from ase.db import connect
path, n = sys.argv[1], int(sys.argv[2])
pos = []
for i in range(100):
    pos.append([(i % 5) * 2.4 + 0.01 * (i % 7), (i // 5 % 5) * 2.4, (i // 25) * 3.0 + 0.003 * i])
atoms = Atoms(["O" if i % 3 else "Si" for i in range(100)], positions=pos, cell=[12, 12, 12], pbc=True)
db = connect(path)
t0 = time.perf_counter()
for i in range(n):
    db.write(atoms, workflow_id="P", step_id="__saved__", node_type="user_save", label="s")
save = (time.perf_counter() - t0) / n
t0 = time.perf_counter()
for _ in range(3):
    out = [dict(id=r.id, formula=r.formula, label=r.get("label", ""), energy=r.get("energy"),
                workflow_id=r.get("workflow_id", ""), step_id=r.get("step_id", ""),
                node_type=r.get("node_type", ""), natoms=r.natoms) for r in connect(path).select(workflow_id="P")]
    assert len(out) == n
print(save, (time.perf_counter() - t0) / 3)
)";
  std::string out = bench::run_python(peer, {dir + "/ase.db", std::to_string(n)});
  double peer_save = 0, peer_list = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &peer_save, &peer_list) != 2) {
    std::fprintf(stderr, "peer failed: %s\n", out.c_str());
    return 1;
  }
  char name[96];
  std::snprintf(name, sizeof name, "save one structure of 100 atoms (of %d)", n);
  bench::print_ratio(name, save, peer_save);
  std::snprintf(name, sizeof name, "list %d structures", n);
  bench::print_ratio(name, list, peer_list);
  std::filesystem::remove_all(dir);
  return 0;
}
