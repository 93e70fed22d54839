// Structure workflows through the application's run command (db_run_workflow through the router
// with a headless host, the real run store on a project database in a file on disk), against
// pymatgen doing the same structure work and writing the structures as JSON text:
//   vacancy:     structure_input (5-atom SrTiO3) -> supercell_gen "20 20 20" (40,000 sites) ->
//                defect_gen vacancy; pymatgen: make_supercell, as_dict + json.dumps, a copy with
//                one site removed, as_dict + json.dumps.
//   vacancies16: the 10x10x10 supercell (5,000 sites) feeding 16 defect_gen vacancy nodes;
//                pymatgen: make_supercell and 16 copies with one site removed, each written.
// Time is from the run command to the run's final event (the run stored). Peak memory is
// measured each side in a process of its own (the peer by bench/structure_peer.py), both as the
// peak resident size of the whole process (what a user sees; the goal is judged on it) and as
// the peak above the level before the work (the peer's level includes the imported library).
// Also printed: the stored run record beside the structures' JSON.
//
// With "parameters": each structure and control-flow tool at 1x and 10x the size of a text
// parameter (or its scaling): whether the node succeeded, the peak memory above the start and the
// stored record, both whole and relative to the parameter. "parameters <case name>" runs just that
// case, in this process.
//
// Goals: at least 2x pymatgen's speed in both cases; peak memory at most 2x pymatgen's
// (vacancy) and at most 500 MB (vacancies16); the stored record at most 2x the two
// structures' JSON (vacancy).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db_bench_support.hpp"
#include "tools/native/test_structures.hpp"
#include "workflow_bench_support.hpp"

using namespace vemro;

namespace {

struct Ours {
  double seconds = 0;
  long peak_kib = 0;   // above the level before the run
  long total_kib = 0;  // the whole process
  long record_bytes = 0;
  long structure_bytes = 0;  // our own compact JSON of the structures (their "structure" values)
  bool ok = false;
};

Json graph(bool sixteen) {
  std::vector<std::pair<std::string, std::pair<std::string, Json>>> nodes{
      {"s", {"structure_input", {{"structure_json", test::perovskite_json()}}}},
      {"sc", {"supercell_gen", {{"scaling", sixteen ? "10 10 10" : "20 20 20"}}}}};
  std::vector<std::pair<std::string, std::string>> edges{{"s", "sc"}};
  for (int i = 0; i < (sixteen ? 16 : 1); ++i) {
    std::string id = "v" + std::to_string(i);
    nodes.push_back({id, {"defect_gen", {{"defect_type", "vacancy"}, {"site_index", i}}}});
    edges.emplace_back("sc", id);
  }
  return bench::editor_graph(nodes, edges);
}

// The stored record's size, and the sizes of the structures it holds (each once).
void stored_sizes(const std::string& db, Ours& out) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT length(nexo_run_json), "
      "(SELECT SUM(length(json_extract(value, '$.outputs.structure'))) FROM json_each(nexo_run_json, '$.node_runs')) "
      "FROM workflows";
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out.record_bytes = sqlite3_column_int64(st, 0);
    out.structure_bytes = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
}

Ours run_ours(bool sixteen) {
  std::string dir = bench::make_temp_dir();
  auto* host = new bench::WorkflowHost(dir + "/project.db");  // never torn down (see main)
  std::string wf = host->create(graph(sixteen));
  bench::reset_peak_memory();
  const long base = bench::status_kib("VmRSS");
  auto t = host->run(wf);
  Ours out;
  out.total_kib = bench::status_kib("VmHWM");
  out.peak_kib = out.total_kib - base;
  out.seconds = t.seconds();
  out.ok = t.final_status == "completed" && t.completed.size() == (sixteen ? 18u : 3u);
  stored_sizes(dir + "/project.db", out);
  std::filesystem::remove_all(dir);
  return out;
}

struct Peer {
  double seconds = 0;
  long peak_kib = 0;
  long total_kib = 0;
  long structure_bytes = 0;
  bool ok = false;
};

Peer run_peer(const char* name, size_t structures) {
  std::string cmd = std::string("/usr/bin/python3 " VEMRO_SOURCE_DIR "/bench/structure_peer.py ") + name + " 1";
  std::string out;
  Peer p;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return p;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return p;
  auto v = parse_json(out);
  if (!v.ok() || !v->is_object() || !v->contains("bytes")) return p;
  p.seconds = v->value("seconds", 0.0);
  p.peak_kib = v->value("peak_kib", 0L);
  p.total_kib = v->value("total_kib", 0L);
  for (const auto& b : (*v)["bytes"]) p.structure_bytes += b.get<long>();
  p.ok = (*v)["bytes"].size() == structures && p.structure_bytes > 0 && p.seconds > 0 && p.total_kib > 0;
  return p;
}

void report(const char* name, const Ours& o, const Peer& p, double memory_goal_kib, bool record_goal) {
  if (!o.ok || !p.ok) {
    std::printf("%-44s FAILED (ours %s, peer %s)\n", name, o.ok ? "ok" : "failed", p.ok ? "ok" : "failed");
    std::fflush(stdout);
    _exit(1);
  }
  bench::print_ratio(name, o.seconds, p.seconds);
  std::printf("%-44s ours %10.1f MB  peer %10.1f MB  ours/peer %5.2fx%s\n", "  peak memory, whole process",
              o.total_kib / 1024.0, p.total_kib / 1024.0,
              static_cast<double>(o.total_kib) / static_cast<double>(p.total_kib),
              o.total_kib <= memory_goal_kib ? "" : "  (goal not met)");
  std::printf("%-44s ours %10.1f MB  peer %10.1f MB  ours/peer %5.2fx\n", "  peak memory above start", o.peak_kib / 1024.0,
              p.peak_kib / 1024.0, static_cast<double>(o.peak_kib) / static_cast<double>(p.peak_kib));
  std::printf("%-44s %10.1f MB: %5.2fx pymatgen's JSON of the structures (%.1f MB), %5.2fx ours (%.1f MB)%s\n",
              "  stored run record", o.record_bytes / 1048576.0,
              static_cast<double>(o.record_bytes) / static_cast<double>(p.structure_bytes),
              p.structure_bytes / 1048576.0, static_cast<double>(o.record_bytes) / static_cast<double>(o.structure_bytes),
              o.structure_bytes / 1048576.0,
              !record_goal || o.record_bytes <= 2 * p.structure_bytes ? "" : "  (goal not met)");
}

// One node of `tool` with `params` after a two-site structure, run and stored.
void run_parameter_case(const char* name, const char* tool, const Json& params, size_t parameter_bytes) {
  std::string dir = bench::make_temp_dir();
  auto* host = new bench::WorkflowHost(dir + "/project.db");  // never torn down (see main)
  Json cell = test::cubic_json(4, {{"Sr", {0, 0, 0}}, {"O", {0.5, 0.5, 0.5}}});
  std::string wf = host->create(bench::editor_graph({{"s", {"structure_input", {{"structure_json", cell}}}}, {"n", {tool, params}}},
                                                    {{"s", "n"}}));
  bench::reset_peak_memory();
  const long base = bench::status_kib("VmRSS");
  auto t = host->run(wf);
  const long peak = bench::status_kib("VmHWM") - base;
  host->settle();  // the run stored
  Ours sizes;
  stored_sizes(dir + "/project.db", sizes);
  // Ratios to the parameter where it is a text.
  const double p = parameter_bytes ? static_cast<double>(parameter_bytes) : 0.0;
  std::printf("%-36s %-9s %5.1f MB param  peak %7.1f MB (%5.2fx)  record %7.1f MB (%5.2fx)\n", name,
              t.completed.size() == 2 ? "succeeded" : "failed", p / 1e6, peak / 1024.0, p ? peak * 1024.0 / p : 0.0,
              sizes.record_bytes / 1e6, p ? static_cast<double>(sizes.record_bytes) / p : 0.0);
  std::filesystem::remove_all(dir);
}

// With `only`, just the cases whose name is `only`, in this process (for a heap profiler).
int parameters(const std::string& only) {
  int status = 0;
  for (size_t scale : {size_t{1}, size_t{10}}) {
    const size_t n = scale * 1'000'000;
    const std::string letters(n, 'x');
    const std::string controls(n, '\x01');
    const std::string tag = " x" + std::to_string(scale);
    struct Case {
      std::string name;
      const char* tool;
      Json params;
    } cases[] = {
        {"supercell_gen scaling" + tag, "supercell_gen", {{"scaling", "10 10 " + std::to_string(10 * scale)}}},
        {"defect_gen substitute" + tag, "defect_gen", {{"defect_type", "substitution"}, {"substitute_element", letters}}},
        {"defect_gen substitute, controls" + tag, "defect_gen",
         {{"defect_type", "substitution"}, {"substitute_element", controls}}},
        {"doping_gen dopant" + tag, "doping_gen", {{"dopant", letters}, {"count", 2}}},
        {"doping_gen dopant, controls" + tag, "doping_gen", {{"dopant", controls}, {"count", 2}}},
        {"strain_deform axis, 5 steps" + tag, "strain_deform", {{"axis", letters}, {"n_steps", 5}}},
        {"strain_deform axis, controls" + tag, "strain_deform", {{"axis", controls}, {"n_steps", 5}}},
        {"merge merge_type" + tag, "merge", {{"merge_type", letters}}},
        {"condition condition" + tag, "condition", {{"condition", letters}}},
    };
    for (const auto& c : cases) {
      const size_t bytes = c.tool == std::string("supercell_gen") ? 0 : n;
      if (!only.empty()) {
        if (c.name == only) run_parameter_case(c.name.c_str(), c.tool, c.params, bytes);
        continue;
      }
      if (!bench::in_child([&] { run_parameter_case(c.name.c_str(), c.tool, c.params, bytes); })) status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "parameters") {
    const int status = parameters(argc > 2 ? argv[2] : "");
    std::fflush(stdout);
    _exit(status);  // the hosts are never torn down
  }
  int status = 0;
  auto in_child = [&](auto&& f) {
    if (!bench::in_child(f)) status = 1;
  };
  in_child([] {
    Ours o = run_ours(false);
    Peer p = run_peer("vacancy", 2);
    report("supercell 20x20x20 + vacancy, stored", o, p, 2.0 * p.total_kib, true);
  });
  in_child([] {
    Ours o = run_ours(true);
    Peer p = run_peer("vacancies16", 17);
    report("5,000 sites feeding 16 vacancies, stored", o, p, 500.0 * 1024, false);
  });
  return status;
}
