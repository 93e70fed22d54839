// Structure rows of 100,000 and 1,000,000 atoms saved and loaded through vemro-cli, against ASE
// writing and reading the same atoms (bench/db_structure_rows_peer.py). Ours: the time from
// sending the request to reading the whole answer, the process's peak resident memory (the
// kernel's high-water mark of its program, start-up included) and what it still holds once the command is
// done (the answer is read as a reader that passes it on would, not gathered into one text);
// ASE's: the time of db.write / db.get().toatoms() and its process's peak, interpreter and
// libraries included. The load reads the row ASE wrote. Then a run in which ten nodes refer to one
// 50 MB output: its peak and the size of its stored record.
//
//   db_structure_rows_bench [--cli PATH] [--sizes N,N,...] [--no-run] [--children N]
// --cli runs another build of vemro-cli (an earlier one, for figures before a change).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "db_bench_support.hpp"

extern char** environ;

using namespace vemro;

namespace {

using Clock = std::chrono::steady_clock;

// vemro-cli as a child: requests written to its input, answers read line by line, its log in a file.
class Child {
 public:
  Child(const std::string& exe, const std::string& home, const std::string& db, const std::string& log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "VEMRO_DB_PATH=", 14)) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    env.push_back("VEMRO_DB_PATH=" + db);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = exe;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn " + exe);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) finish();
  }
  void send(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(to_, line.data(), line.size());
      if (n <= 0) throw std::runtime_error("write to vemro-cli");
      line.remove_prefix(size_t(n));
    }
  }
  std::string read_line() {
    size_t searched = 0;  // no line feed before this
    for (;;) {
      if (size_t nl = buf_.find('\n', searched); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      searched = buf_.size();
      char chunk[1 << 20];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, size_t(n));
    }
  }
  // The next line as a reader that passes it on would take it: read in large pieces into one
  // reused buffer, its first `keep` bytes kept and the rest counted, so that the time measured is
  // the command's own and not that of this process growing a copy of a large answer.
  struct Head {
    std::string text;  // the first `keep` bytes
    size_t size = 0;   // the line's length without its line feed
  };
  Head read_head(size_t keep) {
    Head h;
    auto take = [&](std::string_view piece) {
      if (h.text.size() < keep) h.text.append(piece.substr(0, keep - h.text.size()));
      h.size += piece.size();
    };
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      take(std::string_view(buf_).substr(0, nl));
      buf_.erase(0, nl + 1);
      return h;
    }
    take(buf_);
    buf_.clear();
    static std::vector<char> chunk(size_t(1) << 20);
    for (;;) {
      ssize_t n = ::read(from_, chunk.data(), chunk.size());
      if (n <= 0) return h;
      std::string_view got(chunk.data(), size_t(n));
      if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
        take(got.substr(0, nl));
        buf_.assign(got.substr(nl + 1));
        return h;
      }
      take(got);
    }
  }
  // The resident memory the process holds now, in KiB.
  long rss_kib() const { return status_kib("VmRSS:"); }
  // The most it has held since it started this program, in KiB. (The peak wait4 gives counts the
  // memory of this process too, which the child shared until it started the program.)
  long peak_kib() const { return status_kib("VmHWM:"); }
  long status_kib(std::string_view key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
  }
  // Ends the input and waits for the process.
  void finish() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  long after_kib = 0;  // ours only
};

// The peer script run with `args`; what it prints, parsed (nothing for "request").
Json peer(const std::vector<std::string>& args) {
  const std::string out = bench::run_python(
      "import runpy; runpy.run_path(\"" VEMRO_SOURCE_DIR "/bench/db_structure_rows_peer.py\", run_name=\"__main__\")", args);
  if (args[0] == "request") return Json();
  auto parsed = parse_json(out);
  if (!parsed.ok() || !parsed->is_object()) throw std::runtime_error("peer failed: " + args[0] + ": " + out);
  return parsed.value();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// One command through a fresh vemro-cli: its time, the process's peak, and what it holds after.
// The answer is read as a reader that passes it on would (Child::read_head); `answer_bytes` gets
// its length.
Figures ours(const std::string& cli, const std::string& dir, const std::string& db, const std::string& first,
             const std::string& request, size_t* answer_bytes = nullptr) {
  Child child(cli, dir, db, dir + "/cli.log");
  // The process is up and answering (and the database there) before the clock starts.
  child.send(first);
  child.read_line();
  const auto t0 = Clock::now();
  child.send(request);
  const Child::Head reply = child.read_head(4096);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (reply.text.find("\"ok\":true") == std::string::npos)
    throw std::runtime_error("failed: " + reply.text.substr(0, 300));
  child.send("{\"id\":2,\"cmd\":\"get_opened_files\"}\n");
  child.read_line();
  f.after_kib = child.rss_kib();
  f.peak_kib = child.peak_kib();
  child.finish();
  if (answer_bytes) *answer_bytes = reply.size;
  return f;
}

void print_row(const std::string& name, const Figures& o, const Figures& p) {
  std::printf("%-22s %9.3f %9.3f %7.2fx %9.1f %9.1f %7.2fx %9.1f\n", name.c_str(), o.seconds, p.seconds,
              o.seconds / p.seconds, o.peak_kib / 1024.0, p.peak_kib / 1024.0,
              double(o.peak_kib) / double(p.peak_kib), o.after_kib / 1024.0);
}

// `children` nodes (ten unless told) referring to one 50 MB output of a root node, run to the end
// in one vemro-cli.
void referenced_value_run(const std::string& cli, const std::string& dir, int children) {
  const std::string db = dir + "/run.db";
  Json nodes = Json::array(), edges = Json::array();
  nodes.push_back({{"id", "root"}, {"type", "structure_input"},
                   {"params", {{"structure_json", std::string(50u << 20, 's')}}}});
  for (int i = 0; i < children; ++i) {
    const std::string id = "c" + std::to_string(i);
    nodes.push_back({{"id", id}, {"type", "energy_compare"},
                     {"params", {{"structure_json", "${nodes.root.outputs.structure_json}"}}}});
    edges.push_back({{"id", "e" + std::to_string(i)}, {"from", "root"}, {"to", id}});
  }
  const std::string graph = to_json_text(Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}});
  const std::string log = dir + "/run.log";
  Child child(cli, dir, db, log);
  child.send(to_json_text(test::request(1, "db_new", {{"path", db}})) + "\n");
  child.read_line();
  const auto t0 = Clock::now();
  child.send(to_json_text(test::request(2, "db_create_workflow", {{"name", "shared"}, {"graphJson", graph}})) + "\n");
  auto created = parse_json(child.read_line());
  const std::string wf = created.ok() ? (*created)["value"].value("id", "") : "";
  child.send(to_json_text(test::request(3, "db_run_workflow", {{"workflowId", wf}, {"configJson", "{}"}})) + "\n");
  child.read_line();
  const std::string done = "Workflow " + wf + " finished";
  while (read_file(log).find(done) == std::string::npos) {
    if (Clock::now() - t0 > std::chrono::minutes(10)) throw std::runtime_error("the run did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long after = child.rss_kib();
  const long peak = child.peak_kib();
  child.finish();
  auto conn = db::sqlite::Connection::open(db);
  auto length = conn->query_row<int64_t>("SELECT length(nexo_run_json) FROM workflows WHERE id = ?1",
                                         [](db::sqlite::Statement& s) { return s.get<int64_t>(0); }, wf);
  const int64_t record = length.ok() ? length.value() : -1;
  std::printf("\nreferenced value: %d nodes refer to one 50 MiB output\n", children);
  std::printf("  run %.2f s, peak %.1f MiB, holding %.1f MiB after, stored record %.1f MiB (%s)\n", seconds,
              peak / 1024.0, after / 1024.0, record / 1048576.0, read_file(log).find("Succeeded") != std::string::npos
                                                                    ? "succeeded"
                                                                    : "did not succeed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli = test::cli_path();
  std::vector<long> sizes = {100000, 1000000};
  bool run = true;
  int children = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cli" && i + 1 < argc) {
      cli = argv[++i];
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream s(argv[++i]);
      for (std::string n; std::getline(s, n, ',');) sizes.push_back(std::stol(n));
    } else if (a == "--children" && i + 1 < argc) {
      children = std::stoi(argv[++i]);
    } else if (a == "--no-run") {
      run = false;
    } else {
      std::fprintf(stderr, "usage: db_structure_rows_bench [--cli PATH] [--sizes N,N,...] [--no-run] [--children N]\n");
      return 2;
    }
  }
  const std::string dir = bench::make_temp_dir();
  std::printf("vemro-cli: %s\nload before: %s\n\n", cli.c_str(), bench::load_average().c_str());
  std::printf("%-22s %9s %9s %8s %9s %9s %8s %9s\n", "case", "ours s", "ASE s", "ratio", "ours MiB", "ASE MiB",
              "ratio", "after MiB");
  for (long n : sizes) {
    const std::string ns = std::to_string(n);
    const std::string request = dir + "/save-" + ns + ".json", peer_db = dir + "/ase-" + ns + ".db";
    peer({"request", ns, request});
    Json written = peer({"write", peer_db, ns});
    Figures p_save{written["seconds"].get<double>(), written["peak_kib"].get<long>()};
    const std::string ours_db = dir + "/ours-" + ns + ".db";
    Figures o_save = ours(cli, dir, ours_db, to_json_text(test::request(0, "db_new", {{"path", ours_db}})) + "\n",
                          read_file(request));
    print_row("save " + ns, o_save, p_save);
    const std::string id = std::to_string(written["id"].get<int64_t>());
    Json read = peer({"read", peer_db, id});
    Figures p_load{read["seconds"].get<double>(), read["peak_kib"].get<long>()};
    size_t answer = 0;
    Figures o_load = ours(cli, dir, peer_db, "{\"id\":0,\"cmd\":\"get_opened_files\"}\n",
                          "{\"id\":1,\"cmd\":\"db_get_result_structure\",\"args\":{\"rowId\":" + id + "}}\n", &answer);
    print_row("load " + ns, o_load, p_load);
    std::printf("%-22s answer %.1f MiB\n", "", answer / 1048576.0);
  }
  std::printf("(ratio: ours / ASE, below 1: ours is faster / smaller; after: what vemro-cli holds once the "
              "command is done)\n");
  if (run) referenced_value_run(cli, dir, children);
  std::printf("load after: %s\n", bench::load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
