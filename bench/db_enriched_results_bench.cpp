// db_get_enriched_results over 10,000 ASE-written rows in 10 workflows of one project, against
// ASE's own select(workflow_id=...) computing the same fields.
#include <cstdio>
#include <string>

#include "db/mod.hpp"
#include "db/projects.hpp"
#include "db/workflow.hpp"
#include "db_bench_support.hpp"

using namespace vemro;

// Builds one project holding ten workflows, has ASE write 10,000 rows spread over them, then times
// db_get_enriched_results on that project against a Python loop that calls ASE's select once per
// workflow id and builds the same fields.
int main() {
  std::string dir = bench::make_temp_dir();
  std::string path = dir + "/bench.db";
  setenv("HOME", dir.c_str(), 1);
  db::DbState state;
  if (!db::db_new(state, path).ok()) return 1;
  std::string project = db::db_create_project(state, "P", std::nullopt, std::nullopt).value().project.id;
  std::string ids;
  for (int i = 0; i < 10; ++i) {
    auto w = db::db_create_workflow(state, "W", R"({"nodes":[],"edges":[]})", std::nullopt, std::nullopt).value();
    (void)db::db_assign_workflow_to_project(state, w.summary.id, project);
    // The ids are joined with commas because the Python scripts split the second argument on ",".
    // Row i goes to ids[i % 10], so each workflow gets 1,000 rows.
    ids += (i ? "," : "") + w.summary.id;
  }
  const char* write_script = R"(
import sys
from ase.build import bulk
from ase.calculators.singlepoint import SinglePointCalculator
from ase.db import connect
db = connect(sys.argv[1])
ids = sys.argv[2].split(",")
with db:
    for i in range(10000):
        a = bulk("NaCl", "rocksalt", a=5.6 + i * 1e-5)
        a.calc = SinglePointCalculator(a, energy=-6.5 - i * 1e-4)
        db.write(a, workflow_id=ids[i % 10], step_id="s%d" % i, node_type="relax", label="row %d" % i)
)";
  (void)bench::run_python(write_script, {path, ids});

  size_t count = 0;
  // The figure is the mean of 5 calls, and each call overwrites `count`, so the check below sees
  // the last call. The peer script instead runs once() untimed inside its assert and then averages
  // 3 timed runs.
  double ours = bench::seconds_per_call(5, [&] { count = db::db_get_enriched_results(state, project).value().size(); });
  // 10,000 is every row the script wrote. The query reaches the rows only through the ten
  // workflows assigned to the project, so any row not joined to it lowers this number.
  if (count != 10000) {
    std::fprintf(stderr, "expected 10000 rows, got %zu\n", count);
    return 1;
  }
  const char* peer_script = R"(
import sys, time
from ase.db import connect
path, ids = sys.argv[1], sys.argv[2].split(",")
def once():
    db = connect(path)
    out = []
    for w in ids:
        for row in db.select(workflow_id=w):
            e = row.get("energy")
            out.append(dict(id=row.id, formula=row.formula, energy=e,
                            energy_per_atom=None if e is None else e / row.natoms, natoms=row.natoms,
                            volume=row.get("volume"), workflow_id=row.get("workflow_id", ""),
                            step_id=row.get("step_id", ""), step_label=row.get("label", ""),
                            node_type=row.get("node_type", "")))
    return out
assert len(once()) == 10000
t0 = time.perf_counter()
for _ in range(3):
    once()
print((time.perf_counter() - t0) / 3)
)";
  // The peer prints one number, its seconds per once(). std::stod throws if the script printed
  // nothing parsable, so a failed Python run ends the program instead of printing a ratio.
  double peer = std::stod(bench::run_python(peer_script, {path, ids}));
  bench::print_ratio("db_get_enriched_results 10,000 ASE rows", ours, peer);
  std::filesystem::remove_all(dir);
  return 0;
}
