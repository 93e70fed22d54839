// Copying a project database of about 1 GB (VEMRO_COPY_BENCH_MB, default 1024) with db_fs_copy
// in a vemro-cli child that has no connection open to it (the application idle), against the
// sqlite3 program's ".backup" of the same file and `cp`, taking turns, three rounds each. The
// table gives each side's median time, the bytes it wrote (its write_bytes in /proc, which the
// kernel counts as the pages are dirtied), the ratios to ".backup", and the load average before
// and after. Run it under flock /tmp/vemro-heavy.lock: it writes several GB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cli_runner.hpp"
#include "core/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double seconds = 0;
  double written = 0;  // bytes
};

// Runs a program to its end; its time and the bytes it wrote (from its resource use).
Figures run_timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.written = static_cast<double>(ru.ru_oublock) * 512;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return f;
}

// write_bytes of a running process.
double written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double value = 0;
  while (in >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

void check(const std::string& file) {
  auto r = vemro::bench::capture("/usr/bin/sqlite3 " + file + " 'PRAGMA quick_check;'");
  if (r != "ok\n") {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), r.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("VEMRO_COPY_BENCH_MB");
  const int mb = mb_env ? std::atoi(mb_env) : 1024;
  char dir_template[] = "/var/tmp/vemro-copy-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template, project = dir + "/project.db", copy = dir + "/copy.db";
  const std::map<std::string, std::string> env{{"HOME", dir}, {"VEMRO_DB_PATH", project}};
  {
    // The schema as the application makes it, then structure rows with 100 kB of data each.
    vemro::test::CliSession cli(env);
    cli.call(vemro::to_json_text(vemro::test::request(1, "db_list_projects")));
    cli.finish();
    const std::string fill =
        "PRAGMA journal_mode=WAL; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(mb * 10) +
        ") INSERT INTO systems (unique_id, ctime, mtime, username, data, natoms) "
        "SELECT hex(randomblob(16)), i, i, 'bench', randomblob(100000), 1 FROM k;";
    run_timed({"/usr/bin/sqlite3", project, fill});
  }
  std::printf("project: %.0f MB\nload before: %s\n", static_cast<double>(fs::file_size(project)) / 1e6,
              vemro::bench::load_average().c_str());

  std::vector<double> ours_t, ours_w, backup_t, backup_w, cp_t, cp_w;
  vemro::test::CliSession cli(env);
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(copy);
    {
      const std::string line = vemro::to_json_text(
          vemro::test::request(round, "db_fs_copy", {{"source", project}, {"destination", copy}}));
      const double w0 = written_by(cli.pid());
      const auto t0 = std::chrono::steady_clock::now();
      const std::string reply = cli.call(line);
      ours_t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ours_w.push_back(written_by(cli.pid()) - w0);
      if (reply.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "db_fs_copy: %s\n", reply.c_str());
        return 1;
      }
    }
    check(copy);
    fs::remove(copy);
    Figures b = run_timed({"/usr/bin/sqlite3", project, ".backup " + copy});
    backup_t.push_back(b.seconds);
    backup_w.push_back(b.written);
    check(copy);
    fs::remove(copy);
    Figures c = run_timed({"/bin/cp", project, copy});
    cp_t.push_back(c.seconds);
    cp_w.push_back(c.written);
    fs::remove(copy);
  }
  cli.finish();
  const double ours = median(ours_t), backup = median(backup_t), cp = median(cp_t);
  std::printf("\n%-28s %10s %12s %10s\n", "copy of the project", "median s", "written MB", "vs .backup");
  std::printf("%-28s %10.2f %12.0f %9.2fx\n", "db_fs_copy (vemro-cli)", ours, median(ours_w) / 1e6, ours / backup);
  std::printf("%-28s %10.2f %12.0f %9.2fx\n", "sqlite3 .backup", backup, median(backup_w) / 1e6, 1.0);
  std::printf("%-28s %10.2f %12.0f %9.2fx\n", "cp", cp, median(cp_w) / 1e6, cp / backup);
  std::printf("load after: %s\n", vemro::bench::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
