// What a hostile argument costs: one text of 10 MB (1x) and of 100 MB (10x) where a command
// expects a short one (a session id, a path, an element, an endpoint key, a command's name), sent
// to a fresh vemro-cli child, one request each. Printed per case: the peak resident memory of the
// child (its VmHWM once it has answered), the peak less the floor, that over the argument's size,
// and the answer's length. The floor is the same bytes sent as an unknown member that the command
// ignores: reading the request line costs that much whatever the command does with it. A command
// that costs about its argument's size shows about 0 above the floor.
// VEMRO_BENCH_CLI names another vemro-cli to measure (an earlier build, for a before-and-after).
// Run it under flock /tmp/vemro-heavy.lock: each 10x case holds a few hundred MB.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cli_runner.hpp"
#include "core/json.hpp"
#include "sshd_fixture.hpp"

namespace {

using vemro::Json;

// The child's high-water mark of resident memory, in MiB.
double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Case {
  const char* name;
  std::function<Json(const std::string& text)> request;  // the request line carrying the text
};

Json call(const char* cmd, Json args) { return vemro::test::request(1, cmd, std::move(args)); }

Json structure_with(const std::string& element) {
  return {{"lattice", {{"matrix", {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}}}}},
          {"sites", {{{"species", {{{"element", element}}}}, {"xyz", {0, 0, 0}}}}}};
}

struct Run {
  double peak = 0;
  std::string answer;
};

Run run_one(const Json& request, const std::map<std::string, std::string>& env) {
  const char* other = std::getenv("VEMRO_BENCH_CLI");
  vemro::test::CliSession cli(env, other && *other ? std::string(other) : vemro::test::cli_path());
  Run r;
  r.answer = cli.call(vemro::to_json_text(request));
  r.peak = peak_mib(cli.pid());
  cli.finish();
  return r;
}

}  // namespace

int main() {
  vemro::test::TempDataHome data_home;  // the key store writes beneath it
  const std::string dir = vemro::test::make_temp_dir("vemro-hostile-args");
  const std::map<std::string, std::string> env = {{"VEMRO_DB_PATH", dir + "/current.db"},
                                                  {"XDG_DATA_HOME", data_home.path()}};
  const std::vector<Case> cases = {
      {"floor: ignored member (db_get_current)", [](const std::string& t) { return call("db_get_current", {{"ignored", t}}); }},
      {"ssh_pty_write sessionId",
       [](const std::string& t) { return call("ssh_pty_write", {{"sessionId", t}, {"channelId", "c"}, {"data", Json::array()}}); }},
      {"sftp_list sessionId", [](const std::string& t) { return call("sftp_list", {{"sessionId", t}, {"path", "/"}}); }},
      {"db_open path", [&](const std::string& t) { return call("db_open", {{"path", dir + "/" + t}}); }},
      {"db_get_workflow_detail id", [](const std::string& t) { return call("db_get_workflow_detail", {{"id", t}}); }},
      {"db_save_structure unknown element",
       [](const std::string& t) { return call("db_save_structure", {{"structure", structure_with(t)}, {"name", "n"}}); }},
      {"unknown cmd name", [](const std::string& t) { return call(t.c_str(), Json::object()); }},
      {"ssh_key_store endpointKey",
       [](const std::string& t) { return call("ssh_key_store", {{"endpointKey", t}, {"privateOpenssh", "key"}}); }},
  };
  std::printf("load before: %s\n", vemro::bench::load_average().c_str());
  std::printf("%-40s %6s %10s %10s %9s %8s  %s\n", "case", "size", "peak MiB", "over floor", "over/arg", "answer",
              "answer starts");
  for (const size_t mb : {size_t(10), size_t(100)}) {
    const std::string text(mb << 20, 'x');
    const double arg_mib = static_cast<double>(mb);
    double floor = 0;
    for (const auto& c : cases) {
      const Run r = run_one(c.request(text), env);
      if (floor == 0) floor = r.peak;
      std::printf("%-40s %4zuMB %10.1f %10.1f %9.2f %8zu  %.60s\n", c.name, mb, r.peak, r.peak - floor,
                  (r.peak - floor) / arg_mib, r.answer.size(), r.answer.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("load after: %s\n", vemro::bench::load_average().c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
