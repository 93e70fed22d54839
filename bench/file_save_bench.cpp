// Saving a small file through the file commands' write path (db_write_file: a new file synced
// and put in place, the folder synced) against Python writing the same file with
// open().write() and os.fsync() in the same run. Each round makes 1,000 saves of a 200-byte
// file on each side, ours and the peer taking turns, once in an empty folder and once in a
// folder of 100,000 entries (a save must not cost more there: only the process's first save into
// a folder looks through it, for what a killed save left, and that one is timed on its own); the
// table gives the median round, how much the large folder costs each side, and the load average
// before and after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/files.hpp"

namespace {

constexpr int kSaves = 1000;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for kSaves saves of `content` to `path`, timed inside the interpreter (its start-up
// left out).
double peer_seconds(const std::string& path, const std::string& content) {
  const std::string script =
      "import os, sys, time\n"
      "path, content, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
      "t0 = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    with open(path, \"w\") as f:\n"
      "        f.write(content)\n"
      "        f.flush()\n"
      "        os.fsync(f.fileno())\n"
      "print(time.perf_counter() - t0)\n";
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + path + " " + content + " " + std::to_string(kSaves);
  return std::atof(vemro::bench::capture(cmd).c_str());
}

double our_seconds(const std::string& path, const std::string& content) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kSaves; ++i) {
    auto r = vemro::db::db_write_file(path, content);
    if (!r.ok()) {
      std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fills `dir` with `count` empty files, as a folder of many results or frames would be.
void fill(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = dir + "/entry-" + std::to_string(i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(name.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
}

}  // namespace

int main() {
  char dir[] = "/tmp/vemro-file-save-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string content(200, 'x');  // also safe to pass to the peer unquoted
  // The same saves into an empty folder and into one of 100,000 entries.
  const std::string empty = std::string(dir) + "/empty", large = std::string(dir) + "/large";
  std::filesystem::create_directory(empty);
  std::filesystem::create_directory(large);
  fill(large, 100000);
  const std::string load_before = vemro::bench::load_average();
  // The first save into each folder, the one that looks through it.
  double first_ms[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    if (!vemro::db::db_write_file((k ? large : empty) + "/first.txt", content).ok()) return 1;
    first_ms[k] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  struct Case {
    const char* name;
    std::string folder;
    std::vector<double> ours, peer;
  } cases[] = {{"file_save_1000x200B", empty, {}, {}}, {"file_save_1000x200B_in_100k_folder", large, {}, {}}};
  for (int round = 0; round < kRounds; ++round) {
    for (auto& c : cases) {
      c.ours.push_back(our_seconds(c.folder + "/ours.txt", content));
      c.peer.push_back(peer_seconds(c.folder + "/peer.txt", content));
    }
  }
  const std::string load_after = vemro::bench::load_average();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("%-36s %12s %12s %8s\n", "case", "ours ms", "peer ms", "ratio");
  for (const auto& c : cases) {
    const double o = median(c.ours) * 1e3, p = median(c.peer) * 1e3;
    std::printf("%-36s %12.1f %12.1f %7.2fx\n", c.name, o, p, o > 0 ? p / o : 0.0);
  }
  const double ours_growth = median(cases[1].ours) / median(cases[0].ours);
  const double peer_growth = median(cases[1].peer) / median(cases[0].peer);
  std::printf("100k-entry folder against an empty one: ours %.2fx (goal at most 1.5x), peer %.2fx\n", ours_growth,
              peer_growth);
  std::printf("the process's first save into a folder (it looks through it once): empty %.2f ms, 100k entries %.2f ms\n",
              first_ms[0], first_ms[1]);
  std::printf("(median of %d rounds of %d saves each, on %s; peer: Python open().write() + os.fsync(); "
              "ratio above 1: ours is faster)\n",
              kRounds, kSaves, dir);
  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_after.c_str());
  return 0;
}
